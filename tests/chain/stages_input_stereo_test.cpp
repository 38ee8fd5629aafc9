// Stage checks of the input, phase rotation, stereo, fake stereo and pre-amplifier stages (II, PR ETC, ST, SD, DL).
#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/bandpass_settings.h"
#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/chain_rig.h"
#include "chain/input_stereo_settings.h"
#include "chain/module_params.h"
#include "chain/processing_chain.h"
#include "chain/record_parts.h"
#include "chain/stages_input_stereo.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/module_resets.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "modules/phase/phase_rotator_settings.h"
#include "modules/restoration/input_highpass.h"
#include "modules/stereo/fake_stereo.h"
#include "modules/stereo/reverb_protection_settings.h"
#include "modules/stereo/stereo_delay_settings.h"
#include "modules/stereo/stereo_matrix_settings.h"
#include "modules/stereo/stereo_reverb_settings.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr int32_t kN = 2048;
constexpr int32_t kOverlap = 512;
constexpr int32_t kHop = kN - kOverlap;
constexpr float kRate = 48000.0f;

using namespace chain_rig;

// The rig's blocks (2,048 samples by default, with a window record) go
// through both chain frames as the block body runs them; `block` then holds
// the block as it left DL (taken when ND stores its checkpoint), so that the
// stages of other groups do not enter the checks.
struct Rig : ChainRig {
    BandpassSettings bandpass;
    std::vector<float> after_dl;
    std::function<void()> at_nd;  // runs when ND stores its checkpoint

    static void Capture(void* user, int32_t, const char* text) {
        auto* self = static_cast<Rig*>(user);
        if (std::string(text) != "Chain_HQ PC ND") return;
        self->after_dl = self->block;
        if (self->at_nd) self->at_nd();
    }

    explicit Rig(int32_t length = kN, int32_t overlap = kOverlap, int32_t log2 = 11, float rate = kRate)
        : ChainRig(RigFormat{log2, overlap, rate, /*analyzer=*/true}) {
        (void)length;  // the block length is 2^log2
        context->bandpass = &bandpass;
        Observe(&Rig::Capture, this);
    }
    ~Rig() override { context->bandpass = nullptr; }

    void Switches(void (*edit)(BlockSwitches&)) { Edit(edit); }
    StageSwitches& sw() { return Sw(); }
    // The stereo delay's record as it stands, with its switch, as its
    // derivation publishes them.
    void PublishStereoDelay(uint8_t on = 1) {
        context->module_params->stereo_delay.Publish(on, record_parts::stereo_delay(*settings));
    }
    // The same for the phase rotation (its switch is the FFT rotation's).
    void PublishPhaseRotator(uint8_t fft_rotation) {
        sw().fft_rotation = fft_rotation;
        context->module_params->phase_rotator.Publish(fft_rotation, record_parts::phase_rotator(*settings));
    }
    // The same for the stereo reverb (its equaliser off).
    void PublishStereoReverb(uint8_t on = 1) {
        StereoReverbParams params;
        params.record = record_parts::stereo_reverb(*settings);
        context->module_params->stereo_reverb.Publish(on, params);
    }
    // The same for the fake stereo.
    void PublishFakeStereo(uint8_t on = 1) {
        context->module_params->fake_stereo.Publish(on, record_parts::fake_stereo(*settings));
    }

    // The same for the azimuth and the stereo image (the first two stereo
    // records) and the reverb protection (its defaults).
    void PublishStereoImages() {
        const auto& records = record_parts::stereo_matrix(*settings);
        context->module_params->stereo_azimuth.Publish(1, {records[0], StereoImageEnvelope::kWithPhaseLimit});
        context->module_params->stereo_boost.Publish(1, {records[1], StereoImageEnvelope::kAlways});
        context->module_params->reverb_protection.Publish(1, ExcessiveReverbProtectionParams{});
    }

    void Run(int32_t channels = 2) {
        RunFrames(channels);
        ASSERT_EQ(after_dl.size(), block.size());
        block = after_dl;
        after_dl.clear();
    }
};

struct Tone {
    double hz;
    double amplitude;
    double phase;
};
double stream_sample(const std::vector<Tone>& tones, double dc, int64_t t, double rate = kRate) {
    double v = dc;
    for (const Tone& tone : tones) v += tone.amplitude * std::sin(2.0 * kPi * tone.hz * t / rate + tone.phase);
    return v;
}

// Block b of the framing: samples b x hop .. b x hop + N - 1 of the stream,
// with `windowed` under the block body's input window (window 4 of the
// record), as the chain receives them.
void load_block(Rig& rig, int32_t b, const std::vector<Tone>& left, const std::vector<Tone>& right,
                double dc = 0.0, bool windowed = false) {
    const int64_t start = static_cast<int64_t>(b) * rig.format.hop;
    const float* w = rig.analyzer.Window(4);
    for (int32_t i = 0; i < rig.format.length; i++) {
        const double g = windowed ? w[i] : 1.0;
        rig.ch(0)[i] = static_cast<float>(g * stream_sample(left, dc, start + i, rig.format.rate));
        rig.ch(1)[i] = static_cast<float>(g * stream_sample(right, dc, start + i, rig.format.rate));
    }
}

// Magnitudes |X[k]| of x[0 .. n-1] by FFTW.
std::vector<double> magnitudes(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    std::vector<std::complex<float>> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftwf_complex*>(out.data()),
                                            FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<double> m(out.size());
    for (size_t k = 0; k < out.size(); k++) m[k] = std::abs(out[k]);
    return m;
}
std::vector<std::complex<double>> spectrum(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    std::vector<std::complex<float>> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftwf_complex*>(out.data()),
                                            FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    return std::vector<std::complex<double>>(out.begin(), out.end());
}

double max_difference(const float* a, const float* b, int32_t n) {
    double m = 0.0;
    for (int32_t i = 0; i < n; i++) m = std::max(m, std::fabs(static_cast<double>(a[i]) - b[i]));
    return m;
}

bool all_finite(const float* x, int32_t n) {
    for (int32_t i = 0; i < n; i++)
        if (!std::isfinite(x[i])) return false;
    return true;
}

struct RingStore {
    std::vector<float> samples = std::vector<float>(8192, 0.0f);
    ScopeRing ring;
    RingStore() {
        ring.samples = samples.data();
        ring.length = static_cast<int32_t>(samples.size());
    }
    bool fed_at_nd = false;
    bool Fed() const { return ring.write_pos != 0 || ring.wraps != 0; }
};

}  // namespace

// ---- pieces ----

TEST(InputStereoPieces, BandFilterEdgeNeverBelow16k) {
    const struct {
        float upper, edge;
    } cases[] = {{15000.0f, 16000.0f}, {15749.0f, 16000.0f}, {15750.0f, 16000.0f}, {18000.0f, 18250.0f},
                 {kNoUpperEdge, 100250.0f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(input_lowpass_edge(c.upper), c.edge) << c.upper;
}

TEST(InputStereoPieces, FakeStereoDelaySamples) {
    const struct {
        float delay, rate;
        int32_t samples;
    } cases[] = {
        {0.001f, 48000.0f, 48}, {-0.001f, 48000.0f, 48}, {1.0f, 44100.0f, 12288}, {0.01f, 192000.0f, 1919},  // 0.01f is just below 0.01
        {12287.5f / 48000.0f, 48000.0f, 12287},  // truncated, not limited
        {0.5f / 48000.0f, 48000.0f, 0},          // shorter than one sample
        {0.0f, 48000.0f, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(FakeStereo::DelaySamples(c.delay, c.rate), c.samples) << c.delay;
}

TEST(InputStereoPieces, DitherStaysBelowOneNanoAndUsesSixteenBits) {
    float lo = 1.0f, hi = 0.0f;
    uint32_t state = 0x2545F491u;
    for (int32_t i = 0; i < 200000; i++) {
        const float v = input_dither_value(state);
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1e-9f);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_LT(lo, 1e-13f);
    EXPECT_GT(hi, 0.99e-9f);
}

// The block form of the dither: the same values, bit for bit, on both
// channels or one, and the generator where one call per sample leaves it,
// for lengths around the group of eight and a whole block.
TEST(InputStereoPieces, BlockDitherMatchesOneValuePerSample) {
    const int32_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 1000, 4224};
    const uint32_t states[] = {0u, 1u, 0x2545F491u, 0xFFFFFFFFu};
    for (const int32_t length : lengths) {
        for (const uint32_t start : states) {
            for (const bool stereo : {false, true}) {
                std::vector<float> left(static_cast<size_t>(length) + 1), right(left.size());
                for (size_t i = 0; i < left.size(); i++) {
                    left[i] = 0.25f * static_cast<float>(i % 13) - 1.0f;
                    right[i] = 3e-10f * static_cast<float>(i % 5);
                }
                std::vector<float> want_left = left, want_right = right;
                uint32_t want_state = start;
                for (int32_t i = 0; i < length; i++) {
                    const float v = input_dither_value(want_state);
                    want_left[i] += v;
                    if (stereo) want_right[i] += v;
                }
                uint32_t state = start;
                add_input_dither(left.data(), stereo ? right.data() : nullptr, length, state);
                const std::string where = "length " + std::to_string(length) + " state " + std::to_string(start) +
                                          (stereo ? " stereo" : " mono");
                EXPECT_EQ(state, want_state) << where;
                EXPECT_EQ(0, std::memcmp(left.data(), want_left.data(), left.size() * sizeof(float))) << where;
                EXPECT_EQ(0, std::memcmp(right.data(), want_right.data(), right.size() * sizeof(float))) << where;
            }
        }
    }
}

// ---- gating through the frames ----

// Which of the rotation displays II and PR ETC feed, by the placement of the
// phase rotation and the bypass flag.
TEST(InputStereoStages, RotationDisplaysByPlacement) {
    const struct {
        uint8_t low_latency, fft, late, bypass;
        bool before, after;
    } cases[] = {
        {0, 0, 0, 0, true, true},   // no rotation: both show the input at II
        {0, 0, 0, 1, false, true},  // bypassed: only the after-rotation display
        {0, 0, 1, 0, false, false}, // late rotation: LP2 ETC feeds them
        {1, 0, 0, 0, true, true},   // impulse history in II
        {1, 0, 0, 1, false, true},
        {0, 1, 0, 0, true, true},   // rotator in PR ETC
        {0, 1, 0, 1, true, true},
    };
    for (const auto& c : cases) {
        Rig rig;
        RingStore before, after;
        rig.context->rotation_rings[0] = &before.ring;
        rig.context->rotation_rings[1] = &after.ring;
        rig.at_nd = [&] {
            before.fed_at_nd = before.Fed();
            after.fed_at_nd = after.Fed();
        };
        rig.sw().low_latency_rotation = c.low_latency;
        rig.PublishPhaseRotator(c.fft);
        static uint8_t late, bypass;
        late = c.late;
        bypass = c.bypass;
        rig.Switches([](BlockSwitches& s) {
            s.late_phase_rotation = late;
            s.bypass = bypass;
        });
        load_block(rig, 0, {{1000.0, 1000.0, 0.0}}, {{1000.0, 1000.0, 0.0}});
        rig.Run();
        EXPECT_EQ(before.fed_at_nd, c.before) << int(c.low_latency) << int(c.fft) << int(c.late) << int(c.bypass);
        EXPECT_EQ(after.fed_at_nd, c.after) << int(c.low_latency) << int(c.fft) << int(c.late) << int(c.bypass);
        rig.context->rotation_rings[0] = nullptr;
        rig.context->rotation_rings[1] = nullptr;
    }
}

// A bypassed block still gets its dither: below 1e-9, the same on both
// channels, and the rest of the stages leave it alone.
TEST(InputStereoStages, BypassStillDithers) {
    Rig rig;
    rig.Switches([](BlockSwitches& s) { s.bypass = 1; });
    rig.sw().input_highpass = 1;
    rig.sw().input_lowpass = 1;
    rig.PublishPhaseRotator(1);
    rig.sw().pre_amp_gain = 2.0f;
    rig.Run();
    int32_t nonzero = 0;
    for (int32_t i = 0; i < kN; i++) {
        ASSERT_GE(rig.ch(0)[i], 0.0f);
        ASSERT_LT(rig.ch(0)[i], 1e-9f);
        ASSERT_EQ(rig.ch(0)[i], rig.ch(1)[i]);
        nonzero += rig.ch(0)[i] > 0.0f ? 1 : 0;
    }
    EXPECT_GT(nonzero, kN / 2);
    EXPECT_EQ(pool_in_use(rig.pool), 0);
}

// Which step changes the block, by switch, hear stage and bypass flag. Each
// case turns on one step only.
TEST(InputStereoStages, StepGatingByHearAndBypass) {
    enum Step { kHighpass, kImpulseHistory, kRotator, kBandFilter, kPreAmp };
    const struct {
        Step step;
        int32_t hear;    // -1: hear off
        uint8_t on, bypass;
        bool changes;
    } cases[] = {
        {kHighpass, -1, 1, 0, true},       {kHighpass, 59, 1, 0, true},   {kHighpass, 58, 1, 0, false},
        {kHighpass, 18, 1, 0, false},      {kHighpass, -1, 0, 0, false},  {kHighpass, -1, 1, 1, false},
        {kImpulseHistory, 18, 1, 0, true}, {kImpulseHistory, 17, 1, 0, false},
        {kImpulseHistory, -1, 1, 1, false},
        {kRotator, 18, 1, 0, true},        {kRotator, 17, 1, 0, false},   {kRotator, -1, 0, 0, false},
        {kRotator, -1, 1, 1, false},
        {kBandFilter, 59, 1, 0, true},     {kBandFilter, 18, 1, 0, false}, {kBandFilter, -1, 1, 1, false},
        {kPreAmp, 14, 1, 0, true},         {kPreAmp, 13, 1, 0, false},    {kPreAmp, -1, 1, 1, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        record_parts::phase_rotator(*rig.settings).enabled = 1;
        record_parts::phase_rotator(*rig.settings).rotations = 3.0f;
        record_parts::phase_rotator(*rig.settings).startFrequency = 200.0f;
        record_parts::phase_rotator(*rig.settings).startSpeed = 500.0f;
        rig.bandpass.lower_edge = 120.0f;
        rig.bandpass.upper_edge = 15000.0f;
        rig.context->upper_edge_switch = 1;
        switch (c.step) {
            case kHighpass: rig.sw().input_highpass = c.on; break;
            case kImpulseHistory: rig.sw().low_latency_rotation = c.on; break;
            case kRotator: rig.PublishPhaseRotator(c.on); break;
            case kBandFilter: rig.sw().input_lowpass = c.on; break;
            case kPreAmp: rig.sw().pre_amp_gain = c.on ? 1.5f : 1.0f; break;
        }
        if (c.step == kImpulseHistory) rig.PublishPhaseRotator(0);  // the record it follows
        static uint8_t bypass;
        bypass = c.bypass;
        rig.Switches([](BlockSwitches& s) { s.bypass = bypass; });
        rig.Hear(c.hear);
        const std::vector<Tone> tones = {{50.0, 800.0, 0.3}, {1000.0, 800.0, 0.0}, {20000.0, 800.0, 1.0}};
        load_block(rig, 0, tones, tones, 300.0);
        const std::vector<float> before = rig.block;
        rig.Run();
        const double change =
            std::max(max_difference(rig.ch(0), before.data(), kN), max_difference(rig.ch(1), before.data() + kStride, kN));
        EXPECT_EQ(change > 1.0, c.changes) << "step " << c.step << " hear " << c.hear << " on " << int(c.on)
                                           << " bypass " << int(c.bypass) << " change " << change;
        EXPECT_TRUE(all_finite(rig.ch(0), kN) && all_finite(rig.ch(1), kN));
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// SD's stereo delay runs on its published switch at hear level 11 and up,
// with the record published with it, and never on a bypassed block.
TEST(InputStereoStages, StereoDelayRunsOnItsSwitchAndRecord) {
    const struct {
        uint8_t on;
        int32_t hear;
        uint8_t bypass;
        float level;
        bool changes;
    } cases[] = {
        {1, -1, 0, 1.0f, true}, {1, 11, 0, 1.0f, true}, {1, 10, 0, 1.0f, false},
        {0, -1, 0, 1.0f, false}, {1, -1, 1, 1.0f, false}, {1, -1, 0, 0.0f, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        record_parts::stereo_delay(*rig.settings).level = c.level;
        rig.PublishStereoDelay(c.on);
        record_parts::stereo_delay(*rig.settings).level = 1.0f;  // not published: no effect
        static uint8_t bypass;
        bypass = c.bypass;
        rig.Switches([](BlockSwitches& s) { s.bypass = bypass; });
        rig.Hear(c.hear);
        double change = 0.0;
        for (int32_t b = 0; b < 4; b++) {
            load_block(rig, b, {{300.0, 3000.0, 0.0}, {2500.0, 800.0, 0.0}}, {{300.0, 2000.0, 1.0}}, 0.0, true);
            const std::vector<float> before = rig.block;
            rig.Run();
            change = std::max(change, max_difference(rig.ch(0), before.data(), kN));
        }
        EXPECT_EQ(change > 1.0, c.changes) << "on " << int(c.on) << " hear " << c.hear << " bypass "
                                           << int(c.bypass) << " level " << c.level << " change " << change;
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// The stereo delay is one module for every processing thread, and each
// thread's framing has tables of its own: blocks that come with another
// thread's tables (equal values, other memory) leave its delayed side
// running, so the output is that of blocks with one thread's tables.
TEST(InputStereoStages, StereoDelayKeepsItsStateAcrossTheThreadsTables) {
    std::vector<float> want, got;
    for (bool alternate : {false, true}) {
        Rig rig;
        record_parts::stereo_delay(*rig.settings).delay = 20.0f;
        rig.PublishStereoDelay();
        BlockAnalyzer other;
        ASSERT_TRUE(other.Init());
        other.Process(rig.format, 0);
        std::vector<float>& out = alternate ? got : want;
        for (int32_t b = 0; b < 6; b++) {
            rig.format.analyzer = alternate && (b & 1) ? static_cast<void*>(&other) : &rig.analyzer;
            load_block(rig, b, {{300.0, 3000.0, 0.0}, {2500.0, 800.0, 0.0}}, {{300.0, 2000.0, 1.0}}, 0.0, true);
            rig.Run();
            out.insert(out.end(), rig.block.begin(), rig.block.end());
        }
        rig.format.analyzer = &rig.analyzer;
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
}

// A mono block: no stereo step touches it, and with the hear-difference tap on
// every step's difference is silence.
TEST(InputStereoStages, MonoBlockUntouchedByStereoSteps) {
    for (uint8_t difference : {0, 1}) {
        Rig rig;
        StageSwitches& sw = rig.sw();
        sw.azimuth = 1;
        sw.reverb_protection = 1;
        sw.stereo_image = 1;
        record_parts::fake_stereo(*rig.settings).delay = 0.001f;
        rig.PublishFakeStereo();
        record_parts::stereo_matrix(*rig.settings)[1].lr_effects_on = 1;
        record_parts::stereo_matrix(*rig.settings)[1].lr_phase = 0.5f;
        record_parts::stereo_matrix(*rig.settings)[1].lr_boost = 1.5f;
        record_parts::stereo_matrix(*rig.settings)[0].difference = difference;
        record_parts::stereo_matrix(*rig.settings)[1].difference = difference;
        record_parts::stereo_matrix(*rig.settings)[1].lr_second_flag = difference;
        record_parts::stereo_delay(*rig.settings).difference = difference;
        rig.PublishStereoDelay();
        record_parts::stereo_reverb(*rig.settings).difference = difference;
        rig.PublishStereoReverb();
        static uint8_t tap;
        tap = difference;
        rig.Switches([](BlockSwitches& s) { s.hear_difference = tap; });
        load_block(rig, 0, {{440.0, 1000.0, 0.0}}, {{440.0, 1000.0, 0.0}}, 2000.0);
        const std::vector<float> before = rig.block;
        rig.PublishStereoImages();
        rig.Run(1);
        for (int32_t i = 0; i < kN; i++) {
            if (difference) {
                ASSERT_EQ(rig.ch(0)[i], 0.0f) << i;
            } else {
                ASSERT_EQ(rig.ch(0)[i], before[i]) << i;
            }
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// ---- signal checks ----

// II's highpass at a 120 Hz lower edge removes DC and 23 Hz but keeps 1 kHz:
// in the middle of a block of the running stream the mean goes to 0 and the
// RMS is the 1 kHz tone's.
TEST(InputStereoStages, HighpassRemovesLowEnd) {
    Rig rig;
    record_parts::highpass_order(*rig.settings).order = 4;
    rig.bandpass.lower_edge = 120.0f;
    rig.sw().input_highpass = 1;
    const std::vector<Tone> tones = {{1031.25, 1000.0, 0.0}, {23.4375, 1000.0, 0.5}};
    for (int32_t b = 0; b < 40; b++) {
        load_block(rig, b, tones, tones, 1000.0, true);
        rig.Run();
    }
    // 22 whole periods of the tone in the middle 1,024 samples.
    double mean = 0.0, power = 0.0;
    for (int32_t i = kOverlap; i < kN - kOverlap; i++) {
        mean += rig.ch(0)[i];
        power += static_cast<double>(rig.ch(0)[i]) * rig.ch(0)[i];
    }
    const int32_t count = kN - 2 * kOverlap;
    mean /= count;
    const double rms = std::sqrt(power / count - mean * mean);
    EXPECT_LT(std::fabs(mean), 10.0);
    EXPECT_NEAR(rms, 1000.0 / std::sqrt(2.0), 0.05 * 707.1);
    EXPECT_FLOAT_EQ(rig.context->highpass[0]->params().cutoff, 120.0f);
}

// PR ETC's rotator is an all-pass on the block's own FFT: every magnitude
// stays, phases move (FFTW on the block before and after).
TEST(InputStereoStages, RotatorKeepsMagnitudesAndTurnsPhases) {
    Rig rig;
    record_parts::phase_rotator(*rig.settings).enabled = 1;
    record_parts::phase_rotator(*rig.settings).rotations = 3.0f;
    record_parts::phase_rotator(*rig.settings).startFrequency = 100.0f;
    record_parts::phase_rotator(*rig.settings).startSpeed = 300.0f;
    rig.PublishPhaseRotator(1);
    const std::vector<Tone> tones = {{1500.0, 1000.0, 0.0}, {6000.0, 700.0, 0.2}, {300.0, 500.0, 1.0}};
    load_block(rig, 0, tones, tones, 0.0);
    const auto in = spectrum(rig.ch(0), kN);
    rig.Run();
    const auto out = spectrum(rig.ch(0), kN);
    double peak = 0.0;
    for (const auto& v : in) peak = std::max(peak, std::abs(v));
    double worst = 0.0, turned = 0.0;
    for (size_t k = 0; k < in.size(); k++) {
        worst = std::max(worst, std::fabs(std::abs(out[k]) - std::abs(in[k])));
        if (std::abs(in[k]) > 0.1 * peak) turned = std::max(turned, std::abs(out[k] - in[k]) / std::abs(in[k]));
    }
    EXPECT_LT(worst, 1e-3 * peak);
    EXPECT_GT(turned, 0.1);
    // Both channels got the same rotation.
    EXPECT_LT(max_difference(rig.ch(0), rig.ch(1), kN), 1e-2);
}

// The input band filter: with a 15 kHz bandpass edge it cuts at 16 kHz, so a
// 20 kHz tone goes and 1 kHz stays.
TEST(InputStereoStages, BandFilterCutsAboveItsEdge) {
    const struct {
        float upper;
        uint8_t second_flag;
        float edge;
        bool cuts;
    } cases[] = {{15000.0f, 0, 16000.0f, true}, {18000.0f, 0, 18250.0f, true}, {15000.0f, 1, 0.0f, false}};
    for (const auto& c : cases) {
        Rig rig;
        rig.bandpass.upper_edge = c.upper;
        rig.bandpass.second_flag = c.second_flag;
        rig.context->upper_edge_switch = 1;
        rig.sw().input_lowpass = 1;
        const std::vector<Tone> tones = {{1031.25, 1000.0, 0.0}, {20015.625, 1000.0, 0.0}};
        std::vector<double> in_mag;
        for (int32_t b = 0; b < 4; b++) {
            load_block(rig, b, tones, tones);
            if (b == 3) in_mag = magnitudes(rig.ch(0), kN);
            rig.Run();
        }
        const auto out_mag = magnitudes(rig.ch(0), kN);
        EXPECT_NEAR(out_mag[44] / in_mag[44], 1.0, 0.05) << c.upper;
        if (c.cuts) {
            EXPECT_LT(out_mag[854], 0.01 * in_mag[854]) << c.upper;
            EXPECT_FLOAT_EQ(rig.context->band_filters[0]->params->high_freq, c.edge);
        } else {
            EXPECT_NEAR(out_mag[854] / in_mag[854], 1.0, 1e-3);
        }
    }
}

// Stereo phase with a small turn: no FFT; the side is scaled by g, the mid
// stays. With the hear-difference tap the block becomes what the step removed.
TEST(InputStereoStages, StereoPhaseScalesTheSide) {
    for (uint8_t difference : {0, 1}) {
        Rig rig;
        StereoMatrixSettings& st = record_parts::stereo_matrix(*rig.settings)[1];
        st.lr_effects_on = 1;
        st.lr_phase = 0.03f;
        st.lr_boost = 1.2f;
        st.lr_second_flag = difference;
        static uint8_t tap;
        tap = difference;
        rig.Switches([](BlockSwitches& s) { s.hear_difference = tap; });
        load_block(rig, 0, {{440.0, 1000.0, 0.0}, {3000.0, 300.0, 0.0}}, {{700.0, 800.0, 0.3}});
        const std::vector<float> in = rig.block;
        rig.PublishStereoImages();
        rig.Run();
        double worst = 0.0;
        for (int32_t i = 0; i < kN; i++) {
            const double l = in[i], r = in[kStride + i];
            const double m = 0.5 * (l + r), s = l - r;
            double el = m + 0.6 * s, er = m - 0.6 * s;
            if (difference) {
                el = l - el;
                er = r - er;
            }
            worst = std::max({worst, std::fabs(rig.ch(0)[i] - el), std::fabs(rig.ch(1)[i] - er)});
        }
        EXPECT_LT(worst, 1e-3) << int(difference);
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// A half turn (a = 0.5) multiplies the side by -j below N/2: a side of
// sin(w n) becomes -cos(w n); g = 1 keeps its level.
TEST(InputStereoStages, StereoPhaseQuarterPeriodShift) {
    Rig rig;
    StereoMatrixSettings& st = record_parts::stereo_matrix(*rig.settings)[1];
    st.lr_effects_on = 1;
    st.lr_phase = 0.5f;
    st.lr_boost = 1.0f;
    const double w = 2.0 * kPi * 37.0 / kN;  // whole periods in the FFT
    for (int32_t i = 0; i < kN; i++) {
        rig.ch(0)[i] = static_cast<float>(1000.0 * std::sin(w * i) + 200.0 * std::cos(3 * w * i));
        rig.ch(1)[i] = static_cast<float>(200.0 * std::cos(3 * w * i));
    }
    rig.PublishStereoImages();
    rig.Run();
    double worst = 0.0;
    for (int32_t i = 0; i < kN; i++) {
        const double m = 500.0 * std::sin(w * i) + 200.0 * std::cos(3 * w * i);
        const double s = -1000.0 * std::cos(w * i);
        worst = std::max({worst, std::fabs(rig.ch(0)[i] - (m + 0.5 * s)), std::fabs(rig.ch(1)[i] - (m - 0.5 * s))});
    }
    EXPECT_LT(worst, 0.05);
}

// The stereo reverb adds only side signal: L + R stays, L - R changes once
// the room response exists.
TEST(InputStereoStages, ReverbKeepsTheMonoSum) {
    Rig rig;
    record_parts::stereo_reverb(*rig.settings).on = 1;
    record_parts::stereo_reverb(*rig.settings).collect_immediately = 1;
    record_parts::stereo_reverb(*rig.settings).room_x = 4.0f;
    record_parts::stereo_reverb(*rig.settings).room_y = 3.0f;
    record_parts::stereo_reverb(*rig.settings).room_z = 2.5f;
    rig.PublishStereoReverb();
    double side_change = 0.0;
    for (int32_t b = 0; b < 12; b++) {
        load_block(rig, b, {{440.0, 1000.0, 0.0}, {2500.0, 400.0, 0.0}}, {{660.0, 900.0, 0.5}});
        const std::vector<float> in = rig.block;
        rig.Run();
        ASSERT_TRUE(all_finite(rig.ch(0), kN) && all_finite(rig.ch(1), kN));
        double sum_err = 0.0;
        for (int32_t i = 0; i < kN; i++) {
            const double sum_in = static_cast<double>(in[i]) + in[kStride + i];
            sum_err = std::max(sum_err, std::fabs(rig.ch(0)[i] + rig.ch(1)[i] - sum_in));
            side_change = std::max(side_change, std::fabs((rig.ch(0)[i] - rig.ch(1)[i]) -
                                                          (static_cast<double>(in[i]) - in[kStride + i])));
        }
        EXPECT_LT(sum_err, 0.05) << b;
    }
    EXPECT_GT(side_change, 1.0);
    EXPECT_EQ(pool_in_use(rig.pool), 0);
}

// The fake stereo delays one channel by d samples in the running stream,
// found as the peak of the cross-correlation computed here in double; the
// sign of the delay picks the channel.
TEST(InputStereoStages, FakeStereoDelaysOneChannel) {
    for (float delay : {0.001f, -0.001f}) {
        Rig rig;
        record_parts::fake_stereo(*rig.settings).delay = delay;
        rig.PublishFakeStereo();
        // Broadband stream, the same on both channels.
        std::vector<double> stream(20 * kHop + kN);
        uint32_t r = 12345;
        for (double& v : stream) {
            r = r * 1103515245u + 12345u;
            v = (static_cast<double>((r >> 8) & 0xFFFF) / 32768.0 - 1.0) * 1000.0;
        }
        for (int32_t b = 0; b < 10; b++) {
            const float* w = rig.analyzer.Window(4);
            for (int32_t i = 0; i < kN; i++)
                rig.ch(0)[i] = rig.ch(1)[i] = static_cast<float>(w[i] * stream[b * kHop + i]);
            rig.Run();
        }
        const float* delayed = rig.ch(delay > 0.0f ? 1 : 0);
        const float* straight = rig.ch(delay > 0.0f ? 0 : 1);
        int32_t best_lag = -1;
        double best = -1.0;
        for (int32_t lag = 0; lag < 200; lag++) {
            double acc = 0.0;
            for (int32_t i = kOverlap; i < kN - kOverlap; i++) acc += static_cast<double>(delayed[i]) * straight[i - lag];
            if (acc > best) {
                best = acc;
                best_lag = lag;
            }
        }
        EXPECT_EQ(best_lag, 48) << delay;
        // In the middle of the block the delayed channel is the stream d samples back.
        const int64_t start = 9 * kHop;
        double worst = 0.0;
        for (int32_t i = kOverlap; i < kN - kOverlap; i++)
            worst = std::max(worst, std::fabs(delayed[i] - stream[start + i - 48]));
        EXPECT_LT(worst, 0.5) << delay;
    }
}

// A delay below one sample does nothing, not even to the ring (a delay set
// afterwards reads silence from before it, as a fresh module does); a mono
// block is never delayed.
TEST(InputStereoStages, FakeStereoWithoutDelayOrSecondChannel) {
    const struct {
        float delay;
        int32_t channels;
    } cases[] = {{0.5f / kRate, 2}, {0.001f, 1}};
    // The second block with a delay of 1 ms, in a fresh rig.
    const auto delayed_block = [](Rig& rig) {
        record_parts::fake_stereo(*rig.settings).delay = 0.001f;
        rig.PublishFakeStereo();
        load_block(rig, 1, {{440.0, 1000.0, 0.0}}, {{440.0, 1000.0, 0.0}}, 1500.0, true);
        rig.Run();
        return rig.block;
    };
    Rig fresh;
    const std::vector<float> want = delayed_block(fresh);
    for (const auto& c : cases) {
        Rig rig;
        record_parts::fake_stereo(*rig.settings).delay = c.delay;
        rig.PublishFakeStereo();
        load_block(rig, 0, {{440.0, 1000.0, 0.0}}, {{440.0, 1000.0, 0.0}}, 1500.0);
        const std::vector<float> before = rig.block;
        rig.Run(c.channels);
        EXPECT_EQ(std::memcmp(rig.block.data(), before.data(), before.size() * sizeof(float)), 0);
        if (c.channels == 2) {
            // (The input dither differs between the two rigs' blocks.)
            const std::vector<float> got = delayed_block(rig);
            EXPECT_LT(max_difference(got.data(), want.data(), static_cast<int32_t>(want.size())), 1e-3);
        }
    }
}

// The pre-amplifier: exactly 1.0 touches nothing, anything else multiplies
// every sample of every channel.
TEST(InputStereoStages, PreAmpGain) {
    for (float gain : {1.0f, 1.0001f, 0.5f}) {
        Rig rig;
        rig.sw().pre_amp_gain = gain;
        load_block(rig, 0, {{440.0, 1000.0, 0.0}}, {{550.0, 1000.0, 0.0}}, 3000.0);
        const std::vector<float> before = rig.block;
        rig.Run();
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < kN; i++) ASSERT_EQ(rig.ch(c)[i], before[c * kStride + i] * gain) << gain;
    }
}

// Every stage with its steps on: finite output for silence, DC and a
// full-scale square, stereo and mono, at 32 and 192 kHz.
TEST(InputStereoStages, AllStepsFiniteOnHardSignals) {
    for (float rate : {32000.0f, 192000.0f}) {
        for (int32_t signal = 0; signal < 3; signal++) {
            Rig rig(kN, kOverlap, 11, rate);
            record_parts::phase_rotator(*rig.settings).enabled = 1;
            record_parts::phase_rotator(*rig.settings).rotations = 2.0f;
            record_parts::stereo_reverb(*rig.settings).on = 1;
            record_parts::stereo_delay(*rig.settings).enabled = 1;
            record_parts::fake_stereo(*rig.settings).delay = 0.004f;
            record_parts::stereo_matrix(*rig.settings)[1].lr_effects_on = 1;
            record_parts::stereo_matrix(*rig.settings)[1].lr_phase = 0.3f;
            record_parts::stereo_matrix(*rig.settings)[1].lr_boost = 1.4f;
            rig.bandpass.lower_edge = 60.0f;
            StageSwitches& sw = rig.sw();
            sw.input_highpass = 1;
            rig.PublishPhaseRotator(1);
            sw.input_lowpass = 1;
            sw.azimuth = 1;
            sw.reverb_protection = 1;
            sw.stereo_image = 1;
            rig.PublishStereoDelay();
            rig.PublishStereoReverb();
            rig.PublishFakeStereo();
            rig.PublishStereoImages();
            sw.pre_amp_gain = 1.2f;
            for (int32_t b = 0; b < 4; b++) {
                for (int32_t i = 0; i < kN; i++) {
                    float v = 0.0f;
                    if (signal == 1) v = 20000.0f;
                    if (signal == 2) v = ((b * kHop + i) / 40) % 2 ? 32767.0f : -32768.0f;
                    rig.ch(0)[i] = v;
                    rig.ch(1)[i] = signal == 2 ? -v : v;
                }
                rig.Run(b % 2 ? 1 : 2);
                ASSERT_TRUE(all_finite(rig.ch(0), kN)) << rate << " " << signal << " " << b;
                ASSERT_TRUE(all_finite(rig.ch(1), kN)) << rate << " " << signal << " " << b;
                EXPECT_EQ(pool_in_use(rig.pool), 0);
            }
        }
    }
}
