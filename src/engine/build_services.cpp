// Least forms of the objects that the instance build creates for other parts
// of the system (see build_services.h).
#include "engine/build_services.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/parset.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "runtime/aligned_alloc.h"
#include "runtime/timed_locks.h"

namespace {

// Storage is aligned to 64 bytes and has to go back through aligned_free, which is why each class
// that allocates here pairs its operator new with an operator delete.
void* class_alloc(size_t bytes) { return aligned_malloc(bytes, 64, "CLASS"); }

}  // namespace

// ---------------------------------------------------------------------------
// Sample histories

OldSamplesBank::OldSamplesBank(const FftBufferPair* am_, const DspSettings* settings_)
    : am(am_), settings(settings_) {}

OldSamplesBank::~OldSamplesBank() = default;

void OldSamplesBank::PushSample(int32_t block_number, double seconds) {
    // The number indexes block_seconds directly, so this test is what keeps a stray value from
    // writing outside the array.
    if (block_number < 0 || block_number >= kBlockSequenceCount) return;
    block_seconds[block_number] = seconds;
}

void OldSamplesBank::Update(int32_t /*position*/) {}

// ---------------------------------------------------------------------------
// Level meters

void LevelHistoryBank::Init() {
    for (LevelHistory& h : histories) h = LevelHistory{};
}

LevelMeters::LevelMeters() {
    frames.store(0);
    ring_position.store(0);
    step_count.store(0);
}

// Because the operator is noexcept, a null result makes the whole new expression yield null
// without running the constructor, so the creator has to test the pointer.
void* LevelMeters::operator new(size_t bytes) noexcept { return class_alloc(bytes); }
void LevelMeters::operator delete(void* block) noexcept { aligned_free(block); }

// ---------------------------------------------------------------------------
// Output RMS meter

RmsMeter::RmsMeter() { Clear(); }

void RmsMeter::Reset() {
    DspModule::Reset();
    Clear();
}

// Setting ring_filled to 0 is what makes Read return 0 again; a partly summed chunk is dropped as
// well.
void RmsMeter::Clear() {
    sum = 0.0;
    count = 0;
    std::fill(std::begin(ring), std::end(ring), 0.0);
    ring_pos = 0;
    ring_filled = 0;
}

void RmsMeter::AddSample(float sample) {
    const double x = std::clamp(static_cast<double>(sample), -32768.0, 32767.0);
    sum += x * x;
    // A chunk enters the ring only when it is complete, so up to 1,023 recent samples are not yet
    // visible to Read.
    if (++count < kChunk) return;
    ring[ring_pos] = sum;
    // After entry 63 the position returns to 0 and the oldest chunk is overwritten, giving a
    // sliding window of 64 x 1,024 = 65,536 samples.
    ring_pos = (ring_pos + 1) % kRingLength;
    ring_filled = std::min(ring_filled + 1, kRingLength);
    sum = 0.0;
    count = 0;
}

float RmsMeter::Read(float* fill_ratio) const {
    if (fill_ratio) *fill_ratio = static_cast<float>(ring_filled) / static_cast<float>(kRingLength);
    if (ring_filled == 0) return 0.0f;
    double total = 0.0;
    // Until the ring wraps, the filled entries are exactly 0 to ring_filled - 1; afterwards all 64
    // count, and their order does not matter to a sum.
    for (int32_t k = 0; k < ring_filled; ++k) total += ring[k];
    // Each entry is a sum of 1,024 squares, hence the factor kChunk. A constant sample of 1000
    // gives entries of 1.024e9, a mean of 1e6, a root of 1000 and a reading of about 0.170.
    const double mean = total / (static_cast<double>(ring_filled) * kChunk);
    return static_cast<float>(std::sqrt(mean) * 1.70362e-4);
}

// ---------------------------------------------------------------------------
// RDS side

void* RdsEncoder::operator new(size_t bytes) noexcept { return class_alloc(bytes); }
void RdsEncoder::operator delete(void* block) noexcept { aligned_free(block); }

void RdsEncoder::Init() {
    stereo = false;
    dynamic_text[0][0] = ' ';
    dynamic_text[0][1] = '\0';
    dynamic_text[1][0] = ' ';
    dynamic_text[1][1] = '\0';
    initialised = true;
}

void RdsEncoder::SetStereo(bool on) { stereo = on; }

void RdsEncoder::SetDynamicText(int32_t index, const char* text) {
    if (index < 0 || index > 1) return;
    // The size limit cuts longer texts to 8,192 characters and always leaves a terminator; a null
    // text is stored as an empty one.
    std::snprintf(dynamic_text[index], kRdsTextSize, "%s", text ? text : "");
}

FmRds::FmRds() {
    encoder = new RdsEncoder();
    // The encoder's operator new can return null, in which case the object lives on without an
    // encoder and later uses have to test for it.
    if (encoder) encoder->Init();
}

FmRds::~FmRds() { delete encoder; }

void FmRds::SetDefaults() {
    pi = 0xFFFF;
    stereo = true;
    dynamic_text[0][0] = '\0';
    dynamic_text[1][0] = '\0';
    // Only the stereo flag is passed on; the encoder keeps its own texts, which Init set to a
    // single space.
    if (encoder) encoder->SetStereo(true);
}

RdsSync::RdsSync(ParSet* owner_, const CpuAffinitySetting* affinity)
    : KV_Thread(0, "RdsSync", [this] { LocalThreadFunction(); }, /*restart_on_exception=*/true,
                /*allow_nice=*/true, /*normal_stack=*/false),
      owner(owner_) {
    affinity_setting = affinity;
    sem_init(&result, 0, 0);
    // The semaphore starts with one post, so the first wait on it succeeds before any pass has
    // run.
    sem_post(&result);
    sem_init(&wake, 0, 0);
}

RdsSync::~RdsSync() {
    // The thread has to stop before the semaphores go, since destroying one that a thread still
    // waits on is undefined. Stopping here also happens while this class's Wake override is still
    // in force.
    if (handle.load() != pthread_t{}) Stop();
    sem_destroy(&wake);
    sem_destroy(&result);
}

// The semaphore counts, so a post made while the thread is busy is kept and leads to a further
// pass.
void RdsSync::Wake() { sem_post(&wake); }

void RdsSync::LocalThreadFunction() {
    while (!StopRequested()) {
        while (sem_wait(&wake) == -1) std::fprintf(stderr, "sem_wait returned -1, errno = %d\n", errno);
        // The wake may have been posted only to end the thread; then it leaves without counting a
        // pass or posting a result.
        if (StopRequested()) return;
        // One synchronisation pass over a bit period; the clock tracker joins
        // with the RDS encoder.
        passes.fetch_add(1, std::memory_order_relaxed);
        sem_post(&result);
    }
}

// ---------------------------------------------------------------------------
// Codec stream side

NimbrelOutput::NimbrelOutput(void* stream_settings_) : stream_settings(stream_settings_) {}

int32_t NimbrelOutput::RefreshInterfaces() { return 0; }

NimbrelFeedModule::NimbrelFeedModule(const FftBufferPair* am) {
    if (am) AttachFftBuffers(am);
}

// ---------------------------------------------------------------------------
// Multiplex analysis filters

void* EmphasisSettings::operator new(size_t bytes) noexcept { return class_alloc(bytes); }
void EmphasisSettings::operator delete(void* block) noexcept { aligned_free(block); }

void EmphasisSettings::SetDefaults() {
    time_constant_us = 50.0f;
    on = 1;
}

Bs412AnalysisFilter::Bs412AnalysisFilter() = default;

// The masks wrap an index by a bitwise AND, which relies on the sizes being powers of two. For
// log2_size_ = 10 the size is 1024, mask 1023, half 512 and half_mask 511; an exponent of at least
// 1 is needed for a non-empty half.
void Bs412AnalysisFilter::SetFftSize(int32_t log2_size_) {
    log2_size = log2_size_;
    size = int32_t{1} << log2_size_;
    mask = size - 1;
    half = size / 2;
    half_mask = half - 1;
}

void Bs412AnalysisFilter::Reset() { DspModule::Reset(); }

EmphasisFilterAnalysis::EmphasisFilterAnalysis(const EmphasisSettings* settings_) : settings(settings_) {}

// ---------------------------------------------------------------------------
// Presets and user rights

const char* const* builtin_preset_names = nullptr;
int32_t builtin_preset_count = 0;

void PresetEntry::Init(int32_t index_, int32_t kind_) {
    factory = 0;
    path.clear();
    name.clear();
    contents.clear();
    description.clear();
    date.clear();
    hash = 0;
    index = index_;
    kind = kind_;
    valid = index_ != -1;
}

uint32_t preset_name_hash(const char* path) {
    if (!path) return 0;
    const char* start = path;
    for (const char* p = path; *p; ++p) {
        // Each separator moves the start, so the last one wins; a path that ends in a separator
        // hashes an empty name and gives 0.
        if (*p == '/' || *p == '\\') start = p + 1;
    }
    uint32_t h = 0;
    for (const char* p = start; *p; ++p) {
        // The explicit signed type gives bytes above 127 the same negative value on platforms
        // where plain char is unsigned, so hashes agree everywhere.
        const int32_t c = static_cast<signed char>(*p);
        // For "ab" the steps are 97, then 98 + 37 x 97 = 3687. The arithmetic is unsigned, so
        // overflow and negative characters wrap in a defined way.
        h = static_cast<uint32_t>(c) + 37u * h;
        h &= 0xFFFFFFu;
    }
    return h;
}

PresetStore::PresetStore() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A recursive mutex lets a thread that already holds the store's lock take it again without
    // blocking on itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

PresetStore::~PresetStore() {
    // The entries go under the store's lock; without it (10 s) they go all the
    // same, the store is being destroyed.
    const bool locked = mutex_lock_10s(&mutex) == 0;
    entries.clear();
    builtin_names.clear();
    // Unlocking is allowed only if this thread got the lock, and it must come before the destroy,
    // as destroying a held mutex is undefined.
    if (locked) pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
}

void PresetStore::Rescan(const char* /*path*/) {
    // No preset files are read yet: the list keeps the built-in entries.
    if (mutex_lock_10s(&mutex) != 0) return;
    // Factory entries move to the front, and the stable sort keeps the existing order within both
    // groups.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PresetEntry& a, const PresetEntry& b) { return a.factory > b.factory; });
    pthread_mutex_unlock(&mutex);
}

void SubLevelNode::BuildTree() {
    for (SubLevelNode* child : children) {
        // The child's depth is set before descending because its own children derive theirs from
        // it.
        child->depth = depth + 1;
        child->BuildTree();
    }
}

UserRights::UserRights() {
    static const int32_t kCategoryPages[] = {ID_SUBLEVEL_GLOBAL, ID_SUBLEVEL_BIMP, ID_SUBLEVEL_TOP1,
                                             ID_SUBLEVEL_TOP2, ID_SUBLEVEL_SIGNAL};
    for (int32_t id : kCategoryPages) {
        SubLevelNode node;
        node.id = id;
        nodes.push_back(node);
    }
}

UserRights::UserRights(const Model& model) {
    SubLevelNode* current = nullptr;
    for (Widget* widget : model.widgets) {
        if (!widget) continue;
        if (widget->type == TYPE_SUBLEVEL) {
            SubLevelNode* node = new SubLevelNode();
            node->id = widget->id;
            node->widget = widget;
            // The sub-level widgets carry no depth of their own yet: every node
            // is a root until the pages give their nesting.
            tree.push_back(node);
            roots.push_back(node);
            // Widget order matters: a loadable widget is credited to the latest sub-level before
            // it, and those ahead of the first sub-level are passed over.
            current = node;
        } else if (current && widget->IsLoadable(true)) {
            current->holds_settings = true;
        }
    }
    for (SubLevelNode* root : roots) root->BuildTree();
}

UserRights::~UserRights() {
    // The roots list holds the same pointers, so nodes are deleted through tree alone.
    for (SubLevelNode* node : tree) delete node;
}

void UserRights::FindSubLevel(int32_t user, const PresetEntry& entry) {
    if (user < 0 || user >= SubLevelNode::kUsers) return;
    for (SubLevelNode& node : nodes) {
        // Both identifier forms are matched against one number: 15070 becomes 4, while 15065 stays
        // as it is.
        const int32_t id = node.id > 15065 ? node.id - 15066 : node.id;
        uint32_t count = 0;
        for (const auto& [content_id, flag] : entry.contents) {
            if (content_id == id && flag == 1) ++count;
        }
        // The count replaces the user's previous one, and the cap at 65,535 prevents a wrap in 16
        // bits, where 65,536 would read as 0.
        node.count[user] = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
    }
}

bool UserRights::MayChange(int32_t /*user*/, int32_t /*sub_level_id*/, int32_t /*flag*/) const {
    // Every user column keeps its default state: all changes allowed.
    return true;
}

// ---------------------------------------------------------------------------
// Settings-file operations

void model_reset_category(Model* /*model*/, int32_t /*category*/, int32_t, int32_t, int32_t, int32_t) {}

int32_t model_load_preset(Model* model, bool /*preset_store*/, const char* file, int32_t /*category*/,
                          bool /*flag*/, int32_t /*user*/) {
    if (!model || !file || !*file) return 0;
    std::FILE* f = std::fopen(file, "r");
    if (!f) return 0;
    std::fclose(f);
    return 1;
}

bool model_read_preset_entry(Model* model, bool /*builtin*/, PresetEntry& entry, PresetStore* /*store*/) {
    // Built-in presets are read once their texts are embedded; none is yet.
    return model != nullptr && !entry.path.empty() && builtin_preset_count > 0;
}
