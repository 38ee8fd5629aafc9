// Synchronisation passes: the walk contract between page creators and their
// group walks, the marker groups, the pass-B follow-ups, the status pass while
// a load runs and the deprecated-settings conversion.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_model_host.h"
#include "model_test_support.h"
#include "model/derived_settings.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/passes.h"
#include "model/widget_types.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace passes_test {

namespace {

// Drives ModelPassDriver over small models of plain widgets and checks which walks run, in what
// order and how they fail. Recording walks append their page number and pass letter to g_trace, so
// an expected string such as "1A2A" reads as page 1 then page 2 in pass A. WalkFixture lays out
// four groups, and a test may swap in a faulty first one. RecordingHost counts the calls the
// driver makes back to its host. The conversion tests at the end register no groups and read the
// driver's run counters instead.
class PlainWidget : public Widget {
public:
    // The type is the same whatever the id, so a widget carrying a setting's id is still no
    // FloatWidget; the wrong-kind case depends on that.
    PlainWidget(Model* model, int32_t id, const char* label = "w")
        : Widget(model, {.views = ~0ull, .id = id, .type = TYPE_HR, .label = label}) {}
};

// Appends at the current count, so a widget's index equals its place in creation order; the tests
// rely on these indexes.
void add(Model& model, Widget* w) { model.AddWidget(w, static_cast<int32_t>(model.widgets.size())); }

// Records which group walks ran, in order.
std::string g_trace;

// A two-widget page: a heading and one setting.
constexpr int32_t kHeading = ID_OPEN_BUTTONS;
constexpr int32_t kSetting = PARAM_CPU_PRESETS;
// A three-widget page.
constexpr int32_t kA = PARAM_CPU_PREFERENCES, kB = PARAM_CPU_OPT_LATENCY, kC = PARAM_CPU_OPT_THRGHPT;

// Consumes exactly the two widgets of the first page, in creation order. One function serves the
// four passes, and walk.kind supplies the letter for the trace.
void walk_first(PassWalk& walk) {
    g_trace += std::string("1") + pass_letter(walk.kind);
    walk.Skip(kHeading);
    walk.Take(kSetting);
}
void walk_second(PassWalk& walk) {
    g_trace += std::string("2") + pass_letter(walk.kind);
    // Steps over the page in one call, given the number of widgets and the id of the last one: kA,
    // kB, kC.
    walk.SkipRun(3, kC);
}
// Faulty walks of the first page.
void walk_one_too_many(PassWalk& walk) {
    walk.Skip(kHeading);
    walk.Take(kSetting);
    walk.Take(kA);  // the next group's first widget
}
// Each call here is valid in itself; the widget left at index 1 can only be noticed once the walk
// has returned.
void walk_one_too_few(PassWalk& walk) { walk.Skip(kHeading); }
// No ids are given, so the overrun shows up as a count: 3 consumed in a group of 2 is 1 too many.
void walk_unnamed_too_many(PassWalk& walk) { walk.SkipUnnamed(3); }
void walk_wrong_widget(PassWalk& walk) {
    walk.Take(kSetting);  // the heading comes first
}
// The ids are right and in order; only the class requested for the setting does not match the
// PlainWidget that was made.
void walk_wrong_kind(PassWalk& walk) {
    walk.Skip(kHeading);
    walk.Take<FloatWidget>(kSetting);
}

const PageGroup kFirst{"first page", {walk_first, walk_first, walk_first, walk_first}};
// The third entry is pass C, so this page adds nothing to the trace in that pass.
const PageGroup kSecond{"second page", {walk_second, walk_second, nullptr, walk_second}};

struct WalkFixture : ::testing::Test {
    // Order matters: the driver refers to the model and the model to the host, and reverse
    // destruction takes the driver down first.
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    std::unique_ptr<ModelPassDriver> passes = std::make_unique<ModelPassDriver>(*model);

    // first page, processing markers, second page, settings markers
    void Build(const PageGroup& first = kFirst) {
        {
            // The group covers the widgets added until the end of the block, here indexes 0 and 1.
            // The driver goes on using the PageGroup afterwards, so the caller must keep it alive
            // for as long as walks run.
            GroupCreation g(*passes, first);
            add(*model, new PlainWidget(model.get(), kHeading, "Heading"));
            add(*model, new PlainWidget(model.get(), kSetting, "Setting"));
        }
        {
            // These markers take indexes 2 and 3. The second page follows at 4 to 6 and the
            // settings markers at 7 and 8, which are the positions the marker test touches.
            GroupCreation g(*passes, kProcessingEndMarkers);
            add(*model, new PlainWidget(model.get(), ID_BEGIN_PROCESSING_END));
            add(*model, new PlainWidget(model.get(), ID_BEGIN_AUDIO_END));
        }
        {
            GroupCreation g(*passes, kSecond);
            for (int32_t id : {kA, kB, kC}) add(*model, new PlainWidget(model.get(), id));
        }
        {
            GroupCreation g(*passes, kSettingsEndMarkers);
            add(*model, new PlainWidget(model.get(), ID_BEGIN_AUDIOFM_END));
            add(*model, new PlainWidget(model.get(), ID_BEGIN_ALLSETTINGS_END));
        }
        // Leaves the trace holding only what runs after the layout is built.
        g_trace.clear();
    }

    // Gives the text of a walk error, or a placeholder when the walk passes, so that a missing
    // error fails the text search with a readable message. Other exceptions go through to the
    // test.
    std::string DriftText(PassKind kind) {
        try {
            passes->RunWalk(kind);
        } catch (const PassWalkError& e) {
            return e.what();
        }
        return "<no error>";
    }
};

TEST_F(WalkFixture, EveryPassWalksTheGroupsInCreationOrder) {
    Build();
    EXPECT_NO_THROW(passes->CheckLayout());
    // The marker groups are walked too, but their walks do not write to g_trace, so only digits 1
    // and 2 appear.
    for (PassKind k : {PassKind::Load, PassKind::Store, PassKind::State, PassKind::Status}) passes->RunWalk(k);
    // Pass C of the second page is null: the framework steps over the group.
    EXPECT_EQ(g_trace, "1A2A1B2B1C1D2D");
}

TEST_F(WalkFixture, PassCEnablesTheMarkersAndTheOthersLeaveThemAlone) {
    Build();
    // Switched off first, so that an enabled marker later can only be the work of a pass. Passes
    // A, B and D must leave it off, and pass C must turn it on.
    for (uint32_t i : {2u, 3u, 7u, 8u}) model->widgets[i]->enabled = false;
    passes->RunWalk(PassKind::Load);
    passes->RunWalk(PassKind::Store);
    passes->UpdateStatus(true);
    for (uint32_t i : {2u, 3u, 7u, 8u}) EXPECT_FALSE(model->widgets[i]->enabled) << i;
    passes->UpdateEnableStates();
    for (uint32_t i : {2u, 3u, 7u, 8u}) EXPECT_TRUE(model->widgets[i]->enabled) << i;
}

// The walk contract: every drift fails and names the widgets involved.
TEST_F(WalkFixture, DriftingWalksFailNamingTheWidget) {
    struct Case {
        const char* name;
        GroupWalk walk;
        // Fragments that must each occur in the message. For "one too few" the group has 2 widgets
        // and the walk takes 1, so the message must name the leftover at index 1 with its label.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"one too many", walk_one_too_many,
         {"pass A", "\"first page\"", "PARAM_CPU_PREFERENCES", "past the end of its group"}},
        {"one too few", walk_one_too_few,
         {"pass A", "consumed 1 widget too few", "PARAM_CPU_PRESETS", "label \"Setting\"", "index 1"}},
        {"unnamed too many", walk_unnamed_too_many,
         {"consumed 1 widget too many", "ID_BEGIN_PROCESSING_END", "index 2"}},
        {"wrong widget", walk_wrong_widget, {"expected PARAM_CPU_PRESETS", "but found ID_OPEN_BUTTONS"}},
        {"wrong kind", walk_wrong_kind, {"class", "PARAM_CPU_PRESETS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Build appends to whatever the model holds, so each case needs an empty model, and a new
        // driver bound to it, for the indexes to start at 0 again.
        model = std::make_unique<Model>(&host);
        passes = std::make_unique<ModelPassDriver>(*model);
        // Must stay alive until DriftText has run, since the walk is fetched from it then and not
        // copied out by this test.
        const PageGroup faulty{"first page", {c.walk, c.walk, c.walk, c.walk}};
        Build(faulty);
        const std::string text = DriftText(PassKind::Load);
        for (const std::string& part : c.expected) EXPECT_NE(text.find(part), std::string::npos) << text;
    }
}

TEST_F(WalkFixture, GroupsThatDoNotCoverTheWidgetsFailTheLayoutCheck) {
    Build();
    // The groups cover indexes 0 to 8, and this widget lands at 9. The walks still fit their own
    // groups, so the errors below come from the uncovered widget.
    add(*model, new PlainWidget(model.get(), ID_OPEN_LOUDNESS_MAIN));  // made outside any group
    EXPECT_THROW(passes->CheckLayout(), PassWalkError);
    EXPECT_THROW(passes->RunWalk(PassKind::State), PassWalkError);
}

TEST_F(WalkFixture, ScratchRecordStartsAsFakeDummy) {
    // Nothing has been built, so a walk starting at index 0 of the empty model is already at its
    // end.
    PassWalk walk(*model, PassKind::Store);
    EXPECT_STREQ(walk.scratch.text, "FAKE DUMMY");
    EXPECT_EQ(walk.index, 0u);
    EXPECT_TRUE(walk.AtEnd());
}

// ---------------------------------------------------------------------------
// Status pass and the pass-B follow-ups

class RecordingHost : public PassHost {
public:
    bool keep = false;
    // Hear() hands out the address of this member, so the selection the driver computes can be
    // read back here. With has_hear false the driver gets null instead.
    HearSelection hear;
    bool has_hear = false;
    // Call counts; they add up over several stores within a test.
    int lqll = 0, parse = 0, commit = 0;
    bool KeepDeprecatedSettings() const override { return keep; }
    HearSelection* Hear() override { return has_hear ? &hear : nullptr; }
    void ApplyLqllLevels(int32_t) override { ++lqll; }
    void ParseNameTable() override { ++parse; }
    void CommitThreadSettings() override { ++commit; }
};

TEST_F(WalkFixture, StatusPassDoesNothingWhileALoadRunsUnlessForced) {
    Build();
    // Marks a load as running. The unforced call must return before any walk, and the forced one
    // must run pass D in spite of the mark.
    model->load_busy = 1;
    passes->UpdateStatus(false);
    EXPECT_EQ(g_trace, "");
    EXPECT_EQ(model->in_status_pass, 0);
    passes->UpdateStatus(true);
    EXPECT_EQ(g_trace, "1D2D");
    EXPECT_EQ(model->in_status_pass, 0);
}

TEST_F(WalkFixture, StatusFlagIsClearedWhenAWalkFails) {
    model = std::make_unique<Model>(&host);
    passes = std::make_unique<ModelPassDriver>(*model);
    // The passes walk the group after Build returns: it lives as long as they do.
    const PageGroup faulty{"first page", {walk_one_too_few, walk_one_too_few, walk_one_too_few, walk_one_too_few}};
    Build(faulty);
    EXPECT_THROW(passes->UpdateStatus(true), PassWalkError);
    // The flag has to be cleared on the way out of the exception too; otherwise the model would go
    // on claiming that a status pass is running.
    EXPECT_EQ(model->in_status_pass, 0);
}

TEST_F(WalkFixture, StoreRunsItsFollowUpsAndReloadsWhenTheHearSelectionMoves) {
    RecordingHost rec;
    passes->host = &rec;
    Build();
    rec.has_hear = true;
    rec.hear.hear[16] = 1;  // Hear at the movable block; placement from PARAM_BassBrasko_place (absent: 0)
    // Both marks are set here and must be back at 0 after the store.
    model->lqll_levels_pending = 1;
    model->schedule_dirty = 1;
    passes->StoreToParSet();
    // Slot 16 with placement 0 gives 17. That differs from the selection before the store, and
    // this move is what triggers the reload.
    EXPECT_EQ(rec.hear.first_active, 17);
    EXPECT_EQ(g_trace, "1B2B1A2A1C");  // pass A re-run because the hear selection moved, then pass C
    EXPECT_EQ(rec.lqll, 1);
    EXPECT_EQ(rec.parse, 1);
    EXPECT_EQ(rec.commit, 1);
    EXPECT_EQ(model->lqll_levels_pending, 0);
    EXPECT_EQ(model->schedule_dirty, 0);

    // Nothing moved: no reload; the follow-ups are not repeated.
    g_trace.clear();
    passes->StoreToParSet();
    EXPECT_EQ(g_trace, "1B2B");
    EXPECT_EQ(rec.lqll, 1);
    // The commit ran again although schedule_dirty was already 0, whereas the LQLL levels wait for
    // their pending mark and stay at 1.
    EXPECT_EQ(rec.commit, 2);

    // A move during a load does not reload.
    g_trace.clear();
    // Slot 5 comes before the active slot 16, so the selection moves once more; load_busy alone
    // holds back passes A and C.
    rec.hear.hear[5] = 1;
    model->load_busy = 1;
    passes->StoreToParSet();
    EXPECT_EQ(g_trace, "1B2B");
}

// ---------------------------------------------------------------------------
// Deprecated-settings conversion

struct DeprecatedFixture : ::testing::Test {
    // The driver is given the model and the address of rec, so it is declared after both.
    kvtest::FakeModelHost host;
    Model model{&host};
    RecordingHost rec;
    ModelPassDriver passes{model, &rec};
    Widget* warning = nullptr;
    FloatWidget* mix = nullptr;

    void SetUp() override {
        // The 0.5 given at creation is the base default that the conversion is expected to
        // restore.
        mix = new FloatDbWidget(&model, {.views = ~0ull, .id = 9012, .minimum = 0, .maximum = 1, .value = 0.5f,
                                         .format = "%.2f"});
        add(model, mix);
        add(model, new PlainWidget(&model, PARAM_WARNING_AUTODEP));
        warning = model.widgets.back();
        // Counts only the mix at index 0 as a setting; the warning at index 1 lies outside the
        // range.
        model.settings_widget_count = 1;
        // Starts visible in each view, so that the conversion hiding it can be observed.
        for (bool& s : warning->shown) s = true;
    }
};

TEST_F(DeprecatedFixture, KeepDeprecatedHidesTheWarningAndLeavesThePendingMark) {
    rec.keep = true;
    model.deprecated_pending = 1;
    EXPECT_FALSE(passes.UpdateDeprecatedSettings());
    EXPECT_EQ(kvtest::raised(warning->shown), kvtest::Flags{});
    // The request stays pending, and the zero run count below shows that the call returned before
    // any pass C.
    EXPECT_EQ(model.deprecated_pending, 1);
    EXPECT_EQ(passes.runs[static_cast<int>(PassKind::State)], 0u);
}

TEST_F(DeprecatedFixture, DisabledChannelMixReturnsToItsBaseDefault) {
    mix->SetValue(0.9f);
    mix->enabled = false;
    model.deprecated_pending = 1;
    passes.UpdateDeprecatedSettings();
    EXPECT_FLOAT_EQ(mix->GetValueAsFloat(), 0.5f);
    // Fixes the number of pass C runs for one conversion; a change in how often the conversion
    // repeats that pass shows up here.
    EXPECT_EQ(passes.runs[static_cast<int>(PassKind::State)], 4u);
    EXPECT_EQ(model.deprecated_pending, 0);
}

TEST_F(DeprecatedFixture, EnabledChannelMixKeepsItsValue) {
    // Same value and mark as in the disabled case. Only the enabled state differs, and it decides
    // that 0.9 is kept.
    mix->SetValue(0.9f);
    model.deprecated_pending = 1;
    passes.UpdateDeprecatedSettings();
    EXPECT_FLOAT_EQ(mix->GetValueAsFloat(), 0.9f);
}

TEST_F(DeprecatedFixture, RestoredSettingsShowTheWarningOnlyAfterASettingsFile) {
    for (int pending : {1, 2}) {
        SCOPED_TRACE(pending);
        // Both turns share one fixture, so the warning and the widget state left by the first are
        // reset before the second.
        for (bool& s : warning->shown) s = false;
        mix->enabled = true;
        mix->SetValue(0.5f);
        mix->SetDefault(0.7f);   // a run-time default that the value then follows
        // The value now equals the run-time default of 0.7 but not the base default. Getting 0.5
        // back shows that the base default is the one that counts.
        mix->SetValue(0.7f);
        mix->enabled = false;
        model.deprecated_pending = pending;
        // Run counters keep growing over the two turns, so the check below compares with the count
        // taken just before the call.
        const uint32_t stores = passes.runs[static_cast<int>(PassKind::Store)];
        EXPECT_TRUE(passes.UpdateDeprecatedSettings());
        EXPECT_FLOAT_EQ(mix->GetValueAsFloat(), 0.5f);
        // A pending mark of 1 shows the warning in all views, while 2 restores the value in the
        // same way but leaves the warning hidden.
        EXPECT_EQ(kvtest::raised(warning->shown), pending == 1 ? kvtest::kAll : kvtest::Flags{});
        EXPECT_EQ(passes.runs[static_cast<int>(PassKind::Store)], stores + 1);  // pass B ran
    }
}

TEST_F(DeprecatedFixture, NothingPendingDoesNothing) {
    model.deprecated_pending = 0;
    EXPECT_FALSE(passes.UpdateDeprecatedSettings());
    EXPECT_EQ(passes.runs[static_cast<int>(PassKind::State)], 0u);
}

}  // namespace

}  // namespace passes_test
