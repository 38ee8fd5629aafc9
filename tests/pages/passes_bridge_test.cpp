// The pages write what the processing reads: a widget set and stored by pass B
// lands in the very field the chain's stage derivation (ParSet::
// UpdateChainSwitches) or the module reads, and pass A brings that field back
// into the widget. Covered: the stage switches of the AGC section and the
// post-AGC compressor, the switches the late and output stages derive, and a
// representative parameter of the AGC, the bass AGC, the post-AGC compressor,
// the first multiband compressor and the limiters.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "chain/chain_context.h"
#include "chain/settings_record.h"
#include "engine/parset.h"
#include "model/identifiers.h"
#include "pages/pass_api.h"
#include "pages_rig.h"

namespace {

using kvtest::BuiltPages;
using Field = double (*)(const DspSettings&);

template <class T>
double number(const T& v) {
    return static_cast<double>(v);
}

struct Rig : BuiltPages {
    ChainContext context;
    ParSet parset;
    Rig() {
        parset.settings = settings;
        parset.PARAM_QualityLatency_BlockSize = 12;
    }
    ~Rig() { parset.settings = nullptr; }
    void Set(int32_t id, double v) {
        Widget* w = Need(id);
        ASSERT_NE(w, nullptr);
        pass_fields::load_number(w, v);
    }
    double Value(int32_t id) { return pass_fields::widget_number(Need(id)); }
    // Pass B, then one block's derivation of the stage switches.
    void StoreAndDerive() {
        passes->StoreToParSet();
        parset.UpdateChainSwitches(&context);
    }
};

// ------------------------------------------------------------ stage switches

struct SwitchCase {
    const char* what;
    std::vector<std::pair<int32_t, double>> widgets;  // set in this order before pass B
    Field field;                                      // the field of the last widget
    SwitchByte StageSwitches::*sw;
    uint8_t expected;
};

TEST(BridgeSwitches, TheStagePageSwitchReachesTheFieldTheChainDerivesFrom) {
    const SwitchCase cases[] = {
        {"AGC on", {{PARAM_DualbandEnabled, 1}},
         [](const DspSettings& s) { return number(s.dynamics.agc_level.on); }, &StageSwitches::agc, 1},
        {"AGC off", {{PARAM_DualbandEnabled, 0}},
         [](const DspSettings& s) { return number(s.dynamics.agc_level.on); }, &StageSwitches::agc, 0},
        {"pre-AGC on", {{PARAM_DualbandEnabled_PRE, 1}},
         [](const DspSettings& s) { return number(s.dynamics.pre_agc_on); }, &StageSwitches::pre_agc, 1},
        {"pre-AGC off", {{PARAM_DualbandEnabled_PRE, 0}},
         [](const DspSettings& s) { return number(s.dynamics.pre_agc_on); }, &StageSwitches::pre_agc, 0},
        {"post-AGC compressor on", {{PARAM_Singleband1_on, 1}},
         [](const DspSettings& s) { return number(s.envelope_1_level.on); }, &StageSwitches::post_agc, 1},
        {"post-AGC compressor off", {{PARAM_Singleband1_on, 0}},
         [](const DspSettings& s) { return number(s.envelope_1_level.on); }, &StageSwitches::post_agc, 0},
        {"Power Bass with the AGC on",
         {{PARAM_DualbandEnabled, 1}, {PARAM_Dualband_SeparateHigh, 0}, {PARAM_Dualband_SeparateBass, 1}},
         [](const DspSettings& s) { return number(s.dynamics.agc.powerBass); }, &StageSwitches::agc_prepass, 1},
        {"Power Highs with the AGC on",
         {{PARAM_DualbandEnabled, 1}, {PARAM_Dualband_SeparateBass, 0}, {PARAM_Dualband_SeparateHigh, 1}},
         [](const DspSettings& s) { return number(s.dynamics.agc.powerHighs); }, &StageSwitches::agc_prepass, 1},
        {"Power Bass with the AGC off",
         {{PARAM_DualbandEnabled, 0}, {PARAM_Dualband_SeparateHigh, 0}, {PARAM_Dualband_SeparateBass, 1}},
         [](const DspSettings& s) { return number(s.dynamics.agc.powerBass); }, &StageSwitches::agc_prepass, 0},
        {"neither boost", {{PARAM_DualbandEnabled, 1}, {PARAM_Dualband_SeparateHigh, 0}, {PARAM_Dualband_SeparateBass, 0}},
         [](const DspSettings& s) { return number(s.dynamics.agc.powerBass); }, &StageSwitches::agc_prepass, 0},
        {"bass AGC on", {{PARAM_PreCompBass_on, 1}},
         [](const DspSettings& s) { return number(s.dynamics.precomp_bass.on); }, &StageSwitches::precomp_bass, 1},
        {"bass AGC off", {{PARAM_PreCompBass_on, 0}},
         [](const DspSettings& s) { return number(s.dynamics.precomp_bass.on); }, &StageSwitches::precomp_bass, 0},
        {"hard limiter on", {{PARAM_HardLimit, 1}},
         [](const DspSettings& s) { return number(s.hard_limit.enabled); }, &StageSwitches::hard_limiter, 1},
        {"hard limiter off", {{PARAM_HardLimit, 0}},
         [](const DspSettings& s) { return number(s.hard_limit.enabled); }, &StageSwitches::hard_limiter, 0},
        {"multiband limiter on", {{PARAM_MultibandEnabled, 1}},
         [](const DspSettings& s) { return number(s.multiband_limiter.enabled); }, &StageSwitches::multiband_limiter, 1},
        {"multiband limiter off", {{PARAM_MultibandEnabled, 0}},
         [](const DspSettings& s) { return number(s.multiband_limiter.enabled); }, &StageSwitches::multiband_limiter, 0},
    };
    // One rig for all cases: every case first turns the switch to the opposite
    // state and derives, so a switch left over from an earlier case cannot pass.
    Rig b;
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t last = c.widgets.back().first;
        b.Set(last, c.expected ? 0 : 1);
        b.StoreAndDerive();
        for (const auto& [id, v] : c.widgets) b.Set(id, v);
        b.StoreAndDerive();
        EXPECT_EQ(c.field(*b.settings), c.widgets.back().second) << identifier_name(last);
        EXPECT_EQ((b.context.stage_switches.*c.sw).load(), c.expected);
    }
}

// The first multiband compressor's switch has no block-switch derivation: the
// module reads its record's `on` byte, which the page writes directly.
TEST(BridgeSwitches, MultibandCompressorSwitchWritesTheModuleRecord) {
    Rig b;
    for (uint8_t on : {0, 1, 0}) {
        b.Set(PARAM_multiband3_on, on);
        b.passes->StoreToParSet();
        EXPECT_EQ(b.settings->multiband_3.compressor.on, on);
    }
}

// ---------------------------------------------------------- module parameters

struct ParameterCase {
    int32_t id;
    double stored;  // set in the widget, must reach the field through pass B
    double loaded;  // written into the field, must reach the widget through pass A
    Field field;
    void (*write)(DspSettings&, double);
};

#define KV_FIELD(expr)                                                          \
    [](const DspSettings& s) { return number(s.expr); },                       \
        [](DspSettings& s, double v) { pass_fields::write(s.expr, static_cast<std::remove_cvref_t<decltype(s.expr)>>(v)); }

TEST(BridgeParameters, StoredIntoAndLoadedFromTheRecordTheModuleReads) {
    const ParameterCase cases[] = {
        // AGC: its level record (drive, target level, ratio, window, ITU) and module record.
        {PARAM_DualbandDrive, 2.0, 4.0, KV_FIELD(dynamics.agc_level.amplification)},
        {PARAM_DualbandVol1, 20000.0, 12000.0, KV_FIELD(dynamics.agc_level.threshold)},
        {PARAM_Dualband_Ratio, 4.0, 8.0, KV_FIELD(dynamics.agc_level.ratio)},
        {PARAM_Dualband_ITU1770, 1.0, 0.0, KV_FIELD(dynamics.agc_level.itu1770_head)},
        {PARAM_Dualband_Window, 6.0, 3.0, KV_FIELD(dynamics.agc_level.window)},
        {PARAM_Dualband_peq_on, 1.0, 0.0, KV_FIELD(dynamics.agc_level.peq_on)},
        {PARAM_Dualband_UseTwoBands, 3.0, 2.0, KV_FIELD(dynamics.agc.bands)},
        {PARAM_DualbandAtt1, 0.02, 0.05, KV_FIELD(dynamics.agc.attackSpeed12)},
        {PARAM_DualbandDec2, 0.03, 0.06, KV_FIELD(dynamics.agc.decaySpeed3)},
        {PARAM_DualbandAtt2, 0.04, 0.08, KV_FIELD(dynamics.agc.attackSpeed3)},
        {PARAM_Dualband_GatingLevel, 1000.0, 2000.0, KV_FIELD(dynamics.agc.gatingLevel)},
        {PARAM_multibandAgc_matrix, 1.0, 0.0, KV_FIELD(dynamics.agc.matrix)},
        {PARAM_Dualband_HighsMaxRelativeVolume, 3.0, 5.0, KV_FIELD(dynamics.agc.highsMaxRelVolume)},
        {PARAM_Dualband_SeparateBass_freq, 150.0, 60.0, KV_FIELD(dynamics.agc.bassFreq)},
        {PARAM_Dualband_SeparateHigh_freq_steepness, 18.0, 9.0, KV_FIELD(dynamics.agc.highsSlope)},
        // Bass AGC (deprecated page of the AGC).
        {PARAM_PreCompBass_MaxRelVolume, 0.5, 1.5, KV_FIELD(dynamics.precomp_bass.maxRelVolume)},
        {PARAM_PreCompBass_DownSpeed, 0.25, 0.5, KV_FIELD(dynamics.precomp_bass.downSpeed)},
        // Post-AGC compressor: its level record and its envelope record.
        {PARAM_Singleband1_diff, 1.0, 0.0, KV_FIELD(envelope_1_level.diff)},
        {PARAM_Singleband1_knee, 3.0, 6.0, KV_FIELD(envelope_1_level.knee)},
        {PARAM_Singleband1_downspeed, 40.0, 80.0, KV_FIELD(envelope_1_level.downspeed)},
        {PARAM_Singleband1_upspeed, 400.0, 900.0, KV_FIELD(envelope_1_level.upspeed)},
        {PARAM_Singleband1_clip, 40000.0, 60000.0, KV_FIELD(envelope_1_level.clip)},
        {PARAM_Singleband1_ratio, 4.0, 10.0, KV_FIELD(envelope_1_level.ratio)},
        {PARAM_Singleband1_clip_release, 200.0, 50.0, KV_FIELD(envelope_1.clip_release)},
        {PARAM_Singleband1_fast_attack_faster, 5.0, 10.0, KV_FIELD(envelope_1.fast_attack_faster)},
        {PARAM_Singleband1_PEAK_bass_pow, 3.0, 2.0, KV_FIELD(envelope_1.PEAK_bass_pow)},
        // First multiband compressor: the compressor record and a band record.
        {PARAM_Multiband3_Drive, 4.0, 2.0, KV_FIELD(multiband_3.compressor.Drive)},
        {PARAM_Multiband3_limit_before_compress_band0, 1.0, 0.0, KV_FIELD(multiband_3.band[0]->level.limit_before_compress)},
        // Limiters: the bass clipper's record.
        {PARAM_BassClipper_Enabled, 1.0, 0.0, KV_FIELD(bass_clipper.enabled)},
    };
    Rig b;
    for (const ParameterCase& c : cases) {
        SCOPED_TRACE(identifier_name(c.id));
        b.Set(c.id, c.stored);
        b.passes->StoreToParSet();
        EXPECT_NEAR(c.field(*b.settings), c.stored, 1e-6 * std::fabs(c.stored));
        c.write(*b.settings, c.loaded);
        b.passes->RunWalk(PassKind::Load);
        EXPECT_NEAR(b.Value(c.id), c.loaded, 1e-6 * std::fabs(c.loaded));
    }
}

// A settings value that switches the AGC on reaches the block: the widget's
// value (as a settings file load leaves it) goes through pass B into the level
// record, and the next block's derivation runs AG and, with Power Bass, the
// pre-pass; the stand-in switch of the pages no longer exists to absorb it.
TEST(BridgeSwitches, AgcSwitchedOnFromTheWidgetRunsTheAgcStage) {
    Rig b;
    b.StoreAndDerive();
    EXPECT_EQ(b.context.stage_switches.agc.load(), b.settings->dynamics.agc_level.on & 1);
    b.Set(PARAM_DualbandEnabled, 1);
    b.Set(PARAM_Dualband_SeparateBass, 1);
    b.StoreAndDerive();
    EXPECT_EQ(b.context.stage_switches.agc.load(), 1);
    EXPECT_EQ(b.context.stage_switches.agc_prepass.load(), 1);
    // The record as pass A sees it: the widget follows a record switched off.
    pass_fields::write(b.settings->dynamics.agc_level.on, uint8_t{0});
    b.passes->RunWalk(PassKind::Load);
    EXPECT_EQ(b.Value(PARAM_DualbandEnabled), 0.0);
    b.StoreAndDerive();
    EXPECT_EQ(b.context.stage_switches.agc.load(), 0);
    EXPECT_EQ(b.context.stage_switches.agc_prepass.load(), 0);
}

}  // namespace
