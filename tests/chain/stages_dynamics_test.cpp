// Stage checks of the natural dynamics, phase equaliser, AGC, ICN1, AG-C and AG-C2 stages.
#include <gtest/gtest.h>
#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/agc2_main_values.h"
#include "chain/auto_eq_set.h"
#include "chain/chain_hq.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/channel_pairs.h"
#include "chain/module_params.h"
#include "chain/stages_dynamics.h"
#include "chain/stage_table.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/fft/fft_setups.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/dualband_agc.h"
#include "modules/dynamics/multiband_compressor.h"
#include "modules/phase/phase_equalizer.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "chain/chain_rig.h"
#include "support/tone_bands.h"
#include "support/multiband_compressor_view.h"
#include "support/phase_equalizer_view.h"
#include "support/band_gain_engine_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace stages_dynamics_test {

namespace {

using namespace chain_rig;

// The front chain and the main chain on one block as the block body runs
// them, or only this section's rows.
struct MainRig : ChainRig {
    int32_t sets_in_use_after = 0;

    explicit MainRig(int32_t log2 = 11, float rate = 48000.0f)
        : ChainRig(RigFormat{log2, -1, rate, /*analyzer=*/true}) {}

    void Run(int32_t channels = 2) {
        RunFrames(channels);
        sets_in_use_after = pool_in_use(pool);
    }

    // Only the rows of this section (ND to AG-C2), with the chain set claimed
    // and given back around them as the main chain's entry and END do.
    void RunSection(int32_t channels = 2, bool with_chain_set = true) {
        BeginBlock(channels);
        {
            ChainCall call(context.get(), 0, Chain(), block.data(), &activity);
            if (with_chain_set) call.chain_set = claim_ss(pool, "chain");
            size_t first = 0, last = 0;
            for (size_t i = 0; i < kMainStages.size(); i++) {
                const char* t = kMainStages[i].text;
                if (t && std::string(t) == "Chain_HQ PC ND") first = i;
                if (t && std::string(t) == "Chain_HQ PC AG-C2") last = i;
            }
            ASSERT_LT(first, last);
            run_stages(kMainStages.subspan(first, last - first + 1), call);
            if (call.chain_set) release_ss(pool, call.chain_set);
        }
        EndBlock();
        sets_in_use_after = pool_in_use(pool);
    }

    void Fill(const std::vector<float>& left, const std::vector<float>& right) {
        for (int32_t i = 0; i < format.length; i++) {
            block[i] = left[i];
            block[kStride + i] = right[i];
        }
    }
};

std::vector<float> noise(int32_t n, float level, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-level, level);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

std::vector<float> sine(int32_t n, double freq, double rate, double amp, double phase = 0.0) {
    std::vector<float> v(n);
    for (int32_t i = 0; i < n; i++) v[i] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * i / rate + phase));
    return v;
}

// ---- steps ----

TEST(DynamicsSteps, LowFrequencyValue) {
    struct Case {
        int32_t hop, length;
        bool cuts;
        float edge, c, expect;
    };
    const Case cases[] = {
        {1024, 4096, true, 100.0f, 40.0f, 90.0f},   // r 0.25, s 0.5: edge - 0.25 c
        {2048, 4096, true, 100.0f, 40.0f, 60.0f},   // r 0.5, s 1
        {3072, 4096, true, 100.0f, 40.0f, 60.0f},   // r 0.75: s 1
        {1024, 4096, true, 5.0f, 40.0f, 0.0f},      // never below 0
        {1024, 4096, false, 100.0f, 40.0f, 0.0f},   // a low cut clear
    };
    for (const Case& k : cases)
        EXPECT_FLOAT_EQ(nd_low_frequency_value(k.hop, k.length, k.cuts, k.edge, k.c), k.expect)
            << k.hop << " " << k.cuts << " " << k.edge;
}

TEST(DynamicsSteps, InterleaveRoundTripIsExactMonoAndStereo) {
    const int32_t n = 2048;
    std::vector<float> block(2 * kStride), back(2 * kStride, 0.0f), w(2 * n + 8);
    auto l = noise(n, 20000.0f, 1), r = noise(n, 20000.0f, 2);
    for (int32_t i = 0; i < n; i++) {
        block[i] = l[i];
        block[kStride + i] = r[i];
    }
    for (bool vec : {false, true}) {
        set_optimised_path(vec);
        chain_interleave(block.data(), 2, w.data(), n);
        for (int32_t i = 0; i < n; i++) {
            ASSERT_EQ(w[2 * i], l[i]);
            ASSERT_EQ(w[2 * i + 1], r[i]);
        }
        chain_deinterleave(w.data(), 2, back.data(), n);
        for (int32_t i = 0; i < n; i++) {
            ASSERT_EQ(back[i], l[i]);
            ASSERT_EQ(back[kStride + i], r[i]);
        }
        // Mono: each sample twice, averaged back to itself.
        chain_interleave(block.data(), 1, w.data(), n);
        for (int32_t i = 0; i < n; i++) ASSERT_EQ(w[2 * i], w[2 * i + 1]);
        std::fill(back.begin(), back.end(), 0.0f);
        chain_deinterleave(w.data(), 1, back.data(), n);
        for (int32_t i = 0; i < n; i++) ASSERT_EQ(back[i], l[i]);
    }
    set_optimised_path(true);
}

TEST(DynamicsSteps, LowLevelBoostLiftsButNeverLowers) {
    const int32_t n = 16, stride = 32;
    struct Case {
        float g1, g2, b, factor;
    };
    const Case cases[] = {
        {0.5f, 0.5f, 4.0f, 2.0f},
        {0.5f, 0.5f, 1.0f, 1.0f},   // max(1, 0.5)
        {0.25f, 0.75f, 4.0f, 1.0f}, // the smaller curve counts: 4 x 0.25
        {1.0f, 2.0f, 3.0f, 3.0f},
    };
    for (const Case& k : cases) {
        std::vector<float> block(2 * kStride, 1000.0f);
        std::vector<float> g1(2 * stride, k.g1), g2(2 * stride, k.g2);
        uint8_t order = 0;
        low_level_boost_apply(block.data(), 2, n, g1.data(), g2.data(), stride, k.b, &order);
        EXPECT_EQ(order, 1);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < n; i++) ASSERT_FLOAT_EQ(block[c * kStride + i], 1000.0f * k.factor);
        EXPECT_EQ(block[n], 1000.0f);  // beyond N untouched
    }
}

TEST(DynamicsSteps, Icn1Estimate) {
    {
        Icn1Inputs in;  // every switch clear
        Icn1Estimate e = icn1_estimate(in);
        EXPECT_FLOAT_EQ(e.G, 1.125f);
        EXPECT_FLOAT_EQ(e.S, 1.125f);
        EXPECT_FLOAT_EQ(e.g, 1.0f);
        in.biyf_legacy = true;
        EXPECT_FLOAT_EQ(icn1_estimate(in).g, 1.0f);
    }
    {
        Icn1Inputs in;
        in.agc = true;
        in.agc_band_gains[0] = 2.0f;
        in.agc_band_gains[1] = 0.5f;
        EXPECT_FLOAT_EQ(icn1_estimate(in).G, 2.25f);
        EXPECT_FLOAT_EQ(icn1_estimate(in).g, 1.0f);  // the AGC never enters g
    }
    {
        // True Bass location 2: only the Bass Boost enters g, and only above location 1.
        Icn1Inputs in;
        in.true_bass_location = 2;
        in.compressor_1 = in.compressor_2 = in.equalizer = true;
        in.compressor_1_factor = 2.0f;
        in.compressor_2_factor = 3.0f;
        in.equalizer_gain = 5.0f;
        in.equalizer_location = 4;
        in.bass_boost_legacy = true;
        in.bass_boost_b = 1.0f;
        in.bass_boost_location = 1;
        const float boost = 1.0f + 0.7991149f;
        EXPECT_FLOAT_EQ(icn1_estimate(in).g, 1.0f);
        EXPECT_FLOAT_EQ(icn1_estimate(in).G, 1.125f * 30.0f * boost);
        in.bass_boost_location = 2;
        EXPECT_FLOAT_EQ(icn1_estimate(in).g, boost);
        in.true_bass_location = 0;  // location 0: both compressors and the equaliser (location > 1)
        EXPECT_FLOAT_EQ(icn1_estimate(in).g, 30.0f * boost);
    }
    {
        // The bass protection estimate is neutral when a or b is 0.
        EXPECT_FLOAT_EQ(icn1_bass_protection_factor(0.0f, 50.0f), 1.0f);
        EXPECT_FLOAT_EQ(icn1_bass_protection_factor(10.0f, 0.0f), 1.0f);
        EXPECT_GT(icn1_bass_protection_factor(10.0f, 50.0f), 1.0f);
    }
    {
        // BS.412 before the clipper: neither SB1 nor the bass protection enters.
        Icn1Inputs in;
        in.sb1_inline = true;
        in.sb1_gain = 2.0f;
        in.bass_protection = true;
        in.bass_protection_a = 10.0f;
        in.bass_protection_b = 50.0f;
        in.bs412_before_clipper = true;
        in.bs412_gain = 0.5f;
        Icn1Estimate e = icn1_estimate(in);
        EXPECT_FLOAT_EQ(e.S, 1.125f * 0.5f);
        EXPECT_FLOAT_EQ(e.g, 0.5f);
        in.bs412_before_clipper = false;
        e = icn1_estimate(in);
        const float f2 = icn1_bass_protection_factor(10.0f, 50.0f);
        EXPECT_FLOAT_EQ(e.S, 1.125f * 2.0f * f2);
        EXPECT_FLOAT_EQ(e.G, 1.125f);  // the final estimate is S's and g's only
    }
}

// ---- through the frames ----

TEST(DynamicsStages, ModulesBuiltOnTheSettingsRecord) {
    MainRig rig;
    ChainContext* c = rig.context.get();
    EXPECT_NE(c->natural_dynamics, nullptr);
    EXPECT_NE(c->phase_equalizer, nullptr);
    EXPECT_NE(c->agc2_gains[0], nullptr);
    EXPECT_NE(c->agc2_gains[1], nullptr);
    EXPECT_NE(c->agc_gain, nullptr);
    EXPECT_NE(c->dualband_agc, nullptr);
    EXPECT_NE(c->precomp_bass, nullptr);
    EXPECT_NE(c->singleband1, nullptr);
    EXPECT_NE(c->band_gain_a, nullptr);
}

// With every switch of the section clear the block passes the AGC's
// interleaved set and comes back exactly, mono and stereo, and every scratch
// set is given back.
TEST(DynamicsStages, AllSwitchesClearPassesTheBlockExactly) {
    MainRig rig;
    for (int32_t channels : {2, 1}) {
        auto l = noise(rig.format.length, 20000.0f, 5), r = noise(rig.format.length, 20000.0f, 6);
        rig.Fill(l, r);
        rig.RunSection(channels);
        for (int32_t i = 0; i < rig.format.length; i++) {
            ASSERT_EQ(rig.block[i], l[i]) << channels;
            if (channels == 2) {
                ASSERT_EQ(rig.block[kStride + i], r[i]);
            }
        }
        EXPECT_EQ(rig.sets_in_use_after, 0);
    }
}

// Which steps run, by switch and hear index: a step that ran leaves its mark
// in its module (the block's rate, the framing, the gain curve).
TEST(DynamicsStages, GatingByHearIndexSwitchesAndBypass) {
    struct Case {
        const char* what;
        int32_t hear;        // -1: hear mode off
        uint8_t bypass;
        bool nd, pe, aeq, llb, agc;
    };
    const Case cases[] = {
        {"all", -1, 0, true, true, true, true, true},
        {"hear 15", 15, 0, true, false, false, false, false},
        {"hear 19", 19, 0, true, true, false, false, false},
        {"hear 20", 20, 0, true, true, true, false, false},
        {"hear 22", 22, 0, true, true, true, true, false},
        {"hear 24", 24, 0, true, true, true, true, false},
        {"hear 25", 25, 0, true, true, true, true, true},
        {"hear 14", 14, 0, false, false, false, false, false},
        {"bypass", -1, 1, false, false, false, false, false},
    };
    for (const Case& k : cases) {
        MainRig rig;
        ChainContext* c = rig.context.get();
        StageSwitches& w = c->stage_switches;
        w.natural_dynamics = 1;
        w.phase_equalizer = 1;
        w.auto_eq = 1;
        w.low_level_boost = 1;
        w.pre_agc = 1;
        w.agc = 1;
        if (k.hear >= 0) rig.Hear(k.hear);
        BlockSwitches s = c->switch_record.Load();
        s.bypass = k.bypass;
        c->switch_record.Store(s);
        BandGainEngine* boost = c->agc2_gains[1];
        std::fill(std::begin(inside(boost).output_gain), std::end(inside(boost).output_gain), -7.0f);
        auto l = sine(rig.format.length, 440.0, 48000.0, 8000.0);
        rig.Fill(l, l);
        rig.Run(2);
        EXPECT_EQ(c->natural_dynamics->SampleRate() == 48000.0f, k.nd) << k.what;
        EXPECT_EQ(inside(c->phase_equalizer).cachedRate == 48000.0f, k.pe) << k.what;
        ASSERT_NE(c->auto_eq, nullptr);
        EXPECT_EQ(c->auto_eq->SampleRate() == 48000.0f, k.aeq) << k.what;
        EXPECT_EQ(boost->OutputGain()[100] != -7.0f, k.llb) << k.what;
        EXPECT_EQ(c->dualband_agc->framing().log2_size == rig.format.log2_size, k.agc) << k.what;
        EXPECT_EQ(rig.sets_in_use_after, 0) << k.what;
    }
}

// A change of the sample rate alone designs the phase equaliser again.
TEST(DynamicsStages, PhaseEqualizerRedesignsOnRateChange) {
    MainRig rig;
    ChainContext* c = rig.context.get();
    c->stage_switches.phase_equalizer = 1;
    rig.Run(2);
    EXPECT_EQ(inside(c->phase_equalizer).cachedRate, 48000.0f);
    EXPECT_EQ(inside(c->phase_equalizer).designSize, PhaseEqualizer::kDesignSize);
    rig.SetFormat(RigFormat{11, -1, 44100.0f, /*analyzer=*/true});
    rig.Run(2);
    EXPECT_EQ(inside(c->phase_equalizer).cachedRate, 44100.0f);
}

// The Auto EQ: PE's auto equaliser is the NCME compressor on the Auto EQ's
// set. Five tones, one at each band's centre region, run through PE block by
// block (hop by hop, as the framing feeds it) for three seconds; FFTW measures
// each tone's gain from input to output in the last block. A programme whose
// middle band is 8 dB hot has that band pulled toward the others compared
// with the same programme played flat, while the other bands move together;
// every band stays within its Max cut / Max boost.
using ToneGains = kvtest::ToneBandGains;

ToneGains run_auto_eq(double hot_db, float max_boost_band0) {
    MainRig rig;
    ChainContext* c = rig.context.get();
    EXPECT_EQ(c->auto_eq, c->ncme);
    EXPECT_EQ(c->ncme->JobBase(), 80);  // the auto equaliser's instance
    rig.settings->auto_eq.compressor.expansionLimit[0] = max_boost_band0;
    c->stage_switches.auto_eq = 1;
    const int32_t n = rig.format.length, hop = rig.format.hop;
    // Bins of 2,048 points at 48 kHz: about 117, 258, 609, 1,500 and 4,008 Hz
    // (bands at 100, 250, 600, 1,500, 4,000 Hz).
    const int32_t bins[5] = {5, 11, 26, 64, 171};
    double amp[5] = {2000, 2000, 2000, 2000, 2000};
    amp[2] *= std::pow(10.0, hot_db / 20.0);
    const int32_t blocks = static_cast<int32_t>(3.0 * 48000.0 / hop);
    const ToneGains g = kvtest::tone_band_gains(n, hop, blocks, bins, amp, rig.block.data(), kStride, [&] {
        rig.BeginBlock(2);
        {
            ChainCall call(c, 0, rig.Chain(), rig.block.data(), &rig.activity);
            pe_stage(call);
        }
        rig.EndBlock();
    });
    EXPECT_EQ(rig.sets_in_use_after, 0);
    return g;
}

TEST(DynamicsStages, AutoEqPullsAHotBandTowardTheOthers) {
    const ToneGains flat = run_auto_eq(0.0, 6.0f);
    const ToneGains hot = run_auto_eq(8.0, 6.0f);
    ASSERT_TRUE(flat.finite && hot.finite);
    auto others_mean = [](const ToneGains& g) { return (g.db[0] + g.db[1] + g.db[3] + g.db[4]) / 4.0; };
    // The hot band's gain against the other bands', hot programme versus flat.
    const double pull = (hot.db[2] - others_mean(hot)) - (flat.db[2] - others_mean(flat));
    EXPECT_LT(pull, -3.0) << "the hot band is not pulled down";
    EXPECT_GT(pull, -8.0) << "pulled past the others";
    // The other bands move together (the programme's overall balance).
    const double shift = others_mean(hot) - others_mean(flat);
    for (int32_t b : {0, 1, 3, 4}) EXPECT_NEAR(hot.db[b] - flat.db[b], shift, 1.2) << "band " << b;
    for (const ToneGains* g : {&flat, &hot})
        for (double d : g->db) {
            EXPECT_LE(d, 6.0 + 0.3);
            EXPECT_GE(d, -6.0 - 0.3);
        }
    // A lower Max boost holds the band boosted most (the lowest) near that
    // boost; its tone also takes a little of its neighbour's band.
    ASSERT_GT(hot.db[0], 4.0);
    const ToneGains held = run_auto_eq(8.0, 2.0f);
    ASSERT_TRUE(held.finite);
    EXPECT_LE(held.db[0], 2.0 + 0.8);
    EXPECT_LT(held.db[0], hot.db[0] - 2.0);
    EXPECT_LT((held.db[2] - others_mean(held)) - (flat.db[2] - others_mean(flat)), -2.0);
}

// Three blocks of a loud 440 Hz tone through this section: the first channel
// of the last one.
std::vector<float> run_loud_tone(MainRig& rig) {
    for (int32_t b = 0; b < 3; b++) {
        auto l = sine(rig.format.length, 440.0, 48000.0, 20000.0, b * 0.3);
        rig.Fill(l, l);
        rig.RunSection(2);
    }
    return std::vector<float>(rig.block.begin(), rig.block.begin() + rig.format.length);
}

// The post-AGC compressors: with hear index 25 the AGC runs and the output is
// the one with AG-C and AG-C2 switched off; at 26 they change the block.
TEST(DynamicsStages, HearIndex25SkipsThePostAgcCompressors) {
    auto run = [](int32_t hear, bool post) {
        MainRig rig;
        ChainContext* c = rig.context.get();
        c->stage_switches.agc = 1;
        c->stage_switches.post_agc = post ? 1 : 0;
        c->stage_switches.post_agc_2 = post ? 1 : 0;
        // Post-AGC engines set to act hard on a loud block.
        rig.settings->envelope_1.level->threshold = 100.0f;
        rig.settings->gain_1.level->threshold = 100.0f;
        rig.settings->dynamics.agc_level.threshold = 100.0f;
        if (hear >= 0) rig.Hear(hear);
        return run_loud_tone(rig);
    };
    const auto plain = run(-1, false);
    const auto hear25 = run(25, true);
    const auto hear26 = run(26, true);
    ASSERT_EQ(plain.size(), hear25.size());
    double diff25 = 0.0, diff26 = 0.0;
    for (size_t i = 0; i < plain.size(); i++) {
        diff25 = std::max(diff25, std::fabs(double(plain[i]) - hear25[i]));
        diff26 = std::max(diff26, std::fabs(double(plain[i]) - hear26[i]));
    }
    EXPECT_EQ(diff25, 0.0);
    EXPECT_GT(diff26, 1.0);
}

// The post-AGC compressors work from their records' copies: a block through
// both types changes the programme and leaves both level records of the
// settings as they were (the analog type's own record keeps its knee, though
// it works with the page's; neither takes the AGC's target as its threshold).
TEST(DynamicsStages, PostAgcCompressorsLeaveTheSettingsRecordAlone) {
    MainRig rig;
    ChainContext* c = rig.context.get();
    c->stage_switches.agc = 1;
    c->stage_switches.post_agc = 1;
    c->stage_switches.post_agc_2 = 1;
    DspSettings& s = *rig.settings;
    s.envelope_1_level.knee = 9.0f;
    s.gain_1_level.knee = 2.0f;
    s.envelope_1_level.threshold = 20000.0f;
    s.gain_1_level.threshold = 20000.0f;
    s.dynamics.agc_level.threshold = 100.0f;
    const LevelControlValues page = s.envelope_1_level, analog = s.gain_1_level;
    const std::vector<float> out = run_loud_tone(rig);
    EXPECT_EQ(std::memcmp(&page, static_cast<const LevelControlValues*>(&s.envelope_1_level), sizeof page), 0);
    EXPECT_EQ(std::memcmp(&analog, static_cast<const LevelControlValues*>(&s.gain_1_level), sizeof analog), 0);

    // The same blocks with both types off: the compressors did act.
    MainRig plain;
    plain.context->stage_switches.agc = 1;
    plain.settings->dynamics.agc_level.threshold = 100.0f;
    const std::vector<float> off = run_loud_tone(plain);
    double diff = 0.0;
    for (size_t i = 0; i < off.size(); i++) diff = std::max(diff, std::fabs(double(out[i]) - off[i]));
    EXPECT_GT(diff, 1.0);
}

// The AGC in matrix mode: with a stereo reduction of 50 % the AGC output
// keeps the sum of the channels and halves their difference, against the same
// run without reduction.
TEST(DynamicsStages, AgcMatrixStereoReductionHalvesTheWidth) {
    auto run = [](float k) {
        MainRig rig;
        rig.context->stage_switches.agc = 1;
        rig.settings->dynamics.agc.matrix = 1;
        rig.settings->dynamics.agc.matrixReduceStereo = 1.0f - k;
        rig.context->module_params->dualband_agc.Publish(1, dualband_agc_params(*rig.settings));
        std::vector<float> out;
        for (int32_t b = 0; b < 2; b++) {
            auto l = sine(rig.format.length, 300.0, 48000.0, 6000.0, b * 0.7);
            auto r = sine(rig.format.length, 1700.0, 48000.0, 3000.0, b * 0.2);
            rig.Fill(l, r);
            rig.RunSection(2);
        }
        out.assign(rig.block.begin(), rig.block.begin() + 2 * kStride);
        return out;
    };
    const auto full = run(1.0f), half = run(0.5f);
    double energy = 0.0;
    for (int32_t i = 0; i < 2048; i++) {
        const double sum_full = double(full[i]) + full[kStride + i], sum_half = double(half[i]) + half[kStride + i];
        const double dif_full = double(full[i]) - full[kStride + i], dif_half = double(half[i]) - half[kStride + i];
        ASSERT_NEAR(sum_half, sum_full, 1e-2 + 1e-5 * std::fabs(sum_full)) << i;
        ASSERT_NEAR(dif_half, 0.5 * dif_full, 1e-2 + 1e-5 * std::fabs(dif_full)) << i;
        energy += dif_full * dif_full;
    }
    EXPECT_GT(energy, 1.0);  // the AGC output has a width to halve
}

// A failed claim of the chain set at the entry: the AGC section leaves the
// block as it is, and nothing is given back that was not claimed.
TEST(DynamicsStages, NoChainSetLeavesTheBlockAlone) {
    MainRig rig;
    ChainContext* c = rig.context.get();
    c->stage_switches.agc = 1;
    c->stage_switches.precomp_bass = 1;
    for (int32_t channels : {2, 1}) {
        auto l = noise(rig.format.length, 10000.0f, 7), r = noise(rig.format.length, 10000.0f, 8);
        rig.Fill(l, r);
        rig.RunSection(channels, false);
        for (int32_t i = 0; i < rig.format.length; i++) {
            ASSERT_EQ(rig.block[i], l[i]);
            ASSERT_EQ(rig.block[kStride + i], r[i]);
        }
        EXPECT_EQ(rig.sets_in_use_after, 0);
    }
}

}  // namespace

// ICN1 scales its copy of the AGC input by S and hands on g from the values
// the later stages' modules hold: each case switches one source on (or two,
// for the True Bass legacy flag) and the reference set must be W x S with the
// stated g (computed in double). With every later stage off, S = 1.125 and
// g = 1. The multiband cases set one band to a known gain: the band value
// that counts is that band's, a neighbour band with a smaller value or beyond
// the band count does not change it.
TEST(DynamicsStages, Icn1ReferenceFollowsTheLaterStagesGains) {
    MainRig rig;
    ChainContext* ctx = rig.context.get();
    DspSettings& s = *rig.settings;
    ASSERT_NE(ctx->equalizers[0], nullptr);
    ASSERT_NE(ctx->subbass_eq[0], nullptr);
    ASSERT_NE(ctx->bass_boost, nullptr);
    ASSERT_NE(ctx->singleband2, nullptr);
    ASSERT_NE(ctx->bs412, nullptr);
    ASSERT_NE(ctx->biyf[0], nullptr);
    ASSERT_NE(ctx->multiband, nullptr);
    ASSERT_NE(ctx->multiband3, nullptr);
    ASSERT_NE(ctx->multiband5, nullptr);
    ASSERT_NE(ctx->ncme_bass, nullptr);
    ASSERT_NE(s.envelope_2.level, nullptr);
    const LevelControlSettings saved_level = *s.envelope_2.level;

    // The first compressor's bands (gain engines, type 2): Drive 2, output
    // level 0.75, four bands. Band 1: LC.a 1.5, LC.c 1.2, density factor 1.25,
    // make-up 0.8. Band 2 has only LC.b raised (not part of the band value),
    // band 5 lies beyond the band count.
    MultibandCompressor* mb3 = ctx->multiband3;
    s.multiband_3.compressor.Type12 = 2;
    s.multiband_3.compressor.Bands = 4;
    s.multiband_3.compressor.Drive = 2.0f;
    s.multiband_3.compressor.Amplification = 0.75f;
    for (int32_t b : {1, 2, 5}) ASSERT_NE(mb3->GainEngine(b), nullptr);
    s.multiband_3.compressor.bandGainSettings[1]->level->amplification = 1.5f;
    s.multiband_3.compressor.bandGainSettings[1]->level->amplification_out_extra = 1.2f;
    s.multiband_3.compressor.bandGainSettings[1]->level_drive = 1.25f;
    inside(inside(mb3).gainEngine[1]).level_compensation = 0.8f;
    s.multiband_3.compressor.bandGainSettings[2]->level->amplification_out = 4.0f;
    s.multiband_3.compressor.bandGainSettings[5]->level->amplification = 10.0f;
    const double mb3_factor = 2.0 * 0.75 * (1.5 * 1.2 * 1.25 * 0.8);
    // The gains come from the records the compressors work with, handed over
    // at a block edge.
    mb3->SetParams(MultibandCompressorParams::Of(s.multiband_3.compressor));

    // The same compressor in envelope mode (type 1) on a set with envelope
    // records: LC.a x LC.b x LC.c of band 0's envelope engine.
    s.multiband_2.compressor.engineKinds = 1;
    s.multiband_2.compressor.Type12 = 1;
    s.multiband_2.compressor.Bands = 2;
    s.multiband_2.compressor.Drive = 1.5f;
    s.multiband_2.compressor.Amplification = 1.0f;
    std::unique_ptr<MultibandCompressor> envelope_mb(
        new MultibandCompressor(1, s.multiband_2.compressor, 30, 0, 0, 0));
    ASSERT_NE(envelope_mb->EnvelopeEngine(0), nullptr);
    LevelControlSettings* env_level = s.multiband_2.compressor.bandEnvelopeSettings[0]->level;
    env_level->amplification = 2.0f;
    env_level->amplification_out = 1.5f;
    env_level->amplification_out_extra = 0.5f;
    const double envelope_factor = 1.5 * (2.0 * 1.5 * 0.5);
    envelope_mb->SetParams(MultibandCompressorParams::Of(s.multiband_2.compressor));

    // The second compressor: band 0 with LC.a 2, LC.c 1.5, density factor 2;
    // its engine's make-up value does not count.
    MultibandCompressor* mb5 = ctx->multiband5;
    s.multiband_5.compressor.Bands = 3;
    s.multiband_5.compressor.Drive = 1.5f;
    s.multiband_5.compressor.Amplification = 0.5f;
    s.multiband_5.compressor.bandGainSettings[0]->level->amplification = 2.0f;
    s.multiband_5.compressor.bandGainSettings[0]->level->amplification_out_extra = 1.5f;
    s.multiband_5.compressor.bandGainSettings[0]->level_drive = 2.0f;
    inside(inside(mb5).gainEngine[0]).level_compensation = 0.25f;
    const double mb5_factor = 1.5 * 0.5 * (2.0 * 1.5 * 2.0);
    mb5->SetParams(MultibandCompressorParams::Of(s.multiband_5.compressor));

    // The Bass EQ: band 1 worked on with LC.c 1.5 and a largest expansion of
    // 6 dB; band 2 may expand 12 dB but is not worked on; band 6 lies beyond
    // the band count.
    MultibandCompressor* bass = ctx->ncme_bass;
    s.bass_eq.compressor.Bands = 5;
    s.bass_eq.compressor.bandGainSettings[1]->level->amplification_out_extra = 1.5f;
    s.bass_eq.compressor.expansionLimit[1] = 6.0f;
    s.bass_eq.compressor.expansionLimit[2] = 12.0f;
    s.bass_eq.compressor.expansionLimit[6] = 20.0f;
    bass->SetParams(MultibandCompressorParams::Of(s.bass_eq.compressor));
    inside(bass).bandActive[1] = 1;
    inside(bass).bandActive[2] = 0;
    inside(bass).bandActive[6] = 1;
    const double bass_factor = 1.5 * std::pow(10.0, 6.0 / 20.0);

    // MB2's equaliser: band 3 at 2.5, its neighbour at 1.5.
    s.multiband_limiter.equalize[3] = 2.5f;
    s.multiband_limiter.equalize[4] = 1.5f;

    // ICN2's band-gain engine: the wideband compressor's analog and adaptive
    // types, on SB2's level record.
    ASSERT_NE(ctx->band_gain_b, nullptr);
    ASSERT_EQ(s.gain_4.level, s.envelope_2.level);

    enum Source {
        kNone, kEqualizer, kSubBass, kBassBoostLate, kSb2, kBs412, kLegacyTrueBass, kMultibandEqOn,
        kMultibandEqOff, kCompressor1, kCompressor1Envelope, kCompressor2, kBassEqBetween, kBassEqBefore,
        kCleanupBandGain
    };
    struct Case {
        Source source;
        int32_t true_bass_location;
        double S, g;
    };
    const double boost = 1.0 + 0.7991149;
    const Case cases[] = {
        {kNone, 0, 1.125, 1.0},
        {kEqualizer, 0, 1.125 * 2.0, 2.0},           // equaliser after the True Bass slot: into g
        {kEqualizer, 1, 1.125 * 2.0, 1.0},           // location 2 is not above 2 at slot 1
        {kSubBass, 0, 1.125 * 1.5, 1.5},
        {kBassBoostLate, 0, 1.125 * boost, boost},   // Bass Boost at HIYF1, slot 0
        {kBassBoostLate, 2, 1.125 * boost, 1.0},     // at slot 2 only a location above 1 counts
        {kSb2, 0, 1.125 * 3.0, 3.0},
        {kBs412, 0, 1.125 * 0.5, 0.5},
        {kLegacyTrueBass, 0, 1.125 * 1.5 * 3.0, 3.0},  // g then covers only the factors after G
        {kMultibandEqOn, 0, 1.125 * 2.5, 1.0},       // MB2 enters G only
        {kMultibandEqOff, 0, 1.125, 1.0},            // its equaliser off: the limiter only cuts
        {kCompressor1, 0, 1.125 * mb3_factor, mb3_factor},  // slot 0: after the True Bass
        {kCompressor1, 1, 1.125 * mb3_factor, 1.0},
        {kCompressor1Envelope, 0, 1.125 * envelope_factor, envelope_factor},
        {kCompressor2, 1, 1.125 * mb5_factor, mb5_factor},
        {kCompressor2, 2, 1.125 * mb5_factor, 1.0},
        {kBassEqBetween, 0, 1.125 * bass_factor, bass_factor},  // location 1 at slot 0: into g
        {kBassEqBefore, 0, 1.125 * bass_factor, 1.0},
        {kCleanupBandGain, 2, 1.125 * 1.5, 1.5},     // G and g wherever the True Bass runs
    };
    // The borrowed modules go back (and out of the context) however a case ends.
    struct Restore {
        ChainContext* ctx;
        MultibandCompressor* mb3;
        ~Restore() { ctx->multiband3 = mb3; }
    } restore{ctx, ctx->multiband3};
    MultibandCompressor* const built_mb3 = ctx->multiband3;
    // What the later stages computed reaches ICN1 through their hand-over:
    // ICN1 must take the value of the block seven before its own (the slot
    // after the block's), not a value another block left in any other slot.
    ChainContext::LaterStageGains& later = ctx->later_gains;
    auto hand_over = [&rig](SlotHandOver& value, float v) {
        const int32_t own = static_cast<int32_t>(rig.sequence % StageHandOff::kSlots);
        for (int32_t slot = 0; slot < StageHandOff::kSlots; slot++)
            value.Publish(slot, slot == (own + 1) % StageHandOff::kSlots ? v : 100.0f);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(k.source) << " at " << k.true_bass_location);
        StageSwitches& sw = ctx->stage_switches;
        if (k.source == kEqualizer) {
            sw.equalizer = 1;
            hand_over(later.equalizer, 2.0f);
            s.main_equalizer.before_mb = 2;
        }
        if (k.source == kSubBass || k.source == kLegacyTrueBass) {
            sw.sub_bass = 1;
            hand_over(later.sub_bass, 1.5f);
        }
        if (k.source == kBassBoostLate) {
            sw.bass_boost_legacy = 1;
            s.highs_effects.bass_boost.strength = 1.0f;
            s.highs_effects.bass_boost_before_mb = 1;
        }
        if (k.source == kSb2 || k.source == kLegacyTrueBass) {
            sw.singleband2 = 1;
            s.envelope_2.level->amplification = 2.0f;
            s.envelope_2.level->amplification_out = 3.0f;
            s.envelope_2.level->amplification_out_extra = 0.5f;
        }
        if (k.source == kBs412) {
            rig.Edit([](BlockSwitches& w) {
                w.bs412 = 1;
                w.bs412_position = 0;
            });
            // The gain "412-2" left after the earlier blocks (ICN1 reads the one
            // of the block seven before its own).
            ctx->bs412->SetGain(0.5f);
            for (int32_t slot = 0; slot < 8; slot++) ctx->bs412->PublishGainAfterSlot(slot);
        }
        if (k.source == kMultibandEqOn || k.source == kMultibandEqOff) {
            sw.multiband_limiter = 1;
            s.multiband_limiter.equalizer_on = k.source == kMultibandEqOn ? 1 : 0;
        }
        if (k.source == kCompressor1 || k.source == kCompressor1Envelope) sw.mb_compressor_1 = 1;
        if (k.source == kCompressor1Envelope) ctx->multiband3 = envelope_mb.get();
        if (k.source == kCompressor1 || k.source == kCompressor1Envelope)
            hand_over(later.compressor_1, multiband_compressor_gain(*ctx->multiband3, true));
        if (k.source == kCompressor2) {
            sw.mb_compressor_2 = 1;
            hand_over(later.compressor_2, multiband_compressor_gain(*ctx->multiband5, false));
        }
        if (k.source == kBassEqBetween || k.source == kBassEqBefore) {
            hand_over(later.bass_compressor, bass_eq_gain(*ctx->ncme_bass));
            sw.bass_eq = 1;
            s.bass_compressor_place.after_mb1 = k.source == kBassEqBetween ? 1 : 0;
        }
        if (k.source == kCleanupBandGain) {
            sw.cleanup_band_gain = 1;
            s.envelope_2.level->amplification = 2.0f;
            s.envelope_2.level->amplification_out = 1.5f;
            s.envelope_2.level->amplification_out_extra = 0.5f;
        }
        s.true_bass.legacy_incoming_copy = k.source == kLegacyTrueBass ? 1 : 0;
        const int32_t location = k.true_bass_location;
        rig.Edit([location](BlockSwitches& w) { w.biyf_location = location; });

        rig.BeginBlock(2);
        {
            ChainCall call(ctx, 0, rig.Chain(), rig.block.data(), &rig.activity);
            call.tail_work = 1;
            call.chain_set = claim_ss(rig.pool, "chain");
            ASSERT_NE(call.chain_set, nullptr);
            const int32_t n = rig.format.length;
            for (int32_t i = 0; i < n; i++) {
                call.chain_set[2 * i] = static_cast<float>(1 + i % 7);
                call.chain_set[2 * i + 1] = -2.0f;
            }
            icn1_stage(call);
            ASSERT_NE(call.reference_set, nullptr);
            EXPECT_EQ(call.icn_level, 1);
            EXPECT_EQ(call.biyf_legacy, k.source == kLegacyTrueBass ? 1 : 0);
            EXPECT_NEAR(call.reference_gain, k.g, 1e-5f * k.g);
            double worst = 0.0;  // largest error relative to S
            for (int32_t i = 0; i < n; i++) {
                worst = std::max(worst, std::fabs(call.reference_set[i] - (1 + i % 7) * k.S) / k.S);
                worst = std::max(worst, std::fabs(call.reference_set[kStride + i] + 2.0 * k.S) / k.S);
            }
            EXPECT_LT(worst, 7e-4);
            release_ss(rig.pool, call.reference_set);
            release_ss(rig.pool, call.chain_set);
        }
        rig.EndBlock();

        sw.equalizer = 0;
        sw.sub_bass = 0;
        sw.bass_boost_legacy = 0;
        sw.singleband2 = 0;
        sw.multiband_limiter = 0;
        sw.mb_compressor_1 = 0;
        sw.mb_compressor_2 = 0;
        sw.bass_eq = 0;
        sw.cleanup_band_gain = 0;
        ctx->multiband3 = built_mb3;
        *s.envelope_2.level = saved_level;
        rig.Edit([](BlockSwitches& w) { w.bs412 = 0; });
    }
}

// The Auto EQ and the pre-AGC compressor on their start values, each block
// through the section, at the rate limits: silence, a full-scale square and DC
// in turn (one context per rate, so each signal starts from the state the one
// before left) give finite output within the Auto EQ's boost of full scale,
// and the square comes out changed.
TEST(DynamicsStages, AutoEqAndPreAgcStayFiniteOnSilenceSquareAndDc) {
    enum class Signal { Silence, Square, Dc };
    for (const float rate : {32000.0f, 192000.0f}) {
        SCOPED_TRACE(rate);
        MainRig rig(11, rate);
        ChainContext* c = rig.context.get();
        ASSERT_NE(c->auto_eq, nullptr);
        ASSERT_NE(c->agc2, nullptr);
        c->stage_switches.auto_eq = 1;
        c->stage_switches.pre_agc = 1;
        const int32_t n = rig.format.length;
        std::vector<float> x(n);
        for (const Signal s : {Signal::Silence, Signal::Square, Signal::Dc, Signal::Silence}) {
            SCOPED_TRACE(static_cast<int>(s));
            bool finite = true, lowered = false;
            double peak = 0.0;
            for (int32_t b = 0; b < 12; b++) {
                for (int32_t i = 0; i < n; i++) {
                    const int32_t t = b * rig.format.hop + i;
                    x[i] = s == Signal::Silence ? 0.0f
                           : s == Signal::Dc    ? 32767.0f
                                                : ((t / 40) % 2 ? -32767.0f : 32767.0f);
                }
                rig.Fill(x, x);
                rig.RunSection(2);
                for (int32_t ch = 0; ch < 2; ch++)
                    for (int32_t i = 0; i < n; i++) {
                        const float y = rig.block[ch * kStride + i];
                        finite = finite && std::isfinite(y);
                        if (std::isfinite(y)) peak = std::max(peak, double(std::fabs(y)));
                        if (b == 11 && std::fabs(y) < std::fabs(x[i]) - 1.0f) lowered = true;
                    }
                EXPECT_EQ(rig.sets_in_use_after, 0);
            }
            EXPECT_TRUE(finite);
            // The Auto EQ's Max boost (6 dB, x2) on full scale, and some ringing.
            EXPECT_LE(peak, 2.5 * 32768.0);
            if (s == Signal::Square) {
                EXPECT_TRUE(lowered);
            }
        }
    }
}

// The AGC 2 band page's attack and release times are the pre-AGC bands'
// level records: a loud programme comes out differently with 10 ms and with
// 2 s to drop 86 %.
TEST(DynamicsStages, PreAgcRidesAtItsBandTimes) {
    auto run = [](float attack) {
        MainRig rig;
        rig.context->stage_switches.pre_agc = 1;
        for (int32_t k = 0; k < 2; k++) rig.settings->pre_agc.band[k]->level.downspeed = attack;
        double last = 0.0;
        for (int32_t b = 0; b < 10; b++) {
            const auto l = noise(rig.format.length, 30000.0f, 11 + b), r = noise(rig.format.length, 30000.0f, 31 + b);
            rig.Fill(l, r);
            rig.RunSection(2);
            last = 0.0;
            for (int32_t i = 0; i < rig.format.length; i++) last += double(rig.block[i]) * rig.block[i];
        }
        return last;
    };
    const double fast = run(40.0f), slow = run(8000.0f);  // shown x 0.25: 10 ms and 2 s
    EXPECT_GT(std::fabs(fast - slow), 0.03 * slow) << fast << " " << slow;
}


namespace {

// The AGC 2 main page's values as its store step leaves them: written on the
// main band's record, then shared to the other bands (the compressor reads
// band 0's matrix switch).
template <class F>
void set_agc2_main(MainRig& rig, F f) {
    f(*rig.settings->pre_agc.gain[kAgc2MainBand]);
    agc2_share_main_values(rig.settings->pre_agc, 2);
}

// Side over mid RMS of the pre-AGC's output for a loud centre (noise at
// 24,000) with an uncorrelated side ten times quieter, over the last half of
// twelve blocks.
template <class F>
double pre_agc_width(F setup) {
    MainRig rig;
    rig.context->stage_switches.pre_agc = 1;
    // Attack and release sped up (x40, x20) so that the bands settle within
    // the first six blocks.
    for (BandGainSettings* g : rig.settings->pre_agc.gain)
        if (g) {
            g->attack_divider = 40.0f;
            g->release_divider = 20.0f;
        }
    set_agc2_main(rig, setup);
    const int32_t n = rig.format.length;
    double mid = 0.0, side = 0.0;
    for (int32_t b = 0; b < 12; b++) {
        const auto m = noise(n, 24000.0f, 11 + b), sd = noise(n, 2400.0f, 51 + b);
        std::vector<float> l(n), r(n);
        for (int32_t i = 0; i < n; i++) {
            l[i] = m[i] + sd[i];
            r[i] = m[i] - sd[i];
        }
        rig.Fill(l, r);
        rig.RunSection(2);
        if (b < 6) continue;
        for (int32_t i = 0; i < n; i++) {
            const double a = rig.block[i], c = rig.block[kStride + i];
            mid += (a + c) * (a + c);
            side += (a - c) * (a - c);
        }
    }
    return std::sqrt(side / mid);
}

}  // namespace

// Matrix mode on the AGC 2 bands: a loud centre with a quiet side. Left and
// right ride together, so the width stays; in matrix mode the mid comes down
// on its own detector and the quiet side is left, so the programme gets
// wider. With the mono fully mixed into the side's detector, or with the pair
// rule at a relative ratio of 1:1, mid and side take one gain and the width
// is that of the left/right form again.
TEST(DynamicsStages, PreAgcMatrixModeRidesMidAndSideApart) {
    const double lr = pre_agc_width([](BandGainSettings& g) { g.mid_side = 0; });
    const double ms = pre_agc_width([](BandGainSettings& g) {
        g.mid_side = 1;
        g.side_detector_mix = 0.125f;  // at the range's foot: no mono in the side's detector
    });
    const double heard = pre_agc_width([](BandGainSettings& g) {
        g.mid_side = 1;
        g.side_detector_mix = 1.0f;
    });
    const double paired = pre_agc_width([](BandGainSettings& g) {
        g.mid_side = 1;
        g.side_detector_mix = 0.125f;
        g.mid_side_pair = 1;
        g.mid_side_pair_values[2] = 1.0f;
    });
    EXPECT_NEAR(lr, 0.1, 0.005);
    EXPECT_GT(ms, lr * 1.5) << "matrix mode leaves the width as left/right";
    EXPECT_NEAR(heard, lr, 0.01 * lr);
    EXPECT_NEAR(paired, lr, 0.01 * lr);
}

}  // namespace stages_dynamics_test
