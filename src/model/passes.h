// The four synchronisation passes between the Model's widgets and the processing
// parameter set, and the walk cursor they share with the page groups.
//
//   pass A  Load    parameter set -> widgets (then pass C)
//   pass B  Store   widgets -> parameter set, then the model-wide follow-ups
//   pass C  State   enabled and visible states from other widgets' values
//   pass D  Status  status texts refreshed from the running system
//
// Every pass is one walk over all widgets in creation order. The widgets were
// made by page groups (one creator per group); each group hangs one walk
// function per pass on the passes (a PageGroup), and the passes hand the walk to
// those functions in creation order. A group's walk finds its widgets by
// position, never by identifier, so it must visit exactly the widgets its
// creator made, in the same order.
//
// The walk contract: every step of a walk names the widget it expects
// (PassWalk::Take(ID_...)). A step that finds another widget under the cursor,
// a group walk that stops short of its group's end or runs past it, and a walk
// that leaves the model's widgets all throw PassWalkError with a text naming
// the widget expected and the widget found. So a walk can never drift silently
// from its creator; the tests of each page run every pass over a freshly built
// page and fail on the first drift.
//
// How a page takes part:
//
//   // creator: record where the group starts and ends
//   void create_my_page(Model& model, ModelPassDriver& passes) {
//       GroupCreation group(passes, kMyPageGroup);   // kMyPageGroup: a PageGroup
//       model.AddWidget(new FloatWidget(&model, {...id = PARAM_X...}), ...);
//       ...
//   }   // the group's range is [first widget made, last widget made]
//
//   // walk of pass A: one step per widget, in creation order
//   void load_my_page(PassWalk& walk) {
//       walk.Take<FloatWidget>(PARAM_X)->SetValue(...);
//       walk.TakeIf(edition_has_y, PARAM_Y);      // made only under a condition
//       walk.Skip(ID_MY_HEADING);                 // a widget this pass leaves alone
//   }
//   constexpr PageGroup kMyPageGroup{"my page", {load_my_page, store_..., nullptr, nullptr}};
//
// A null walk function means "this pass leaves the whole group alone": the
// framework steps over the group's widgets itself.
//
// The passes take no lock; they run on the thread that holds the instance.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "model/text_record.h"
#include "model/widget.h"
#include "model/widget_cast.h"

class Model;
class ModelPassDriver;
class PassHost;
struct DspSettings;
struct ProcessingFields;
struct ConfigFields;
struct LevelMeters;
class OldSamplesBank;
class ChainContext;
class RdsTextSource;

// What the page walks read and write besides the widgets: the processing
// settings record (S), the page fields it holds (P), the pages' own record of
// the values around the processing (C: RDS, codec stream, system pages) and
// the "Show deprecated settings" preference. Set by whoever creates the pages.
struct PassSources {
    DspSettings* settings = nullptr;     // S
    ProcessingFields* fields = nullptr;  // P
    ConfigFields* config = nullptr;      // C
    bool show_deprecated = false;        // "Show deprecated settings"
    // The instance's primary-instance flag and the edition marker files found
    // at start-up (bits of PageEdition); pages made only under them test these.
    bool primary_instance = true;
    uint8_t editions = 0;
    // The level meter store the meters of the pages read and the display
    // histories the displays show (null: no data).
    LevelMeters* meters = nullptr;
    OldSamplesBank* bank = nullptr;
    // The processing chain whose modules' displays the pages show (their
    // spectrum histories; null: no data).
    ChainContext* chain = nullptr;
    // The RDS texts on air that the RDS display shows (null: no data).
    RdsTextSource* rds_texts = nullptr;
    // Raise the settings record's store sequence to an odd number before pass
    // B writes it and to the next even one after (the processing derives
    // nothing from the record meanwhile); set with `settings` by the layer
    // that owns the record.
    void (*begin_store)(DspSettings& settings) = nullptr;
    void (*end_store)(DspSettings& settings) = nullptr;
};

// Edition marker files of the working folder (PassSources::editions).
enum PageEdition : uint8_t {
    kEditionVek = 1,    // ".kv.vek"
    kEditionDulm2 = 2,  // ".kv.dulm2"
    kEditionDulm4 = 4,  // ".kv.dulm4"
};

// The four passes, in the order of their letters.
enum class PassKind : uint8_t {
    Load = 0,    // A: Model::LoadFromParSet
    Store = 1,   // B: Model::StoreToParSet
    State = 2,   // C: Model::UpdateEnableStates
    Status = 3,  // D: Model::UpdateStatus
};
constexpr int kPassKindCount = 4;
// "A", "B", "C" or "D".
const char* pass_letter(PassKind kind);

// A walk left the creation order of its group: thrown by PassWalk and by the
// pass driver. The text names the group, the pass, the widget expected and the
// widget found (identifier name, creation index and label).
class PassWalkError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The walk state handed to every group walk function.
class PassWalk {
public:
    PassWalk(Model& model, PassKind kind);

    Model& model;
    const PassKind kind;
    // Creation index of the widget under the cursor (starts at 0).
    uint32_t index = 0;
    // A scratch text record made once per pass with the text "FAKE DUMMY"; a
    // group walk may overwrite it with the settings-file texts it needs.
    TextRecord scratch;

    // The widget under the cursor (null at the end of the widgets).
    Widget* Peek() const;
    bool AtEnd() const;

    // Steps over the widget under the cursor and returns it. Throws
    // PassWalkError when the cursor is at the end or the widget's identifier
    // is not `expected_id`.
    Widget* Take(int32_t expected_id);
    // As Take, and also checks the widget's class; returns it as that class.
    template <class W>
    W* Take(int32_t expected_id) {
        Widget* w = Take(expected_id);
        W* typed;
        if constexpr (NumberKindOf<W>::value != NumberKind::None) {
            typed = number_widget_cast<W>(w);
        } else if constexpr (std::is_base_of_v<Widget, W>) {
            // A widget of the class itself (most steps) needs no search of its bases.
            typed = typeid(*w) == typeid(W) ? static_cast<W*>(w) : dynamic_cast<W*>(w);
        } else {
            typed = dynamic_cast<W*>(w);
        }
        if (!typed) ThrowKind(w, typeid(W).name());
        return typed;
    }
    // Take when `made` (the creator made the widget under the same condition),
    // else nothing; returns the widget or null.
    Widget* TakeIf(bool made, int32_t expected_id) { return made ? Take(expected_id) : nullptr; }
    template <class W>
    W* TakeIf(bool made, int32_t expected_id) {
        return made ? Take<W>(expected_id) : nullptr;
    }
    // A widget this pass leaves alone: the same check as Take.
    void Skip(int32_t expected_id) { (void)Take(expected_id); }
    // Steps over `count` widgets this pass leaves alone; the last of them must
    // be `last_id` (count 0 steps over nothing and checks nothing).
    void SkipRun(uint32_t count, int32_t last_id);
    // Steps over `count` widgets without naming them; the group-end check of
    // the driver still catches a wrong count. Prefer SkipRun.
    void SkipUnnamed(uint32_t count);

    // Names the group and pass in error texts (set by the driver).
    const char* group_name = "";
    // Set by the driver for every run: the pages' sources (null when the
    // passes were given none), the host, and the processing block size choice
    // read once when the pass starts (the value of
    // PARAM_QualityLatency_BlockSize; the host's answer without that widget).
    PassSources* sources = nullptr;
    PassHost* host = nullptr;
    int32_t block_size = 0;
    // Locals one group's walk hands to later groups of the same run (a
    // `let=` read with `@uses` in data/pages; slots given by the generator).
    int32_t shared_lets[8] = {};

    // "ID_NAME (id 123, index 45, label "...")" for the widget at a creation
    // index, or "the end of the widgets".
    std::string Describe(uint32_t creation_index) const;

private:
    friend class ModelPassDriver;
    [[noreturn]] void ThrowKind(Widget* w, const char* kind_name) const;
    [[noreturn]] void ThrowStep(int32_t expected_id, const char* what) const;
    // End of the group being walked: a step at or past it is a drift.
    uint32_t limit_;
};

// A walk function of one page group for one pass.
using GroupWalk = void (*)(PassWalk& walk);

// What a page group hangs on the passes: its name (for error texts) and its
// walk per pass (indexed by PassKind; null = step over the group).
struct PageGroup {
    const char* name;
    GroupWalk walks[kPassKindCount];
};

// Where one group's widgets lie in the creation order, [first, end).
struct GroupRange {
    const PageGroup* group;
    uint32_t first;
    uint32_t end;
};

// Records the creation range of one page group: construct before the creator
// makes the group's first widget, destroy after its last. Groups must be
// created one after the other (not nested) and are walked in that order.
// The passes keep a pointer to the group, so it must live as long as they do
// (the page tables are static); a temporary group is refused.
class GroupCreation {
public:
    GroupCreation(ModelPassDriver& passes, const PageGroup& group);
    GroupCreation(ModelPassDriver& passes, const PageGroup&& group) = delete;
    ~GroupCreation();
    GroupCreation(const GroupCreation&) = delete;
    GroupCreation& operator=(const GroupCreation&) = delete;

private:
    ModelPassDriver& passes_;
    const PageGroup& group_;
    uint32_t first_;
};

// What the passes use of the parameter set and the running instance beyond
// the widgets. The instance implements it; tests use fakes. Every operation
// has a harmless default so a model without processing can run the passes.
class PassHost {
public:
    virtual ~PassHost() = default;
    // "Keep deprecated settings" of the parameter set.
    virtual bool KeepDeprecatedSettings() const { return false; }
    // The hear selection record of the processing settings (null: none).
    virtual struct HearSelection* Hear() { return nullptr; }
    // Pass B, right after HearSelection::Update and before pass A re-runs:
    // the host hands the kept point back to the Hear switches and publishes
    // the Hear state.
    virtual void HearSelectionUpdated(struct HearSelection& /*hear*/) {}
    // Pass B and its follow-ups run between these two: the host keeps the
    // processing that reads what they write standing still meanwhile. Nested
    // pairs on one thread are allowed.
    virtual void HoldProcessingForStore() {}
    virtual void ReleaseProcessing() {}
    // Follow-ups of pass B.
    virtual void ApplyLqllLevels(int32_t /*arg*/) {}
    virtual void ParseNameTable() {}
    virtual void CommitThreadSettings() {}
    // RDS2 logo transfer of the RDS encoder (type 255 = no logo).
    virtual void SetLogoTransfer(int32_t /*type*/, const char* /*file*/) {}
    // The RDS encoder as the RDS data pages use it (src/pages/rds_port.h);
    // null: no encoder (the pages then send nothing).
    virtual class RdsPagesPort* RdsPort() { return nullptr; }
    // The processing block size choice (7 = 128 samples ... 12 = 4096
    // samples) when the Model has no PARAM_QualityLatency_BlockSize widget.
    virtual int32_t BlockSizeChoice() const { return 9; }
    // PresetStore::MarkActivePreset: the preset named by the active-preset
    // display of the category (3 processing) is marked active.
    virtual void MarkActivePreset(int32_t /*category*/) {}
};

// The pass driver of one Model: the page groups in creation order, the passes
// and the deprecated-settings conversion. The design names these operations
// Model::LoadFromParSet and so on; they live here so the Model's table stays
// independent of the pages.
class ModelPassDriver {
public:
    ModelPassDriver(Model& model, PassHost* host = nullptr);

    // Adds a group that lies at [first, end) of the creation order (GroupCreation
    // calls it). Ranges must follow one another without gaps or overlaps
    // starting at 0; CheckLayout reports the first that does not.
    void AddGroup(const PageGroup& group, uint32_t first, uint32_t end);
    const std::vector<GroupRange>& Groups() const { return groups_; }
    // Throws PassWalkError when the groups do not cover the creation order
    // from 0 to the number of widgets exactly.
    void CheckLayout() const;

    // Runs one pass over every group; throws PassWalkError on a drift.
    void RunWalk(PassKind kind);

    // Pass A, then pass C.
    void LoadFromParSet();
    // Pass B and its follow-ups (placement write-back, hear selection with the
    // re-run of pass A, pending low-latency levels, schedule re-parse, thread
    // settings commit), all while the host holds the processing
    // (PassHost::HoldProcessingForStore). The walk of pass B runs inside the
    // store sequence of the sources' settings record (odd while it writes;
    // PassSources::begin_store).
    void StoreToParSet();
    // Pass C.
    void UpdateEnableStates();
    // Pass D; without `force` it does nothing while a load is running.
    void UpdateStatus(bool force);
    // Resets settings no longer used after a settings load; true when it
    // changed settings (it has then run pass D and pass B).
    bool UpdateDeprecatedSettings();

    Model& model;
    PassHost* host;  // not owned; may be null
    // What the group walks read and write (set with the pages).
    PassSources sources;
    // Counts of walks run per pass (for tests and diagnostics).
    uint32_t runs[kPassKindCount] = {};

private:
    std::vector<GroupRange> groups_;
    PassHost default_host_;
    PassHost& Host() { return host ? *host : default_host_; }
};

// The walk of the marker pairs "---PROCESSING END---"/"---AUDIO END---" and
// "---AUDIO/FM END---"/"---ALLSETTINGS END---": passes A, B and D step over
// them, pass C enables both.
extern const PageGroup kProcessingEndMarkers;
extern const PageGroup kSettingsEndMarkers;
