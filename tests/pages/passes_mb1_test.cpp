// The pass rules of the post-AGC compressor and the Multiband Compressor 1
// pages (main, speeds, attack/release, dynamic, gate): case tables run over the
// real Model with every processing page, and a round trip of every bound
// setting of these groups through the store and load passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/record_parts.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_band_record.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/pages_rig.h"
#include "pages/pass_support_multiband.h"
#include "pages/pass_support_post_agc_compressor.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace passes_mb1_test {

namespace {

using kvtest::BuiltPages;

// googletest builds a new fixture object for each TEST_F, so a test starts with its own pages and
// settings. Within one test nothing is reset: a case of a table inherits every widget value, flag
// and field that the case before it left. A new case must therefore set each input that its
// expectation depends on.
class PassesMb1 : public ::testing::Test {
protected:
    BuiltPages b;

    Widget* W(int32_t id) { return b.Need(id); }
    // For ids that name a float slider. The check is non-fatal: it records the name of the id and
    // the null pointer is still returned to the caller.
    FloatWidget* F(int32_t id) {
        FloatWidget* f = b.F(id);
        EXPECT_NE(f, nullptr) << identifier_name(id);
        return f;
    }
    // Writes through the same number conversion that the rest of the tests use for widgets, and
    // the slider may round the value. A test that computes its expectation from an input therefore
    // reads it back with Val first and does not use the number it passed in.
    void Set(int32_t id, double v) { pass_fields::load_number(W(id), v); }
    double Val(int32_t id) { return pass_fields::widget_number(W(id)); }
    void Run(PassKind k) { b.passes->RunWalk(k); }
    // A user's change: the new value and the changed-by-a-user flag.
    void UserSet(int32_t id, double v) {
        Set(id, v);
        W(id)->MarkChanged(-1, true);
    }
    // Slot 11 of the changed array is the one these tests take as the changed-by-a-user flag.
    // ClearUserFlag resets this slot alone, so flags in the other slots stay as the passes left
    // them.
    bool UserFlag(int32_t id) { return W(id)->changed[11]; }
    void ClearUserFlag(int32_t id) { W(id)->changed[11] = false; }
    float Factor(int32_t id) { return F(id)->extra_factor; }
    bool Shown(int32_t id) { return W(id)->visible; }
    bool Enabled(int32_t id) { return W(id)->enabled; }

    // The post-AGC compressor page with the legacy AGC and the given type.
    void Sb1(int32_t type) {
        // Value 1 is the AGC type with which the page and its type-dependent rows show. The
        // visibility table below has them hidden for AGC types 2 and 3.
        Set(PARAM_Agc_Type12, 1);
        Set(PARAM_Singleband1_Type12, type);
    }
    // Multiband Compressor 1 switched on with the type and band count.
    void Mb1(int32_t type, int32_t bands) {
        // Sets the three values and runs nothing. Visibility, enabled states and factors follow
        // only after a pass or a sweep, so callers run one before they check. In the tables below
        // type 1 is the digital one, 2 the analog one and 3 the adaptive one.
        Set(PARAM_multiband3_on, 1);
        Set(PARAM_Multiband34_Type12, type);
        Set(PARAM_Multiband3_Bands, bands);
    }
};

// A pass context outside a walk, for the shared steps.
struct Direct {
    // The order of the members matters: walk points to host, and ctx is built on walk. Members are
    // destroyed in reverse, so the context goes first and the host last. Because walk.host points
    // into this same object, a Direct has to stay where it was constructed.
    PassHost host;
    PassWalk walk;
    std::unique_ptr<PassContext> ctx;
    Direct(BuiltPages& b, PassKind k) : walk(*b.model, k) {
        // The sources are shared with the real passes and not copied. A test that changes
        // b.passes->sources, as AutoFixOff does with show_deprecated, thereby changes what this
        // context sees. Both pointers are set before the context is made.
        walk.sources = &b.passes->sources;
        walk.host = &host;
        ctx = std::make_unique<PassContext>(walk);
    }
};

// ---- Post-AGC compressor ----------------------------------------------------------------

TEST_F(PassesMb1, Sb1VisibilityFollowsAgcTypeAndCompressorType) {
    struct Case {
        int32_t agc, type;
        bool stop_shown, gamma_shown;
    } cases[] = {{1, 2, true, false}, {1, 1, false, true}, {2, 2, false, false}, {2, 1, false, false}, {3, 2, false, false}};
    // Both rows need AGC type 1. There compressor type 2 shows the stop threshold and type 1 the
    // attack gamma, so exactly one of them is visible. With AGC types 2 and 3 both are hidden
    // whatever the compressor type is.
    for (const Case& c : cases) {
        // Through the widgets (status and state passes) ...
        Set(PARAM_Agc_Type12, c.agc);
        Set(PARAM_Singleband1_Type12, c.type);
        for (PassKind k : {PassKind::Status, PassKind::State}) {
            Run(k);
            EXPECT_EQ(Shown(PARAM_Singleband1A_threshold_stop), c.stop_shown) << c.agc << "/" << c.type;
            EXPECT_EQ(Shown(PARAM_Singleband1_attack_gamma), c.gamma_shown) << c.agc << "/" << c.type;
            EXPECT_EQ(Shown(ID_SUBLEVEL_SINGLEBAND1), c.agc == 1);
        }
        // ... and from the fields (load pass).
        Set(PARAM_Agc_Type12, c.agc == 1 ? 2 : 1);
        // The widgets get the opposite of the case before the load. For {1, 2} they hold AGC type
        // 2 and compressor type 1 while the fields hold 1 and 2, so the expected result can only
        // come from the fields.
        Set(PARAM_Singleband1_Type12, c.type == 1 ? 2 : 1);
        b.fields.agc_type12 = c.agc;
        b.fields.post_agc.type = c.type;
        Run(PassKind::Load);
        EXPECT_EQ(Val(PARAM_Singleband1_Type12), c.type);
        EXPECT_EQ(Shown(PARAM_Singleband1A_threshold_stop), c.stop_shown) << "load " << c.agc << "/" << c.type;
        EXPECT_EQ(Shown(PARAM_Singleband1_attack_gamma), c.gamma_shown) << "load " << c.agc << "/" << c.type;
    }
}

TEST_F(PassesMb1, Sb1SpeedDisplayFactors) {
    Sb1(2);
    struct Total {
        double total, up, brake;
    } totals[] = {{0.005, 40.0, 100.0}, {2.0, 0.2, 0.5}, {0.01, 40.0, 100.0}, {1.0, 0.4, 1.0}};
    // The expected factors are 0.4 / total for the up speed and 1 / total for the brake: a total
    // of 2.0 gives 0.2 and 0.5. Below 0.01 the total counts as 0.01, so 0.005 gives the same 40
    // and 100 as 0.01. The down speed does not depend on the total and keeps 0.25.
    for (const Total& c : totals) {
        Set(PARAM_Singleband1_TotalMultiplier, c.total);
        Run(PassKind::Status);
        EXPECT_FLOAT_EQ(Factor(PARAM_Singleband1_upspeed), static_cast<float>(c.up)) << c.total;
        EXPECT_FLOAT_EQ(Factor(PARAM_Singleband1_brake), static_cast<float>(c.brake)) << c.total;
        EXPECT_FLOAT_EQ(Factor(PARAM_Singleband1_downspeed), 0.25f);
    }
    struct Speed {
        double time, attack_factor, release_factor;
    } speeds[] = {{0.001, 2500000.0, 700000.0}, {0.5, 15000.0, 2520.0}, {2.0, 3750.0, 630.0}};
    for (const Speed& c : speeds) {
        Set(PARAM_Singleband1_downspeed, c.time);
        Set(PARAM_Singleband1_upspeed, c.time);
        // The times are read back after the slider's rounding. The limits join the formulas
        // without a jump: 7500 / 0.003 is 2500000 and 1260 / 0.0018 is 700000. Shorter times keep
        // these values, so a time near zero cannot make the factor grow without bound. A time of
        // 0.5 gives 15000 and 2520.
        const double down = Val(PARAM_Singleband1_downspeed), up = Val(PARAM_Singleband1_upspeed);
        Run(PassKind::State);
        EXPECT_FLOAT_EQ(Factor(PARAM_Singleband1A_attackSpeedThreshold),
                        static_cast<float>(down < 0.003 ? 2500000.0 : 7500.0 / down))
            << c.time;
        EXPECT_FLOAT_EQ(Factor(PARAM_Singleband1A_releaseSpeedThreshold),
                        static_cast<float>(up < 0.0018 ? 700000.0 : 1260.0 / up))
            << c.time;
    }
    // The shapes show the processing's compensation only while their auto fix is ticked.
    b.fields.post_agc.attack_shape_factor = 1.7f;
    Set(PARAM_Singleband1A_attackResistance_AutoFix, 1);
    Run(PassKind::Status);
    EXPECT_FLOAT_EQ(Factor(PARAM_Singleband1A_attackResistance), 1.7f);
    // The processing field still holds 1.7 here. The status pass has to put the factor back to 1.0
    // and not leave the one it wrote while the box was ticked.
    Set(PARAM_Singleband1A_attackResistance_AutoFix, 0);
    Run(PassKind::Status);
    EXPECT_FLOAT_EQ(Factor(PARAM_Singleband1A_attackResistance), 1.0f);
}

TEST_F(PassesMb1, Sb1DetectionListFollowsTypeAndKeepsTheValue) {
    Sb1(2);
    Set(PARAM_Singleband1_DetectionType, 6);
    // The cast is not checked at run time, so the id must belong to an enum widget. The pointer is
    // taken once and stays in use over the passes, which replace the widget's option list and not
    // the widget.
    auto* choice = static_cast<EnumWidget*>(W(PARAM_Singleband1_DetectionType));
    // The type starts at 2, so the sequence 1, 2, 1 swaps the list on every step and in both
    // directions. The chosen value 6 has to survive each swap.
    for (int32_t type : {1, 2, 1}) {
        Set(PARAM_Singleband1_Type12, type);
        Run(PassKind::State);
        const char* list = type == 2 ? "opt_pages_sb1_detection2" : "opt_pages_sb1_detection1";
        EXPECT_EQ(choice->options, find_page_option_list(list)) << type;
        EXPECT_EQ(choice->value, 6) << type;
    }
    // The digital texts pad the first word to twelve characters.
    OptionList* digital = find_page_option_list("opt_pages_sb1_detection1");
    ASSERT_NE(digital, nullptr);
    for (int32_t k = 0; k < digital->Count(); ++k)
        if (digital->At(k).value == 9) {
            // Thirteen characters cover the padded word and the bracket after it: three letters,
            // nine spaces, then the bracket as the thirteenth. A change of the padding width moves
            // the bracket and fails here.
            EXPECT_EQ(std::string(digital->At(k).DisplayText()).substr(0, 13), "RMS         (");
        }
}

TEST_F(PassesMb1, Sb1DetectionDependentRows) {
    struct Case {
        int32_t type, dt;
        bool peak, covfefe, fast_s, max_release;
    } cases[] = {
        {2, 0, false, false, false, false}, {2, 10, false, false, false, true}, {2, 5, true, true, true, false},
        {2, 6, true, true, true, false},    {2, 9, true, false, false, true},   {2, 4, true, false, false, false},
        {2, 1, true, false, false, false},  {1, 5, false, false, true, false},  {1, 9, false, false, false, false},
        {1, 0, false, false, false, false},
    };
    // With type 2 the peak mode shows for the detection types listed except 0 and 10, the covfefe
    // row for 5 and 6, and the release speed-up limit for 9 and 10. With type 1 only the fast RMS
    // row can show, here for detection type 5. Detection type 9 thus gives two visible rows with
    // type 2 and none with type 1.
    for (const Case& c : cases) {
        Sb1(c.type);
        Set(PARAM_Singleband1_DetectionType, c.dt);
        Run(PassKind::Status);
        EXPECT_EQ(Shown(PARAM_Singleband1A_peak_mode), c.peak) << c.type << "/" << c.dt;
        EXPECT_EQ(Shown(PARAM_Singleband1A_covfefe), c.covfefe) << c.type << "/" << c.dt;
        EXPECT_EQ(Shown(PARAM_Singleband1A_rms_allow_fast_s_db_band0), c.fast_s) << c.type << "/" << c.dt;
        EXPECT_EQ(Shown(PARAM_Singleband1A_max_release_speedup), c.max_release) << c.type << "/" << c.dt;
    }
}

// The gate speed is shown exactly while it can be used: while the gate is in use
// and the maximum gate speed does not replace it. (Shown only while the maximum
// gate speed is ticked, as one form had it, it could never be used.)
TEST_F(PassesMb1, Sb1GateSpeedShownExactlyWhileUsable) {
    // Type 2 and the two switches are set once, ahead of the table, since they are the same for
    // all cases. What varies is the detection type, the RMS size, the maximum gate speed box and
    // the two gate values.
    Sb1(2);
    Set(PARAM_DualbandEnabled, 1);
    Set(PARAM_Singleband1_on, 1);
    struct Case {
        int32_t dt;
        int64_t rms;
        int32_t max_speed;
        double freeze, gate;
        bool usable;
    } cases[] = {
        {5, 10, 1, 100.0, 0.0, false},  // the maximum gate speed replaces it
        {5, 10, 0, 100.0, 0.0, true},   // the gate speed applies
        {0, 10, 1, 100.0, 0.0, true},   // no RMS detection: the maximum gate speed is not offered
        {5, 10, 0, 0.0, 0.0, false},    // no gate in use
        {9, 0, 1, 0.0, 100.0, true},    // gate level in use, RMS size 0
    };
    for (const Case& c : cases) {
        Set(PARAM_Singleband1_DetectionType, c.dt);
        Set(PARAM_Singleband1A_rms_size, static_cast<double>(c.rms));
        Set(PARAM_Singleband1A_max_gate_speed, c.max_speed);
        Set(PARAM_Singleband1A_gate_threshold_hard, c.freeze);
        Set(PARAM_Singleband1_gate, c.gate);
        // The checks look at the state after a second walk. A row whose rule reads the state of
        // another row then no longer depends on which of the two the walk visits first.
        Run(PassKind::State);
        Run(PassKind::State);
        // Shown and enabled are separate rules. The row is shown whenever it is usable, but it is
        // enabled only if the compressor's own switch is enabled and on as well. The switch is
        // read back from the widget, so the expectation follows the state the walks really left.
        const bool u = Enabled(PARAM_Singleband1_on) && Val(PARAM_Singleband1_on) != 0.0;
        EXPECT_EQ(Shown(PARAM_Singleband1A_gate_speed), c.usable) << c.dt << "/" << c.rms << "/" << c.max_speed;
        EXPECT_EQ(Enabled(PARAM_Singleband1A_gate_speed), u && c.usable) << c.dt << "/" << c.rms << "/" << c.max_speed;
        Run(PassKind::Status);
        EXPECT_EQ(Shown(PARAM_Singleband1A_gate_speed), c.usable) << "status " << c.dt;
    }
}

TEST_F(PassesMb1, Sb1SpeedChangeMarksBothRelativeSlidersOnce) {
    const int32_t rel[] = {PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change_rel_fast,
                           PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change_rel_slow};
    for (int32_t changed : {PARAM_Singleband1_downspeed, PARAM_Singleband1_upspeed,
                            PARAM_Singleband1A_dynamicattackrelease_dynamic_speed_change}) {
        // The load pass is left out: the change has to be answered by whichever of these three
        // passes sees it first. The pass uses up the flag of the changed slider and raises the
        // flag of both relative sliders.
        for (PassKind k : {PassKind::Status, PassKind::Store, PassKind::State}) {
            Run(k);  // settle: nothing pending
            for (int32_t id : rel) ClearUserFlag(id);
            // The added 1.0 makes sure that the new value differs even when the slider stands at
            // 0, where a factor alone would change nothing.
            UserSet(changed, Val(changed) * 1.5 + 1.0);
            Run(k);
            EXPECT_FALSE(UserFlag(changed)) << identifier_name(changed);
            for (int32_t id : rel) EXPECT_TRUE(UserFlag(id)) << identifier_name(changed) << " pass " << pass_letter(k);
            for (int32_t id : rel) ClearUserFlag(id);
            // The second run starts with the relative flags cleared and the source flag already
            // used up. If the pass left the source flag standing, it would mark the relative
            // sliders again on each run, and this check would fail.
            Run(k);
            for (int32_t id : rel) EXPECT_FALSE(UserFlag(id)) << "again " << identifier_name(changed);
        }
    }
}

// ---- Multiband Compressor 1: main page and band-speed pages ------------------------------

TEST_F(PassesMb1, Mb1MasterFactors) {
    // The factors below assume the quick-adjust aggressiveness at 1 (G = 1).
    if (b.W(PARAM_QUICK_Aggressiveness)) {
        // A fatal check, because with another aggressiveness the expected numbers below would not
        // apply and each comparison would fail for a reason that has nothing to do with the
        // factors.
        ASSERT_DOUBLE_EQ(Val(PARAM_QUICK_Aggressiveness), 1.0);
    }
    struct Case {
        double total, attack, release, hold;
        double T, A, R, H;
    } cases[] = {
        {0.005, 1.0, 1.0, 1.0, 100.0, 0.25, 40.0, 100.0},
        {0.5, 0.1, 1.0, 0.1, 2.0, 0.025, 0.8, 0.2},
        {0.5, 0.0, 0.0, 0.0, 2.0, 0.001, 0.001, 0.0},
        {2.0, 4.0, 10.0, 3.0, 0.5, 1.0, 2.0, 1.5},
    };
    // Second case traced: a total of 0.5 gives T = 2, an attack of 0.1 gives A = 0.025, a release
    // of 1 gives R = 1 * 2 * 0.4 = 0.8 and a hold of 0.1 gives H = 0.2. The third case has all
    // three multipliers at 0: A and R stop at 0.001, while H may reach 0.
    for (const Case& c : cases) {
        Mb1(1, 9);
        Set(PARAM_Multiband3_TotalMultiplier, c.total);
        Set(PARAM_Multiband3_AttackMultiplier, c.attack);
        Set(PARAM_Multiband3_ReleaseMultiplier, c.release);
        Set(PARAM_Multiband3_ReleaseHoldMultiplier, c.hold);
        // The sliders' own rounding decides the inputs; the expected values use them.
        const double total = Val(PARAM_Multiband3_TotalMultiplier);
        // Below 0.01 the factor stays at 100, so a total of 0 does not lead to a division by zero.
        const double T = total < 0.01 ? 100.0 : 1.0 / total;
        // The attack factor leaves T out, unlike release and hold. This is why the attack master
        // slider keeps the display factor 1 below while the release master slider shows T.
        const double A = std::max(0.001, Val(PARAM_Multiband3_AttackMultiplier) * 0.25);
        const double R = std::max(0.001, Val(PARAM_Multiband3_ReleaseMultiplier) * T * 0.4);
        const double H = Val(PARAM_Multiband3_ReleaseHoldMultiplier) * T;
        // The table is compared with a small tolerance, since the inputs have been through the
        // sliders. The tolerance is relative for T, which reaches 100, and absolute for A.
        EXPECT_NEAR(T, c.T, 1e-6 * c.T);
        EXPECT_NEAR(A, c.A, 1e-6);
        for (PassKind k : {PassKind::Status, PassKind::State, PassKind::Store}) {
            Run(k);
            EXPECT_FLOAT_EQ(Factor(PARAM_Multiband3_ReleaseMultiplier), static_cast<float>(T)) << c.total;
            EXPECT_FLOAT_EQ(Factor(PARAM_Multiband3_AttackMultiplier), 1.0f);
            // The first and the last band stand for the nine. Adding the band number to the id of
            // band 0 needs the nine ids of a family to be consecutive, and most tests in this part
            // rely on that.
            for (int32_t k2 : {0, 8}) {
                EXPECT_FLOAT_EQ(Factor(PARAM_Multiband3_downspeed_band0 + k2), static_cast<float>(A)) << c.attack;
                EXPECT_FLOAT_EQ(Factor(PARAM_Multiband3_upspeed_band0 + k2), static_cast<float>(R)) << c.release;
                EXPECT_FLOAT_EQ(Factor(PARAM_Multiband3_brake_band0 + k2), static_cast<float>(H)) << c.hold;
            }
        }
    }
}

TEST_F(PassesMb1, Mb1BandCountHidesBandsOnEveryPage) {
    // One family or more from each kind of page, so that a page whose rows do not follow the band
    // count is noticed. To cover another family, add the id of its band 0 here.
    const int32_t families[] = {ID_Multiband3_OutBar_band0,       PARAM_Multiband3_monitor_band0,
                                PARAM_Multiband3_ratio_band0,     PARAM_Multiband3_downspeed_band0,
                                PARAM_Multiband3_threshold_band0, PARAM_Multiband3_amplification_out_band0,
                                PARAM_Multiband3_attack_gamma_band0, PARAM_Multiband3_fast_attack_on_band0,
                                PARAM_Multiband3_fast_enable_minimum_drop_band0};
    // The order goes up and then down. From 5 to 9 the hidden bands have to come back, and from 9
    // to 1 all but the first have to go, so a pass that could only hide or only show would fail.
    for (int32_t bands : {5, 9, 1}) {
        Mb1(1, bands);
        for (PassKind k : {PassKind::State, PassKind::Status}) {
            Run(k);
            for (int32_t base : families)
                for (int32_t band = 0; band < 9; ++band)
                    EXPECT_EQ(Shown(base + band), band < bands)
                        << identifier_name(base) << " band " << band << " of " << bands << " pass " << pass_letter(k);
        }
    }
}

TEST_F(PassesMb1, Mb1TypeChoosesTheSubPages) {
    const int32_t old_pages[] = {ID_SUBLEVEL_MULTIBAND3_SPEEDS, ID_SUBLEVEL_MULTIBAND3_LEVELS,
                                 ID_SUBLEVEL_MULTIBAND3_BEHAVIOR, ID_SUBLEVEL_MULTIBAND3_BURST};
    const int32_t new_pages[] = {ID_SUBLEVEL_MULTIBAND4_ATTACK, ID_SUBLEVEL_MULTIBAND4_RELEASE,
                                 ID_SUBLEVEL_MULTIBAND4_DYNAMIC, ID_SUBLEVEL_MULTIBAND4_GATE,
                                 ID_SUBLEVEL_MULTIBAND4_LEVELS, ID_SUBLEVEL_MULTIBAND4_LIMIT};
    struct Case {
        int32_t type;
        bool brake, release_hold, matrix, speedup_switch, links, dblinks;
    } cases[] = {{1, true, false, false, false, true, false},
                 {2, false, true, false, true, true, false},
                 {3, false, true, true, false, false, true}};
    // The old sub-pages belong to type 1 alone and the new ones to types 2 and 3. Types 2 and 3
    // differ among themselves: only 2 has the SPEEDUP switch and keeps the plain links, only 3 has
    // the matrix page and the dB links in their place.
    for (const Case& c : cases) {
        Mb1(c.type, 4);
        Run(PassKind::Status);
        for (int32_t id : old_pages) EXPECT_EQ(Shown(id), c.type == 1) << identifier_name(id) << " type " << c.type;
        for (int32_t id : new_pages) EXPECT_EQ(Shown(id), c.type != 1) << identifier_name(id) << " type " << c.type;
        EXPECT_EQ(Shown(PARAM_Multiband3_brake_band0), c.brake) << c.type;
        EXPECT_EQ(Shown(PARAM_Multiband4_release_hold_band0), c.release_hold) << c.type;
        EXPECT_EQ(Shown(ID_OPEN_MULTIBAND4_MATRIX), c.matrix) << c.type;
        EXPECT_EQ(Shown(PARAM_Multiband4_allow_SPEEDUP), c.speedup_switch) << c.type;
        EXPECT_EQ(Shown(PARAM_Multiband3_link_1_0), c.links) << c.type;
        EXPECT_EQ(Shown(PARAM_Multiband4A_dBlink_Nm4_Nm3), c.dblinks) << c.type;
        EXPECT_EQ(Shown(PARAM_Multiband4_ADAPTIVE_allow_bands_to_move_independently), c.type == 3) << c.type;
    }
}

TEST_F(PassesMb1, Mb1LinkSlidersFollowTheBandCount) {
    struct Case {
        int32_t bands;
        bool link_2_1, link_nm2, dblink_nm4, dblink_nm3, link_1_0;
    } cases[] = {{4, true, true, false, false, true}, {6, true, true, true, true, true},
                 {3, false, false, false, false, true}, {1, false, false, false, false, false}};
    // Link 2-1 and link Nm2-Nm1 are disabled at 3 bands and enabled at 4. The two dB links checked
    // here are still disabled at 4 and enabled at 6. Link 1-0 is enabled at 3 and disabled at 1,
    // where there is no second band to link to.
    for (const Case& c : cases) {
        Mb1(3, c.bands);
        Run(PassKind::State);
        Run(PassKind::State);
        // Without a live main switch each link would be disabled whatever the band count, so the
        // test stops here if it is not. The Direct is a temporary that lives to the end of the
        // full expression, which keeps its context valid during the check.
        ASSERT_TRUE(mb1::M(*Direct(b, PassKind::State).ctx)) << "the main switch must be live";
        EXPECT_EQ(Enabled(PARAM_Multiband3_link_2_1), c.link_2_1) << c.bands;
        EXPECT_EQ(Enabled(PARAM_Multiband3_link_Nm2_Nm1), c.link_nm2) << c.bands;
        EXPECT_EQ(Enabled(PARAM_Multiband4A_dBlink_Nm4_Nm3), c.dblink_nm4) << c.bands;
        EXPECT_EQ(Enabled(PARAM_Multiband4A_dBlink_Nm3_Nm2), c.dblink_nm3) << c.bands;
        EXPECT_EQ(Enabled(PARAM_Multiband3_link_1_0), c.link_1_0) << c.bands;
    }
    // The band count raises its crossover warning after every run, in every pass.
    auto* bands = static_cast<EnumWidget*>(W(PARAM_Multiband3_Bands));
    for (PassKind k : {PassKind::Load, PassKind::Store, PassKind::State, PassKind::Status}) {
        // Reset before each pass, so the warning found afterwards was set by this pass and is not
        // left over from the one before.
        bands->linked_warning = -1;
        Run(k);
        EXPECT_EQ(bands->linked_warning, PARAM_WARNING_MBBANDS) << pass_letter(k);
    }
    Mb1(3, 4);
    // The main switch off disables them all.
    Set(PARAM_multiband3_on, 0);
    // With type 3 and 4 bands link 1-0 was enabled in the table above, so only the main switch can
    // account for its being disabled now.
    Run(PassKind::State);
    EXPECT_FALSE(Enabled(PARAM_Multiband3_link_1_0));
    EXPECT_FALSE(Enabled(PARAM_Multiband4A_dBlink_1_0));
}

// The gate slowdowns never show below their freezes: the wideband gate of the
// main page and the band input gates of the levels page, raised by the load
// and reaching the field with the next store.
TEST_F(PassesMb1, Mb1GateFloors) {
    struct Case {
        float gate, freeze, shown;
    } cases[] = {{10.0f, 100.0f, 100.0f}, {200.0f, 100.0f, 200.0f}, {100.0f, 100.0f, 100.0f}};
    for (const Case& c : cases) {
        // A reference into the settings, not a copy: the load reads what is written through it,
        // and the check after the store sees what the pass wrote back.
        MultibandSettings& mb = record_parts::multiband_3(*b.settings).compressor;
        mb.gate = c.gate;
        mb.gate_threshold_hard = c.freeze;
        // For a band the slowdown and its freeze sit in two records, the level record and the gain
        // record of the same band number. Both have to be set for the floor to have something to
        // compare.
        record_parts::multiband_3(*b.settings).band[3]->level.gate = c.gate;
        record_parts::multiband_3(*b.settings).gain[3]->gate_threshold_hard = c.freeze;
        Run(PassKind::Load);
        // The widget shows the larger of the two: 10 with a freeze of 100 shows 100, and 200 stays
        // 200. Equal values stay as they are.
        EXPECT_EQ(F(PARAM_Multiband4_gate)->value, c.shown) << c.gate << " / " << c.freeze;
        EXPECT_EQ(F(PARAM_Multiband3_gate_band3)->value, c.shown) << c.gate << " / " << c.freeze;
        Run(PassKind::Store);
        EXPECT_EQ(mb.gate, c.shown);
        EXPECT_EQ(record_parts::multiband_3(*b.settings).band[3]->level.gate, c.shown);
    }
    // The adaptive dynamic gates: slowdown raised to the freeze.
    Mb1(3, 9);
    // The soft gate is put below the hard one, and the status pass has to raise 0.25 to the hard
    // gate's value. The check compares the two widgets with each other, so the slider's rounding
    // of 0.5 does not matter.
    Set(PARAM_Multiband4A_ADAPTIVE_green_line_hard_gate_band2, 0.5);
    Set(PARAM_Multiband4A_ADAPTIVE_green_line_soft_gate_band2, 0.25);
    Run(PassKind::Status);
    EXPECT_EQ(Val(PARAM_Multiband4A_ADAPTIVE_green_line_soft_gate_band2), Val(PARAM_Multiband4A_ADAPTIVE_green_line_hard_gate_band2));
}

TEST_F(PassesMb1, Mb1ProgressiveRatioUpdatedByTheStatusPass) {
    for (int32_t band = 0; band < 9; ++band) {
        // The mark is cleared in the widget and in its field. Otherwise the load pass could bring
        // back an old mark from the field.
        Set(PARAM_Multiband3_ratio_progressive_UPDATED_band0 + band, 0);
        record_parts::multiband_3(*b.settings).gain[band]->ratio_progressive_UPDATED = 0;
    }
    auto* progressive = static_cast<BoolWidget*>(W(PARAM_Multiband3_ratio_progressive_band2));
    // The box is set to the opposite of its stored value, which makes band 2 the only band with a
    // difference made by this test.
    Set(PARAM_Multiband3_ratio_progressive_band2, progressive->stored_value ? 0 : 1);
    for (PassKind k : {PassKind::Load, PassKind::Store, PassKind::State}) {
        // The load takes the widget's value from the field. Without this copy it would put the old
        // setting back, and the difference that the later status pass has to find would be lost.
        if (k == PassKind::Load) record_parts::multiband_3(*b.settings).gain[2]->ratio_progressive = progressive->value;
        Run(k);
        EXPECT_EQ(Val(PARAM_Multiband3_ratio_progressive_UPDATED_band2), 0.0) << "pass " << pass_letter(k);
    }
    // The three passes before must leave the difference unanswered and the mark at 0. The status
    // pass then raises the mark for band 2 and for no other band.
    Run(PassKind::Status);
    for (int32_t band = 0; band < 9; ++band)
        EXPECT_EQ(Val(PARAM_Multiband3_ratio_progressive_UPDATED_band0 + band), band == 2 ? 1.0 : 0.0) << band;
}

// Rows without a field: the load resets them to their constant, the old flat
// response stays hidden and unsaved whatever a pass finds.
TEST_F(PassesMb1, RowsWithoutAFieldAfterEveryPass) {
    const int32_t constants[] = {PARAM_MULTIBAND3_HIDEMEDIAN, PARAM_Multiband3_flat_frequency_response,
                                 PARAM_Multiband3_attack_compatibility_mode_band0,
                                 PARAM_Multiband3_attack_compatibility_mode_band8,
                                 PARAM_Singleband1_attack_compatibility_mode};
    for (PassKind k : {PassKind::Load, PassKind::Store, PassKind::State, PassKind::Status}) {
        // Nonzero values are written again before each pass, so the reset to 0 is visible and the
        // passes after the load do not start from the zeros it left.
        for (int32_t id : constants) Set(id, id == PARAM_Multiband3_flat_frequency_response ? 0.5 : 1.0);
        Widget* flat = W(PARAM_Multiband3_flat_frequency_response);
        // Visible and saved are forced on before each pass, so the pass itself must turn both off.
        // A state left by an earlier pass cannot satisfy the checks.
        flat->SetVisible(true);
        flat->SetSaved(true);
        Run(k);
        EXPECT_FALSE(flat->visible) << pass_letter(k);
        EXPECT_FALSE(flat->IsSaved()) << pass_letter(k);
        // The comparison works both ways: after the load each value must be 0, and after store,
        // state and status it must not be, so these three passes may not reset the rows.
        for (int32_t id : constants)
            EXPECT_EQ(Val(id) == 0.0, k == PassKind::Load) << identifier_name(id) << " pass " << pass_letter(k);
    }
}

// ---- Multiband Compressor 1: advanced band pages ----------------------------------------

TEST_F(PassesMb1, Mb1MaximumSpeedFactors) {
    Mb1(2, 9);
    Set(PARAM_Multiband3_TotalMultiplier, 1.0);
    Set(PARAM_Multiband3_AttackMultiplier, 1.0);
    Set(PARAM_Multiband3_ReleaseMultiplier, 1.0);
    // The same A and R as in Mb1MasterFactors, without the lower limits, which are not reached
    // with all multipliers at 1: A is 0.25 and R is 0.4.
    const double A = Val(PARAM_Multiband3_AttackMultiplier) * 0.25;
    const double R = Val(PARAM_Multiband3_ReleaseMultiplier) * 0.4 / Val(PARAM_Multiband3_TotalMultiplier);
    struct Case {
        double down, up;
    } cases[] = {{0.001, 0.001}, {0.003, 0.0018}, {0.006, 0.01}, {10.0, 100.0}};
    for (const Case& c : cases) {
        Set(PARAM_Multiband3_downspeed_band4, c.down);
        Set(PARAM_Multiband3_upspeed_band4, c.up);
        // The speeds are held at 0.003 and 0.0018 from below before they divide. A down speed of
        // 0.006 gives 750 / (0.006 * 0.25) = 500000, and an up speed of 0.01 gives 504 / (0.01 *
        // 0.4) = 126000. The first two cases share the same limits and so give the same factors.
        const double d = std::max(Val(PARAM_Multiband3_downspeed_band4), 0.003);
        const double u = std::max(Val(PARAM_Multiband3_upspeed_band4), 0.0018);
        for (PassKind k : {PassKind::Status, PassKind::State}) {
            Run(k);
            EXPECT_FLOAT_EQ(Factor(PARAM_Multiband4_attackSpeedThreshold_band4), static_cast<float>(750.0 / (d * A)))
                << c.down;
            EXPECT_FLOAT_EQ(Factor(PARAM_Multiband4_releaseSpeedThreshold_band4), static_cast<float>(504.0 / (u * R)))
                << c.up;
        }
    }
}

TEST_F(PassesMb1, Mb1StopThresholdScaleFollowsTheType) {
    struct Case {
        int32_t type;
        float factor, maximum;
    } cases[] = {{3, 0.2512f, 131072.0f}, {2, 1.0f, 524288.0f}, {3, 0.2512f, 131072.0f}, {1, 1.0f, 524288.0f}};
    // Type 3 comes twice, followed by 2 and then by 1. Factor and maximum must therefore return to
    // 1 and 524288 each time the adaptive type is left, and must not stay at the reduced scale.
    for (const Case& c : cases) {
        Mb1(c.type, 9);
        Run(PassKind::Status);
        for (int32_t band : {0, 8}) {
            EXPECT_FLOAT_EQ(Factor(PARAM_Multiband3_threshold_stop_band0 + band), c.factor) << c.type;
            EXPECT_FLOAT_EQ(F(PARAM_Multiband3_threshold_stop_band0 + band)->maximum, c.maximum) << c.type;
        }
    }
}

TEST_F(PassesMb1, Mb1SpeedChangeMarksOnlyThatBandsRelativeSliders) {
    Mb1(2, 9);
    // Gives the ids of the two relative sliders of one band, so the loops below can check the
    // changed band and its eight neighbours with the same code.
    auto rel = [](int32_t band) {
        return std::vector<int32_t>{PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_fast_band0 + band,
                                    PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band0 + band};
    };
    for (int32_t changed : {PARAM_Multiband3_upspeed_band2, PARAM_Multiband3_downspeed_band2,
                            PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band2}) {
        for (PassKind k : {PassKind::Status, PassKind::Store, PassKind::State}) {
            // This first walk uses up changes that are still pending, and the flags of all nine
            // bands are then cleared. A flag found after the next walk comes from the one change
            // made in between.
            Run(k);
            for (int32_t band = 0; band < 9; ++band)
                for (int32_t id : rel(band)) ClearUserFlag(id);
            UserSet(changed, Val(changed) * 1.25 + 0.5);
            Run(k);
            EXPECT_FALSE(UserFlag(changed)) << identifier_name(changed);
            // All nine bands are checked, not just band 2: a pass that propagated the change with
            // a wrong band offset would mark a neighbour and fail here.
            for (int32_t band = 0; band < 9; ++band)
                for (int32_t id : rel(band))
                    EXPECT_EQ(UserFlag(id), band == 2) << identifier_name(id) << " pass " << pass_letter(k);
            for (int32_t id : rel(2)) ClearUserFlag(id);
            Run(k);
            for (int32_t id : rel(2)) EXPECT_FALSE(UserFlag(id)) << "once only, pass " << pass_letter(k);
        }
        // One update in the real order (status, store, state): the status pass
        // answers the change, the two after it find nothing left to propagate.
        UserSet(changed, Val(changed) * 1.25 + 0.5);
        Run(PassKind::Status);
        for (int32_t id : rel(2)) EXPECT_TRUE(UserFlag(id)) << identifier_name(changed);
        for (int32_t id : rel(2)) ClearUserFlag(id);
        Run(PassKind::Store);
        Run(PassKind::State);
        for (int32_t id : rel(2)) EXPECT_FALSE(UserFlag(id)) << "update order " << identifier_name(changed);
    }
}

TEST_F(PassesMb1, SdpSpeedFactor) {
    // The result is 1 + (change - 1) * relative * speedup, here 1 + 1 * 0.5 * 3 = 2.5. A change of
    // 1 means no adjustment and gives exactly 1, whatever the other two arguments are, as the loop
    // below checks.
    EXPECT_EQ(mb_pass::sdp_speed_factor(2.0f, 0.5f, 3.0f), 2.5f);
    for (float r : {0.0f, 0.3f, 1.0f, 2.0f})
        for (float u : {0.0f, 0.7f, 1.0f}) EXPECT_EQ(mb_pass::sdp_speed_factor(1.0f, r, u), 1.0f) << r << " " << u;
    // Written from the band's processing fields, every band.
    for (int32_t band = 0; band < 9; ++band) {
        record_parts::multiband_3(*b.settings).gain[band]->dynamicattackrelease_dynamic_speed_change = 1.0f + 0.25f * static_cast<float>(band);
        record_parts::multiband_3(*b.settings).gain[band]->dynamicattackrelease_dynamic_speed_change_rel_slow = 0.5f;
        b.fields.mb1b.sdp_speedup[band] = 3.0f;
        // A value the formula does not give for these inputs, so a band that the writer skipped is
        // noticed.
        b.fields.mb1b.sdp_speedup_factor[band] = -1.0f;
    }
    // The step is called on its own, without a walk, after the fields have been filled. With a
    // change of 1 + 0.25 * band, a relative value of 0.5 and a speedup of 3, band 4 gets 1 + 1 *
    // 1.5 = 2.5. The numbers are exact in binary, which allows the comparison without a tolerance.
    Direct d(b, PassKind::Status);
    for (int32_t band = 0; band < 9; ++band) mb_pass::write_sdp_speed_factor(*d.ctx, mb_pass::kMb1, band);
    for (int32_t band = 0; band < 9; ++band)
        EXPECT_EQ(b.fields.mb1b.sdp_speedup_factor[band], 1.0f + 0.25f * static_cast<float>(band) * 1.5f) << band;
}

// The closing sweep: one table per summary, a band configuration against the
// visibility of the widgets that follow it.
class Mb1Sweep : public PassesMb1 {
protected:
    // Every band in its neutral state: speeds unlimited, auto fixes on, no
    // dynamic adjustment, classic limiter, gates off, peak detection.
    void Neutral(int32_t type, int32_t bands) {
        // Sets all nine bands, also those beyond the band count. A case can then change one band,
        // inside or outside the count, and be sure that this band alone causes the result. The
        // relative slow slider is not touched here; a test that depends on it sets it itself.
        Mb1(type, bands);
        for (int32_t k = 0; k < 9; ++k) {
            // 50 stands for an unlimited speed. The cases below write 10 into a band to make it a
            // limited one.
            Set(PARAM_Multiband4_attackSpeedThreshold_band0 + k, 50.0);
            Set(PARAM_Multiband4_releaseSpeedThreshold_band0 + k, 50.0);
            Set(PARAM_Multiband4_attackResistance_AutoFix_band0 + k, 1);
            Set(PARAM_Multiband4_releaseResistance_AutoFix_band0 + k, 1);
            Set(PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band0 + k, 1.0);
            // 2 selects the classic limiter and 3 the adaptive one, as LimitersAndGate uses them.
            Set(PARAM_Multiband4_legacy_limiter_band0 + k, 2);
            Set(PARAM_Multiband4_gate_threshold_hard_band0 + k, 0.0);
            Set(PARAM_Multiband3_gate_band0 + k, 0.0);
            Set(PARAM_Multiband3_DetectionType_band0 + k, 0);
            Set(PARAM_Multiband4_sudden_drop_protection_band0 + k, 0);
        }
    }
    void Sweep() {
        // Calls the closing sweep directly, with no walk before or after it, so the checks see the
        // sweep's own decision and not that of a row's visibility rule.
        Direct d(b, PassKind::State);
        mb_pass::closing_sweep(*d.ctx, mb_pass::kMb1);
    }
    // Bands 0..bands-1 show `in_use`, the others are hidden.
    void ExpectBands(int32_t base, int32_t bands, bool in_use, const std::string& what) {
        // The loop covers all nine bands, so hidden bands are checked as strictly as shown ones.
        // With a band count of 0 it expects the whole family to be hidden.
        for (int32_t k = 0; k < 9; ++k)
            EXPECT_EQ(Shown(base + k), k < bands && in_use) << identifier_name(base) << " band " << k << ": " << what;
    }
};

TEST_F(Mb1Sweep, AttackSpeedUsed) {
    struct Case {
        int32_t type, bands, limited_band;
        bool used;
    } cases[] = {{2, 3, -1, false}, {2, 3, 1, true}, {2, 3, 5, false}, {3, 3, 1, true}, {1, 9, 1, false}};
    // One limited band inside the count shows the rows of every active band, not just its own:
    // band 1 of 3 shows bands 0 to 2. Band 5 lies beyond the count of 3 and has no effect. With
    // type 1 a limited band changes nothing.
    for (const Case& c : cases) {
        Neutral(c.type, c.bands);
        if (c.limited_band >= 0) Set(PARAM_Multiband4_attackSpeedThreshold_band0 + c.limited_band, 10.0);
        Sweep();
        const std::string what = "type " + std::to_string(c.type) + " band " + std::to_string(c.limited_band);
        ExpectBands(PARAM_Multiband4_attackSpeedLetThrough_band0, c.type == 1 ? 0 : c.bands, c.used, what);
        ExpectBands(PARAM_Multiband4_attack_oil_temperature_rise_speed_band0, c.type == 1 ? 0 : c.bands, c.used, what);
        // The "Speedups" heading of the attack settings follows the attack summary.
        EXPECT_EQ(Shown(ID_OPEN_MULTIBAND4_MORE_ATTACK_OIL), c.used && c.type != 3) << what;
    }
}

TEST_F(Mb1Sweep, ReleaseSpeedUsed) {
    struct Case {
        int32_t type, bands, limited_band;
        bool let_through, speedup_heading;
    } cases[] = {{2, 3, -1, false, true}, {2, 3, 2, true, true}, {3, 3, 2, false, true}, {1, 9, 2, false, false}};
    // The let-through rows need type 2 and a limited band, while the heading shows for types 2 and
    // 3 even with no band limited. This differs from the attack side, where type 3 shows the rows
    // and hides the heading.
    for (const Case& c : cases) {
        Neutral(c.type, c.bands);
        if (c.limited_band >= 0) Set(PARAM_Multiband4_releaseSpeedThreshold_band0 + c.limited_band, 10.0);
        Sweep();
        const std::string what = "type " + std::to_string(c.type);
        ExpectBands(PARAM_Multiband4_releaseSpeedLetThrough_band0, c.bands, c.let_through, what);
        ExpectBands(PARAM_Multiband4_release_oil_temperature_rise_speed_band0, c.bands, c.let_through, what);
        EXPECT_EQ(Shown(ID_OPEN_MULTIBAND4_MORE_RELEASE_SPEEDUP), c.speedup_heading) << what;
        // Only the release summary limited: the attack speed-ups heading stays hidden.
        EXPECT_FALSE(Shown(ID_OPEN_MULTIBAND4_MORE_ATTACK_OIL)) << what;
    }
}

TEST_F(Mb1Sweep, AutoFixOff) {
    struct Case {
        int32_t type, off_band;
        bool deprecated_shown, shown;
    } cases[] = {{2, -1, false, false}, {2, 1, false, true}, {2, 6, false, false},
                 {2, -1, true, true},   {3, 1, false, false}, {1, 1, true, false}};
    for (const Case& c : cases) {
        // Written into the shared sources, from which the sweep's context reads it. It stays set
        // for the following cases, so each case writes its own value.
        b.passes->sources.show_deprecated = c.deprecated_shown;
        Neutral(c.type, 4);
        // With 4 bands, an unticked band 1 shows the boxes of all active bands and an unticked
        // band 6 does not count. The deprecated option shows them with nothing unticked, but only
        // for type 2: type 3 hides them despite band 1, and type 1 despite the option.
        if (c.off_band >= 0) Set(PARAM_Multiband4_attackResistance_AutoFix_band0 + c.off_band, 0);
        if (c.off_band >= 0) Set(PARAM_Multiband4_releaseResistance_AutoFix_band0 + c.off_band, 0);
        Sweep();
        const std::string what = "type " + std::to_string(c.type) + " band " + std::to_string(c.off_band);
        ExpectBands(PARAM_Multiband4_attackResistance_AutoFix_band0, 4, c.shown, what);
        ExpectBands(PARAM_Multiband4_releaseResistance_AutoFix_band0, 4, c.shown, what);
    }
}

TEST_F(Mb1Sweep, DynamicSpeedUsed) {
    struct Case {
        int32_t type, band;
        bool shown;
    } cases[] = {{2, -1, false}, {2, 0, true}, {2, 7, false}, {3, 0, false}};
    const int32_t rows[] = {PARAM_Multiband4_dynamicattackrelease_dynamic_threshold_fast_band0,
                            PARAM_Multiband4_dynamicattackrelease_dynamic_threshold_slow_band0,
                            PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_fast_band0,
                            PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band0,
                            PARAM_Multiband4_dynamicattackrelease_immediate_attack_band0};
    for (const Case& c : cases) {
        Neutral(c.type, 5);
        // 2.0 against the neutral 1.0 makes this band an adjusted one. With 5 active bands, band 0
        // shows all five rows of each family and band 7 shows none. With type 3 the rows stay
        // hidden even for band 0.
        if (c.band >= 0) Set(PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band0 + c.band, 2.0);
        Sweep();
        for (int32_t base : rows) ExpectBands(base, 5, c.shown, "type " + std::to_string(c.type));
    }
}

TEST_F(Mb1Sweep, LimitersAndGate) {
    struct Case {
        int32_t adaptive_band, freeze_band;
        bool classic, adaptive, gate;
    } cases[] = {{-1, -1, true, false, false}, {0, -1, true, true, false}, {0, 2, true, true, true}, {-1, 6, true, false, false}};
    for (const Case& c : cases) {
        Neutral(2, 3);
        // Here adaptive_band works as a switch: from 0 up, all nine bands get the adaptive
        // limiter, because the neutral state has made them all classic. Band 1 then goes back to
        // classic, so both limiters are in use among the 3 active bands and both sets of rows must
        // show.
        if (c.adaptive_band >= 0) {
            for (int32_t k = 0; k < 9; ++k) Set(PARAM_Multiband4_legacy_limiter_band0 + k, 3);
            if (c.classic) Set(PARAM_Multiband4_legacy_limiter_band0 + 1, 2);
        }
        // A freeze on band 2 of 3 shows the gate speed rows of all active bands, while one on band
        // 6 is beyond the count and shows none.
        if (c.freeze_band >= 0) Set(PARAM_Multiband4_gate_threshold_hard_band0 + c.freeze_band, 100.0);
        Sweep();
        const std::string what = std::to_string(c.adaptive_band) + "/" + std::to_string(c.freeze_band);
        ExpectBands(PARAM_Multiband4_limit_speed_band0, 3, c.classic, what);
        ExpectBands(PARAM_Multiband3_limit_before_compress_band0, 3, c.classic, what);
        ExpectBands(PARAM_Multiband4A_ADAPTIVE_limiter_attack_band0, 3, c.adaptive, what);
        ExpectBands(PARAM_Multiband4_gate_speed_band0, 3, c.gate, what);
        ExpectBands(PARAM_Multiband4_max_gate_speed_band0, 3, c.gate, what);
    }
}

TEST_F(Mb1Sweep, DropProtectionUsed) {
    struct Case {
        int32_t type;
        bool on, release_limited, adjusted, slow;
        bool speedup, levels;
    } cases[] = {{2, true, true, true, true, true, true},    {2, false, true, true, true, false, false},
                 {2, true, false, true, true, false, false}, {2, true, true, false, true, false, false},
                 {2, true, true, true, false, false, false}, {3, false, false, false, false, false, true}};
    // With type 2 four conditions have to hold in the same band: protection on, a limited release,
    // an adjusted speed and a relative slow value above 0. Each of the next four cases takes one
    // away, and both kinds of rows disappear. Type 3 shows the threshold and meter rows with none
    // of the four, but not the speedup.
    for (const Case& c : cases) {
        Neutral(c.type, 2);
        Set(PARAM_Multiband4_sudden_drop_protection_band1, c.on ? 1 : 0);
        Set(PARAM_Multiband4_releaseSpeedThreshold_band1, c.release_limited ? 10.0 : 50.0);
        Set(PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band1, c.adjusted ? 2.0 : 1.0);
        Set(PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band1, c.slow ? 1.0 : 0.0);
        // No walk runs before the sweep, so the enabled state of the three sliders is set by hand.
        // It is then the same in all cases, and only the values of a case decide.
        for (int32_t id : {PARAM_Multiband4_releaseSpeedThreshold_band1,
                           PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band1,
                           PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band1})
            W(id)->SetEnabled(true);
        Sweep();
        const std::string what = "type " + std::to_string(c.type) + " on " + std::to_string(c.on);
        ExpectBands(PARAM_Multiband4_sdp_speedup_band0, 2, c.speedup, what);
        ExpectBands(PARAM_Multiband4_sdp_threshold_band0, 2, c.levels, what);
        ExpectBands(ID_Multiband4_OUT_SDP_band0, 2, c.levels, what);
    }
}

TEST_F(Mb1Sweep, DigitalTypeHidesEveryTarget) {
    Neutral(2, 9);
    Set(PARAM_Multiband4_attackSpeedThreshold_band0, 10.0);
    Set(PARAM_Multiband4_releaseSpeedThreshold_band0, 10.0);
    Set(PARAM_Multiband3_DetectionType_band0, 5);
    Set(PARAM_Multiband4_gate_threshold_hard_band0, 100.0);
    // The type is switched last. With type 2 the values above give several summaries a reason to
    // show their rows, so everything being hidden afterwards is the effect of the digital type and
    // not of a neutral configuration.
    Set(PARAM_Multiband34_Type12, 1);
    Sweep();
    const mb_pass::MbCompressor& c = mb_pass::kMb1;
    // The ids come from the compressor's own descriptor, the same one that is handed to the sweep.
    // A target left out of this list is not checked, so a new one has to be added here as well.
    for (int32_t base : {c.attack_let_through, c.attack_rise, c.attack_autofix, c.release_let_through, c.release_rise,
                         c.release_autofix, c.peak_mode, c.limit_speed, c.limit_before_compress, c.dyn_fast,
                         c.covfefe, c.rms_allow_fast, c.sdp_threshold, c.sdp_meter, c.sdp_speedup, c.gate_speed,
                         c.channel_mix})
        ExpectBands(base, 0, false, "digital");
    for (int32_t id : {c.more_deprecated, c.more_attack_oil, c.more_release_speedup, c.more_detection_peak})
        EXPECT_FALSE(Shown(id)) << identifier_name(id);
}

// Through the real passes: with the digital type every row of the advanced band
// pages that has a visibility rule is hidden, and so are the closing sweep's
// headings; with the analog type a limited attack speed shows the attack
// speed-ups heading while an unlimited release speed keeps its own hidden.
TEST_F(Mb1Sweep, AdvancedPagesThroughThePasses) {
    const char* const groups[] = {"multiband1_attack_release", "multiband1_dynamic", "multiband1_gate"};
    // A made widget keeps a pointer to its row, and the rows of a group lie in one array. The
    // group is therefore found by the address range that holds the pointer; a row outside every
    // range gives an empty name.
    auto group_of = [](const PageRow* row) -> std::string {
        const GeneratedGroup* all = generated_groups();
        for (int32_t g = 0; g < generated_group_count(); ++g)
            if (row >= all[g].rows && row < all[g].rows + all[g].row_count) return all[g].name;
        return "";
    };
    std::vector<int32_t> ruled;
    for (const PageContext::Made& m : b.made) {
        const std::string group = group_of(m.row);
        bool ours = false;
        for (const char* g : groups) ours |= group == g;
        // Keeps the rows whose flags contain a visibility rule. The band is added to the row's id
        // to get the widget's id, and a negative band, which marks a row without bands, counts as
        // 0.
        if (ours && m.row->flags && std::strstr(m.row->flags, "visible=")) ruled.push_back(m.row->id + std::max(m.band, 0));
    }
    // Stops the test if the search finds too few rows. With an empty list the loop over them at
    // the end would pass without checking anything.
    ASSERT_GT(ruled.size(), 300u);
    Neutral(2, 9);
    Set(PARAM_Multiband4_attackSpeedThreshold_band0, 10.0);
    Set(PARAM_Multiband3_DetectionType_band0, 5);
    for (PassKind k : {PassKind::State, PassKind::Status}) {
        Run(k);
        // Only band 0 is limited, yet band 8 must show its let-through row too, as all nine bands
        // are active. The release speeds are still at the neutral 50, so their rows stay hidden.
        EXPECT_TRUE(Shown(ID_OPEN_MULTIBAND4_MORE_ATTACK_OIL)) << pass_letter(k);
        EXPECT_TRUE(Shown(PARAM_Multiband4_attackSpeedLetThrough_band8)) << pass_letter(k);
        EXPECT_FALSE(Shown(PARAM_Multiband4_releaseSpeedLetThrough_band0)) << pass_letter(k);
    }
    Set(PARAM_Multiband34_Type12, 1);
    for (PassKind k : {PassKind::State, PassKind::Status}) {
        Run(k);
        for (int32_t id : ruled) EXPECT_FALSE(Shown(id)) << identifier_name(id) << " pass " << pass_letter(k);
        for (int32_t id : {ID_OPEN_MULTIBAND4_MORE_DEPRECATED, ID_OPEN_MULTIBAND4_MORE_ATTACK_OIL,
                           ID_OPEN_MULTIBAND4_MORE_RELEASE_SPEEDUP, ID_OPEN_MULTIBAND4_MORE_DETECTION_PEAK})
            EXPECT_FALSE(Shown(id)) << identifier_name(id) << " pass " << pass_letter(k);
    }
}

// The drop-protection switch needs the main switch and an active band besides
// its own condition (the design's "(P and Q) or adaptive" alone leaves it live
// with the compressor off and beyond the band count).
TEST_F(PassesMb1, Mb1DropProtectionSwitchNeedsMainSwitchAndBand) {
    struct Case {
        int32_t type, bands, band;
        bool main_on, limited;
        bool enabled;
    } cases[] = {{2, 3, 1, true, true, true},  {2, 3, 1, false, true, false}, {2, 3, 5, true, true, false},
                 {3, 3, 1, true, false, true}, {3, 3, 1, false, false, false}, {1, 9, 1, true, true, false},
                 {2, 3, 1, true, false, false}};
    // For type 2 the case field limited sets two conditions at once, the release limit and the
    // adjusted speed. Type 3 needs neither, but still needs the main switch and a band inside the
    // count. Type 1 gives false even with everything else fulfilled.
    for (const Case& c : cases) {
        Mb1(c.type, c.bands);
        Set(PARAM_multiband3_on, c.main_on ? 1 : 0);
        // Enabled by hand, because no walk runs here. The switch's value alone then separates the
        // cases with the compressor on from those with it off.
        W(PARAM_multiband3_on)->SetEnabled(true);
        for (int32_t id : {PARAM_Multiband4_releaseSpeedThreshold_band0 + c.band,
                           PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band0 + c.band,
                           PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band0 + c.band})
            W(id)->SetEnabled(true);
        Set(PARAM_Multiband4_releaseSpeedThreshold_band0 + c.band, c.limited ? 10.0 : 50.0);
        Set(PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band0 + c.band, c.limited ? 2.0 : 1.0);
        Set(PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band0 + c.band, 1.0);
        Direct d(b, PassKind::State);
        // Asks the rule itself and does not look at the widget, so the answer does not depend on a
        // pass having applied it.
        EXPECT_EQ(mb_pass::sdp_switch_enabled(*d.ctx, mb_pass::kMb1, c.band), c.enabled)
            << c.type << "/" << c.bands << "/" << c.band << " main " << c.main_on;
    }
}

// ---- Round trip ---------------------------------------------------------------------------

// Every bound setting of these groups set to a distinct in-range value, the
// store pass, every widget overwritten, the load pass: each widget shows again
// what the store wrote (floats bitwise).
TEST(PassesMb1RoundTrip, EveryBoundSettingComesBack) {
    BuiltPages b;
    const char* const mine[] = {"post_agc_compressor", "multiband1_main",    "multiband1_speeds",
                                "multiband1_attack_release", "multiband1_dynamic", "multiband1_gate"};
    auto group_of = [](const PageRow* row) -> const char* {
        const GeneratedGroup* groups = generated_groups();
        for (int32_t g = 0; g < generated_group_count(); ++g)
            if (row >= groups[g].rows && row < groups[g].rows + groups[g].row_count) return groups[g].name;
        return "";
    };
    std::vector<Widget*> widgets;
    for (const PageContext::Made& m : b.made) {
        const char* group = group_of(m.row);
        bool ours = false;
        for (const char* g : mine) ours |= std::strcmp(g, group) == 0;
        // Left out are rows with no field or with the field "-", which have nothing to bring a
        // value back from, and rows of the Peq kind.
        if (!ours || !m.row->field || std::strcmp(m.row->field, "-") == 0 || m.row->kind == PageKind::Peq) continue;
        Widget* w = b.Need(m.row->id + std::max(m.band, 0));
        if (w) widgets.push_back(w);
    }
    ASSERT_GT(widgets.size(), 500u);
    // A distinct in-range value per widget; `salt` gives the second set.
    auto distinct = [](Widget* w, size_t k, int salt) {
        // The fraction stays from 0.25 up to just below 0.75, away from both ends of the range.
        // For k = 1 the first set gives 0.25 + 0.5 * 0.919 = 0.7095 and the second 0.25 + 0.5 *
        // 0.648 = 0.574. As 7919 and 1000 share no factor, a fraction repeats only after 1000
        // widgets.
        const double frac = 0.25 + 0.5 * static_cast<double>((k * 7919 + salt * 104729) % 1000) / 1000.0;
        if (auto* f = dynamic_cast<FloatWidget*>(w)) {
            pass_fields::load_number(w, f->minimum + (f->maximum - f->minimum) * frac);
        } else if (auto* n = dynamic_cast<IntWidget*>(w)) {
            // The span is at least 1. With equal limits the product is below 1 and is cut to 0, so
            // the value stays at the minimum.
            const int64_t span = std::max<int64_t>(1, n->maximum - n->minimum);
            pass_fields::load_number(w, static_cast<double>(n->minimum + static_cast<int64_t>(span * frac)));
        } else if (auto* e = dynamic_cast<EnumWidget*>(w)) {
            if (e->options && e->options->Count() > 0)
                pass_fields::load_number(w, e->options->At(static_cast<int32_t>((k + salt) % e->options->Count())).value);
        } else {
            // The remaining widgets get 0 or 1 by the parity of the index, and the salt of 1 turns
            // each of them over.
            pass_fields::load_number(w, static_cast<double>((k + salt) % 2));
        }
    };
    for (size_t k = 0; k < widgets.size(); ++k) distinct(widgets[k], k, 0);
    b.passes->RunWalk(PassKind::Store);
    std::vector<double> stored;
    std::vector<uint32_t> bits;
    for (Widget* w : widgets) {
        // The reference is read after the store and not before it, so rounding by the slider or a
        // correction made by the pass is already part of it.
        stored.push_back(pass_fields::widget_number(w));
        uint32_t u = 0;
        if (auto* f = dynamic_cast<FloatWidget*>(w)) std::memcpy(&u, &f->value, 4);
        // Added for every widget, with 0 for those that are not floats, so that bits, stored and
        // widgets keep the same index.
        bits.push_back(u);
    }
    // Overwrites the widgets with the second set. A load that left a widget alone would otherwise
    // find the right value still standing there.
    for (size_t k = 0; k < widgets.size(); ++k) distinct(widgets[k], k, 1);
    b.passes->RunWalk(PassKind::Load);
    for (size_t k = 0; k < widgets.size(); ++k) {
        Widget* w = widgets[k];
        if (auto* f = dynamic_cast<FloatWidget*>(w)) {
            uint32_t u = 0;
            std::memcpy(&u, &f->value, 4);
            // Compares the bit patterns, which is stricter than comparing floats: a value that
            // changed in its last bit, or a zero that changed its sign, fails.
            EXPECT_EQ(u, bits[k]) << identifier_name(w->id) << ": " << f->value << " after load, " << stored[k]
                                  << " stored";
        } else {
            EXPECT_EQ(pass_fields::widget_number(w), stored[k]) << identifier_name(w->id);
        }
    }
}

}  // namespace

}  // namespace passes_mb1_test
