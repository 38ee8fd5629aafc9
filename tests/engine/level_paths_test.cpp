// The gain paths from the settings record to the chain: the AGC's start gain,
// the Processing page's pre and post amplifiers, the Hot Sound compressor of
// the BS.412 limiter and the post-AGC limiter record the pages bind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "chain/chain_rig.h"
#include "chain/settings_record.h"
#include "engine/parset.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/bs412_controller.h"
#include "chain/module_params.h"
#include "chain/stages_dynamics.h"
#include "modules/dynamics/dualband_agc.h"
#include "modules/dynamics/fft_dynamics.h"
#include "support/bs412_controller_view.h"
#include "support/dualband_agc_view.h"

namespace {

using chain_rig::ChainRig;
using chain_rig::RigFormat;

// A parameter set over a rig's settings record and context; the rig keeps
// both (the parameter set would free them).
struct Owned {
    ParSet ps;
    explicit Owned(ChainRig& rig) {
        ps.settings = rig.settings;
        ps.chain_context = rig.context.get();
    }
    ~Owned() {
        ps.settings = nullptr;
        ps.chain_context = nullptr;
    }
};

// The start gain in double: min(max(T x 0.01 / L, 0), 0.01) with
// L = 32768 v f, or 1 when v f < 1/32768.
double expected_start_gain(double threshold, double startup, double factor) {
    const double p = startup * factor;
    const double level = p < 1.0 / 32768.0 ? 1.0 : 32768.0 * p;
    return std::min(std::max(threshold * 0.01 / level, 0.0), 0.01);
}

void seed_engines(DualbandAgc* agc, float g) {
    for (FftDynamics* e : inside(agc).engines) {
        e->fastGain[0] = e->fastGain[1] = g;
        e->slowGain[0] = e->slowGain[1] = g;
    }
}

void expect_engines_at(const DualbandAgc* agc, double g, const char* what) {
    for (int32_t k = 0; k < DualbandAgc::kEngines; ++k) {
        const FftDynamics* e = inside(agc).engines[k];
        ASSERT_NE(e, nullptr);
        for (int32_t ch = 0; ch < 2; ++ch) {
            EXPECT_NEAR(e->fastGain[ch], g, 1e-7 + 1e-6 * g) << what << " engine " << k << " ch " << ch;
            EXPECT_NEAR(e->slowGain[ch], g, 1e-7 + 1e-6 * g) << what << " engine " << k << " ch " << ch;
        }
    }
}

TEST(AgcStartGain, PresetSeedsTheContextsAgcFromTheSettings) {
    ChainRig rig;
    Owned o(rig);
    DualbandAgc* agc = rig.context->dualband_agc;
    ASSERT_NE(agc, nullptr);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float threshold, startup, factor;
        uint8_t on;
        bool skip_normal;
        bool seeds;
    } cases[] = {
        {"target 8192, full start-up level", 8192.0f, 1.0f, 1.0f, 1, false, true},
        {"quiet start-up level", 8192.0f, 0.05f, 1.0f, 1, false, true},
        {"level factor halves the level", 3000.0f, 0.5f, 0.5f, 1, false, true},
        {"start-up level near zero: L = 1, capped at unity", 8192.0f, 1e-7f, 1.0f, 1, false, true},
        {"target above the start-up level: capped at unity", 65536.0f, 0.1f, 1.0f, 1, false, true},
        {"switch off", 8192.0f, 1.0f, 1.0f, 0, false, false},
        {"main context skipped", 8192.0f, 1.0f, 1.0f, 1, true, false},
        {"target not a number", nan, 1.0f, 1.0f, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.settings->dynamics.agc_level.threshold = c.threshold;
        rig.settings->dynamics.agc.startupInputLevel = c.startup;
        o.ps.agc_level_factor = c.factor;
        o.ps.agc_preset_on = c.on;
        seed_engines(agc, 0.75f);
        inside(agc).boostGain[0][0] = 2.0f;
        o.ps.PresetAgcGain(c.skip_normal);
        if (c.seeds) {
            expect_engines_at(agc, expected_start_gain(c.threshold, c.startup, c.factor), c.what);
            EXPECT_EQ(inside(agc).boostGain[0][0], 1.0f);
        } else {
            expect_engines_at(agc, 0.75, c.what);
            EXPECT_EQ(inside(agc).boostGain[0][0], 2.0f);
        }
    }
    // The queued level application of the store pass is the same preset on
    // the main context.
    rig.settings->dynamics.agc_level.threshold = 4096.0f;
    rig.settings->dynamics.agc.startupInputLevel = 0.25f;
    o.ps.agc_level_factor = 1.0f;
    o.ps.agc_preset_on = 1;
    seed_engines(agc, 0.75f);
    o.ps.ApplyLqllLevels(0);
    expect_engines_at(agc, expected_start_gain(4096.0, 0.25, 1.0), "ApplyLqllLevels(0)");
}

TEST(AgcStartGain, NoContextOrSettingsIsHarmless) {
    ParSet ps;
    ps.PresetAgcGain(false);  // neither settings nor context
    DspSettings* s = DspSettings::Create();
    ps.settings = s;
    ps.PresetAgcGain(false);  // settings, no context
    ps.settings = nullptr;
    DspSettings::Destroy(s);
}

// A block of a 1 kHz tone at `amplitude` into both channels of the rig.
void fill_tone(ChainRig& rig, float amplitude) {
    const int32_t n = rig.format.length;
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < n; ++i)
            rig.ch(c)[i] = amplitude * static_cast<float>(std::sin(2.0 * chain_rig::kPi * 1000.0 * i / 48000.0));
}

// The chain's AGC runs its first block from the seeded gain: the band gain
// it applies (percent units x 100) is the start gain, where the unseeded AGC
// starts from its reset gain, far above it. That holds for what lies under
// the cold start's floor (-50 dBFS at the input); programme above it sets
// the gain it asks for at once (here the tone at -20.8 dBFS asks for more
// than the cap, unity).
TEST(AgcStartGain, TheChainsAgcStartsFromThePresetGain) {
    RigFormat framing;
    framing.analyzer = true;
    float applied[3] = {};
    for (const int run : {0, 1, 2}) {
        const bool preset = run != 1;
        SCOPED_TRACE(run);
        ChainRig rig(framing);
        Owned o(rig);
        DualbandAgc* agc = rig.context->dualband_agc;
        ASSERT_NE(agc, nullptr);
        rig.settings->dynamics.agc_level.on = 1;
        rig.settings->dynamics.agc_level.threshold = 8192.0f;
        rig.settings->dynamics.agc.startupInputLevel = 1.0f;
        // Trackers held still, so that the applied gain is the start gain
        // itself rather than the start gain plus one block of riding.
        rig.settings->dynamics.agc.attackSpeed12 = 0.0f;
        rig.settings->dynamics.agc.decaySpeed12 = 0.0f;
        // The peak limit out of reach too: the unseeded AGC's reset gain
        // would otherwise be pulled down within its first block.
        rig.settings->dynamics.agc.peaks1 = rig.settings->dynamics.agc.peaks23 = 100.0f;
        rig.Sw().agc.store(1);
        rig.context->module_params->dualband_agc.Publish(1, dualband_agc_params(*rig.settings));
        if (preset) o.ps.PresetAgcGain(false);
        fill_tone(rig, run == 0 ? 3.0f : 3000.0f);  // -80.8 or -20.8 dBFS
        rig.RunFrames();
        ASSERT_EQ(agc->framing().log2_size, rig.format.log2_size) << "the AGC ran";
        applied[run] = agc->Readout().max_gain[0];
    }
    const double g = 100.0 * expected_start_gain(8192.0, 1.0, 1.0);  // -12 dB
    EXPECT_NEAR(applied[0], g, 0.02 * g);
    EXPECT_GT(applied[1], 4.0 * g);
    EXPECT_NEAR(applied[2], 1.0, 0.02);
}

// The Processing page's pre-amplifier reaches DL's gain every block; a value
// the amplifier cannot hold leaves the block untouched.
TEST(PreAmplifier, PageValueBecomesTheBlocksGain) {
    struct Case {
        float page;
        float gain;
    } cases[] = {{1.0f, 1.0f}, {2.0f, 2.0f}, {0.25f, 0.25f}, {0.0f, 0.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 1.0f}, {-1.0f, 1.0f},
                 {std::numeric_limits<float>::infinity(), 1.0f}};
    DspSettings* settings = DspSettings::Create();
    ChainContext context;
    ParSet p;
    p.settings = settings;
    for (const Case& c : cases) {
        settings->page_fields.repair.pre_amp = c.page;
        p.UpdateChainSwitches(&context);
        EXPECT_EQ(context.stage_switches.pre_amp_gain.load(), c.gain) << c.page;
    }
    p.settings = nullptr;
    DspSettings::Destroy(settings);
}

// The Processing page's "Legacy cleanup method" becomes ICN2's clean-up option
// (its harmonic floor) every block, by bit 0 of the switch.
TEST(CleanupMethod, PageSwitchBecomesTheCleanupOption) {
    DspSettings* settings = DspSettings::Create();
    ChainContext context;
    ParSet p;
    p.settings = settings;
    EXPECT_EQ(settings->page_fields.repair.cleanup_allow_harmonics, 1) << "the start a load without the key gives";
    for (auto [page, option] : {std::pair<uint8_t, uint8_t>{1, 1}, {0, 0}, {3, 1}, {2, 0}}) {
        settings->page_fields.repair.cleanup_allow_harmonics = page;
        p.UpdateChainSwitches(&context);
        EXPECT_EQ(context.stage_switches.cleanup_option.load(), option) << static_cast<int>(page);
    }
    p.settings = nullptr;
    DspSettings::Destroy(settings);
}

// The chain's BS.412 controller has its hot compressor, and the settings
// record's Hot Sound records (which its record comes from) are linked.
TEST(HotSound, TheControllersCompressorRunsOnTheSettingsRecords) {
    ChainRig rig;
    Bs412Controller* ctl = rig.context->bs412;
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(rig.settings->bs412.hotLevelSettings, &rig.settings->hot_sound_level);
    EXPECT_EQ(rig.settings->bs412.hotEngineSettings, &rig.settings->hot_sound);
    ASSERT_NE(inside(ctl).hotCompressor, nullptr);
    EXPECT_EQ(rig.settings->hot_sound.level, &rig.settings->hot_sound_level);
    // Fresh settings: the compressor is off, its values the page's start values.
    EXPECT_EQ(rig.settings->hot_sound_level.on, 0);
    EXPECT_EQ(rig.settings->hot_sound_level.threshold, 8192.0f);
    EXPECT_EQ(rig.settings->hot_sound_level.clip, kClipOff);
    EXPECT_EQ(rig.settings->hot_sound.limit_speed, 0.1f);
    EXPECT_EQ(rig.settings->hot_sound.limit_speed_right, 1.0f);
}

// One hot block through the controller's limiting side for each state of
// the Hot Sound record: the switch decides whether the compressor touches
// the block, its threshold how hard it works.
TEST(HotSound, SwitchAndThresholdChangeTheControllersOutput) {
    chain_rig::FftUse fft;
    constexpr int32_t kN = 1024;
    struct Run {
        uint8_t on;
        float threshold;
    };
    auto run = [&](const Run& r) {
        DspSettings* s = DspSettings::Create();
        s->bs412.collectedRate = 48000.0f;
        s->bs412.amplificationAutoAdjust = 0;
        s->hot_sound_level.on = r.on;
        s->hot_sound_level.threshold = r.threshold;
        std::unique_ptr<Bs412Controller> ctl(new Bs412Controller(&s->bs412));
        ScratchPool* pool = create_scratch_pool();
        BlockFormat blk;
        blk.length = kN;
        blk.overlap = blk.overlap2 = kN / 4;
        blk.hop = kN - kN / 4;
        blk.log2_size = 10;
        blk.rate = 48000.0f;
        blk.pool = pool;
        ctl->SetBlockSizeLog2(10);
        std::vector<float> pairs(2 * kN);
        std::vector<double> energy;
        for (int32_t b = 0; b < 6; ++b) {
            for (int32_t i = 0; i < kN; ++i) {
                const float v = 20000.0f * static_cast<float>(std::sin(2.0 * chain_rig::kPi * 440.0 * i / 48000.0));
                pairs[2 * i] = v;
                pairs[2 * i + 1] = 0.5f * v;
            }
            ctl->LimitPairs(blk, pairs.data());
        }
        for (float v : pairs) EXPECT_TRUE(std::isfinite(v));
        ctl.reset();
        destroy_scratch_pool(pool);
        DspSettings::Destroy(s);
        return pairs;
    };
    const std::vector<float> off_a = run({0, 8192.0f});
    const std::vector<float> off_b = run({0, 1000.0f});
    const std::vector<float> on_a = run({1, 8192.0f});
    const std::vector<float> on_b = run({1, 1000.0f});
    auto rms = [](const std::vector<float>& x) {
        double e = 0.0;
        for (float v : x) e += double(v) * v;
        return std::sqrt(e / double(x.size()));
    };
    EXPECT_EQ(off_a, off_b) << "the threshold of a switched-off compressor changes nothing";
    EXPECT_NE(on_a, off_a) << "the switch brings the compressor in";
    EXPECT_LT(rms(on_b), rms(on_a)) << "a lower threshold compresses harder";
}

// The BS.412 levels the limiters aim at follow the settings record every
// block: the target, and the Hot Sound switch, whose extra dynamics raise the
// dynamics level while the compressor is on (formulas in double).
TEST(HotSound, DerivedBs412LevelsFollowTheTargetAndTheSwitch) {
    struct Case {
        float target;  // dB
        uint8_t hot;
        float extra;
    } cases[] = {{0.0f, 0, 1.1220185f}, {0.0f, 1, 1.1220185f}, {-3.0f, 1, 1.5f}, {2.0f, 0, 1.5f}};
    DspSettings* settings = DspSettings::Create();
    ChainContext context;
    ParSet p;
    p.settings = settings;
    Bs412Settings& b = settings->bs412;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << " dB, hot " << int(c.hot));
        b.targetLevel = c.target;
        b.hotExtraDynamics = c.extra;
        settings->hot_sound_level.on = c.hot;
        p.UpdateChainSwitches(&context);
        const double ref = std::pow(2.0, c.target / 6.0) * 5869.854;
        const double share = std::sqrt(1.0 - 0.1 * b.headroom);
        const double dyn = ref * share * std::pow(2.0, b.dynamics / 6.0) * (c.hot ? c.extra : 1.0);
        EXPECT_NEAR(b.referenceLevel, ref, 1e-5 * ref);
        EXPECT_NEAR(b.limiterLevel, ref * share, 1e-5 * ref);
        EXPECT_NEAR(b.dynamicsLevel, dyn, 1e-5 * dyn);
    }
    p.settings = nullptr;
    DspSettings::Destroy(settings);
}

// The post-AGC compressor's analog set limits before it compresses from the
// start (its level record's default) and keeps its window off.
TEST(PostAgcLimiter, LevelRecordStartsLimitingFirst) {
    DspSettings* s = DspSettings::Create();
    EXPECT_EQ(s->gain_1.level, &s->gain_1_level);
    EXPECT_EQ(s->gain_1_level.limit_before_compress, 1);
    EXPECT_EQ(s->gain_1_level.window, 0.0f);
    DspSettings::Destroy(s);
}

}  // namespace
