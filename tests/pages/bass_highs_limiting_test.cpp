// The limiting and clipping pages (Limiting & Clipping, BS412 Limiter with its
// Time intervals and Hot Sound pages, Bass Clipper, Simple Clipper, Advanced
// Clipper with its Pre-limiter, Bass, Highs and CPU pages) over the
// real Model with every processing page: the rule tables of each page in the
// four passes, the walks' end position, a round trip of every bound setting of
// these pages.
//
// The rules read switches of pages that other page groups make (the BS.412
// and pre-emphasis switches of the broadcasting pages, the transmitters, the
// stereo encoder, the composite clipper, the oversampling switch, the quick
// extra loudness, "Enable Hear and Difference/Monitor buttons"):
// the rig makes them as plain switches in a group of their own after the
// end marker of the processing pages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chain/settings_record.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "pages/pass_api.h"
#include "pages/pages_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace bass_highs_limiting_test {

namespace {


// The groups of these pages in creation order, with their first widget (the
// widget counts are the ones the page data states, `@count`).
struct GroupRange {
    // Matched by exact text against the names in generated_groups(), so a spelling that differs
    // from the table's makes is_ours skip that group without an error.
    const char* name;
    // The first entry's identifier is turned into a Model index to find where these pages begin,
    // so it must name the first widget its group creates.
    int32_t first_id;
};
// The first entry must stay the group that is created first: the frame test measures the end
// marker's distance from that entry's first widget. A new page of this area needs a row here, or
// its widgets are counted in no sum and its settings are left out of the round trip.
constexpr GroupRange kGroups[] = {
    {"limiting_clipping", ID_SUBLEVEL_LIMITINGCLIPPING},
    {"bs412_limiter", ID_SUBLEVEL_FM_BS412_SETTINGS},
    {"bs412_time_intervals", ID_SUBLEVEL_TIME_LEVELS_412},
    {"bs412_hot_sound", ID_SUBLEVEL_SINGLEBAND_412},
    {"bass_clipper", ID_SUBLEVEL_BASSCLIPPER},
    {"simple_clipper", ID_SUBLEVEL_FINALLIMITER},
    {"advanced_clipper", ID_SUBLEVEL_LOUDNESS},
    {"advanced_clipper_prelimiter", ID_SUBLEVEL_LOUDNESS_PRELIMITER},
    {"advanced_clipper_bass", ID_SUBLEVEL_LOUDNESS_BASS},
    {"advanced_clipper_highs", ID_SUBLEVEL_LOUDNESS_HIGHS},
    {"advanced_clipper_cpu", ID_SUBLEVEL_LOUDNESS_CPU},
};
// Also handed to expect_manifest_has_every_bound_row as its group filter, so the completeness
// check and the manifests collected for the round trip choose the same groups.
bool is_ours(const char* group) {
    for (const GroupRange& g : kGroups)
        if (std::strcmp(g.name, group) == 0) return true;
    return false;
}

// Switches of other page groups that the rules read.
constexpr int32_t kStubs[] = {PARAM_bs412_on, PARAM_SpikeProtection_preemphasize_on_FM,
                              PARAM_SpikeProtection_preemphasize_on, PARAM_GUI_enable_hear_and_difference,
                              PARAM_FM_Enabled, PARAM_AM_Enabled, PARAM_FM_StereoEncoder,
                              PARAM_MAIN_loudness_oversampling_on, PARAM_composite_clipper_on,
                              PARAM_clipper_quality_composite};

// One slot per pass kind, written by end_marker_walk. It has to be a global because the walks are
// plain functions in a PageGroup with no access to the rig. A reader clears the slot before
// running a pass, so that an old value can't stand in for a walk that never got to the marker.
uint32_t g_end_index[kPassKindCount];
// The index is taken before Skip moves the walk on, so it is the position of the marker itself,
// that is, the number of widgets the walk has passed up to there.
void end_marker_walk(PassWalk& walk) {
    g_end_index[static_cast<int>(walk.kind)] = walk.index;
    walk.Skip(ID_BEGIN_PROCESSING_END);
}
// Passes over the stub widgets in the order in which the Rig constructor adds them, kStubs first
// and then the quick extra loudness. Both places must change together. As no rule runs here, the
// visible and enabled flags that a test sets by hand on a stub stay as they are through later
// passes.
void stub_walk(PassWalk& walk) {
    for (int32_t id : kStubs) walk.Skip(id);
    walk.Skip(PARAM_QUICK_ExtraLoudness);
}
// The four entries are one walk per pass kind. The same function serves them all, because the
// marker has no rule and only its position is of interest.
const PageGroup kEndMarker{"processing end", {end_marker_walk, end_marker_walk, end_marker_walk, end_marker_walk}};
const PageGroup kStubGroup{"other groups", {stub_walk, stub_walk, stub_walk, stub_walk}};

// Every page group in creation order; after the last of these pages the end
// marker of the processing pages, then the switches of other groups.
struct Rig : kvtest::PageRig {
    // passes->host keeps this member's address, so the passes see a choice made through BlockSize
    // at their next run without being set up again.
    kvtest::BlockSizeHost block;

    // The adjust function runs before the section and the widgets are made, so widgets are created
    // from the changed fields. Tests use this to tell a widget's starting value from its default;
    // changing the settings after construction would need a Load pass to reach the widgets.
    explicit Rig(const std::function<void(DspSettings&)>& adjust = nullptr) {
        if (adjust) adjust(*settings);
        section.Init("FAKE DUMMY", nullptr);
        const PageSources sources{settings, &P, &C, false};
        PageContext ctx(*model, *passes, sources, index, section);
        // The passes get the same sources as the page creation, so a store writes to the very
        // records the tests look at through the rig.
        passes->sources = sources;
        passes->host = &block;
        const GeneratedGroup* groups = generated_groups();
        // The last of these groups has to be known before creation starts, since the marker must
        // go in straight after it. A first loop therefore finds its name, and the second loop
        // creates the groups and compares against it.
        const char* last = nullptr;
        for (int32_t g = 0; g < generated_group_count(); ++g)
            if (is_ours(groups[g].name)) last = groups[g].name;
        for (int32_t g = 0; g < generated_group_count(); ++g) {
            {
                // The inner braces end this object's lifetime as soon as the group's widgets
                // exist. The marker below opens a GroupCreation of its own, and the two ranges
                // must not overlap, or widgets would be counted to the wrong group's walks.
                GroupCreation range(*passes, *groups[g].passes);
                groups[g].create(ctx);
            }
            if (last && std::strcmp(groups[g].name, last) == 0) {
                {
                    // The marker gets its own scope for the same reason: it must be closed before
                    // the range of the stub switches opens.
                    GroupCreation marker(*passes, kEndMarker);
                    Add(new Widget(model.get(), {.views = kProcessingViews, .id = ID_BEGIN_PROCESSING_END, .type = 0,
                                                 .label = "---PROCESSING END---"}));
                }
                // This range stays open to the end of the enclosing block, so it takes in both the
                // switches from the loop and the quick extra loudness after it, which is what
                // stub_walk skips.
                GroupCreation stubs(*passes, kStubGroup);
                for (int32_t id : kStubs)
                    Add(new BoolWidget(model.get(), {.views = kProcessingViews, .id = id, .label = identifier_name(id)}));
                // The range limits what tests can set: the display factor test uses 2.0, the top
                // of it. The starting value 1.0 leaves a product of drive factors unchanged.
                Add(new FloatWidget(model.get(), {.views = kProcessingViews, .id = PARAM_QUICK_ExtraLoudness,
                                                  .minimum = 0.5f, .maximum = 2.0f, .value = 1.0f, .format = "%.2f"}));
            }
        }
        // Hear and Difference buttons offered, as a new instance has them.
        Set(PARAM_GUI_enable_hear_and_difference, 1);
    }

    // The block size choice the passes read: the latency widget when the
    // Model has it, else the host's answer.
    void BlockSize(int32_t choice) { block.Select(*model, choice); }
};

using kvtest::apply_settings;
using kvtest::Expect;
using kvtest::expect_enabled;
using kvtest::expect_visible_after;
using kvtest::Setting;

// After the setup, each listed widget starts with the opposite visibility and
// must end with the expected one after that pass alone.
void expect_visible_in_every_pass(const std::vector<Setting>& setup, const std::vector<Expect>& expected,
                                  const std::string& what) {
    // A new rig for each pass kind keeps the passes apart. In a shared rig, a rule missing from
    // one pass could go unnoticed because an earlier pass had already put the widget in the
    // expected state.
    for (PassKind k : kAllPasses) {
        Rig r;
        apply_settings(r, setup);
        expect_visible_after(r, k, expected, what);
    }
}

// The identifiers of a group's widgets from `first` to `last` in creation order.
std::vector<int32_t> range_ids(const Rig& r, int32_t first, int32_t last) {
    // The span is walked by position in the Model and not by counting identifiers up, so
    // identifiers need not be consecutive. Both ends are included, and if last was created before
    // first the result is empty, in which case a loop over it checks nothing.
    std::vector<int32_t> ids;
    for (int32_t k = r.model->index_by_id[first]; k <= r.model->index_by_id[last]; ++k)
        ids.push_back(r.model->widgets[k]->id);
    return ids;
}

// ---------------------------------------------------------------------------
// Frame

// Every walk crosses the processing pages and these pages and stops exactly at
// the end marker after them, whatever the switches say.
TEST(LimitingPagesFrame, EveryWalkEndsAtTheProcessingEndMarker) {
    // A group that is not ours but comes after the first of ours goes into neither sum. If one
    // were created in between, the marker would lie further away than `ours` and the position
    // check below would fail.
    int32_t before = 0, ours = 0;
    bool seen_ours = false;
    for (int32_t g = 0; g < generated_group_count(); ++g) {
        const GeneratedGroup& group = generated_groups()[g];
        if (is_ours(group.name)) {
            seen_ours = true;
            ours += group.stated_count;
        } else if (!seen_ours) {
            before += group.stated_count;
        }
    }
    EXPECT_GT(before, 4173) << "the processing pages come first";
    EXPECT_GT(ours, 0);
    // Without this check a misspelt name would go unnoticed: the group would drop out of `ours`,
    // and if it was the last one the marker would move forward with it, so the positions would
    // still agree.
    for (const GroupRange& g : kGroups) {
        bool found = false;
        for (int32_t k = 0; k < generated_group_count(); ++k)
            if (std::strcmp(generated_groups()[k].name, g.name) == 0) found = true;
        EXPECT_TRUE(found) << g.name;
    }
    // Both states of the switches are tried because a walk that takes a shortcut in one branch
    // must still pass over the same number of widgets. The visible or disabled state of a page may
    // not change where the walk ends.
    for (bool on : {false, true}) {
        Rig r;
        r.Set(PARAM_bs412_on, on);
        r.Set(PARAM_HardLimit, on);
        r.Set(PARAM_BASSCLIPPER_remove_harmonics_type_experimental, on ? 1 : 0);
        // Where these pages start in the Model (groups before them may make a
        // number of widgets that depends on the instance, so the start is read).
        const int32_t first = r.model->index_by_id[kGroups[0].first_id];
        // Only a lower bound can be checked here, as the groups before may create more widgets
        // than they state.
        EXPECT_GE(first, before);
        EXPECT_GT(first, r.model->index_by_id[ID_OPEN_PHASE_EFFECTS]) << "the processing pages come first";
        // The stated counts must add up to the real number of widgets: with the first widget at
        // index f and n stated widgets, the last one is at f + n - 1 and the marker at f + n.
        EXPECT_EQ(r.model->index_by_id[ID_BEGIN_PROCESSING_END], first + ours);
        for (PassKind k : kAllPasses) {
            // Clears what the previous turn of the outer loop left. As `ours` is above zero, the
            // expected index can't be 0, so a walk that misses the marker fails the comparison.
            g_end_index[static_cast<int>(k)] = 0;
            ASSERT_NO_THROW(r.Run(k)) << pass_letter(k);
            EXPECT_EQ(g_end_index[static_cast<int>(k)], static_cast<uint32_t>(first + ours)) << pass_letter(k);
        }
    }
}

// Every bound setting of these pages: the widget's value reaches its field in
// the store pass and comes back in the load pass; a second store changes
// nothing; a load right after a store leaves every field as it was.
TEST(LimitingPagesFrame, LoadStoreLoadRoundTripOverEveryBoundSetting) {
    Rig r;
    // Each group appends its own entries, built from this rig's records, so the rig must outlive
    // the list. The completeness check comes first because the round trip covers just the entries
    // in the list, and a setting missing there would simply not be tested.
    std::vector<FieldManifestEntry> entries;
    for (int32_t g = 0; g < generated_group_count(); ++g)
        if (is_ours(generated_groups()[g].name))
            generated_groups()[g].manifest(*r.settings, r.P, r.C, entries);
    kvtest::expect_manifest_has_every_bound_row(entries, is_ours);
    kvtest::expect_bound_round_trip(r, entries);
}

// ---------------------------------------------------------------------------
// Limiting & Clipping

TEST(LimitingClippingPage, HardLimitSwitchGatesItsSettingsAndShowsTheHeading) {
    // Visibility is checked in rigs of its own for each pass, the enabled states in one more rig
    // after the settings are applied. The switch itself and the lossy heading are expected enabled
    // in both turns, which shows that the gate stops at the hard limit's own settings.
    for (int on : {0, 1}) {
        expect_visible_in_every_pass({{PARAM_HardLimit, double(on)}}, {{ID_OPEN_GENCOM_HARDLIMIT_MORE, on == 1}},
                                     on ? "hard limit on" : "hard limit off");
        Rig r;
        apply_settings(r, {{PARAM_HardLimit, double(on)}});
        expect_enabled(r,
                       {{PARAM_HardLimit, true},
                        {PARAM_HardLimit_Diff, on == 1},
                        {PARAM_HardLimit_Faster, on == 1},
                        {PARAM_HardLimit_Headroom_UNUSED, on == 1},
                        {ID_OPEN_GENCOM_HARDLIMIT_MORE, on == 1},
                        {ID_OPEN_GENCOM_LOSSY, true}},
                       on ? "hard limit on" : "hard limit off");
    }
    // The heading follows the switch's value even while the switch is disabled.
    Rig r;
    apply_settings(r, {{PARAM_HardLimit, 1}});
    // The heading is hidden by hand as well, so the Status pass must show it again. If the rule
    // asked for an enabled switch and not just for its value, the heading would stay hidden.
    r.W(PARAM_HardLimit)->SetEnabled(false);
    r.W(ID_OPEN_GENCOM_HARDLIMIT_MORE)->SetVisible(false);
    r.Run(PassKind::Status);
    EXPECT_TRUE(r.Visible(ID_OPEN_GENCOM_HARDLIMIT_MORE));
}

// The value and the saved flag are both set wrong before each pass. All four passes must clear the
// saved flag, but only Load may touch the value: 0.005 survives the others and becomes 0 in Load.
TEST(LimitingClippingPage, UnusedHeadroomIsResetByLoadAndNeverSaved) {
    Rig r;
    FloatWidget* f = r.F(PARAM_HardLimit_Headroom_UNUSED);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->value, 0.0f);
    for (PassKind k : kAllPasses) {
        f->SetValue(0.005f);
        f->SetSaved(true);
        r.Run(k);
        EXPECT_FALSE(f->IsSaved()) << pass_letter(k);
        EXPECT_EQ(f->value, k == PassKind::Load ? 0.0f : 0.005f) << pass_letter(k);
    }
}

TEST(LimitingClippingPage, LossyHeadingsFollowOtherPagesAndTheAdvancedClipper) {
    // The first two flags and the three numbers are inputs, the last four are expected results. In
    // these rows the FM heading has the same state as the FM pre-emphasis widget's enabled flag,
    // not its value. The de-emphasis time needs both the advanced clipper and the de-emphasis
    // switch: in the last row the switch stays enabled while the time does not.
    struct Case {
        const char* what;
        bool fm_emphasis_enabled, emphasis_enabled;
        int advanced, fm, deemph;
        bool lossy_fm, highs, deemph_on, deemph_time;
    };
    const Case cases[] = {
        {"all off", false, false, 0, 0, 1, false, false, false, false},
        {"advanced clipper, no transmitter", true, true, 1, 0, 1, true, true, true, true},
        {"advanced clipper with FM: chain flag clear", false, true, 1, 1, 1, false, false, true, true},
        {"de-emphasis off", true, true, 1, 0, 0, true, true, true, false},
    };
    for (const Case& c : cases) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, double(c.advanced)},
                  {PARAM_FM_Enabled, double(c.fm)},
                  {PARAM_StreamingOutput_deemphasize_on, double(c.deemph)}});
        // The broadcasting pages' enable walk left these flags.
        r.W(PARAM_SpikeProtection_preemphasize_on_FM)->SetEnabled(c.fm_emphasis_enabled);
        // The flags are written after apply_settings and followed by one more State pass, because
        // the rules on these pages read them during that pass. The stubs have no rule that would
        // compute the flags or overwrite them.
        r.W(PARAM_SpikeProtection_preemphasize_on)->SetEnabled(c.emphasis_enabled);
        r.Run(PassKind::State);
        expect_enabled(r,
                       {{ID_OPEN_GENCOM_LOSSY_FM, c.lossy_fm},
                        {ID_OPEN_GENCOM_ATTENUATEHIGHS, c.highs},
                        {PARAM_StreamingOutput_deemphasize_on, c.deemph_on},
                        {PARAM_StreamingOutput_deemphasize_emphasis, c.deemph_time}},
                       c.what);
    }
}

// ---------------------------------------------------------------------------
// BS412 Limiter, Time intervals, Hot Sound

TEST(Bs412Pages, PageFollowsTheBs412SwitchAndLegacyModeBlocksTheNewerSettings) {
    // Legacy mode takes away only part of the page. With on = 1 and legacy = 1 the page shows, the
    // older settings and Hot Sound stay enabled, and the newer settings and the time intervals are
    // disabled. With BS.412 off, legacy mode makes no difference.
    struct Case {
        const char* what;
        int on, legacy;
        bool page, settings, newer, intervals, hot;
    };
    const Case cases[] = {
        {"BS.412 off", 0, 0, false, false, false, false, false},
        {"BS.412 on", 1, 0, true, true, true, true, true},
        {"BS.412 on, legacy mode", 1, 1, true, true, false, false, true},
        {"BS.412 off, legacy mode", 0, 1, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        expect_visible_in_every_pass({{PARAM_bs412_on, double(c.on)}, {PARAM_bs412_legacy_mode, double(c.legacy)}},
                                     {{ID_SUBLEVEL_FM_BS412_SETTINGS, c.page}}, c.what);
        // Hot Sound gets its own switch and a real limit level here, so that neither of them can
        // disable its widgets and the BS.412 switch is left as the deciding input.
        Rig r;
        apply_settings(r, {{PARAM_bs412_on, double(c.on)},
                  {PARAM_bs412_legacy_mode, double(c.legacy)},
                  {PARAM_Singleband2_on_412, 1},
                  {PARAM_Singleband2_clip_412, 32768}});
        for (int32_t id : range_ids(r, ID_SUBLEVEL_FM_BS412_MORE, PARAM_bs412_TEST_forced_drop_on_high_output_levels)) {
            // The second part compares identifier numbers, unlike range_ids, which goes by
            // position. It holds as long as the settings from the first to the last of these test
            // identifiers are numbered in one run with nothing else in between.
            const bool newer = id == PARAM_bs412_extra_pw_multiplier ||
                               (id >= PARAM_bs412_TEST_rise_faster_if_deep &&
                                id <= PARAM_bs412_TEST_forced_drop_on_high_output_levels);
            EXPECT_EQ(r.Enabled(id), newer ? c.newer : c.settings) << c.what << ": " << identifier_name(id);
        }
        // Time intervals: everything but its first heading needs BS.412 without legacy mode.
        EXPECT_TRUE(r.Enabled(ID_OPEN_TIME_LEVELS_412)) << c.what;
        // The range starts at the first weight, after the heading checked above, and ends at the
        // drop and rise multiplier. A widget added between them is covered without a change here.
        for (int32_t id : range_ids(r, ID_bs412_interval_level_band0, PARAM_bs412_drop_up_multiplier))
            EXPECT_EQ(r.Enabled(id), c.intervals) << c.what << ": " << identifier_name(id);
        // Hot Sound (its switch on): BS.412 alone decides.
        for (int32_t id : range_ids(r, ID_OPEN_SINGLE_GEN2_412, PARAM_Singleband3_ratio_progressive_412))
            EXPECT_EQ(r.Enabled(id), c.hot) << c.what << ": " << identifier_name(id);
    }
}

// The fields are filled with the opposite of the expected defaults. That way a default copied from
// the field shows up at once: location holds 1, so the widget's value must be 1 while its runtime
// default must still be 0.
TEST(Bs412Pages, NewInstanceDefaultsAreTheCompatibleOnesWhateverTheFieldsHold) {
    Rig r([](DspSettings& s) {
        s.bs412.location = 1;
        s.bs412.amplificationAutoAdjust = 1;
        s.bs412.bassWeightingCompat = 0;
        s.bs412.legacyMode = 0;
    });
    // dynamic_cast gives null when the widget is of another type, and the assertion after it stops
    // the test before the pointer is used.
    auto* location = dynamic_cast<EnumWidget*>(r.W(PARAM_bs412_Location));
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->value, 1);
    EXPECT_EQ(location->runtime_default, 0);
    struct Case {
        int32_t id;
        bool value, default_value;
    };
    for (const Case& c : {Case{PARAM_bs412_amplification_autoadjust, true, false},
                          Case{PARAM_bs412_compatibility_no_itu1770_for_bass, false, true},
                          Case{PARAM_bs412_legacy_mode, false, true}}) {
        auto* b = dynamic_cast<BoolWidget*>(r.W(c.id));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->value != 0, c.value) << identifier_name(c.id);
        EXPECT_EQ(b->runtime_default != 0, c.default_value) << identifier_name(c.id);
    }
    // The four deprecated settings carry a hide request while deprecated
    // settings are not shown, in every pass.
    for (PassKind k : kAllPasses) {
        // Both flags are cleared before each pass, so every pass has to make the hide request
        // itself and can't live on the one from creation or from the pass before.
        for (int32_t id : {PARAM_bs412_Location, PARAM_bs412_amplification_autoadjust,
                           PARAM_bs412_compatibility_no_itu1770_for_bass, PARAM_bs412_legacy_mode})
            r.W(id)->SetHideFlags(false, false);
        r.Run(k);
        for (int32_t id : {PARAM_bs412_Location, PARAM_bs412_amplification_autoadjust,
                           PARAM_bs412_compatibility_no_itu1770_for_bass, PARAM_bs412_legacy_mode})
            EXPECT_TRUE(r.W(id)->hide_request) << identifier_name(id) << " after pass " << pass_letter(k);
    }
}

// The interval weights: keys count 1 to 8, the settings names print the
// interval with one decimal and the labels round it to whole seconds except
// for 7.5 and 0.5 seconds; each weight is its own element of the BS.412 record.
TEST(Bs412Pages, IntervalWeightsNameTheirIntervals) {
    struct Case {
        const char* key;
        const char* name;
        const char* label;
    };
    // The intervals halve from 60 seconds on. The fifth is 60 / 16 = 3.75, printed as 3.8 in the
    // settings name and as 4 in the label; the seventh is 0.9375, printed as 0.9 and 1. The names
    // are looked up in settings files, so changing their rounding would break the match with
    // stored settings.
    const Case cases[8] = {
        {"B412MB1", "Multiply 60.0 sec by", "Adjust weight of latest 60 seconds"},
        {"B412MB2", "Multiply 30.0 sec by", "Adjust weight of latest 30 seconds"},
        {"B412MB3", "Multiply 15.0 sec by", "Adjust weight of latest 15 seconds"},
        {"B412MB4", "Multiply 7.5 sec by", "Adjust weight of latest 7.5 seconds"},
        {"B412MB5", "Multiply 3.8 sec by", "Adjust weight of latest 4 seconds"},
        {"B412MB6", "Multiply 1.9 sec by", "Adjust weight of latest 2 seconds"},
        {"B412MB7", "Multiply 0.9 sec by", "Adjust weight of latest 1 seconds"},
        {"B412MB8", "Multiply 0.5 sec by", "Adjust weight of latest 0.5 seconds"},
    };
    Rig r;
    for (int32_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        // Relies on the eight weights having consecutive identifiers in the order of the
        // intervals.
        Widget* w = r.W(PARAM_bs412_interval_level_band0 + k);
        EXPECT_STREQ(w->GetKey(), cases[k].key);
        EXPECT_STREQ(w->GetNameRecord(0)->SettingsFileName(), cases[k].name);
        EXPECT_STREQ(w->GetSectionRecord(0)->SettingsFileName(), "BS412");
        EXPECT_STREQ(w->GetLabel(), cases[k].label);
        // Weights already set keep 1.5 as the loop goes on. After k = 2 the elements 0, 1 and 2
        // must hold 1.5 and 3 to 7 must not, so a weight bound to a neighbour's element fails in
        // the turn where it is set. This needs starting weights other than 1.5.
        r.Set(PARAM_bs412_interval_level_band0 + k, 1.5);
        r.Run(PassKind::Store);
        for (int32_t j = 0; j < 8; ++j)
            EXPECT_EQ(r.settings->bs412.intervalMultipliers[j] == 1.5f, j <= k) << "element " << j;
    }
    // The sections that share a text keep their own settings names.
    EXPECT_STREQ(r.W(PARAM_bs412_compr_upspeed)->GetSectionRecord(0)->SettingsFileName(), "Singleband Compressor");
    EXPECT_STREQ(r.W(PARAM_bs412_amplification)->GetSectionRecord(0)->SettingsFileName(), "BS412");
    EXPECT_STREQ(r.W(PARAM_bs412_headroom)->GetSectionRecord(0)->SettingsFileName(), "BS412");
    EXPECT_STREQ(r.W(PARAM_StreamingOutput_deemphasize_on)->GetSectionRecord(0)->SettingsFileName(),
                 "Lossy compression output optimization");
    EXPECT_STREQ(r.W(PARAM_HardLimit)->GetSectionRecord(0)->SettingsFileName(), "Common");
}

TEST(Bs412Pages, HotSoundSwitchAndLimitLevelGateItsSettings) {
    // The level has its own off position, which blocks only the two limit speeds. In the third row
    // the switch is on and the level is 2050000: the level slider must stay enabled, or the limit
    // could not be turned on again, while the speeds are disabled. 262144 still counts as a limit.
    struct Case {
        const char* what;
        int on;
        double limit;
        bool settings, times;
    };
    const Case cases[] = {
        {"switch off", 0, 32768, false, false},
        {"switch on, limit set", 1, 32768, true, true},
        {"switch on, limit off", 1, 2050000, true, false},
        {"switch on, limit at the slider's top", 1, 262144, true, true},
    };
    for (const Case& c : cases) {
        Rig r;
        apply_settings(r, {{PARAM_bs412_on, 1}, {PARAM_Singleband2_on_412, double(c.on)}});
        // The field carries the value, as a preset would.
        r.settings->hot_sound_level.clip = static_cast<float>(c.limit);
        // Load brings the field into the widget, and State then works from the widget's value, so
        // the order matters. The check that follows makes sure that Load does not cut 2050000 down
        // to the slider's top of 262144, which would turn an unlimited preset into a limited one.
        r.Run(PassKind::Load);
        r.Run(PassKind::State);
        EXPECT_EQ(r.F(PARAM_Singleband2_clip_412)->value, static_cast<float>(c.limit)) << c.what;
        expect_enabled(r,
                       {{ID_OPEN_SINGLE_GEN2_412, true},
                        {PARAM_Singleband2_on_412, true},
                        {ID_Singleband_OutBar3_412, c.settings},
                        {ID_Singleband_OutBar3_412_DBS, c.settings},
                        {PARAM_Singleband2_clip_412, c.settings},
                        {PARAM_Singleband3_limit_speed_412, c.times},
                        {PARAM_Singleband3_limit_speed_right_412, c.times},
                        {PARAM_Singleband2_ratio_412, c.settings}},
                       c.what);
    }
}

TEST(Bs412Pages, HotSoundTextsAndReleaseFactor) {
    Rig r;
    FloatWidget* ratio = r.F(PARAM_Singleband2_ratio_412);
    // The two ends of the scales are shown as words: a ratio of 1000 reads INF and a level of
    // 2050000 reads off.
    ratio->SetValue(1000.0f);
    EXPECT_STREQ(ratio->GetValueText(0, 5), "INF");
    r.settings->hot_sound_level.clip = 2050000.0f;
    r.Run(PassKind::Load);
    EXPECT_STREQ(r.F(PARAM_Singleband2_clip_412)->GetValueText(0, 5), "off");
    EXPECT_FLOAT_EQ(r.F(PARAM_Singleband2_downspeed_412)->extra_factor, 0.25f);
    for (PassKind k : kAllPasses) {
        // The factor is put back to 1 before each pass, so 0.4 must come from that pass. The other
        // speed's 0.25 is checked just once, above.
        r.F(PARAM_Singleband2_upspeed_412)->SetDisplayFactor(1.0f);
        r.Run(k);
        EXPECT_FLOAT_EQ(r.F(PARAM_Singleband2_upspeed_412)->extra_factor, 0.4f) << pass_letter(k);
    }
}

// ---------------------------------------------------------------------------
// Bass Clipper

TEST(BassClipperPage, ShapeAndSoftnessShowTheDeformFactorAndStageTwo) {
    // Stage two appears when the shape is 3 or the softness is not 0, and the deform factor with
    // shape 3 alone. The order after the harmonics filter also needs the post clipper on. In the
    // last row the post clipper is off, yet its switch and level stay visible, so it can be
    // switched on again.
    struct Case {
        const char* what;
        int shape;
        double softness;
        int post;
        bool deform, stage2, after_filter;
    };
    const Case cases[] = {
        {"hard, softness 0", 0, 0.0, 1, false, false, false},
        {"soft, softness 0", 1, 0.0, 1, false, false, false},
        {"ultrasoft, softness 0", 2, 0.0, 1, false, false, false},
        {"configurable, softness 0", 3, 0.0, 1, true, true, true},
        {"hard, softness 1", 0, 1.0, 1, false, true, true},
        {"hard, softness 1, post clipper off", 0, 1.0, 0, false, true, false},
    };
    for (const Case& c : cases)
        expect_visible_in_every_pass({{PARAM_BASSCLIPPER_clipper_mode, double(c.shape)},
                                      {PARAM_BASSCLIPPER_extra_soft_mode, c.softness},
                                      {PARAM_BASSCLIPPER_extra_soft_mode_post_clip_on, double(c.post)}},
                                     {{PARAM_BASSCLIPPER_mode_3_deform_factor, c.deform},
                                      {PARAM_BASSCLIPPER_extra_soft_mode_post_clip_on, c.stage2},
                                      {PARAM_BASSCLIPPER_extra_soft_mode_post_clip_level, c.stage2},
                                      {PARAM_BASSCLIPPER_post_clipper_after_harmonics_filter, c.after_filter}},
                                     c.what);
}

TEST(BassClipperPage, EnabledStatesFollowTheSwitchStageTwoAndCleanup) {
    // The conditions build on each other. The level needs the post clipper; its place after the
    // filter needs the post clipper and a cleanup above 0; the removal type needs just the
    // cleanup; the harmonic levels need the cleanup and type 1. With cleanup 0 only the level of
    // the four is left enabled.
    struct Case {
        const char* what;
        int post;
        double cleanup;
        int type;
        bool post_level, after_filter, type_on, levels;
    };
    const Case cases[] = {
        {"post clipper off", 0, 0.5, 1, false, false, true, true},
        {"cleanup 0", 1, 0.0, 1, true, false, false, false},
        {"removal type 0", 1, 0.5, 0, true, true, true, false},
        {"all on", 1, 0.5, 1, true, true, true, true},
    };
    for (const Case& c : cases) {
        Rig r;
        // The clipper is on and the softness is 1, so stage two is in use and the remaining inputs
        // of the row decide the result.
        apply_settings(r, {{PARAM_BassClipper_Enabled, 1},
                  {PARAM_BASSCLIPPER_extra_soft_mode, 1},
                  {PARAM_BASSCLIPPER_extra_soft_mode_post_clip_on, double(c.post)},
                  {PARAM_BASSCLIPPER_remove_harmonics, c.cleanup},
                  {PARAM_BASSCLIPPER_remove_harmonics_type_experimental, double(c.type)}});
        std::vector<Expect> e = {{PARAM_BassClipper_Enabled, true},
                                 {PARAM_BASSCLIPPER_drive, true},
                                 {PARAM_BASSCLIPPER_extra_soft_mode_post_clip_on, true},
                                 {PARAM_BASSCLIPPER_extra_soft_mode_post_clip_level, c.post_level},
                                 {PARAM_BASSCLIPPER_post_clipper_after_harmonics_filter, c.after_filter},
                                 {PARAM_BASSCLIPPER_remove_harmonics_type_experimental, c.type_on},
                                 {PARAM_BASSCLIPPER_remove_all_harmonics_offset, c.levels},
                                 {PARAM_BASSCLIPPER_bypass_artifact_cleanup_filter, c.levels}};
        // The nine harmonic levels have consecutive identifiers starting at x3, so h is a position
        // in that row and not the number of a harmonic.
        for (int32_t h = 0; h < 9; ++h) e.push_back({PARAM_BASSCLIPPER_remove_specific_harmonic_x3 + h, c.levels});
        expect_enabled(r, e, c.what);
    }
}

TEST(BassClipperPage, HarmonicLevelsShowWithTheGlobalOffset) {
    for (int type : {0, 1}) {
        std::vector<Expect> shown = {{PARAM_BASSCLIPPER_remove_all_harmonics_offset, type == 1}};
        for (int32_t h = 0; h < 9; ++h) shown.push_back({PARAM_BASSCLIPPER_remove_specific_harmonic_x3 + h, type == 1});
        expect_visible_in_every_pass({{PARAM_BASSCLIPPER_remove_harmonics_type_experimental, double(type)}}, shown,
                                     type ? "removal type 1" : "removal type 0");
    }
    Rig r;
    EXPECT_STREQ(r.F(PARAM_BASSCLIPPER_remove_harmonics)->GetValueText(0, 5), "no");
    // The shown text is the level plus the global offset: -20.0 + 3.0 gives "-17.0 dB", while the
    // stored level stays -20. Except before Load, the display offset is cleared first, so the pass
    // must set it again or the text would read -20.0.
    r.settings->bass_clipper.remove_specific_harmonic[7] = -20.0f;
    r.settings->bass_clipper.remove_all_harmonics_offset = 3.0f;
    for (PassKind k : kAllPasses) {
        if (k != PassKind::Load) r.F(PARAM_BASSCLIPPER_remove_specific_harmonic_x7)->SetDisplayOffset(0.0f);
        r.Run(k);
        EXPECT_STREQ(r.F(PARAM_BASSCLIPPER_remove_specific_harmonic_x7)->GetValueText(0, 5), "-17.0 dB")
            << pass_letter(k);
    }
    // Keys print the harmonic number with two digits; each level is the
    // array entry of its harmonic.
    EXPECT_STREQ(r.W(PARAM_BASSCLIPPER_remove_specific_harmonic_x3)->GetKey(), "BcCl03");
    EXPECT_STREQ(r.W(PARAM_BASSCLIPPER_remove_specific_harmonic_x19)->GetKey(), "BcCl19");
    // The array is indexed by the harmonic's own number, 19 here, and not by the level's position
    // among the nine sliders.
    EXPECT_FLOAT_EQ(r.F(PARAM_BASSCLIPPER_remove_specific_harmonic_x19)->value,
                    r.settings->bass_clipper.remove_specific_harmonic[19]);
    // The debugging bypass is never shown, never saved nor read from files.
    Widget* bypass = r.W(PARAM_BASSCLIPPER_bypass_artifact_cleanup_filter);
    r.Run(PassKind::Status);
    EXPECT_FALSE(bypass->visible);
    EXPECT_FALSE(bypass->IsSaved());
}

// The switch needs a block size choice above 7, and no monitored stage
// before the bass clipper's own (65, 61 or 60 by the stored location).
TEST(BassClipperPage, SwitchFollowsBlockSizeAndTheMonitoredStage) {
    // A monitored stage blocks the clipper when it lies before the clipper's own. At location 0
    // stage 64 blocks and 65 does not; at location 1 stage 60 blocks and 61 does not. Stage 62
    // shows why the location counts: it blocks at location 0 but not at 1. With hear off the stage
    // is ignored.
    struct Case {
        const char* what;
        int32_t block, location, hear_stage;
        bool hear_on, allowed;
    };
    const Case cases[] = {
        {"block size 7", 7, 0, 99, false, false},
        {"block size 8", 8, 0, 99, false, true},
        {"stage 62, location 1", 9, 1, 62, true, true},
        {"stage 62, location 0", 9, 0, 62, true, false},
        {"stage 60, location 1", 9, 1, 60, true, false},
        {"stage 61, location 1", 9, 1, 61, true, true},
        {"stage 64, location 0", 9, 0, 64, true, false},
        {"stage 65, location 0", 9, 0, 65, true, true},
        {"stage 62, hear off", 9, 0, 62, false, true},
    };
    for (const Case& c : cases) {
        Rig r;
        // The block size is chosen before the settings are applied, so the passes run by
        // apply_settings already work with it.
        r.BlockSize(c.block);
        apply_settings(r, {{PARAM_BassClipper_Enabled, 1}, {PARAM_BassClipper_Location, double(c.location)}});
        // The stage rule goes by this stored copy, so the copy is checked first: if the store did
        // not write it, the stage rows would fail for a misleading reason.
        EXPECT_EQ(r.settings->bass_clip_hear_selector, c.location) << c.what << ": the store copies the location";
        r.P.hear_active = c.hear_on;
        r.P.hear_stage = c.hear_stage;
        // State runs twice on purpose. The first run updates the switch, but the heading copies
        // the flag from before that run; only after the second do switch, heading and settings
        // agree.
        r.Run(PassKind::State);
        r.Run(PassKind::State);
        expect_enabled(r,
                       {{PARAM_BassClipper_Enabled, c.allowed},
                        {ID_OPEN_BASSCLIPPER, c.allowed},
                        {PARAM_BASSCLIPPER_drive, c.allowed},
                        {PARAM_BassClipper_Difference, c.allowed}},
                       c.what);
    }
}

// The headings copy the switch's enabled flag as the previous state pass
// left it: they follow one pass later.
TEST(BassClipperPage, HeadingsFollowTheSwitchOnePassLater) {
    Rig r;
    apply_settings(r, {{PARAM_BassClipper_Enabled, 1}});
    // The test needs an enabled heading to begin with, else the delay of one pass could not be
    // seen.
    ASSERT_TRUE(r.Enabled(ID_OPEN_BASSCLIPPER2));
    r.BlockSize(7);
    r.Run(PassKind::State);
    EXPECT_FALSE(r.Enabled(PARAM_BassClipper_Enabled));
    // The headings still hold the flag left by the setup, although the switch was disabled in this
    // same pass. Handling the switch before its headings would change this result.
    EXPECT_TRUE(r.Enabled(ID_OPEN_BASSCLIPPER2));
    EXPECT_TRUE(r.Enabled(ID_OPEN_BASSCLIPPER));
    r.Run(PassKind::State);
    EXPECT_FALSE(r.Enabled(ID_OPEN_BASSCLIPPER2));
    EXPECT_FALSE(r.Enabled(ID_OPEN_BASSCLIPPER));
}

TEST(ClipperPages, HearAndDifferenceNeedTheHearButtons) {
    // The drive is checked along with the buttons to show that the option takes away just the Hear
    // and Difference controls and leaves the clipper's other settings alone.
    for (int buttons : {0, 1}) {
        Rig r;
        apply_settings(r, {{PARAM_GUI_enable_hear_and_difference, double(buttons)},
                  {PARAM_BassClipper_Enabled, 1},
                  {PARAM_FinalLimiterEnabled, 1}});
        expect_enabled(r,
                       {{PARAM_BassClipper_Difference, buttons == 1},
                        {PARAM_BassClipper_Hear, buttons == 1},
                        {PARAM_FinalLimiterDiff, buttons == 1},
                        {PARAM_BASSCLIPPER_drive, true}},
                       buttons ? "buttons offered" : "buttons off");
    }
}

// ---------------------------------------------------------------------------
// Simple Clipper

TEST(SimpleClipperPage, ShownWhileTheAdvancedClipperIsOff) {
    // Hidden does not mean disabled here. With the advanced clipper on, the page and its switch
    // disappear, but the switch, the drive and the low CPU setting stay enabled; only the
    // pre-limit pair is disabled.
    for (int advanced : {0, 1}) {
        const char* what = advanced ? "advanced clipper on" : "advanced clipper off";
        expect_visible_in_every_pass({{PARAM_LoudnessOn, double(advanced)}},
                                     {{ID_SUBLEVEL_FINALLIMITER, advanced == 0}, {PARAM_FinalLimiterEnabled, advanced == 0}},
                                     what);
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, double(advanced)}, {PARAM_FinalLimiterEnabled, 1}, {PARAM_FinalLimiterPreLimit, 1}});
        // The advanced clipper's value counts even while its switch is disabled.
        r.W(PARAM_LoudnessOn)->SetEnabled(false);
        r.Run(PassKind::State);
        expect_enabled(r,
                       {{PARAM_FinalLimiterEnabled, true},
                        {PARAM_FinalLimiterPreAmp, true},
                        {PARAM_FinalLimiterLowCpu, true},
                        {PARAM_FinalLimiterPreLimit, advanced == 0},
                        {PARAM_FinalLimiterPreLimitVolume, advanced == 0}},
                       what);
    }
    // With its own switch off, the heading and the switch must stay enabled so that the clipper
    // can be turned on again, while the settings below are disabled.
    Rig r;
    apply_settings(r, {{PARAM_FinalLimiterEnabled, 0}});
    expect_enabled(r,
                   {{ID_OPEN_FINALCLIP_GEN, true},
                    {PARAM_FinalLimiterEnabled, true},
                    {PARAM_FinalLimiterPreAmp, false},
                    {PARAM_FinalLimiterPreLimit, false},
                    {PARAM_FinalLimiterPreLimitVolume, false}},
                   "simple clipper off");
}

// ---------------------------------------------------------------------------
// Advanced Clipper

// The clipper drive's field holds the drive minus one.
TEST(AdvancedClipperPage, ClipperDriveIsStoredAsDriveMinusOne) {
    // Creation has to apply the same shift as Load: a field of 0.5 must give 1.5, both as the
    // value and as the runtime default. If only Load added the one, a new instance would show a
    // different drive until its first load.
    Rig r([](DspSettings& s) { s.page_fields.bhl.loudness = 0.5f; });
    EXPECT_FLOAT_EQ(r.F(PARAM_Loudness)->value, 1.5f) << "created from the field plus one";
    EXPECT_FLOAT_EQ(r.F(PARAM_Loudness)->runtime_default, 1.5f);
    // A field of 0 stands for a drive of 1. On the way back a drive of 4 is stored as 3. The
    // second store guards against subtracting from the stored number again, which would give 2,
    // and the final load must return to 4.
    r.P.bhl.loudness = 0.0f;
    r.Run(PassKind::Load);
    EXPECT_FLOAT_EQ(r.F(PARAM_Loudness)->value, 1.0f);
    r.Set(PARAM_Loudness, 4.0);
    r.Run(PassKind::Store);
    EXPECT_FLOAT_EQ(r.P.bhl.loudness, 3.0f);
    r.Run(PassKind::Store);
    EXPECT_FLOAT_EQ(r.P.bhl.loudness, 3.0f) << "a second store writes the same";
    r.Run(PassKind::Load);
    EXPECT_FLOAT_EQ(r.F(PARAM_Loudness)->value, 4.0f);
}

// Display factors: the quick extra loudness times the Simple Clipper's drive
// while that clipper is on; the other outputs' drive is shown relative to the
// clipper drive.
TEST(AdvancedClipperPage, DriveDisplayFactorsFollowQuickAdjustAndTheSimpleClipper) {
    struct Case {
        const char* what;
        int simple_on;
        float drive_factor;
    };
    for (const Case& c : {Case{"simple clipper on, drive 1.5", 1, 3.0f}, Case{"simple clipper off", 0, 2.0f}}) {
        // The factor is quick loudness times the simple clipper's drive: 2.0 * 1.5 = 3.0 while
        // that clipper is on, and just 2.0 while it is off, even though its drive still holds 1.5.
        // Both factors are set to 1 before the pass, so each pass has to work them out.
        for (PassKind k : kAllPasses) {
            Rig r;
            apply_settings(r, {{PARAM_QUICK_ExtraLoudness, 2.0},
                      {PARAM_FinalLimiterEnabled, double(c.simple_on)},
                      {PARAM_FinalLimiterPreAmp, 1.5},
                      {PARAM_Loudness, 2.0}});
            r.F(PARAM_Loudness)->SetDisplayFactor(1.0f);
            r.F(PARAM_Loudness_Normal)->SetDisplayFactor(1.0f);
            r.Run(k);
            EXPECT_FLOAT_EQ(r.F(PARAM_Loudness)->extra_factor, c.drive_factor) << c.what << ", pass " << pass_letter(k);
            EXPECT_FLOAT_EQ(r.F(PARAM_Loudness_Normal)->extra_factor, c.simple_on ? 3.0f : 2.0f)
                << c.what << ", pass " << pass_letter(k);
        }
    }
}

TEST(AdvancedClipperPage, SwitchDecidesTheNoteTheDrivesAndTheSimpleClipper) {
    // BS.412 takes over the main drive only, so in the third row the drive is disabled and the
    // other outputs' drive is not. The limiter settings need both the advanced clipper and the
    // limit choice. The note is the reverse of the switch.
    struct Case {
        const char* what;
        int advanced, bs412, limit;
        bool note, drive, other, limiter_settings;
    };
    const Case cases[] = {
        {"off", 0, 0, 0, true, false, false, false},
        {"on", 1, 0, 0, false, true, true, false},
        {"on, BS.412 on", 1, 1, 0, false, false, true, false},
        {"on, limit instead of clip", 1, 0, 1, false, true, true, true},
    };
    for (const Case& c : cases) {
        expect_visible_in_every_pass({{PARAM_LoudnessOn, double(c.advanced)}},
                                     {{ID_NEEDS_ADVANCED_CLIPPER, c.note},
                                      {ID_SUBLEVEL_FINALLIMITER, c.advanced == 0},
                                      {PARAM_FinalLimiterEnabled, c.advanced == 0}},
                                     c.what);
        Rig r;
        // The simple clipper and its pre-limit are switched on in all rows, so the advanced
        // clipper alone decides whether the pre-limit is enabled.
        apply_settings(r, {{PARAM_LoudnessOn, double(c.advanced)},
                  {PARAM_bs412_on, double(c.bs412)},
                  {PARAM_clipper_run_as_limiter, double(c.limit)},
                  {PARAM_FinalLimiterEnabled, 1},
                  {PARAM_FinalLimiterPreLimit, 1}});
        std::vector<Expect> e = {{PARAM_LoudnessOn, true},
                                 {PARAM_Loudness, c.drive},
                                 {PARAM_Loudness_Normal, c.other},
                                 {ID_Loudness_OutBar, c.advanced == 1},
                                 {PARAM_bass_clipping_delay_legacy_mode, c.advanced == 1},
                                 {PARAM_clipper_run_as_limiter, c.other},
                                 {ID_SUBLEVEL_LOUDNESS_OPEN_LIMIT, c.limiter_settings},
                                 {PARAM_FinalLimiterPreLimit, c.advanced == 0}};
        for (int32_t id : range_ids(r, ID_SUBLEVEL_LOUDNESS_OPEN_LIMIT_TIMES, PARAM_clipper_limit_instead_legacy))
            e.push_back({id, c.limiter_settings});
        expect_enabled(r, e, c.what);
        // The visibility of this heading goes by the limit choice, whereas its enabled state,
        // checked above, also needs the advanced clipper.
        EXPECT_EQ(r.Visible(ID_SUBLEVEL_LOUDNESS_OPEN_LIMIT), c.limit == 1) << c.what;
    }
}

// The switch is blocked while a stage up to 65 is monitored.
TEST(AdvancedClipperPage, SwitchIsBlockedWhileAnEarlierStageIsMonitored) {
    // 65 and 66 are the two sides of the boundary: the first must block the switch and the second
    // must not, which would catch a comparison that is off by one.
    for (int32_t stage : {65, 66}) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, 1}});
        r.P.hear_active = 1;
        r.P.hear_stage = stage;
        r.Run(PassKind::State);
        EXPECT_EQ(r.Enabled(PARAM_LoudnessOn), stage == 66) << "stage " << stage;
    }
}

// The pre-limiter's switch needs clip mode: the Advanced Clipper on and not
// limiting while no transmitter is on.
TEST(AdvancedClipperPage, PreLimiterSwitchNeedsClipMode) {
    // A transmitter brings clip mode back even when limiting is chosen, and FM or AM alone is
    // enough. It can't replace the advanced clipper, though: in the last row FM is on and the
    // switch is still disabled. The Hear button is expected enabled in all rows.
    struct Case {
        const char* what;
        int advanced, limit, fm, am;
        bool allowed;
    };
    const Case cases[] = {
        {"clipping", 1, 0, 0, 0, true},
        {"limiting, no transmitter", 1, 1, 0, 0, false},
        {"limiting, FM on", 1, 1, 1, 0, true},
        {"limiting, AM on", 1, 1, 0, 1, true},
        {"advanced clipper off", 0, 0, 1, 0, false},
    };
    for (const Case& c : cases) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, double(c.advanced)},
                  {PARAM_clipper_run_as_limiter, double(c.limit)},
                  {PARAM_FM_Enabled, double(c.fm)},
                  {PARAM_AM_Enabled, double(c.am)},
                  {PARAM_Loudness_PreLimiter_On, 1}});
        expect_enabled(r,
                       {{PARAM_Loudness_PreLimiter_On, c.allowed},
                        {PARAM_Loudness_PreLimiter_Bands, c.allowed},
                        {ID_OPEN_LOUDNESS_PRELIMITER, c.allowed},
                        {PARAM_Loudness_PreLimiter_Hear, true}},
                       c.what);
    }
}

// The Pre-limiter tab is hidden while deprecated settings are hidden and the
// pre-limiter is off; turning the pre-limiter on (a preset load) shows it.
TEST(AdvancedClipperPage, PreLimiterTabFollowsDeprecatedSettingsAndItsSwitch) {
    Rig r;
    Widget* tab = r.W(ID_SUBLEVEL_LOUDNESS_PRELIMITER);
    EXPECT_TRUE(tab->hide_request);
    EXPECT_TRUE(tab->hide_override) << "created with its override on";
    // With the pre-limiter off the request to hide remains and nothing overrides it, so the tab
    // goes away.
    apply_settings(r, {{PARAM_LoudnessOn, 1}, {PARAM_Loudness_PreLimiter_On, 0}});
    EXPECT_TRUE(tab->hide_request);
    EXPECT_FALSE(tab->hide_override);
    // The field is changed directly, as a preset would do it. The widget learns of it in Load, and
    // Status must then find the override set.
    r.settings->clipper.loudness_pre_limiter_on = 1;
    r.Run(PassKind::Load);
    r.Run(PassKind::Status);
    EXPECT_TRUE(tab->hide_override);
    for (PassKind k : kAllPasses) {
        // Both flags are cleared first, so each pass must set the request and the override. If a
        // pass set the request alone, a tab in use would vanish after it.
        tab->SetHideFlags(false, false);
        r.Run(k);
        EXPECT_TRUE(tab->hide_request && tab->hide_override) << pass_letter(k);
    }
}

TEST(AdvancedClipperPage, DeprecatedSettingsAndTheirDefaults) {
    // The fields hold values other than the defaults, 1 against 2 and 0 against 1, so a runtime
    // default taken from the field would be noticed.
    Rig r([](DspSettings& s) {
        s.clipper.bass_clipping_delay_legacy_mode = 1;
        s.clipper.clipper_limit_instead_legacy = 0;
    });
    auto* legacy = dynamic_cast<EnumWidget*>(r.W(PARAM_bass_clipping_delay_legacy_mode));
    auto* limit_legacy = dynamic_cast<BoolWidget*>(r.W(PARAM_clipper_limit_instead_legacy));
    ASSERT_TRUE(legacy && limit_legacy);
    EXPECT_EQ(legacy->value, 1);
    EXPECT_EQ(legacy->runtime_default, 2);
    EXPECT_EQ(limit_legacy->value, 0);
    EXPECT_EQ(limit_legacy->runtime_default, 1);
    for (PassKind k : kAllPasses) {
        legacy->SetHideFlags(false, false);
        limit_legacy->SetHideFlags(false, false);
        r.Run(k);
        EXPECT_TRUE(legacy->hide_request && limit_legacy->hide_request) << pass_letter(k);
    }
    // A section has two texts: the name used in settings files and the one on display. They differ
    // here, so replacing one by the other would lose the stored setting or show the wrong heading.
    EXPECT_STREQ(r.W(PARAM_Loudness_Normal)->GetSectionRecord(0)->SettingsFileName(), "Common");
    EXPECT_STREQ(r.W(PARAM_Loudness_Normal)->GetSectionRecord(0)->text, "Global processing settings");
}

// ---------------------------------------------------------------------------
// Advanced Clipper Bass, Highs and CPU pages

TEST(AdvancedClipperSubPages, BassShapeAndDcHeading) {
    // Strength 0 reads as off and disables the two settings that shape it, but not the strength
    // slider. The DC heading goes by the AM transmitter, while the DC removal switch below it is
    // enabled in both rows.
    struct Case {
        const char* what;
        double strength;
        int am;
        bool shape_settings, dc_heading;
    };
    const Case cases[] = {
        {"strength off, AM off", 0.0, 0, false, false},
        {"strength 0.5, AM on", 0.5, 1, true, true},
    };
    for (const Case& c : cases) {
        Rig r;
        apply_settings(r, {{PARAM_LoudnessOn, 1}, {PARAM_clipper_bassshape_strength, c.strength}, {PARAM_AM_Enabled, double(c.am)}});
        expect_enabled(r,
                       {{PARAM_clipper_bassshape_strength, true},
                        {PARAM_clipper_bassshape_maxharmfreq, c.shape_settings},
                        {PARAM_clipper_bassshape_badness, c.shape_settings},
                        {ID_OPEN_CLIPBASSDC, c.dc_heading},
                        {PARAM_LoudnessRemoveDC, true}},
                       c.what);
    }
    Rig r;
    EXPECT_STREQ(r.F(PARAM_clipper_bassshape_strength)->GetValueText(0, 5), "off");
    // The deprecated bass protection heading stays reachable while the bass protection is on.
    Widget* heading = r.W(ID_OPEN_CLIPBASSBOOST);
    EXPECT_TRUE(heading->hide_request && heading->hide_override);
    // The request to hide stays on throughout and only the override moves with the bass protection
    // switch: 0 clears it and 1 sets it again.
    apply_settings(r, {{PARAM_LoudnessOn, 1}, {PARAM_BassProtection_Enabled, 0}});
    EXPECT_FALSE(heading->hide_override);
    apply_settings(r, {{PARAM_BassProtection_Enabled, 1}});
    EXPECT_TRUE(heading->hide_request && heading->hide_override);
}

TEST(AdvancedClipperSubPages, DeesserSmallFilterAndCompositeShortcuts) {
    // Four separate conditions share this table. The slope needs the de-esser on, which it is at
    // 100000 and not at 199998. The small filter is enabled at block size choice 10 and not at 9.
    // The oversampling shortcut is lost with the composite clipper, and the reflection strength is
    // lost with that clipper or at strictness 6.
    struct Case {
        const char* what;
        double deesser;
        int block, composite, strictness;
        bool slope, small_filter, oversampling, reflection;
    };
    const Case cases[] = {
        {"de-esser on, block 10", 100000, 10, 0, 3, true, true, true, true},
        {"de-esser off, block 9", 199998, 9, 0, 3, false, false, true, true},
        {"composite on", 100000, 10, 1, 3, true, true, false, false},
        {"strictness 6", 100000, 10, 0, 6, true, true, true, false},
    };
    for (const Case& c : cases) {
        Rig r;
        r.BlockSize(c.block);
        apply_settings(r, {{PARAM_LoudnessOn, 1},
                  {PARAM_MAIN_loudness_deesser, c.deesser},
                  {PARAM_composite_clipper_on, double(c.composite)},
                  {PARAM_clipper_quality, double(c.strictness)}});
        expect_enabled(r,
                       {{PARAM_deesser_slope, c.slope},
                        {ID_Loudness_DeEsser, c.slope},
                        {PARAM_clipper_smallfilter, c.small_filter},
                        {PARAM_clipper_oversample_lq_mode, c.oversampling},
                        {PARAM_Loudness_reflection_strength, c.reflection},
                        {PARAM_clipper_small_overlap_lq_mode, true}},
                       c.what);
    }
    // The composite clipper's own strictness, while enabled, takes the clipper's.
    Rig r;
    // Here the enabled flag of the composite strictness counts, not its value. It is cleared
    // before the settings are applied, to get a starting point where the clipper's own strictness
    // is enabled; no rule in the rig changes the flag afterwards.
    r.W(PARAM_clipper_quality_composite)->SetEnabled(false);
    apply_settings(r, {{PARAM_LoudnessOn, 1}});
    EXPECT_TRUE(r.Enabled(PARAM_clipper_quality));
    r.W(PARAM_clipper_quality_composite)->SetEnabled(true);
    r.Run(PassKind::State);
    EXPECT_FALSE(r.Enabled(PARAM_clipper_quality));
}

// Which gap protection settings show, by legacy value, stages, method and the
// legacy priority switch.
TEST(AdvancedClipperSubPages, GapProtectionVisibilityMatrix) {
    // In these rows the threshold shows with stages above 0 and the old switches with stages 0.
    // The method row needs a legacy value other than 0. The crossover and the pre-clip show with
    // the high priority, unless legacy priority is on: the fifth row differs from the fourth in
    // that switch alone, and they disappear. The prefilter needs legacy 0 and no legacy priority.
    struct Case {
        const char* what;
        int legacy, stages, method, priority;
        bool method_row, bass_pair, threshold, high_priority, legacy_priority, crossover, prefilter, old_switches;
    };
    const Case cases[] = {
        {"legacy 0, stages 0", 0, 0, 0, 0, false, false, false, true, false, true, true, true},
        {"legacy 0, stages 2", 0, 2, 0, 0, false, false, true, true, false, true, true, false},
        {"legacy 2, stages 0, method 0", 2, 0, 0, 0, true, false, false, false, false, false, false, true},
        {"legacy 2, stages 2, method 1", 2, 2, 1, 0, true, true, true, true, true, true, false, false},
        {"legacy 2, stages 2, method 1, legacy priority", 2, 2, 1, 1, true, true, true, true, true, false, false, false},
        {"legacy 0, legacy priority", 0, 1, 0, 1, false, false, true, true, false, false, false, false},
    };
    // Two expectations do not come from the table columns: the early smoothing follows the legacy
    // value directly, and the bass priority slider must stay hidden in all rows and passes.
    for (const Case& c : cases)
        expect_visible_in_every_pass(
            {{PARAM_bass_clipping_delay_legacy_mode, double(c.legacy)},
             {PARAM_clipper_new_highs_gap_protection, double(c.stages)},
             {PARAM_clipper_new_highs_gap_protection_LoudHighsGapProtectionMethod, double(c.method)},
             {PARAM_loudHighsGapProtection_high_frequency_priority_legacy_on, double(c.priority)}},
            {{PARAM_clipper_new_highs_gap_protection_LoudHighsGapProtectionMethod, c.method_row},
             {PARAM_clipper_new_bass_gap_protection_on, c.bass_pair},
             {PARAM_clipper_new_bass_gap_protection_bassfreq, c.bass_pair},
             {PARAM_new_highs_gap_protection_threshold, c.threshold},
             {PARAM_loudHighsGapProtection_high_frequency_priority, c.high_priority},
             {PARAM_loudHighsGapProtection_high_frequency_priority_legacy_on, c.legacy_priority},
             {PARAM_loudHighsGapProtection_highs_offset, c.crossover},
             {PARAM_clipper_new_highs_gap_protection_preclip_on, c.crossover},
             {PARAM_clipper_new_highs_gap_protection_prefilter_on, c.prefilter},
             {PARAM_clipper_highs_gap_protection_always, c.old_switches},
             {PARAM_clipper_highs_gap_protection_preemphasized_hq, c.old_switches},
             {PARAM_clipper_smoothe_highs_early, c.legacy != 0},
             {PARAM_new_highs_gap_protection_bass_priority, false}},
            c.what);
}

// Limiting without a transmitter (clip mode false): the Highs page keeps its
// headings and small filter, the CPU page its shortcuts.
TEST(AdvancedClipperSubPages, LimitModeWithoutTransmitterDisablesTheClipControls) {
    // Block size choice 10 keeps the small filter available, and the gap protection values are
    // those of the matrix row where most settings show. What is disabled below is therefore due to
    // limit mode and not to one of those inputs.
    Rig r;
    r.BlockSize(10);
    apply_settings(r, {{PARAM_LoudnessOn, 1},
              {PARAM_clipper_run_as_limiter, 1},
              {PARAM_bass_clipping_delay_legacy_mode, 2},
              {PARAM_clipper_new_highs_gap_protection, 2},
              {PARAM_clipper_new_highs_gap_protection_LoudHighsGapProtectionMethod, 1}});
    std::vector<Expect> e = {{ID_OPEN_SMALLFILTER, true}, {PARAM_clipper_smallfilter, true}, {ID_OPEN_CLIP_HOLE, true},
                             {ID_OPEN_CLIPHIGHS_HOLE, true}, {ID_OPEN_CLIPCPU, true},
                             {PARAM_clipper_small_overlap_lq_mode, true}, {PARAM_clipper_oversample_lq_mode, true},
                             {PARAM_clipper_quality, false}, {PARAM_Loudness_reflection_strength, false},
                             {PARAM_clipper_quality_reps_medium_size, false}};
    // The whole span is expected disabled by position in the Model, so a gap protection setting
    // added between these two is checked without being listed here.
    for (int32_t id : range_ids(r, PARAM_clipper_new_highs_gap_protection_LoudHighsGapProtectionMethod,
                                PARAM_clipper_smoothe_highs_early))
        e.push_back({id, false});
    for (int32_t id : {PARAM_MAIN_loudness_deesser, PARAM_deesser_slope}) e.push_back({id, false});
    expect_enabled(r, e, "limit mode, no transmitter");
    // The two unbound sliders: reset to 0 by the load, never saved.
    for (int32_t id : {PARAM_new_highs_gap_protection_bass_priority, PARAM_clipper_quality_reps_medium_size}) {
        // A value other than 0 is set first, so the 0 read afterwards must come from the Load
        // pass.
        r.Set(id, 1);
        r.Run(PassKind::Load);
        EXPECT_EQ(r.V(id), 0.0) << identifier_name(id);
        EXPECT_FALSE(r.W(id)->IsSaved()) << identifier_name(id);
    }
}

}  // namespace

}  // namespace bass_highs_limiting_test
