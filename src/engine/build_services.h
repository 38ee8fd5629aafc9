// Objects of other parts of the system that the instance build creates and the
// parameter set owns, in the least form the engine needs today: the sample
// history bank, the level-meter state, the output RMS meter, the RDS side (its
// encoder and the "RdsSync" thread), the codec feed module and the codec
// stream output holder, the multiplex analysis filters, the preset store with
// its entries and the user-rights tree, and the reading of built-in presets. Each keeps the name and the operations that the engine
// calls; the parts that own them replace the bodies.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dsp/core/dsp_module.h"
#include "engine/framework.h"
#include "runtime/kv_thread.h"

class Instance;
class Model;
class ParSet;
struct DspSettings;

// ---------------------------------------------------------------------------
// Sample histories

// The set of sample histories of a parameter set. The histories that the
// engine writes are reached through `taps` (null entries until the display
// side attaches its rings).
class OldSamplesBank {
public:
    static constexpr int32_t kHistoryCount = 51;

    // `am`: the six allocation records of the parameter set; `settings`: the
    // history settings of the settings record (may be null).
    OldSamplesBank(const FftBufferPair* am, const DspSettings* settings);
    ~OldSamplesBank();
    OldSamplesBank(const OldSamplesBank&) = delete;
    OldSamplesBank& operator=(const OldSamplesBank&) = delete;

    // Records the duration of the frames that a collected block completed for
    // block number 0 .. 7 (other numbers are ignored).
    void PushSample(int32_t block_number, double seconds);
    // Control tick of a display position (nothing to refresh yet).
    void Update(int32_t position);

    const FftBufferPair* am;
    const DspSettings* settings;
    HistoryTaps taps;
    double block_seconds[kBlockSequenceCount] = {};
    float analyser_rate = 44100.0f;  // set by the rate set-up
};

// ---------------------------------------------------------------------------
// Level meters

struct LevelHistory {
    float level = -1.0f;  // -1.0: no value yet
    float peak = -1.0f;
    int32_t position = 0;
};

struct LevelHistoryBank {
    static constexpr int32_t kHistories = 378;
    LevelHistory histories[kHistories];
    // Fills every history with the -1.0 markers.
    void Init();
};

// The level-meter state of a parameter set (the audio entry's meter step).
struct LevelMeters {
    LevelMeters();
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    std::atomic<int64_t> frames{0};
    std::atomic<int32_t> ring_position{0};
    std::atomic<int32_t> step_count{0};
    LevelHistoryBank bank;
};

// ---------------------------------------------------------------------------
// Output RMS meter

class RmsMeter : public DspModule {
public:
    static constexpr int32_t kChunk = 1024;   // samples per ring entry
    static constexpr int32_t kRingLength = 64;

    RmsMeter();
    // Base reset, then Clear.
    void Reset() override;
    // Clears the running sum, the chunk count and the ring.
    void Clear();
    // One sample, clamped to -32,768 .. 32,767.
    void AddSample(float sample);
    // sqrt(mean square over the filled ring entries) x 1.70362e-4 (0 when
    // empty); `fill_ratio` (may be null) receives filled entries / ring length.
    float Read(float* fill_ratio) const;

    double sum = 0.0;
    int32_t count = 0;
    double ring[kRingLength] = {};
    int32_t ring_pos = 0;
    int32_t ring_filled = 0;
};

// ---------------------------------------------------------------------------
// RDS side

constexpr int32_t kRdsTextSize = 8193;  // 8,192 characters and a terminator

class RdsEncoder {
public:
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;
    // Text buffers and group generators in their initial state (no threads).
    void Init();
    void SetStereo(bool stereo);
    // Takes a dynamic text (template form) for item `index` (0 or 1).
    void SetDynamicText(int32_t index, const char* text);

    bool initialised = false;
    bool stereo = false;
    char dynamic_text[2][kRdsTextSize] = {};
};

class FmRds {
public:
    FmRds();
    ~FmRds();
    FmRds(const FmRds&) = delete;
    FmRds& operator=(const FmRds&) = delete;

    // PI 0xFFFF, stereo on, empty texts.
    void SetDefaults();

    RdsEncoder* encoder = nullptr;  // owned
    uint16_t pi = 0;
    bool stereo = false;
    char dynamic_text[2][kRdsTextSize] = {};  // the two default dynamic texts
};

// The RDS synchronisation thread ("RdsSync"): waits for its wake semaphore,
// does one pass and posts its result semaphore.
class RdsSync : public KV_Thread {
public:
    RdsSync(ParSet* owner, const CpuAffinitySetting* affinity);
    ~RdsSync() override;
    // Posts the wake semaphore so that a waiting body sees the stop flag.
    void Wake() override;
    void LocalThreadFunction();

    ParSet* owner;
    sem_t wake;
    sem_t result;
    std::atomic<int64_t> passes{0};
    float work[64] = {};
};

// ---------------------------------------------------------------------------
// Codec stream side

class NimbrelOutput {
public:
    explicit NimbrelOutput(void* stream_settings);
    // Network interfaces of the codec sender (none without a codec context).
    int32_t RefreshInterfaces();

    void* stream_settings;    // the codec stream settings of the settings record (not owned)
    void* handle = nullptr;   // the codec handle (none yet)
};

class NimbrelFeedModule : public DspModule {
public:
    // The module over the block-memory pair `am` (may be null).
    explicit NimbrelFeedModule(const FftBufferPair* am);

    uint8_t feed = 0;
    uint8_t mono_sum = 0;
    uint8_t mono_cancel = 0;
    NimbrelOutput* output = nullptr;  // linked by the build (not owned)
};

// ---------------------------------------------------------------------------
// Multiplex analysis filters

struct EmphasisSettings {
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;
    // 50 us pre-emphasis, on.
    void SetDefaults();

    float time_constant_us = 50.0f;
    uint8_t on = 1;
};

class Bs412AnalysisFilter : public DspModule {
public:
    Bs412AnalysisFilter();
    void SetFftSize(int32_t log2_size_);
    void Reset() override;
};

class EmphasisFilterAnalysis : public DspModule {
public:
    explicit EmphasisFilterAnalysis(const EmphasisSettings* settings);
    const EmphasisSettings* settings;
    uint8_t active = 0;
};

// ---------------------------------------------------------------------------
// Presets and user rights

struct PresetEntry {
    uint8_t factory = 0;      // set for a built-in factory preset
    std::string path;         // file path, or the name of a factory preset
    std::string name;         // the preset's name
    // Contents: (node identifier, flag) pairs; flag 1 contained, 0 not, -1 not stated.
    std::vector<std::pair<int32_t, int32_t>> contents;
    int32_t index = -1;
    int32_t kind = 0;
    bool valid = false;
    uint32_t hash = 0;        // 24 bits, over the part after the last "/" or "\"
    std::string description;
    std::string date;

    // Empty paths and texts; valid = index is not -1.
    void Init(int32_t index, int32_t kind);
};

// h = c + 37 h over the (signed) characters after the last "/" or "\" of
// `path`, kept to 24 bits.
uint32_t preset_name_hash(const char* path);

// The instance's list of presets in store order, and its lock (taken with
// mutex_lock_10s while the list is walked).
struct PresetStore {
    PresetStore();
    // Takes the mutex (10 s), frees the entries and the built-in names, then
    // destroys the mutex.
    ~PresetStore();
    PresetStore(const PresetStore&) = delete;
    PresetStore& operator=(const PresetStore&) = delete;

    // Rescans the preset folder (no preset files are read yet).
    void Rescan(const char* path);

    Instance* owner = nullptr;
    char folder[256] = {};
    PresetEntry current;
    std::vector<PresetEntry> entries;
    std::vector<std::string> builtin_names;
    pthread_mutex_t mutex;
};

// The built-in presets (none are embedded yet).
extern const char* const* builtin_preset_names;
extern int32_t builtin_preset_count;

// One sub-level node of the user-rights tree: its identifier (an identifier
// above 15065 stands for that identifier less 15066) and, per user, how many
// settings of the last examined preset fall under it.
struct SubLevelNode {
    static constexpr int32_t kUsers = 4;
    int32_t id = 0;
    uint16_t count[kUsers] = {};
    void* widget = nullptr;                // the sub-level widget (not owned)
    SubLevelNode* parent = nullptr;        // null for a root
    std::vector<SubLevelNode*> children;   // owned by the tree (UserRights)
    bool holds_settings = false;           // a stored setting follows the node's widget
    int32_t depth = 0;
    uint8_t state[kUsers] = {};            // per user column: 0 = default state

    // Completes the tree below the node: every child gets the depth below it.
    void BuildTree();
};

class UserRights {
public:
    // A tree with one node per preset category page.
    UserRights();
    // The tree of the Model's sub-level widgets (see the build).
    explicit UserRights(const Model& model);
    ~UserRights();
    UserRights(const UserRights&) = delete;
    UserRights& operator=(const UserRights&) = delete;

    // Counts, per node and for `user`, the settings of `entry` that fall under
    // the node: here the entry's contents pairs that name the node with flag 1.
    void FindSubLevel(int32_t user, const PresetEntry& entry);
    bool MayChange(int32_t user, int32_t sub_level_id, int32_t flag) const;

    std::vector<SubLevelNode> nodes;   // the category nodes of the default tree
    std::vector<SubLevelNode*> roots;  // roots of the Model's tree
    std::vector<SubLevelNode*> tree;   // every node of the Model's tree, in creation order (owned)
};

// ---------------------------------------------------------------------------
// Settings-file operations of the settings model (least forms)

// Resets every resettable widget of the category to its default (no page holds
// one yet, so nothing changes).
void model_reset_category(Model* model, int32_t category, int32_t a, int32_t b, int32_t c, int32_t user);
// Reads a settings file or built-in preset and applies it to the widgets: 1
// when the file could be opened and read, 0 when not (no settings are applied
// yet; the settings-file reader joins with its own part).
int32_t model_load_preset(Model* model, bool preset_store, const char* file, int32_t category, bool flag,
                          int32_t user);

// Reads a built-in preset's description and date into `entry`; true when read.
bool model_read_preset_entry(Model* model, bool builtin, PresetEntry& entry, PresetStore* store);
