/*
 * Runs the passes by lending one PassWalk cursor to each group's walk function in turn. RunWalk
 * first checks that the groups tile the widget list, then sets the cursor's name and limit per
 * group and compares the cursor with the group's end afterwards, so a mismatch surfaces as
 * PassWalkError instead of values landing in the wrong widget. Store is the pass with the most
 * around it: it holds the host's processing, brackets its walk with the store sequence and may run
 * Load and State again. The deprecated-settings conversion builds on the State, Status and Store
 * passes.
 */
#include "model/passes.h"

#include <cstdio>

#include "model/derived_settings.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget_types.h"
#include "model/widgets/enum_widget.h"

const char* pass_letter(PassKind kind) {
    switch (kind) {
        case PassKind::Load: return "A";
        case PassKind::Store: return "B";
        case PassKind::State: return "C";
        case PassKind::Status: return "D";
    }
    // Reached only by a value outside the enumeration, so error texts still get a printable
    // letter.
    return "?";
}

// ---------------------------------------------------------------------------
// PassWalk

PassWalk::PassWalk(Model& m, PassKind k) : model(m), kind(k), limit_(UINT32_MAX) {
    scratch.Init("FAKE DUMMY", nullptr);
}

Widget* PassWalk::Peek() const { return index < model.widgets.size() ? model.widgets[index] : nullptr; }

bool PassWalk::AtEnd() const { return index >= model.widgets.size(); }

// An index at or past the end is accepted, because error texts also describe a group end that
// equals the widget count. The label is cut to 100 bytes so a long one cannot crowd out the rest
// of the line.
std::string PassWalk::Describe(uint32_t creation_index) const {
    if (creation_index >= model.widgets.size()) return "the end of the widgets";
    const Widget* w = model.widgets[creation_index];
    char buf[400];
    std::snprintf(buf, sizeof buf, "%s (id %d, index %u, label \"%.100s\")", identifier_name(w->id), w->id,
                  creation_index, w->english_label);
    return buf;
}

// Describes the widget at the current index, so callers must throw before they advance the cursor.
void PassWalk::ThrowStep(int32_t expected_id, const char* what) const {
    char head[300];
    std::snprintf(head, sizeof head, "pass %s, group \"%s\": expected %s (id %d) %s ", pass_letter(kind),
                  group_name, identifier_name(expected_id), expected_id, what);
    throw PassWalkError(head + Describe(index));
}

Widget* PassWalk::Take(int32_t expected_id) {
    // Tested before the widget is looked at: at the limit the cursor may already stand on a valid
    // widget of the next group, and that one must not be consumed here.
    if (index >= limit_) ThrowStep(expected_id, "past the end of its group, before");
    Widget* w = Peek();
    if (!w) ThrowStep(expected_id, "but the walk is at");
    if (w->id != expected_id) ThrowStep(expected_id, "but found");
    ++index;
    return w;
}

// Only the last widget of the run is compared with an identifier; those before it are passed over
// unchecked. With index 10 and count 3 the last is 12, Take checks it and the cursor ends at 13.
void PassWalk::SkipRun(uint32_t count, int32_t last_id) {
    if (count == 0) return;
    const uint32_t last = index + count - 1;
    if (last >= limit_ || last >= model.widgets.size()) {
        // Moves the cursor to where the run would have ended, or to the end of the widgets, so
        // that the error text describes that place and not the start of the run.
        index = last < model.widgets.size() ? last : static_cast<uint32_t>(model.widgets.size());
        ThrowStep(last_id, "as the last of a skipped run, but the run ends past the group at");
    }
    index = last;
    (void)Take(last_id);
}

void PassWalk::SkipUnnamed(uint32_t count) {
    index += count;
    // Clamped to the widget count, not to the group's limit; running into the next group shows up
    // when RunWalk compares the cursor with the group's end.
    if (index > model.widgets.size()) index = static_cast<uint32_t>(model.widgets.size());
}

void PassWalk::ThrowKind(Widget* w, const char* kind_name) const {
    (void)w;
    char head[300];
    std::snprintf(head, sizeof head, "pass %s, group \"%s\": expected a widget of class %s, found ",
                  pass_letter(kind), group_name, kind_name);
    // Take has already stepped over the widget when its class is tested, hence index - 1.
    throw PassWalkError(head + Describe(index - 1));
}

// ---------------------------------------------------------------------------
// Groups

GroupCreation::GroupCreation(ModelPassDriver& passes, const PageGroup& group)
    : passes_(passes), group_(group), first_(static_cast<uint32_t>(passes.model.widgets.size())) {}

// The end is read when the scope closes: with 40 widgets at construction and 52 here, the group
// covers [40, 52).
GroupCreation::~GroupCreation() {
    passes_.AddGroup(group_, first_, static_cast<uint32_t>(passes_.model.widgets.size()));
}

ModelPassDriver::ModelPassDriver(Model& m, PassHost* h) : model(m), host(h) {}

void ModelPassDriver::AddGroup(const PageGroup& group, uint32_t first, uint32_t end) {
    groups_.push_back(GroupRange{&group, first, end});
}

void ModelPassDriver::CheckLayout() const {
    uint32_t expected = 0;
    for (const GroupRange& g : groups_) {
        // An empty group (end equal to first) is valid. After [0, 5) the next group must start at
        // 5; a start of 6 is a gap and 4 an overlap.
        if (g.first != expected || g.end < g.first) {
            char buf[200];
            std::snprintf(buf, sizeof buf, "group \"%s\" covers widgets %u..%u, expected to start at %u", g.group->name,
                          g.first, g.end, expected);
            throw PassWalkError(buf);
        }
        expected = g.end;
    }
    if (expected != model.widgets.size()) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "the page groups cover %u widgets, the model holds %zu", expected,
                      model.widgets.size());
        throw PassWalkError(buf);
    }
}

void ModelPassDriver::RunWalk(PassKind kind) {
    // Counted before the early return, so a driver without groups still records the run, though
    // nothing is walked or checked.
    ++runs[static_cast<int>(kind)];
    if (groups_.empty()) return;
    CheckLayout();
    PassWalk walk(model, kind);
    walk.sources = sources.settings ? &sources : nullptr;
    walk.host = &Host();
    // Read before the first group runs, so all groups of one run see the same block size even if
    // the walk changes that widget.
    const Widget* block = model.GetWidget(PARAM_QualityLatency_BlockSize);
    if (const auto* choice = dynamic_cast<const EnumWidget*>(block))
        walk.block_size = choice->value;
    else
        walk.block_size = block ? static_cast<int32_t>(block->GetValueAsFloat()) : Host().BlockSizeChoice();
    for (const GroupRange& g : groups_) {
        walk.group_name = g.group->name;
        walk.limit_ = g.end;
        GroupWalk fn = g.group->walks[static_cast<int>(kind)];
        if (fn)
            fn(walk);
        else
            walk.index = g.end;
        // For a group [10, 15), stopping at 13 reports 2 widgets too few. Take cannot pass the
        // limit, so "too many" comes from steps that move the cursor without checking it, such as
        // SkipUnnamed.
        if (walk.index != g.end) {
            const bool short_walk = walk.index < g.end;
            const uint32_t diff = short_walk ? g.end - walk.index : walk.index - g.end;
            char head[300];
            std::snprintf(head, sizeof head, "pass %s, group \"%s\" consumed %u widget%s too %s: ", pass_letter(kind),
                          g.group->name, diff, diff == 1 ? "" : "s", short_walk ? "few" : "many");
            std::string text = head;
            if (short_walk)
                text += "it stopped before " + walk.Describe(walk.index) + ", the group ends before " +
                        walk.Describe(g.end);
            else
                text += "it went on to " + walk.Describe(walk.index - 1) + ", the group ends before " +
                        walk.Describe(g.end);
            throw PassWalkError(text);
        }
    }
}

// ---------------------------------------------------------------------------
// The passes

namespace {

// Clears a flag when the scope ends, thrown exceptions included.
struct ClearOnExit {
    std::atomic<uint8_t>& flag;
    ~ClearOnExit() { flag = 0; }
};

float value_of(const Model& model, int32_t id) {
    return widget_plain_value(model.GetWidget(id));
}

}  // namespace

void ModelPassDriver::LoadFromParSet() {
    RunWalk(PassKind::Load);
    // Runs after the load walk because the states are derived from the values it has just put into
    // the widgets.
    UpdateEnableStates();
}

// The hold is declared first and so released last, after all follow-ups and also when a walk
// throws.
void ModelPassDriver::StoreToParSet() {
    PassHost& h = Host();
    struct ProcessingHold {
        PassHost& host;
        explicit ProcessingHold(PassHost& held) : host(held) { host.HoldProcessingForStore(); }
        ~ProcessingHold() { host.ReleaseProcessing(); }
    } hold(h);
    {
        // The blocks derive nothing from the record while the sequence is odd.
        struct StoreSequence {
            PassSources& s;
            explicit StoreSequence(PassSources& sources) : s(sources) {
                if (s.settings && s.begin_store) s.begin_store(*s.settings);
            }
            ~StoreSequence() {
                if (s.settings && s.end_store) s.end_store(*s.settings);
            }
        } sequence(sources);
        // The inner scope closes the store sequence right after this walk, so the follow-ups,
        // including a repeated load, run with it already ended.
        RunWalk(PassKind::Store);
    }
    if (HearSelection* hear = h.Hear()) {
        // The position in this table is the slot in hear->placement, so the order matters:
        // PARAM_HE_place fills slot 5.
        static constexpr int32_t kPlacementIds[kPlacementCount] = {
            PARAM_NCME_BASS_after_mb1, PARAM_biyf_before_mb,    PARAM_bassboost_before_mb,
            PARAM_BassClipper_Location, PARAM_BassBrasko_place, PARAM_HE_place};
        for (int i = 0; i < kPlacementCount; ++i)
            hear->placement[i] = static_cast<int32_t>(value_of(model, kPlacementIds[i]));
        const bool changed = hear->Update();
        h.HearSelectionUpdated(*hear);
        // Widgets are reloaded only when Update reports a change, and not while a load is running.
        // LoadFromParSet does not call back into the store, so this cannot recurse.
        if (changed && !model.load_busy) LoadFromParSet();
    }
    if (model.lqll_levels_pending) {
        // Cleared before the call, so a request raised while the host applies the levels stays
        // pending for the next store.
        model.lqll_levels_pending = 0;
        h.ApplyLqllLevels(0);
    }
    if (model.schedule_dirty) {
        model.schedule_dirty = 0;
        h.ParseNameTable();
    }
    h.CommitThreadSettings();
}

void ModelPassDriver::UpdateEnableStates() { RunWalk(PassKind::State); }

void ModelPassDriver::UpdateStatus(bool force) {
    model.in_status_pass = 1;
    // Placed before the early return, so the flag also drops when the pass is skipped or the walk
    // throws.
    ClearOnExit clear{model.in_status_pass};
    if (!force && model.load_busy) return;
    RunWalk(PassKind::Status);
}

bool ModelPassDriver::UpdateDeprecatedSettings() {
    const int32_t pending = model.deprecated_pending;
    if (pending < 1) return false;
    Widget* warning = model.GetWidget(PARAM_WARNING_AUTODEP);
    // While the host keeps deprecated settings, the pending mark is left in place, so a later call
    // can still convert them once that answer changes.
    if (Host().KeepDeprecatedSettings()) {
        if (pending == 1 && warning) warning->SetShownInViews(-1, false);
        return false;
    }
    // The loop below reads w->enabled, so the states must be current first. One walk visits
    // widgets in creation order; a state that depends on one set further on can only follow in a
    // later walk.
    for (int i = 0; i < 4; ++i) UpdateEnableStates();
    model.deprecated_pending = 0;

    // Limits the conversion to the leading settings_widget_count widgets, and to those that exist
    // if the model holds fewer.
    const uint32_t end = std::min<uint32_t>(model.settings_widget_count, static_cast<uint32_t>(model.widgets.size()));
    bool restored = false;
    for (uint32_t i = 0; i < end; ++i) {
        Widget* w = model.widgets[i];
        // No early exit: each widget in the range gets its chance to restore, and one success is
        // enough to set the flag.
        if (w->RestoreIfDefault()) restored = true;
        // Both ranges include their ends and hold ten identifiers each: 9016 matches, 9017 does
        // not.
        const bool channel_mix = (w->id >= 9007 && w->id <= 9016) || (w->id >= 9434 && w->id <= 9443);
        if (!w->enabled && channel_mix && w->type == TYPE_FLOATDB) w->SelectValue(-1, 1, false);
    }
    if (pending == 1 && warning) warning->SetShownInViews(-1, restored);
    if (restored) {
        UpdateStatus(false);
        // Writes the restored widget values back to the parameter set, which would otherwise still
        // hold the old ones.
        StoreToParSet();
    }
    return restored;
}

// ---------------------------------------------------------------------------
// Marker pairs

namespace {

// The identifiers are template arguments so that each instance is a plain function that fits a
// GroupWalk slot.
template <int32_t First, int32_t Second>
void skip_markers(PassWalk& walk) {
    walk.Skip(First);
    walk.Skip(Second);
}

template <int32_t First, int32_t Second>
void enable_markers(PassWalk& walk) {
    walk.Take(First)->SetEnabled(true);
    walk.Take(Second)->SetEnabled(true);
}

}  // namespace

// The slots follow PassKind, so the enabling walk stands third, at State. The three others still
// name both markers, which keeps the identifier check that a null slot would drop.
const PageGroup kProcessingEndMarkers{
    "processing end markers",
    {skip_markers<ID_BEGIN_PROCESSING_END, ID_BEGIN_AUDIO_END>,
     skip_markers<ID_BEGIN_PROCESSING_END, ID_BEGIN_AUDIO_END>,
     enable_markers<ID_BEGIN_PROCESSING_END, ID_BEGIN_AUDIO_END>,
     skip_markers<ID_BEGIN_PROCESSING_END, ID_BEGIN_AUDIO_END>}};

const PageGroup kSettingsEndMarkers{
    "settings end markers",
    {skip_markers<ID_BEGIN_AUDIOFM_END, ID_BEGIN_ALLSETTINGS_END>,
     skip_markers<ID_BEGIN_AUDIOFM_END, ID_BEGIN_ALLSETTINGS_END>,
     enable_markers<ID_BEGIN_AUDIOFM_END, ID_BEGIN_ALLSETTINGS_END>,
     skip_markers<ID_BEGIN_AUDIOFM_END, ID_BEGIN_ALLSETTINGS_END>}};
