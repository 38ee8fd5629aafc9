// The services of the processing instance, the settings files, the presets and
// the web server that the command-line program calls, in the least form the
// program needs while those parts are still being built:
//
//  - `Instance` builds one ParSet with a FrameWork and the pass-through chain,
//    an empty-paged Model, the preset store and the user-rights tree;
//  - `PresetStore` lists the built-in factory presets (the table is empty until
//    the factory preset set is embedded) and can be filled by callers;
//  - the settings operations (category reset, preset load, settings file load
//    and save, the Model's synchronisation passes) are free functions with the
//    contracts the program relies on;
//  - `HttpServer` records its start-up arguments and serves nothing yet.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ParSet;
class Model;
class ChainContext;

// ---------------------------------------------------------------------------
// Engine globals

// Reference-counted start and end of the engine's shared objects (real-FFT
// set-ups, processor count and CPU presets).
void engine_globals_acquire();
void engine_globals_release();

// ---------------------------------------------------------------------------
// Presets

constexpr int32_t kPresetCategoryCount = 5;

// "All", "BIMP", "Repair", "Processing", "Broadcasting" for 0..4, else
// "Unknown category".
const char* preset_category_name(int32_t category);
// The sub-level page of categories 0..4 (ID_SUBLEVEL_GLOBAL, ID_SUBLEVEL_BIMP,
// ID_SUBLEVEL_TOP1, ID_SUBLEVEL_TOP2, ID_SUBLEVEL_SIGNAL), else -1.
int32_t preset_category_page(int32_t category);

struct PresetEntry {
    uint8_t factory = 0;      // set for a built-in factory preset
    std::string path;         // file path, or the name of a factory preset
    std::string name;         // the preset's name
    // Contents: (node identifier, flag) pairs; flag 1 contained, 0 not, -1 not stated.
    std::vector<std::pair<int32_t, int32_t>> contents;
};

// The instance's list of presets in store order, and its lock (taken with
// mutex_lock_10s while the list is walked).
struct PresetStore {
    PresetStore();
    ~PresetStore();
    PresetStore(const PresetStore&) = delete;
    PresetStore& operator=(const PresetStore&) = delete;

    std::vector<PresetEntry> entries;
    pthread_mutex_t mutex;
};

// One sub-level node of the user-rights tree: its identifier (an identifier
// above 15065 stands for that identifier less 15066) and, per user, how many
// settings of the last examined preset fall under it.
struct SubLevelNode {
    static constexpr int32_t kUsers = 4;
    int32_t id = 0;
    uint16_t count[kUsers] = {};
};

class UserRights {
public:
    // A tree with one node per preset category page.
    UserRights();
    // Counts, per node and for `user`, the settings of `entry` that fall under
    // the node: here the entry's contents pairs that name the node with flag 1.
    void FindSubLevel(int32_t user, const PresetEntry& entry);

    std::vector<SubLevelNode> nodes;
};

// ---------------------------------------------------------------------------
// Instance

struct InstanceBuildOptions {
    int32_t first = 1;
    const char* name_a = nullptr;
    const char* name_b = nullptr;
    bool last = true;
};

// Values of the parameter set that the file processor reads and that the
// parameter set does not carry yet.
struct ConsoleParSetFields {
    float input_gain[2] = {1.0f, 1.0f};  // input gain with the balance applied
    float progress_countdown = 0.0f;
    float progress_step = 0.05f;
    // Peak levels on the +-32768 scale: input left, input right, output left,
    // output right; negative while no new value has arrived.
    float levels[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    float r128_gain = 1.0f;
};

class Instance {
public:
    Instance();
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Builds the processing side. False when the engine could not be built (the
    // allocator has printed its message). The default rate is 48,000 Hz in the
    // dulm editions, else 44,100 Hz.
    bool Build(const InstanceBuildOptions& options);
    // Stops the processing and releases the ParSet and the Model. Idempotent.
    void Shutdown();

    int32_t index = 0;
    ParSet* parset = nullptr;
    Model* model = nullptr;
    PresetStore* preset_store = nullptr;
    UserRights* user_rights = nullptr;
    ChainContext* chain_context = nullptr;
    ConsoleParSetFields console;
};

// The ParSet of the program's instance (null before it is built); the progress
// line reads the level meters through it.
extern ParSet* console_parset;
// The file processor's fields of that instance (see ConsoleParSetFields).
extern ConsoleParSetFields* console_fields;

// ---------------------------------------------------------------------------
// Settings operations of the Model and the ParSet

// Resets every resettable setting of the page's range to its default and runs
// the synchronisation passes.
void model_reset_category(Instance& instance, int32_t page, int32_t a, int32_t b, int32_t c, int32_t d);
// Loads a preset file or a built-in factory preset (by its name) into the
// settings of the page; true when it was read and applied.
bool model_load_preset(Instance& instance, uint8_t factory, const char* path, int32_t page, bool full_list,
                       int32_t view);
// Sets every widget from the ParSet (synchronisation pass A).
void model_load_from_parset(Instance& instance);
// Writes changed widgets back into the ParSet (synchronisation pass B).
void model_store_to_parset(Instance& instance);
// Loads a settings file into the whole settings range; true when it was read.
bool parset_load_settings_file(Instance& instance, const char* path, bool full_list, bool reset);
// Writes every setting to `path` through the safe writer: the text goes to
// `path` + ".NEW", an existing file is kept as `path` + ".bak", then the new
// file takes the name. True on success; nothing is left half-written.
bool parset_save_settings(Instance& instance, const char* path, bool exclude_configuration);

// ---------------------------------------------------------------------------
// Web server

class HttpServer {
public:
    // Takes the whitelist as the admitted client addresses (127.0.0.1 always).
    HttpServer(int32_t instance_index, uint16_t port, const char* whitelist, int32_t a, int32_t b,
               ParSet* parset);
    virtual ~HttpServer();

    int32_t instance_index;
    uint16_t port;
    std::string whitelist;
    ParSet* parset;
};
