// Stage checks of the front repair chain (ANAL FM DE, PN, DC, DQ, PN2, DL, FH, NG ETC).
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/chain_rig.h"
#include "chain/module_params.h"
#include "chain/processing_chain.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "chain/stage_table.h"
#include "chain/stages_front.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/analysis/voice_detection.h"
#include "dsp/analysis/voice_detection_settings.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/restoration/declipper.h"
#include "modules/restoration/dehummer.h"
#include "modules/restoration/delossifier.h"
#include "support/clip2ch_stage_view.h"
#include "support/module_rig.h"
#include "modules/restoration/dequantizer.h"
#include "modules/restoration/fm_hiss.h"
#include "modules/restoration/noise_gate.h"
#include "modules/restoration/noise_gate_settings.h"
#include "modules/restoration/spectral_hole.h"
#include "modules/restoration/spectral_hole_settings.h"
#include "runtime/scratch_pool.h"
#include "support/test_support.h"
#include "support/dequantizer_view.h"
#include "support/spectral_hole_view.h"
#include "support/fm_hiss_view.h"
#include "support/noise_gate_view.h"

namespace {

using namespace chain_rig;

using FftTable = FftUse;

// The front frame on one block as the block body runs it, with every
// checkpoint text of the run.
struct FrontRig : ChainRig {
    std::vector<std::string> texts;

    explicit FrontRig(int32_t log2 = 12, float rate = 48000.0f)
        : ChainRig(RigFormat{log2, -1, rate, /*analyzer=*/true, /*full_passes=*/false}) {
        Observe([](void* user, int32_t, const char* text) { static_cast<FrontRig*>(user)->texts.emplace_back(text); },
                this);
    }

    void Run(int32_t channels = 2) {
        texts.clear();
        RunFrontFrame(channels);
    }

    void Fill(const std::vector<float>& left, const std::vector<float>& right, int32_t from) {
        for (int32_t i = 0; i < format.length; i++) {
            block[i] = left[from + i];
            block[kStride + i] = right[from + i];
        }
    }
};

void fm_hiss_on(ChainContext* c) {
    if (c->module_params) c->module_params->fm_hiss.Publish(1, FmHissSettings{});
}

// The dequantizer's switch with the record's defaults.
void declipper_on(ChainContext* c) {
    c->stage_switches.declipper = 1;
    DeclipperParams params;
    params.record.declipper_on = 1;
    if (c->module_params) c->module_params->declipper.Publish(1, params);
}

void dequantizer_on(ChainContext* c) {
    c->stage_switches.dequantizer = 1;
    if (c->module_params) c->module_params->dequantizer.Publish(1, DequantizerParams{});
}

// The gate's switch with the record's defaults, as its derivation publishes them.
void noise_gate_on(ChainContext* c) {
    NoiseGateSettings s;
    s.SetDefaults();
    s.enabled = 1;
    c->stage_switches.noise_gate = 1;
    if (c->module_params) c->module_params->noise_gate.Publish(1, s);
}

void all_front_switches_on(ChainContext* c) {
    fm_hiss_on(c);
    noise_gate_on(c);
    dequantizer_on(c);
    declipper_on(c);
    StageSwitches& w = c->stage_switches;
    w.dehummer = 1;
    w.delossifier_full = 1;
    w.delossifier_hole = 1;
    w.hole_run = 1;
}

std::vector<float> noise(int32_t n, float level, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-level, level);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// ---- gating through the real frame ----

struct GateCase {
    const char* name;
    uint8_t hear;
    int32_t hear_stage;
    uint8_t dehum_position;
    uint8_t bypass;
    bool dehum, declipper, dequantizer, delossifier, fm_hiss, noise_gate;
    bool dehum_before_dq;   // the dequantizer saw PN's run (its third option byte)
};

TEST(FrontStages, GatingByHearRuleBypassAndDehummerPosition) {
    const GateCase cases[] = {
        {"all on", 0, 99, 0, 0, true, true, true, true, true, true, true},
        {"hear 0", 1, 0, 0, 0, true, false, false, false, false, false, false},
        {"hear 1", 1, 1, 0, 0, true, true, false, false, false, false, false},
        {"hear 2", 1, 2, 0, 0, true, true, true, false, false, false, true},
        {"hear 3", 1, 3, 0, 0, true, true, true, true, false, false, true},
        {"hear -1", 1, -1, 0, 0, false, false, false, false, false, false, false},
        {"dehummer after", 0, 99, 1, 0, true, true, true, true, true, true, false},
        {"bypass", 0, 99, 0, 1, false, false, false, false, false, false, false},
    };
    for (const GateCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        FrontRig rig;
        ChainContext* c = rig.context.get();
        all_front_switches_on(c);
        record_parts::voice_detection(*rig.settings).PARAM_VoiceDetection_On = 1;
        c->hear_settings.hear = tc.hear;
        c->hear_settings.stage = tc.hear_stage;
        static uint8_t position, bypass;
        position = tc.dehum_position;
        bypass = tc.bypass;
        rig.Edit([](BlockSwitches& s) {
            s.dehummer_position = position;
            s.bypass = bypass;
            s.pass_mode = 1;
        });
        ASSERT_NE(c->dehummer, nullptr);
        ASSERT_NE(c->declipper, nullptr);
        ASSERT_NE(c->post_dehum_clip, nullptr);
        ASSERT_NE(c->dequantizer, nullptr);
        ASSERT_NE(c->delossifier, nullptr);
        ASSERT_NE(c->fm_hiss, nullptr);
        ASSERT_NE(c->noise_gate, nullptr);
        ASSERT_NE(c->voice_detection, nullptr);
        c->dehummer->framing().rate = -1.0f;
        c->declipper->framing().rate = -1.0f;
        inside(c->post_dehum_clip).spectral_context = nullptr;
        inside(c->dequantizer).iterations = -1;
        c->delossifier->Reset();
        inside(c->fm_hiss).sampleRate = -1.0f;
        inside(c->noise_gate).processed = 0;
        const std::vector<float> x = noise(4096, 1000.0f, 3);
        rig.Fill(x, x, 0);
        rig.Run();
        EXPECT_EQ(c->dehummer->framing().rate == 48000.0f, tc.dehum);
        // The dehummed block is limited against the block as it came in.
        EXPECT_EQ(inside(c->post_dehum_clip).spectral_context != nullptr, tc.dehum);
        EXPECT_EQ(c->declipper->framing().rate == 48000.0f, tc.declipper);
        EXPECT_EQ(inside(c->dequantizer).iterations >= 0, tc.dequantizer);
        EXPECT_EQ(c->delossifier->Started(), tc.delossifier);
        EXPECT_EQ(inside(c->fm_hiss).sampleRate == 48000.0f, tc.fm_hiss);
        EXPECT_EQ(inside(c->noise_gate).processed == 1, tc.noise_gate);
        if (tc.dequantizer) {
            EXPECT_EQ(c->dequantizer->params().edge_blend, tc.dehum_before_dq);
        }
        // The voice detection is not a repair step: it runs whatever the hear
        // rule and the bypass say.
        EXPECT_EQ(c->voice_detection->rate, 48000.0f);
        // Every path passes its checkpoints in order and gives its sets back.
        const std::vector<std::string> expected = {
            "Chain_HQ PC IN", "Chain_HQ PC ANAL FM DE", "Chain_HQ PC PN",  "Chain_HQ PC DC",    "Chain_HQ PC DQ",
            "Chain_HQ PC PN2", "Chain_HQ PC DL",       "Chain_HQ PC FH",  "Chain_HQ PC NG ETC"};
        EXPECT_EQ(rig.texts, expected);
        EXPECT_FLOAT_EQ(c->ChainForThread(0)->hole_result, -1.0f);
    }
}

TEST(FrontStages, SwitchesOffRunNothingAndPassModeEndsAfterIn) {
    FrontRig rig;
    ChainContext* c = rig.context.get();
    c->dehummer->framing().rate = -1.0f;
    inside(c->noise_gate).processed = 0;
    rig.Edit([](BlockSwitches& s) { s.pass_mode = 1; });
    const std::vector<float> x = noise(4096, 1000.0f, 4);
    rig.Fill(x, x, 0);
    rig.Run();
    EXPECT_EQ(c->dehummer->framing().rate, -1.0f);
    EXPECT_EQ(inside(c->noise_gate).processed, 0);
    EXPECT_FALSE(c->delossifier->Started());
    for (int32_t i = 0; i < 4096; i++) ASSERT_EQ(rig.block[i], x[i]) << i;

    all_front_switches_on(c);
    rig.Edit([](BlockSwitches& s) { s.pass_mode = 0; });
    rig.Run();
    EXPECT_EQ(rig.texts, std::vector<std::string>{"Chain_HQ PC IN"});
    EXPECT_EQ(c->dehummer->framing().rate, -1.0f);
}

// The delossifier's FFT-size thresholds: at 2^11 only the hole filler could
// run (the spectral pass needs 2^12); below 2^11 the stage only passes its
// hand-off.
TEST(FrontStages, DelossifierFftSizeThresholds) {
    for (int32_t log2 : {10, 11, 12}) {
        SCOPED_TRACE(log2);
        FrontRig rig(log2);
        ChainContext* c = rig.context.get();
        all_front_switches_on(c);
        rig.Edit([](BlockSwitches& s) { s.pass_mode = 1; });
        rig.Run();
        EXPECT_EQ(c->delossifier->Started(), log2 >= 12);
        EXPECT_FLOAT_EQ(c->ChainForThread(0)->hole_result, -1.0f);
    }
}

// With the declipper off the clip-marker ring still advances by
// N - overlap samples, all 0.0.
TEST(FrontStages, ClipMarkerRingAdvancesWithZerosWhenDeclipperOff) {
    FrontRig rig;
    ChainContext* c = rig.context.get();
    std::vector<float> samples(10000, 7.0f);
    ScopeRing ring;
    ring.samples = samples.data();
    ring.length = 10000;
    c->clip_marker_ring = &ring;
    rig.Edit([](BlockSwitches& s) { s.pass_mode = 1; });
    rig.Run();
    const int32_t advance = 4096 - 1024;
    EXPECT_EQ(ring.write_pos, advance);
    for (int32_t i = 0; i < advance; i++) ASSERT_EQ(samples[i], 0.0f) << i;
    EXPECT_EQ(samples[advance], 7.0f);
    c->clip_marker_ring = nullptr;
}

// ---- FH ----

// A mono block goes in as identical left and right and comes back as their
// average. The hiss removal never touches what both channels share, so mono
// comes out as the input, delayed by the module's streaming latency.
TEST(FrontStages, FmHissMonoFeedsBothSidesAndAveragesBack) {
    FrontRig rig(11);
    ChainContext* c = rig.context.get();
    fm_hiss_on(c);
    rig.Edit([](BlockSwitches& s) { s.pass_mode = 1; });
    const int32_t n = 2048;
    const int32_t blocks = 4;
    std::vector<float> x(n * blocks), y(n * blocks);
    for (int32_t i = 0; i < n * blocks; i++)
        x[i] = static_cast<float>(8000.0 * std::sin(2.0 * kPi * 440.0 * i / 48000.0));
    for (int32_t b = 0; b < blocks; b++) {
        rig.Fill(x, x, b * n);
        rig.Run(1);
        std::copy(rig.block.begin(), rig.block.begin() + n, y.begin() + b * n);
    }
    const int32_t lag = c->fm_hiss->StreamLatency();
    double err = 0.0, ref = 0.0;
    for (int32_t i = 2 * n; i < n * blocks; i++) {
        err = std::max(err, static_cast<double>(std::fabs(y[i] - x[i - lag])));
        ref = std::max(ref, static_cast<double>(std::fabs(x[i])));
    }
    EXPECT_LT(err, 1e-3 * ref);
}

// ---- NG ETC ----

// Low-level noise is below every gate level: the gate removes most of it.
TEST(FrontStages, NoiseGateRemovesLowLevelNoise) {
    FrontRig rig;
    noise_gate_on(rig.context.get());
    rig.Edit([](BlockSwitches& s) { s.pass_mode = 1; });
    const std::vector<float> x = noise(4096, 2.0f, 9);
    double in = 0.0, out = 0.0;
    for (int32_t b = 0; b < 4; b++) {
        rig.Fill(x, x, 0);
        rig.Run();
        if (b < 3) continue;
        for (int32_t i = 1024; i < 3072; i++) {
            in += static_cast<double>(x[i]) * x[i];
            out += static_cast<double>(rig.block[i]) * rig.block[i];
        }
    }
    EXPECT_EQ(inside(rig.context->noise_gate).processed, 1);
    EXPECT_LT(out, 0.5 * in);
    for (int32_t i = 0; i < 4096; i++) ASSERT_TRUE(std::isfinite(rig.block[i]));
}

// ---- voice detection ----

TEST(VoiceDetectionStep, SmoothingConstantsFollowTheRate) {
    struct Case {
        float fs;
        double power;
    };
    for (const Case& tc : {Case{44100.0f, 1.0}, Case{22050.0f, 2.0}, Case{88200.0f, 0.5}}) {
        const VoiceSmoothing s = voice_smoothing(tc.fs);
        EXPECT_NEAR(s.a, std::pow(0.9, tc.power), 1e-6) << tc.fs;
        EXPECT_NEAR(s.b, std::pow(0.99, tc.power), 1e-6) << tc.fs;
        EXPECT_NEAR(s.r, std::pow(0.99875, tc.power), 1e-6) << tc.fs;
    }
    const VoiceSmoothing s = voice_smoothing(44100.0f);
    EXPECT_EQ(s.a, 0.9f);
    EXPECT_EQ(s.b, 0.99f);
    EXPECT_EQ(s.r, 0.99875f);
}

struct VoiceRig {
    FftTable fft;
    VoiceDetectionSettings settings;
    std::unique_ptr<VoiceDetection> vd;
    BlockFormat format;
    std::vector<float> block = std::vector<float>(2 * kStride, 0.0f);
    VoiceRig() {
        settings.SetDefaults();
        settings.PARAM_VoiceDetection_On = 1;
        vd.reset(new VoiceDetection(&settings));
        // Blocks that do not overlap, window of ones: the ring holds the input.
        format.length = 2048;
        format.overlap = 0;
        format.overlap2 = 0;
        format.log2_size = 11;
        format.rate = 44100.0f;
        format.hop = 2048;
    }
};

// The first frame's vowel level, checked against FFTW on the same windowed
// frame: the vowel peak after one frame from reset is 0.1 V.
TEST(VoiceDetectionStep, VowelLevelMatchesFftw) {
    VoiceRig rig;
    for (int32_t i = 0; i < 2048; i++) {
        rig.block[i] = static_cast<float>(3000.0 * std::sin(2.0 * kPi * 440.0 * i / 44100.0) +
                                          1000.0 * std::sin(2.0 * kPi * 1000.0 * i / 44100.0));
        rig.block[kStride + i] = rig.block[i];
    }
    voice_detection_block(rig.vd.get(), rig.format, rig.block.data(), 2, 0);
    std::vector<float> in(2048);
    std::vector<fftwf_complex> out(1025);
    for (int32_t i = 0; i < 2048; i++) in[i] = rig.block[i] * rig.vd->window[i];
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(2048, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    const int32_t lo = static_cast<int32_t>(100.0 / 44100.0 * 2048);
    const int32_t hi = static_cast<int32_t>(1500.0 / 44100.0 * 2048);
    double sum = 0.0;
    for (int32_t k = lo; k < hi; k++) sum += out[k][0] * out[k][0] + out[k][1] * out[k][1];
    const double V = std::sqrt(sum);
    EXPECT_NEAR(rig.vd->tracking[0][0], 0.1 * V, 1e-4 * V);
    EXPECT_NEAR(rig.vd->tracking[0][1], 0.1 * V, 1e-4 * V);
}

// Overlapping blocks whose hop does not divide the ring: the overlap is added
// onto the previous block's tail and the rest written, also where a block or
// a frame runs across the ring's end. Each stream sample then sits in the
// ring once (twice where two blocks overlap), for both channels.
TEST(VoiceDetectionStep, OverlappedBlocksRebuildTheStreamAcrossTheRingsEnd) {
    VoiceRig rig;
    constexpr int32_t kRing = VoiceDetection::kRingFloats;
    constexpr int32_t n = 2048, overlap = 700, hop = n - overlap;
    rig.format.overlap = overlap;
    rig.format.hop = hop;
    const int32_t blocks = 3 * kRing / hop;  // the ring's end crossed three times
    const int32_t total = (blocks - 1) * hop + n;
    std::vector<float> stream[2];
    for (int32_t c = 0; c < 2; c++) {
        stream[c].resize(total);
        for (int32_t s = 0; s < total; s++) stream[c][s] = static_cast<float>((s * 37 + c * 11) % 2001 - 1000);
    }
    for (int32_t b = 0; b < blocks; b++) {
        for (int32_t c = 0; c < 2; c++)
            std::copy_n(stream[c].begin() + b * hop, n, rig.block.begin() + c * kStride);
        voice_detection_block(rig.vd.get(), rig.format, rig.block.data(), 2, 0);
    }
    // The last stretch that no later block has overwritten.
    for (int32_t c = 0; c < 2; c++)
        for (int32_t s = total - (kRing - n); s < total; s++) {
            const int32_t into = s % hop;
            const bool twice = s >= hop && s < (blocks - 1) * hop + overlap && into < overlap;
            ASSERT_EQ(rig.vd->ring[c][s & (kRing - 1)], stream[c][s] * (twice ? 2.0f : 1.0f))
                << "channel " << c << " sample " << s;
        }
    EXPECT_TRUE(std::isfinite(rig.vd->voice_value));
}

TEST(VoiceDetectionStep, MonoSilenceAndEmptyBands) {
    {
        // Mono: stereo value 0, F = 1: with the band analysis off the voice value is 1.
        VoiceRig rig;
        rig.settings.PARAM_VoiceDetection_VoiceSibilanceOn = 0;
        rig.vd->stereo_value = 0.7f;
        const std::vector<float> x = noise(2048, 5000.0f, 1);
        std::copy(x.begin(), x.end(), rig.block.begin());
        EXPECT_EQ(voice_detection_block(rig.vd.get(), rig.format, rig.block.data(), 1, 0), 1.0f);
        EXPECT_EQ(rig.vd->stereo_value, 0.0f);
    }
    {
        // Silent stereo: speed 0 and m = 0, the stereo value stays.
        VoiceRig rig;
        rig.settings.PARAM_VoiceDetection_VoiceSibilanceOn = 0;
        rig.vd->stereo_value = 0.3f;
        for (int32_t b = 0; b < 3; b++) voice_detection_block(rig.vd.get(), rig.format, rig.block.data(), 2, 0);
        EXPECT_EQ(rig.vd->stereo_value, 0.3f);
        EXPECT_FLOAT_EQ(rig.vd->voice_value, 0.7f);
    }
    {
        // A band whose edges fall into one bin has level 0: the sibilant
        // peak then follows only the vowel level.
        VoiceRig rig;
        rig.settings.PARAM_VoiceDetection_VoiceSiliblesStart = 5000.0f;
        rig.settings.PARAM_VoiceDetection_VoiceSiliblesStop = 5005.0f;
        const std::vector<float> x = noise(2048, 5000.0f, 2);
        std::copy(x.begin(), x.end(), rig.block.begin());
        voice_detection_block(rig.vd.get(), rig.format, rig.block.data(), 1, 0);
        EXPECT_FLOAT_EQ(rig.vd->tracking[1][0], 0.075f * rig.vd->tracking[0][0]);
        EXPECT_TRUE(std::isfinite(rig.vd->voice_value));
    }
}

// Speech against music from a cold start behind a lead-in of filter residue
// (far under one step of a 16-bit sample): short phrases of vowels and
// sibilants in turn, with pauses, are taken for speech within a few seconds;
// the same vowels and sibilants sounding together are taken for music.
TEST(VoiceDetectionStep, ShortPhrasesAfterAResidueLeadInReadAsSpeechAndChordsAsMusic) {
    constexpr double fs = 44100.0;
    // Vowel: harmonics of 150 Hz to 1.5 kHz; sibilant: 40 tones over 5-10 kHz.
    auto vowel = [](int64_t s) {
        double x = 0.0;
        for (int h = 1; h <= 10; h++) x += std::sin(2.0 * kPi * 150.0 * h * s / fs) / h;
        return 4000.0 * x;
    };
    auto sibilant = [](int64_t s) {
        double x = 0.0;
        for (int k = 0; k < 40; k++) x += std::sin(2.0 * kPi * (5000.0 + 125.0 * k) * s / fs + 0.7 * k * k);
        return 150.0 * x;
    };
    struct Case {
        const char* name;
        bool together;
        float low, high;  // bounds of the voice value over the last second
    };
    for (const Case& k : {Case{"phrases", false, 0.8f, 1.0f}, Case{"chords", true, 0.0f, 0.1f}}) {
        SCOPED_TRACE(k.name);
        VoiceRig rig;
        const int64_t lead = static_cast<int64_t>(fs), total = static_cast<int64_t>(8 * fs);
        float low = 1.0f, high = 0.0f;
        for (int64_t start = 0; start + 2048 <= total; start += 2048) {
            for (int32_t i = 0; i < 2048; i++) {
                const int64_t s = start + i;
                double x = 1e-4 * std::sin(0.37 * s);  // the residue
                if (s >= lead) {
                    // Two-second phrases: two vowels, then one short sibilant and a pause.
                    const double t = std::fmod(static_cast<double>(s - lead) / fs, 2.0);
                    if (k.together)
                        x = (vowel(s) + sibilant(s)) * (0.6 + 0.4 * std::cos(2.0 * kPi * t / 0.5));
                    else
                        x = t < 0.4 ? vowel(s) : t < 0.6 ? 0.0 : t < 1.0 ? vowel(s) : t < 1.08 ? sibilant(s) : 0.0;
                }
                rig.block[i] = static_cast<float>(x);
            }
            const float value = voice_detection_block(rig.vd.get(), rig.format, rig.block.data(), 1, 0);
            if (start >= total - static_cast<int64_t>(fs)) {
                low = std::min(low, value);
                high = std::max(high, value);
            }
        }
        EXPECT_GE(low, k.low);
        EXPECT_LE(high, k.high);
        // The scores are levels against their followers: at most 1.
        EXPECT_LE(rig.vd->tracking[4][0], 1.0f);
        EXPECT_LE(rig.vd->tracking[5][0], 1.0f);
    }
}

TEST(VoiceDetectionStep, ChainValueIsZeroWithDetectionOff) {
    FrontRig rig;
    rig.Edit([](BlockSwitches& s) { s.pass_mode = 1; });
    rig.context->voice_detection->voice_value = 0.8f;
    rig.Run();
    EXPECT_EQ(rig.context->ChainForThread(0)->voice_value, 0.0f);
    record_parts::voice_detection(*rig.settings).PARAM_VoiceDetection_On = 1;
    rig.Run();
    EXPECT_EQ(rig.context->ChainForThread(0)->voice_value, rig.context->voice_detection->voice_value);
}

// ---- delossifier spectral pass ----

TEST(DelossifierPass, SubFrameCount) {
    EXPECT_EQ(delossifier_subframes(4096), 57);
    EXPECT_EQ(delossifier_subframes(4224), 58);
    EXPECT_EQ(delossifier_subframes(2048), 41);
}

TEST(DelossifierPass, GainTableSteadyAndOnset) {
    const int32_t K = 57;
    float E[64][16], G[64][16];
    // Steady material: gain 1 in every band of rows 9 .. K - 9.
    for (auto& row : E)
        for (float& e : row) e = 500.0f;
    delossifier_gain_table(E, K, 1.5f, G);
    for (int32_t k = 9; k < K - 8; k++)
        for (int32_t b = 0; b < 10; b++) ASSERT_FLOAT_EQ(G[k][b], 1.0f) << k << " " << b;
    // An onset in sub-frame 30 with codec smear (ten times the earlier level)
    // in the eight sub-frames before it: those are lowered in the upper bands,
    // no further than the floor (the mean level of the earlier stretch), and
    // the lowest bands stay.
    for (int32_t k = 0; k < 64; k++)
        for (int32_t b = 0; b < 16; b++) E[k][b] = k < 22 ? 10.0f : k < 30 ? 100.0f : 10000.0f;
    delossifier_gain_table(E, K, 1.0f, G);
    EXPECT_NEAR(G[22][6], 0.1f, 1e-3f);
    for (int32_t k = 22; k < 29; k++) {
        EXPECT_LT(G[k][6], 0.75f) << k;
        EXPECT_EQ(G[k][0], 1.0f) << k;
    }
    for (int32_t k = 31; k < K - 9; k++) EXPECT_FLOAT_EQ(G[k][6], 1.0f) << k;
}

struct PassRig {
    FftTable fft;
    DelossifierParams params;
    std::unique_ptr<Delossifier> d{new Delossifier()};
    // Blocks that do not overlap and no analysis windows (windows of ones):
    // the rings hold the plain input stream.
    int32_t length = 4096;
    std::vector<float> Run(const std::vector<float>& x, bool difference) {
        const int32_t n = length;
        params.difference = difference ? 1 : 0;
        std::vector<float> block(2 * kStride), y(x.size());
        for (size_t b = 0; b + n <= x.size(); b += n) {
            std::copy(x.begin() + b, x.begin() + b + n, block.begin());
            std::copy(x.begin() + b, x.begin() + b + n, block.begin() + kStride);
            EXPECT_TRUE(kvtest::run_block(*d, params, block.data(), 2, n, 44100.0f, nullptr));
            std::copy(block.begin(), block.begin() + n, y.begin() + b);
        }
        return y;
    }
};

constexpr int32_t kPassDelay = 2880;

// Steady material passes unchanged, delayed by 2,880 samples: the synthesis
// windows add up to 1 and every gain is 1.
TEST(DelossifierPass, SteadyMaterialPassesDelayed) {
    PassRig rig;
    std::vector<float> x(4096 * 5);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = static_cast<float>(6000.0 * std::sin(2.0 * kPi * 997.0 * i / 44100.0) +
                                  2000.0 * std::sin(2.0 * kPi * 7001.0 * i / 44100.0));
    const std::vector<float> y = rig.Run(x, false);
    double err = 0.0;
    for (size_t i = 4096 * 2; i < x.size(); i++) err = std::max(err, std::fabs(double(y[i]) - x[i - kPassDelay]));
    EXPECT_LT(err, 0.05);
}

// A loud broadband onset after quiet noise: the pre-echo region (the few
// hundred samples before the onset) loses energy in the upper bands, the
// material well before it and after the onset does not; with the difference
// flag the block carries what was removed, so the two outputs add up to the
// delayed input.
TEST(DelossifierPass, PreEchoIsLoweredAndDifferenceCarriesTheRest) {
    const int32_t onset = 4096 * 2 + 1500;
    std::vector<float> x = noise(4096 * 4, 20.0f, 5);
    const std::vector<float> loud = noise(4096 * 4, 12000.0f, 6);
    for (size_t i = onset; i < x.size(); i++) x[i] = loud[i];
    PassRig normal, diff;
    const std::vector<float> y = normal.Run(x, false);
    const std::vector<float> r = diff.Run(x, true);
    auto energy = [](const std::vector<float>& v, int32_t from, int32_t to, int32_t shift) {
        double e = 0.0;
        for (int32_t i = from; i < to; i++) e += double(v[i + shift]) * v[i + shift];
        return e;
    };
    // Output index i shows input sample i - kPassDelay.
    const double pre_in = energy(x, onset - 600, onset - 100, 0);
    const double pre_out = energy(y, onset - 600, onset - 100, kPassDelay);
    EXPECT_LT(pre_out, 0.8 * pre_in);
    const double post_in = energy(x, onset + 1200, onset + 2200, 0);
    const double post_out = energy(y, onset + 1200, onset + 2200, kPassDelay);
    EXPECT_NEAR(post_out / post_in, 1.0, 0.05);
    double err = 0.0;
    for (int32_t i = 4096 * 2; i < 4096 * 4; i++)
        err = std::max(err, std::fabs(double(y[i]) + r[i] - x[i - kPassDelay]));
    EXPECT_LT(err, 0.05);
}

// With blocks that overlap by more than half, the input ring is rebuilt
// through per-channel work rows carried from block to block: after a Reset
// the next block comes out as a fresh module gives it, whatever the blocks
// before it left in those rows.
TEST(DelossifierPass, ResetForgetsTheHalfOverlapWorkRows) {
    FftTable fft;
    constexpr int32_t kN = 4096;
    const BlockSpec spec = kvtest::block_spec(44100.0f, kN, 2, nullptr, 3 * kN / 4);
    DelossifierParams params;
    auto run = [&](Delossifier& d, const std::vector<float>& x) {
        std::vector<float> block(2 * kStride, 0.0f);
        std::copy(x.begin(), x.end(), block.begin());
        std::copy(x.begin(), x.end(), block.begin() + kStride);
        EXPECT_TRUE(d.PrepareFor(spec, {}));
        d.SetParams(params);
        StereoBlock view(block.data(), 2, kN);
        d.Process(view);
        return block;
    };
    const std::vector<float> loud = noise(kN, 12000.0f, 7), quiet = noise(kN, 30.0f, 8);
    std::unique_ptr<Delossifier> used{new Delossifier()}, fresh{new Delossifier()};
    for (int32_t k = 0; k < 8; k++) run(*used, loud);
    used->Reset();
    double largest = 0.0;
    for (int32_t k = 0; k < 4; k++) {
        const std::vector<float> from_used = run(*used, quiet), from_fresh = run(*fresh, quiet);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < kN; i++) {
                largest = std::max(largest, std::fabs(double(from_fresh[c * kStride + i])));
                ASSERT_EQ(from_used[c * kStride + i], from_fresh[c * kStride + i]) << "block " << k << " sample " << i;
            }
    }
    EXPECT_GT(largest, 1.0) << "the quiet blocks come through";
}

// A block longer than the tables hold is refused (no table overrun).
TEST(DelossifierPass, BlocksBeyondTheTablesAreRefused) {
    PassRig rig;
    std::vector<float> block(2 * 8192 + 64, 1.0f);
    EXPECT_FALSE(kvtest::run_block(*rig.d, rig.params, block.data(), 1, 8192, 44100.0f, nullptr));
    EXPECT_EQ(block[100], 1.0f);
}

}  // namespace

// ---- DC, ANAL FM DE and DL's hole filler through the frame ----

namespace {

// Power spectrum of Hann-windowed frames (FFTW), summed over the frames added.
struct PowerMeter {
    explicit PowerMeter(int32_t n_in) : n(n_in), acc(n_in / 2 + 1, 0.0) {
        buf = fftwf_alloc_real(n);
        bins = fftwf_alloc_complex(n / 2 + 1);
        plan = fftwf_plan_dft_r2c_1d(n, buf, bins, FFTW_ESTIMATE);
    }
    ~PowerMeter() {
        fftwf_destroy_plan(plan);
        fftwf_free(buf);
        fftwf_free(bins);
    }
    void Add(const float* x) {
        for (int32_t i = 0; i < n; i++) buf[i] = x[i] * static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * (i + 0.5) / n));
        fftwf_execute(plan);
        for (int32_t k = 0; k <= n / 2; k++) acc[k] += double(bins[k][0]) * bins[k][0] + double(bins[k][1]) * bins[k][1];
    }
    double Band(double f0, double f1, double fs) const {
        double s = 0.0;
        for (int32_t k = static_cast<int32_t>(f0 * n / fs); k <= std::min(static_cast<int32_t>(f1 * n / fs), n / 2); k++)
            s += acc[k];
        return s;
    }
    int32_t n;
    std::vector<double> acc;
    float* buf;
    fftwf_complex* bins;
    fftwf_plan plan;
};

// Magnitude of bin k of x[0 .. n-1] (FFTW, no window), divided by n/2: the
// amplitude of a sine that completes k periods in the block.
double bin_amplitude(const float* x, int32_t n, int32_t k) {
    float* buf = fftwf_alloc_real(n);
    fftwf_complex* bins = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, buf, bins, FFTW_ESTIMATE);
    std::copy(x, x + n, buf);
    fftwf_execute(plan);
    const double a = std::hypot(double(bins[k][0]), double(bins[k][1])) / (n / 2);
    fftwf_destroy_plan(plan);
    fftwf_free(buf);
    fftwf_free(bins);
    return a;
}

}  // namespace

// A sine clipped at half its peak, framed as the block body frames it (each
// block windowed by the analyzer's basic shape): DC builds the declipper's
// window set from the framing and brings the blocks much closer to the
// windowed unclipped sine.
TEST(FrontStages, DeclipperRestoresASineClippedAtHalfItsPeak) {
    FrontRig rig;  // 4,096 samples, overlap 1,024, 48 kHz
    ChainContext* c = rig.context.get();
    declipper_on(c);
    rig.Edit([](BlockSwitches& s) { s.pass_mode = 1; });
    ASSERT_NE(c->declipper, nullptr);
    const float* b = rig.analyzer.Window(4);
    const int32_t n = rig.format.length, hop = rig.format.hop;
    const double peak = 20000.0, clip = 0.5 * peak;
    auto sine = [&](int64_t j) { return peak * std::sin(2.0 * kPi * 441.0 * static_cast<double>(j) / 48000.0 + 0.3); };
    std::vector<double> ref(n);
    double signal = 0.0, error_in = 0.0, error_out = 0.0;
    for (int32_t block = 0; block < 10; block++) {
        for (int32_t i = 0; i < n; i++) {
            const double x = sine(static_cast<int64_t>(block) * hop + i);
            ref[i] = x * b[i];
            rig.block[i] = static_cast<float>(std::clamp(x, -clip, clip) * b[i]);
        }
        const std::vector<float> in(rig.block.begin(), rig.block.begin() + n);
        rig.Run(1);
        if (block < 2) continue;
        for (int32_t i = 64; i < n - 64; i++) {
            signal += ref[i] * ref[i];
            error_in += (in[i] - ref[i]) * (in[i] - ref[i]);
            error_out += (rig.block[i] - ref[i]) * (rig.block[i] - ref[i]);
        }
    }
    const double ser_in = 10.0 * std::log10(signal / error_in);
    const double ser_out = 10.0 * std::log10(signal / std::max(error_out, 1e-30));
    std::printf("  clipped sine: SER %.2f dB in, %.2f dB out\n", ser_in, ser_out);
    EXPECT_GT(ser_out, ser_in + 6.0);
    // The window set follows the framing: the analyzer's shape and level.
    ASSERT_NE(c->declipper->window_set(), nullptr);
    const DeclipperWindowSet& set = *c->declipper->window_set();
    EXPECT_EQ(set.length, n);
    EXPECT_EQ(set.level_floor, rig.analyzer.blockLevel);
    for (int32_t i = 0; i < n; i += 97) ASSERT_NEAR(set.w[i], b[i], 1e-6f) << i;
}

// ANAL FM DE: the input's de-emphasis follows the first-order curve of its
// time constant (1 / sqrt(1 + (2 pi f tau)^2)); a negative emphasis type or a
// clear switch leaves the block alone.
TEST(FrontStages, InputDeemphasisFollowsItsTimeConstant) {
    struct Case {
        const char* name;
        uint8_t on;
        int32_t type;
        double tau;  // 0: no de-emphasis
    } cases[] = {
        {"50 us", 1, 0, 50e-6},
        {"75 us", 1, 1, 75e-6},
        {"negative type", 1, -1, 0.0},
        {"switch off", 0, 0, 0.0},
    };
    FrontRig rig;
    ChainContext* c = rig.context.get();
    ASSERT_NE(c->fm_deemphasis_analysis, nullptr);
    rig.Edit([](BlockSwitches& s) { s.pass_mode = 1; });
    const int32_t n = rig.format.length;
    const int32_t bins[] = {20, 341, 853};  // whole periods in the block: 234, 3,996 and 9,996 Hz
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        c->stage_switches.fm_analysis = tc.on;
        c->stage_switches.fm_emphasis_type = tc.type;
        for (int32_t i = 0; i < n; i++) {
            double x = 0.0;
            for (int32_t k : bins) x += 3000.0 * std::cos(2.0 * kPi * k * i / n + k);
            rig.block[i] = static_cast<float>(x);
        }
        rig.Run(1);
        for (int32_t k : bins) {
            const double f = 48000.0 * k / n;
            const double expected = 1.0 / std::sqrt(1.0 + std::pow(2.0 * kPi * f * tc.tau, 2.0));
            const double got = bin_amplitude(rig.block.data(), n, k) / 3000.0;
            EXPECT_NEAR(20.0 * std::log10(got), 20.0 * std::log10(expected), 0.3) << f << " Hz";
        }
    }
}

// DL's hole filler on a codec-like cut (pink noise low-passed at 11 kHz by
// sox): with only the filler switched on (no spectral pass) the chain's filler
// runs on every block, stays finite and leaves the band below the cut alone;
// the context reports the filler's value and the chain's filler as the one
// used last.
// The hole filler on programme with a codec-like cut at 11 kHz (sox's steep
// sinc low-pass on pink noise), measured with FFTW against the block that
// went in: the band above the cut gains more than 6 dB, the band below stays
// within 0.5 dB. The filler's knee tracking needs a few seconds of programme
// before it fills, so the run is six seconds long and the first second is not
// measured. "Generate highest frequencies" (top type 2) lets it regenerate
// above the detected top; the default top type cuts the generation there.
TEST(FrontStages, HoleFillerRunsOnACodecCut) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox missing";
    kvtest::TempDir dir;
    const std::string path = dir.file("cut.raw");
    ASSERT_EQ(std::system(("sox -R -q -n -r 48000 -c 1 -b 32 -e float -t raw " + path +
                           " synth 6 pinknoise vol 0.5 sinc -11k")
                              .c_str()),
              0);
    std::vector<float> x;
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        float buf[4096];
        size_t got;
        while ((got = std::fread(buf, sizeof(float), 4096, f)) > 0) x.insert(x.end(), buf, buf + got);
        std::fclose(f);
        for (float& v : x) v *= 32768.0f;
    }
    FrontRig rig;
    ChainContext* c = rig.context.get();
    c->stage_switches.delossifier_hole = 1;
    c->stage_switches.hole_run = 1;
    record_parts::delossifier_hole(*rig.settings).reconstruct_top_type = 2;
    rig.Edit([](BlockSwitches& s) { s.pass_mode = 1; });
    const int32_t n = rig.format.length, hop = rig.format.hop;
    PowerMeter in_meter(n), out_meter(n);
    int32_t block = 0;
    for (size_t pos = 0; pos + n <= x.size(); pos += hop, block++) {
        rig.Fill(x, x, static_cast<int32_t>(pos));
        const std::vector<float> in(rig.block.begin(), rig.block.begin() + n);
        rig.Run(2);
        for (int32_t i = 0; i < n; i++) ASSERT_TRUE(std::isfinite(rig.block[i]) && std::isfinite(rig.block[kStride + i]));
        if (block * hop >= 48000) {
            in_meter.Add(in.data());
            out_meter.Add(rig.block.data());
        }
    }
    ASSERT_GT(block, 80);
    ProcessingChain* p = c->ChainForThread(0);
    ASSERT_NE(p->delossifier_hole, nullptr);
    EXPECT_EQ(c->last_hole.load(), p->delossifier_hole);
    // The filler calibrated itself in its first call and built its frame
    // tables for the block framing.
    EXPECT_EQ(inside(p->delossifier_hole).calibration_state, -1);
    EXPECT_GT(inside(p->delossifier_hole).frame_count, 0);
    EXPECT_EQ(p->hole_result, p->delossifier_hole->DetectedCutoff());
    const double fs = 48000.0;
    const double above = 10.0 * std::log10(out_meter.Band(11800.0, 14000.0, fs) / in_meter.Band(11800.0, 14000.0, fs));
    const double below = 10.0 * std::log10(out_meter.Band(1000.0, 9500.0, fs) / in_meter.Band(1000.0, 9500.0, fs));
    EXPECT_GT(above, 6.0);
    EXPECT_NEAR(below, 0.0, 0.5);
}


// The Dehummer's place: the repair page's "after the Declipper" setting
// (pnr_after_declipper) or the block switches' position flag moves it from PN
// to PN2; the dehummer switch gates both places.
TEST(FrontGates, DehummerPlaceFollowsThePageSettingAndTheBlockFlag) {
    struct Case {
        int32_t page_after;
        uint8_t block_after;
        uint8_t dehummer;
        uint8_t before, after;  // PN, PN2
    };
    const Case cases[] = {
        {0, 0, 1, 1, 0}, {1, 0, 1, 0, 1}, {0, 1, 1, 0, 1}, {1, 1, 1, 0, 1}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    };
    FrontRig rig;
    ProcessingChain* chain = rig.Chain();
    ASSERT_NE(chain, nullptr);
    for (const Case& c : cases) {
        record_parts::page_fields(*rig.settings).repair.pnr_after_declipper = c.page_after;
        rig.context->stage_switches.dehummer = c.dehummer;
        chain->switches.dehummer_position = c.block_after;
        const ChainCall call(rig.context.get(), 0, chain, rig.block.data(), nullptr);
        EXPECT_EQ(dehum_before_switch(call), c.before) << c.page_after << " " << int(c.block_after);
        EXPECT_EQ(dehum_after_switch(call), c.after) << c.page_after << " " << int(c.block_after);
    }
}
