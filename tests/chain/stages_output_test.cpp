// Stage checks of the output stages and stereo output paths.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "chain/bandpass_settings.h"
#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/chain_rig.h"
#include "chain/clip_block_buffers.h"
#include "chain/output_stage_settings.h"
#include "chain/processing_chain.h"
#include "chain/record_parts.h"
#include "chain/stages_output.h"
#include "dsp/analysis/peak_tracker_settings.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/module_resets.h"
#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clip_objects.h"
#include "modules/limiting/output_delay.h"
#include "modules/dynamics/bs412_settings.h"
#include "modules/mpx/nimbrel_feed.h"
#include "runtime/scratch_pool.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace stages_output_test {

namespace {

constexpr int32_t kN = 2048;
constexpr float kRate = 48000.0f;

using namespace chain_rig;

// Blocks of 2,048 samples (overlap 512) at 48 kHz, full passes; records
// every checkpoint text.
struct Rig : ChainRig {
    BandpassSettings bandpass;
    std::vector<std::string> texts;

    Rig() : ChainRig(RigFormat{11, 512, kRate}) {
        context->bandpass = &bandpass;
        Observe([](void* user, int32_t, const char* text) { static_cast<Rig*>(user)->texts.emplace_back(text ? text : ""); },
                this);
    }
    ~Rig() override { context->bandpass = nullptr; }

    // One block through both frames, as the block body runs it.
    void Run(int32_t channels = 2) {
        texts.clear();
        RunFrames(channels);
    }

    int32_t Count(const char* text) const { return static_cast<int32_t>(std::count(texts.begin(), texts.end(), text)); }

    void Clear() { std::fill(block.begin(), block.end(), 0.0f); }
    void Sine(float amplitude, int32_t bin, int32_t channel) {
        for (int32_t i = 0; i < kN; i++)
            block[channel * kStride + i] += amplitude * static_cast<float>(std::sin(2.0 * kPi * bin * i / kN));
    }
    void Tones(int32_t channels, float amplitude = 3000.0f) {
        Clear();
        for (int32_t c = 0; c < channels; c++) {
            Sine(amplitude, 13, c);    // about 300 Hz
            Sine(amplitude, 427, c);   // about 10 kHz
        }
    }
};

// The clip stages taken out for the checks of the drive gains (the final
// clipper shapes the block; these checks look at the gains alone).
struct WithoutClipStages {
    explicit WithoutClipStages(Rig& rig) : p(rig.Chain()), ctx(rig.context.get()) {
        std::swap(saved40, p->block_clip_stage);
        std::swap(saved45, p->copy_clip_stage);
    }
    ~WithoutClipStages() {
        std::swap(saved40, p->block_clip_stage);
        std::swap(saved45, p->copy_clip_stage);
    }
    ProcessingChain* p;
    ChainContext* ctx;
    Clip2ChStage* saved40 = nullptr;
    Clip2ChStage* saved45 = nullptr;
};

double bin_level(const float* x, int32_t bin) {
    std::vector<float> in(x, x + kN);
    std::vector<fftwf_complex> out(kN / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kN, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    return 2.0 * std::hypot(out[bin][0], out[bin][1]) / kN;
}

double max_diff(const float* a, const float* b, int32_t n) {
    double d = 0.0;
    for (int32_t i = 0; i < n; i++) d = std::max(d, std::fabs(static_cast<double>(a[i]) - b[i]));
    return d;
}

double peak(const float* x, int32_t n) {
    double m = 0.0;
    for (int32_t i = 0; i < n; i++) m = std::max(m, std::fabs(static_cast<double>(x[i])));
    return m;
}

// ---- the output delay ----

// The delay as the output stages run it, at a rate of 2^20 Hz so that a
// delay of d samples is exactly d / 2^20 seconds; `windows` are the block's
// tables by number (null: ones).
struct DelayRig {
    static constexpr float kRate = 1048576.0f;
    std::unique_ptr<OutputDelay> delay{new OutputDelay()};
    std::vector<float> x = std::vector<float>(2 * kStride, 0.0f);

    void Run(int32_t channels, int32_t overlap, int32_t d, const float* const* windows = nullptr) {
        BlockSpec spec;
        spec.rate = kRate;
        spec.log2_size = 11;
        spec.length = kN;
        spec.overlap = overlap;
        spec.channels = channels;
        ModuleServices services;
        services.windows = windows;
        ASSERT_TRUE(delay->PrepareFor(spec, services));
        delay->SetParams(OutputDelayParams{static_cast<float>(d) / kRate});
        ASSERT_EQ(delay->delay(), d);
        StereoBlock block(x.data(), channels, kN, 0, &services);
        delay->Process(block);
    }
};

TEST(OutputDelay, DelaySamplesAreClamped) {
    EXPECT_EQ(output_delay_samples(0.0f, 48000.0f), 0);
    EXPECT_EQ(output_delay_samples(-0.001f, 48000.0f), 48);
    EXPECT_EQ(output_delay_samples(1.0f, 44100.0f), 44100);
    EXPECT_EQ(output_delay_samples(100.0f, 48000.0f), kOutputDelayMax);
    EXPECT_EQ(output_delay_samples(std::numeric_limits<float>::quiet_NaN(), 48000.0f), 0);
}

// Without overlap the delay is a plain delay line across blocks, one ring per
// channel (the second channel's ring must not overlap the first's).
TEST(OutputDelay, DelaysEachChannelAcrossBlocks) {
    for (int32_t d : {0, 100, 3000, kOutputDelayMax}) {
        SCOPED_TRACE(d);
        DelayRig rig;
        const int32_t blocks = d == kOutputDelayMax ? 1 : 4;
        std::vector<float> in, out0, out1;
        for (int32_t k = 0; k < blocks; k++) {
            for (int32_t i = 0; i < kN; i++) {
                const float v = static_cast<float>(k * kN + i + 1);
                rig.x[i] = v;
                rig.x[kStride + i] = -2.0f * v;
                in.push_back(v);
            }
            rig.Run(2, 0, d);
            out0.insert(out0.end(), rig.x.begin(), rig.x.begin() + kN);
            out1.insert(out1.end(), rig.x.begin() + kStride, rig.x.begin() + kStride + kN);
        }
        for (size_t i = 0; i < in.size(); i++) {
            const float expected = static_cast<int64_t>(i) >= d ? in[i - d] : 0.0f;
            ASSERT_EQ(out0[i], expected) << i;
            ASSERT_EQ(out1[i], -2.0f * expected) << i;
        }
        EXPECT_EQ(rig.delay->line(0)->counter, (blocks * kN) & (kOutputDelayRing - 1));
    }
}

// d = 0 with overlap: each sample comes back from the ring position written
// for it in the same block, times its output window; the tail of the
// previous block is added over the overlap, and a new hop starts the delay
// afresh (nothing of the last block is added, nothing delayed comes back).
TEST(OutputDelay, ZeroDelayWithOverlapAndHopChange) {
    DelayRig rig;
    const int32_t overlap = 512, h = kN - overlap;
    std::vector<float> w_out(kN, 0.5f), w_in(kN, 1.0f), w_tail(kN, 1.0f), w_ring(kN, 1.0f);
    const float* windows[26] = {};
    windows[OutputDelay::kWindowIn] = w_in.data();
    windows[OutputDelay::kWindowOut] = w_out.data();
    windows[OutputDelay::kWindowRing] = w_ring.data();
    windows[OutputDelay::kWindowTail] = w_tail.data();
    auto fill = [&](float base) {
        for (int32_t i = 0; i < kN; i++) rig.x[i] = base + static_cast<float>(i);
    };
    fill(0.0f);
    rig.Run(1, overlap, 0, windows);
    for (int32_t i = 0; i < kN; i++) ASSERT_FLOAT_EQ(rig.x[i], 0.5f * static_cast<float>(i));
    fill(10000.0f);
    rig.Run(1, overlap, 0, windows);
    for (int32_t i = 0; i < overlap; i++)   // tail[h + i] of the first block = h + i
        ASSERT_FLOAT_EQ(rig.x[i], 0.5f * (static_cast<float>(h + i) + 10000.0f + i)) << i;
    // A new hop: nothing of the last block is added.
    fill(20000.0f);
    rig.Run(1, overlap + 256, 0, windows);
    for (int32_t i = 0; i < kN; i++) ASSERT_FLOAT_EQ(rig.x[i], 0.5f * (20000.0f + i)) << i;
    EXPECT_EQ(rig.delay->line(0)->counter, kN - overlap - 256);
    EXPECT_EQ(rig.delay->line(0)->read_position, kN - overlap - 256);
    // With a delay after the new hop, only silence comes back from before it.
    fill(30000.0f);
    rig.Run(1, overlap + 256, 3 * kN, windows);
    for (int32_t i = 0; i < kN; i++) ASSERT_EQ(rig.x[i], 0.0f) << i;
}

// ---- decisions ----

TEST(OutputDecisions, CompensationDrive) {
    struct Case {
        float reference, factor, drive, restore;
    };
    // x = (75 - reference) x factor; the drive 75 / (75 - x) up to x = 74.9999,
    // 750,000 beyond; the restore takes it back (never above 1).
    const Case cases[] = {
        {75.0f, 1.0f, 1.0f, 1.0f},                       // x = 0: untouched
        {0.0f, 0.0f, 1.0f, 1.0f},                        // x = 0 through the factor
        {37.5f, 1.0f, 2.0f, 0.5f},                       // half the deviation: +6 dB into the clipper
        {60.0f, 2.0f, 75.0f / 45.0f, 45.0f / 75.0f},     // the factor scales x
        {10.0f, 1.0f, 7.5f, 1.0f / 7.5f},                // beyond +20 dB
        {0.00005f, 1.0f, 750000.0f, 1.0f / 750000.0f},   // x = 74.99995
        {0.0f, 1.0f, 750000.0f, 1.0f / 750000.0f},       // x = 75
        {-100.0f, 1.0f, 750000.0f, 1.0f / 750000.0f},
        {100.0f, 1.0f, 75.0f / 100.0f, 1.0f},            // a drive below 1 is not raised back
        {std::nanf(""), 1.0f, 1.0f, 1.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.reference << " x " << k.factor);
        const float drive = output_compensation_drive(k.reference, k.factor);
        EXPECT_FLOAT_EQ(drive, k.drive);
        EXPECT_FLOAT_EQ(output_compensation_restore(drive), k.restore);
    }
    // Just below the step the law still holds: 75 / (75 - x) near 750,000.
    const float near = output_compensation_drive(75.0f - 74.9999f, 1.0f);
    EXPECT_GT(near, 500000.0f);
    EXPECT_LE(near, 750000.0f * 1.2f);
}

TEST(OutputDecisions, CutoffAndPathTable) {
    BandpassSettings r;
    r.upper_edge = 15000.0f;
    r.alt_upper_edge_1 = 12000.0f;
    r.alt_upper_edge_2 = 9000.0f;
    struct Case {
        uint8_t alt1, alt2, enable1, enable2, upper_switch;
        float cutoff;
        bool multipath;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, kNoUpperEdge, false}, {0, 0, 0, 0, 1, 15000.0f, false},
        {1, 0, 1, 0, 1, 12000.0f, true},      {1, 0, 0, 0, 1, kNoUpperEdge, true},
        {0, 1, 0, 1, 1, 9000.0f, true},       {0, 1, 0, 0, 1, kNoUpperEdge, false},
        {1, 1, 1, 1, 0, 12000.0f, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.alt1) << int(k.alt2) << int(k.enable1) << int(k.enable2));
        BlockSwitches s;
        s.alt_edge[0] = k.alt1;
        s.alt_edge[1] = k.alt2;
        r.alt_enable_1 = k.enable1;
        r.alt_enable_2 = k.enable2;
        EXPECT_EQ(output_band_cutoff(s, &r, k.upper_switch), k.cutoff);
        EXPECT_EQ(output_multipath(s, &r, 15000.0f), k.multipath);
    }
    BlockSwitches s;
    EXPECT_EQ(output_band_cutoff(s, nullptr, 1), kNoUpperEdge);
}

// The flags of each kind of final clip call: only the context's stage may run
// as a limiter, `output`'s passes take the second emphasis filter (and the
// chain stage's second ring pair), only the block's single pass carries the
// two-channel request.
TEST(OutputDecisions, ClipCallFlags) {
    struct Case {
        OutputClipKind kind;
        bool request, two_channel, limiter;
        int32_t filter, ring;
    };
    const Case cases[] = {
        {OutputClipKind::kSingle, true, true, false, 0, 0},
        {OutputClipKind::kSingle, false, false, false, 0, 0},
        {OutputClipKind::kMidSide, true, false, false, 0, 0},
        {OutputClipKind::kSecondCopy, true, false, false, 1, 1},
        {OutputClipKind::kTwoPass, true, false, true, 0, 0},
        {OutputClipKind::kTwoPassSecondCopy, true, false, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const OutputClipFlags f = output_clip_flags(c.kind, c.request);
        EXPECT_EQ(f.two_channel_request, c.two_channel);
        EXPECT_EQ(f.limiter_allowed, c.limiter);
        EXPECT_EQ(f.filter_index, c.filter);
        EXPECT_EQ(f.ring_index, c.ring);
    }
}

TEST(OutputDecisions, SampleGuard) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float in[] = {nan, inf, -inf, 4e27f, -4e27f, 5e27f, -3.95e27f, 3.95e27f, 1.0f, -1.0f};
    const float expected[] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -3.9e27f, 3.95e27f, 1.0f, -1.0f};
    const int32_t n = static_cast<int32_t>(std::size(in));
    // Each value in every lane of a four-sample group and in the samples past
    // the last whole group; nothing beyond the length is touched.
    for (int32_t shift = 0; shift < 4; ++shift) {
        for (int32_t length = shift; length <= shift + n; ++length) {
            SCOPED_TRACE(testing::Message() << "shift " << shift << " length " << length);
            std::vector<float> x(2 * kStride, 7e27f);
            std::copy(in, in + n, x.begin() + kStride + shift);
            output_sample_guard(x.data(), 2, length);
            for (int32_t i = 0; i < shift; i++) EXPECT_EQ(x[kStride + i], 0.0f) << i;
            for (int32_t i = shift; i < length; i++) EXPECT_EQ(x[kStride + i], expected[i - shift]) << i;
            for (int32_t i = length; i < shift + n; i++)
                EXPECT_EQ(std::memcmp(&x[kStride + i], &in[i - shift], sizeof(float)), 0) << i;
            EXPECT_EQ(x[kStride + shift + n], 7e27f);
        }
    }
    // A channel with nothing to change keeps every bit (negative zeros, the
    // floor itself); one sample out of range deep in the other channel still
    // goes.
    std::vector<float> z(2 * kStride, -0.0f);
    z[5] = -3.9e27f;
    z[kStride + 37] = nan;
    z[kStride + 38] = 2.0f;
    output_sample_guard(z.data(), 2, 64);
    EXPECT_EQ(z[5], -3.9e27f);
    for (int32_t i = 0; i < 64; i++) {
        if (i == 5) continue;
        EXPECT_TRUE(z[i] == 0.0f && std::signbit(z[i])) << i;
    }
    EXPECT_EQ(z[kStride + 37], 0.0f);
    EXPECT_EQ(z[kStride + 38], 2.0f);
    // Nothing happens without samples.
    std::vector<float> y(2 * kStride, 7e27f);
    output_sample_guard(y.data() + 8, 2, 0);
    output_sample_guard(y.data() + 8, 2, -3);
    EXPECT_EQ(std::count(y.begin(), y.end(), 7e27f), static_cast<std::ptrdiff_t>(y.size()));
}

// ---- through the chain ----

// The stereo output switch decides the path text; bypass and the hear cut at
// 65 skip the output stages; variant 2 runs the procedure on `output` again.
TEST(OutputStages, PathTextsByStereoSwitchBypassHearAndVariant) {
    struct Case {
        uint8_t stereo, bypass;
        int32_t hear;   // -1: hear off
        int32_t mode;
        uint8_t second_output;
        int32_t streaming;   // "Streaming Stereo" texts expected
    };
    const Case cases[] = {
        {1, 0, -1, 0, 0, 1}, {0, 0, -1, 0, 0, 0}, {1, 1, -1, 0, 0, 0},
        {1, 0, 65, 0, 0, 0}, {1, 0, 66, 0, 0, 1}, {1, 0, -1, 4, 1, 2}, {1, 0, -1, 4, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.stereo) << int(k.bypass) << k.hear << k.mode);
        Rig rig;
        rig.context->stereo_output_switch = k.stereo;
        rig.context->hear_settings.hear = k.hear >= 0 ? 1 : 0;
        rig.context->hear_settings.stage = k.hear >= 0 ? k.hear : kHearStageDefault;
        rig.Edit([&](BlockSwitches& s) {
            s.bypass = k.bypass;
            s.output_mode = k.mode;
            s.second_output = k.second_output;
        });
        rig.Tones(2);
        rig.Run();
        EXPECT_EQ(rig.Count("Streaming Stereo"), k.streaming);
        EXPECT_EQ(rig.Count("Multipath Stereo"), 0);
        EXPECT_EQ(rig.texts.back(), "Chain_HQ PC END");
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// Path gains without the BS.412 switch: offset + 1 (x factor on Streaming),
// halved by the M/S clipper switch with two channels only; nothing restores
// them. With the BS.412 switch the drive is taken back after the clip.
TEST(OutputStages, PathDriveAndCompensation) {
    struct Case {
        uint8_t alt1;   // Multipath
        float offset, factor;
        uint8_t ms;
        int32_t channels;
        uint8_t bs412;
        float reference;
        double gain;
    };
    const Case cases[] = {
        {0, 0.0f, 1.0f, 0, 2, 0, 75.0f, 1.0},  {0, 1.0f, 1.0f, 0, 2, 0, 75.0f, 2.0},
        {0, 1.0f, 0.5f, 0, 2, 0, 75.0f, 1.0},  {1, 1.0f, 0.5f, 0, 2, 0, 75.0f, 2.0},
        {0, 0.0f, 1.0f, 1, 2, 0, 75.0f, 0.5},  {0, 0.0f, 1.0f, 1, 1, 0, 75.0f, 1.0},
        {0, 1.0f, 1.0f, 0, 2, 1, 75.0f, 1.0},  {0, 1.0f, 1.0f, 0, 2, 1, 0.0f, 1.0},
        {0, 1.0f, 1.0f, 0, 2, 1, 37.5f, 1.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.alt1) << " " << k.offset << " " << k.factor << " ms "
                                        << int(k.ms) << " ch " << k.channels << " bs412 " << int(k.bs412)
                                        << " ref " << k.reference);
        Rig rig;
        WithoutClipStages no_clip(rig);
        rig.context->stereo_output_switch = 1;
        rig.Sw().drive_offset = k.offset;
        rig.Sw().streaming_factor = k.factor;
        rig.Sw().ms_clipper = k.ms;
        rig.Sw().bs412_compensation = 1.0f;
        record_parts::bs412(*rig.settings).maxDeviation = k.reference;
        rig.Edit([&](BlockSwitches& s) {
            s.alt_edge[0] = k.alt1;
            s.bs412 = 0;   // the controller stages stay out; the drive reads the copy below
        });
        // The compensation reads the block's BS.412 switch; the controller
        // stages need their own module, which this rig leaves out.
        Bs412Controller* controller = rig.context->bs412;
        rig.context->bs412 = nullptr;
        rig.Edit([&](BlockSwitches& s) { s.bs412 = k.bs412; });
        rig.Tones(k.channels, 100.0f);
        const std::vector<float> before = rig.block;
        rig.Run(k.channels);
        rig.context->bs412 = controller;
        for (int32_t c = 0; c < k.channels; c++) {
            for (int32_t bin : {13, 427}) {
                const double ratio = bin_level(rig.block.data() + c * kStride, bin) /
                                     bin_level(before.data() + c * kStride, bin);
                EXPECT_NEAR(ratio, k.gain, 1e-3 * k.gain) << "channel " << c << " bin " << bin;
            }
        }
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

// The output band filter (edge f + 100 from the chain's entry) removes what
// lies above the bandpass upper edge; the late band filter limits to an
// output's own cutoff when that lies below f.
TEST(OutputStages, BandLimits) {
    struct Case {
        uint8_t upper_switch;
        float upper_edge;
        double high_kept;   // ratio of the 10 kHz tone kept
    };
    for (const Case& k : {Case{0, 5000.0f, 1.0}, Case{1, 5000.0f, 0.0}, Case{1, 15000.0f, 1.0}}) {
        SCOPED_TRACE(k.upper_edge);
        Rig rig;
        rig.bandpass.upper_edge = k.upper_edge;
        rig.context->upper_edge_switch = k.upper_switch;
        rig.Tones(2);
        const std::vector<float> before = rig.block;
        rig.Run();
        for (int32_t c = 0; c < 2; c++) {
            EXPECT_NEAR(bin_level(rig.block.data() + c * kStride, 13), bin_level(before.data() + c * kStride, 13),
                        0.01 * 3000.0);
            EXPECT_NEAR(bin_level(rig.block.data() + c * kStride, 427) / 3000.0, k.high_kept, 0.01);
        }
    }
}

// The output band filter runs on every block that is not bypassed, also
// without an upper edge: its edge is then half the rate, and its taper takes
// the top ~215 Hz (a tone at 23.9 kHz loses more than half, one at 23.4 kHz
// nothing). A bypassed block passes whole.
TEST(OutputStages, OutputBandFilterRunsOnEveryBlockNotBypassed) {
    for (uint8_t bypass : {0, 1}) {
        SCOPED_TRACE(int(bypass));
        Rig rig;
        rig.Edit([&](BlockSwitches& s) { s.bypass = bypass; });
        rig.Clear();
        for (int32_t c = 0; c < 2; c++) {
            rig.Sine(3000.0f, 1000, c);  // 23,437.5 Hz
            rig.Sine(3000.0f, 1020, c);  // 23,906.25 Hz
        }
        const std::vector<float> before = rig.block;
        rig.Run();
        for (int32_t c = 0; c < 2; c++) {
            const float* x = rig.block.data() + c * kStride;
            const float* b = before.data() + c * kStride;
            EXPECT_NEAR(bin_level(x, 1000) / bin_level(b, 1000), 1.0, 0.01);
            if (bypass)
                EXPECT_NEAR(bin_level(x, 1020) / bin_level(b, 1020), 1.0, 0.01);
            else
                EXPECT_LT(bin_level(x, 1020) / bin_level(b, 1020), 0.6);
        }
    }
}

// The first output emphasis filter (a 50 us de-emphasis) cuts 10 kHz by the
// first-order formula and leaves 300 Hz nearly as it is; on an alternative
// edge output it does not run.
TEST(OutputStages, OutputEmphasisFilter) {
    const double w = 2.0 * kPi * (427.0 * kRate / kN) * 50e-6;
    const double expected = 1.0 / std::sqrt(1.0 + w * w);
    for (uint8_t alt : {0, 1}) {
        SCOPED_TRACE(int(alt));
        Rig rig;
        rig.Sw().output_emphasis[0] = 1;
        rig.Edit([&](BlockSwitches& s) { s.alt_edge[1] = alt; });
        rig.Tones(2);
        const std::vector<float> before = rig.block;
        rig.Run();
        const double ratio = bin_level(rig.block.data(), 427) / bin_level(before.data(), 427);
        EXPECT_NEAR(ratio, alt ? 1.0 : expected, 0.02);
    }
}

// The hard limiter holds a full-scale-ish sine at the ceiling 1 - L whether or
// not a stereo path ran; with a mono block the M/S limiter switch changes nothing.
TEST(OutputStages, HardLimiterHoldsTheCeiling) {
    struct Case {
        uint8_t stereo;
        uint8_t ms;
        int32_t channels;
        float level;
    };
    for (const Case& k : {Case{0, 0, 2, 0.5f}, Case{1, 0, 2, 0.5f}, Case{0, 1, 2, 0.25f}, Case{0, 1, 1, 0.5f}}) {
        SCOPED_TRACE(testing::Message() << int(k.stereo) << int(k.ms) << k.channels << " " << k.level);
        Rig rig;
        WithoutClipStages no_clip(rig);
        rig.context->stereo_output_switch = k.stereo;
        rig.Sw().hard_limiter = 1;
        rig.Sw().ms_limiter = k.ms;
        rig.Sw().limiter_level = k.level;
        rig.Clear();
        for (int32_t c = 0; c < k.channels; c++) rig.Sine(30000.0f, 13, c);
        rig.Run(k.channels);
        const double ceiling = 32768.0 * (1.0 - k.level);
        for (int32_t c = 0; c < k.channels; c++) {
            const double p = peak(rig.block.data() + c * kStride, kN);
            EXPECT_LE(p, ceiling * 1.001);
            EXPECT_GT(p, ceiling * 0.8);
        }
        EXPECT_EQ(rig.context->block_limiter.load(), rig.Chain()->hard_limit[0]);
    }
}

// The final clipper really runs on the stereo path (its stage claims its sets
// and gives them all back), once per copy in variant 2; the block stays finite.
TEST(OutputStages, FinalClipRunsOnThePath) {
    Rig rig;
    ProcessingChain* p = rig.Chain();
    ASSERT_NE(p->block_clip_stage, nullptr);
    ASSERT_NE(p->copy_clip_stage, nullptr);
    rig.context->stereo_output_switch = 1;
    rig.Edit([](BlockSwitches& s) {
        s.output_mode = 4;
        s.second_output = 1;
    });
    rig.Tones(2, 20000.0f);
    rig.Run();
    EXPECT_GT(p->block_clip_stage->last_plan().claims, 0);
    EXPECT_EQ(p->block_clip_stage->last_plan().claims, p->block_clip_stage->last_plan().releases);
    EXPECT_GT(p->copy_clip_stage->last_plan().claims, 0);
    EXPECT_EQ(pool_in_use(rig.pool), 0);
    for (float v : rig.block) ASSERT_TRUE(std::isfinite(v));
    for (float v : rig.output) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(rig.context->block_clipper.load(), p->block_clip_stage);
}

// The thread's composite tables for a block, as the block body writes them
// before the chain: one value per 4x sample, the 38 kHz subcarrier locked to
// the 19 kHz pilot (9 % of full modulation on the 4x coder's scale, where
// 100 % is (32,767 + 32,767) / 4).
void write_carriers(Rig& rig) {
    NimbrelFeedModule* feed = rig.Chain()->nimbrel_feed;
    ASSERT_NE(feed, nullptr);
    const int32_t N = 4 * kN;
    const double rate = 4.0 * kRate;
    int32_t order = 0;
    while ((1 << order) < N) order++;
    if (order != feed->log2_size) feed->SetFftSize(order);
    feed->rate = static_cast<float>(rate);
    for (int32_t i = 0; i < N; i++) {
        const double theta = 2.0 * kPi * 19000.0 * i / rate;
        const float pilot = static_cast<float>(0.09 * 32767.0 / 2.0 * std::sin(theta));
        feed->pilotTableHalf[i] = feed->pilotTableWhole[i] = pilot;
        feed->subcarrierTableHalf[i] = feed->subcarrierTableWhole[i] = static_cast<float>(std::sin(2.0 * theta));
        feed->quadratureTableHalf[i] = feed->quadratureTableWhole[i] = static_cast<float>(std::cos(2.0 * theta));
        feed->quadratureSignal[i] = 0.0f;
    }
    feed->tables.valid = 1;
    feed->tables.stereo = 1;
    feed->tables.length = N;
    feed->tables.rate = static_cast<float>(rate);
}

// The output clip alone on the stereo path (FC stays out), the chain's
// two-channel request as given, and the block's carriers when asked for.
void prepare_output_clip(Rig& rig, uint8_t request, bool carriers) {
    record_parts::peak_tracker(*rig.settings).mode = 0;
    rig.context->stereo_output_switch = 1;
    rig.Sw().clip_two_channel = request;
    rig.Edit([](BlockSwitches& s) {
        s.output_mode = 4;
        s.second_output = 1;
    });
    if (carriers) write_carriers(rig);
}

// The two-channel road: the block's single pass asks for it while the chain's
// request is on (stage 40 owns the two-channel clipper) and the thread's feed
// holds the block's carriers; the passes on `output` never do. The hot block
// (peaks about 1.46 x full scale) comes out at or under full scale and well
// above half of it on both channels.
TEST(OutputStages, TwoChannelRoadRunsOnRequest) {
    for (const uint8_t request : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(request));
        Rig rig;
        prepare_output_clip(rig, request, true);
        ProcessingChain* p = rig.Chain();
        ASSERT_TRUE(p->block_clip_stage->has_two_channel_clipper());
        ASSERT_FALSE(p->copy_clip_stage->has_two_channel_clipper());
        for (int32_t b = 0; b < 3; b++) {
            rig.Tones(2, 24000.0f);
            rig.Run();
            EXPECT_EQ(p->block_clip_stage->StereoDone(), request != 0) << b;
            EXPECT_FALSE(p->copy_clip_stage->StereoDone()) << b;
            for (int32_t c = 0; c < 2; c++) {
                const float* x = rig.block.data() + c * kStride;
                for (int32_t i = 0; i < kN; i++) ASSERT_TRUE(std::isfinite(x[i]));
                if (b > 0) {
                    EXPECT_LE(peak(x, kN), 32768.0 * 1.05) << b;
                    EXPECT_GT(peak(x, kN), 32768.0 * 0.6) << b;
                }
            }
            EXPECT_EQ(pool_in_use(rig.pool), 0);
        }
    }
}

// The two-channel road keeps the difference signal: a hot block (peaks about
// 1.46 x full scale) on the left only, the same on both channels, or in
// antiphase, comes out with each active channel under full scale and well
// above half of it, and a silent channel stays silent. (The composite clip at
// full modulation takes such a block down to about 0.65 of full scale: the
// road's wider passes start above 1.8 x and never touch a 1.5 x composite.)
// Without the block's carriers the request falls back to the per-channel road:
// the output is the one without the request.
TEST(OutputStages, TwoChannelRoadKeepsTheDifferenceSignal) {
    enum Shape { kLeftOnly, kSame, kAntiphase };
    auto run = [](Shape shape, uint8_t request, bool carriers, bool* road) {
        Rig rig;
        prepare_output_clip(rig, request, carriers);
        for (int32_t b = 0; b < 3; b++) {
            rig.Tones(1, 24000.0f);
            for (int32_t i = 0; i < kN; i++)
                rig.block[kStride + i] = shape == kLeftOnly ? 0.0f : shape == kSame ? rig.block[i] : -rig.block[i];
            rig.Run();
        }
        *road = rig.Chain()->block_clip_stage->StereoDone();
        return std::vector<float>(rig.block.begin(), rig.block.end());
    };
    for (const Shape shape : {kLeftOnly, kSame, kAntiphase}) {
        SCOPED_TRACE(static_cast<int>(shape));
        bool road = false;
        const std::vector<float> x = run(shape, 1, true, &road);
        EXPECT_TRUE(road);
        const double left = peak(x.data(), kN) / 32768.0;
        const double right = peak(x.data() + kStride, kN) / 32768.0;
        RecordProperty("road_left_" + std::to_string(shape), std::to_string(left));
        RecordProperty("road_right_" + std::to_string(shape), std::to_string(right));
        EXPECT_GT(left, 0.5);
        EXPECT_LE(left, 1.05);
        if (shape == kLeftOnly) {
            EXPECT_LT(right, 0.01 * left);
        } else {
            EXPECT_GT(right, 0.5);
            EXPECT_LE(right, 1.05);
        }

        bool fallback_road = true, plain_road = true;
        const std::vector<float> fallback = run(shape, 1, false, &fallback_road);
        const std::vector<float> plain = run(shape, 0, false, &plain_road);
        EXPECT_FALSE(fallback_road);
        EXPECT_EQ(fallback, plain);
    }
}

// The per-channel road with both clipper option bytes (FM with its stereo
// encoder) runs the stereo difference limiter: a hot antiphase block (all
// difference, no sum) comes out with its difference lowered below what the
// road leaves without the bytes, and still symmetric (l = -r); a block with
// equal channels has no difference to limit and comes out as without them.
// With one byte alone nothing changes. The two-channel road leaves the
// limiter out.
TEST(OutputStages, DifferenceLimiterFollowsTheClipperOptionBytes) {
    enum Shape { kSame, kAntiphase };
    auto run = [](Shape shape, uint8_t first, uint8_t second, uint8_t request, bool* limiter) {
        Rig rig;
        prepare_output_clip(rig, request, request != 0);
        rig.Sw().clip_option[0] = first;
        rig.Sw().clip_option[1] = second;
        for (int32_t b = 0; b < 3; b++) {
            rig.Tones(1, 24000.0f);
            for (int32_t i = 0; i < kN; i++) rig.block[kStride + i] = shape == kSame ? rig.block[i] : -rig.block[i];
            rig.Run();
        }
        *limiter = rig.Chain()->block_clip_stage->params().difference_limit_on;
        return std::vector<float>(rig.block.begin(), rig.block.end());
    };
    auto difference_peak = [](const std::vector<float>& x) {
        double m = 0.0;
        for (int32_t i = 0; i < kN; i++) m = std::max(m, std::fabs(double(x[i]) - x[kStride + i]) / 2.0);
        return m / 32768.0;
    };
    bool on = false, off = true;
    const std::vector<float> plain = run(kAntiphase, 0, 0, 0, &off);
    const std::vector<float> limited = run(kAntiphase, 1, 1, 0, &on);
    EXPECT_FALSE(off);
    EXPECT_TRUE(on);
    const double before = difference_peak(plain), after = difference_peak(limited);
    RecordProperty("difference_peak_without", std::to_string(before));
    RecordProperty("difference_peak_with", std::to_string(after));
    EXPECT_LT(after, 0.9 * before);
    EXPECT_GT(after, 0.3);
    double asymmetry = 0.0;
    for (int32_t i = 0; i < kN; i++) asymmetry = std::max(asymmetry, std::fabs(double(limited[i]) + limited[kStride + i]));
    EXPECT_LT(asymmetry / 32768.0, 1e-3);
    for (const auto& bytes : {std::pair<uint8_t, uint8_t>{1, 0}, std::pair<uint8_t, uint8_t>{0, 1}}) {
        bool half = true;
        EXPECT_EQ(run(kAntiphase, bytes.first, bytes.second, 0, &half), plain);
        EXPECT_FALSE(half);
    }
    bool same_on = false, same_off = true;
    const std::vector<float> same_plain = run(kSame, 0, 0, 0, &same_off);
    const std::vector<float> same_limited = run(kSame, 1, 1, 0, &same_on);
    EXPECT_LT(max_diff(same_plain.data(), same_limited.data(), kN), 1.0);
    EXPECT_LT(max_diff(same_plain.data() + kStride, same_limited.data() + kStride, kN), 1.0);
    // Two-channel road: the bytes change nothing.
    bool road_on = false, road_off = false;
    EXPECT_EQ(run(kAntiphase, 1, 1, 1, &road_on), run(kAntiphase, 0, 0, 1, &road_off));
}

// The mask byte of the output clip: on the two-channel road it runs the RF
// mask passes (the output differs from the road without it, stays finite and
// under full scale with a margin for the spectral last step); on the
// per-channel road it lowers the high band's ceiling.
TEST(OutputStages, MaskByteReachesBothRoads) {
    auto run = [](uint8_t request, uint8_t mask) {
        Rig rig;
        prepare_output_clip(rig, request, request != 0);
        rig.Sw().clip_mask = mask;
        for (int32_t b = 0; b < 3; b++) {
            rig.Tones(2, 24000.0f);
            if (request) write_carriers(rig);
            rig.Run();
        }
        return std::vector<float>(rig.block.begin(), rig.block.end());
    };
    for (const uint8_t request : {1, 0}) {
        SCOPED_TRACE(static_cast<int>(request));
        const std::vector<float> without = run(request, 0);
        const std::vector<float> with = run(request, 1);
        EXPECT_GT(max_diff(without.data(), with.data(), kN), 1.0);
        for (int32_t c = 0; c < 2; c++) {
            const float* x = with.data() + c * kStride;
            for (int32_t i = 0; i < kN; i++) ASSERT_TRUE(std::isfinite(x[i]));
            EXPECT_LE(peak(x, kN), 32768.0 * 1.05);
            EXPECT_GT(peak(x, kN), 32768.0 * 0.5);
        }
    }
}

// The hard limiter's composite mode: with the block's second-output flag and
// the thread's carrier tables it measures the block's FM composite (pilot
// included) and puts one curve on both channels, so a hot block in phase on
// both channels (the composite is the sum with the 9 % pilot on top) comes out
// with its channels well under full scale (the pilot's room, less where the
// pilot does not meet an audio peak: about 0.93), where the normal mode holds
// each channel at full scale. Without the tables the normal mode runs.
TEST(OutputStages, HardLimiterCompositeModeHoldsTheComposite) {
    auto run = [](uint8_t second_output, bool carriers) {
        Rig rig;
        WithoutClipStages no_clip(rig);
        rig.context->stereo_output_switch = 1;
        rig.Sw().hard_limiter = 1;
        rig.Sw().limiter_level = 0.0f;
        rig.Edit([second_output](BlockSwitches& s) { s.second_output = second_output; });
        for (int32_t b = 0; b < 3; b++) {
            rig.Tones(2, 24000.0f);
            if (carriers) write_carriers(rig);
            rig.Run();
        }
        return std::vector<float>(rig.block.begin(), rig.block.end());
    };
    const std::vector<float> normal = run(0, true);
    const std::vector<float> composite = run(1, true);
    const std::vector<float> no_tables = run(1, false);
    for (int32_t c = 0; c < 2; c++) {
        const double n = peak(normal.data() + c * kStride, kN) / 32768.0;
        const double k = peak(composite.data() + c * kStride, kN) / 32768.0;
        RecordProperty("normal_peak_" + std::to_string(c), std::to_string(n));
        RecordProperty("composite_peak_" + std::to_string(c), std::to_string(k));
        EXPECT_GT(n, 0.95);
        EXPECT_LT(k, 0.95);
        EXPECT_GT(k, 0.85);
    }
    EXPECT_EQ(no_tables, normal);
}

// The RF-mask pre-gain of the context's own two-channel clipper closes the
// stereo path while the mask byte is set and the thread holds the block's
// carriers. It only ever divides the block (both channels by one gain of at
// least 1), so no sample grows against the same chain without that clipper.
// After the per-channel road (the mask without composite clipping) a hot
// block's composite lies above the mask and is lowered; after the two-channel
// road, whose mask passes held it, the mask measure stays at its floor and the
// block passes unchanged. Without the mask byte the clipper is not asked.
float& unused_measure() {
    static float m = 0.0f;
    return m;
}

TEST(OutputStages, MaskPreGainOnlyLowersTheBlock) {
    auto run = [](uint8_t request, bool pre_gain, uint8_t mask, float* measure) {
        Rig rig;
        prepare_output_clip(rig, request, true);
        rig.Sw().clip_mask = mask;
        Clip2Ch* saved = rig.context->final_clipper;
        EXPECT_NE(saved, nullptr);
        if (!pre_gain) rig.context->final_clipper = nullptr;
        for (int32_t b = 0; b < 4; b++) {
            rig.Tones(2, 24000.0f);
            write_carriers(rig);
            rig.Run();
        }
        rig.context->final_clipper = saved;
        *measure = 0.0f;
        if (saved && saved->vardek)
            for (int32_t i = 0; i < kN; i++) *measure = std::max(*measure, saved->vardek->mask_levels[i]);
        EXPECT_EQ(pool_in_use(rig.pool), 0);
        return std::vector<float>(rig.block.begin(), rig.block.end());
    };
    for (const uint8_t request : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(request));
        float measure = 0.0f, unused = 0.0f;
        const std::vector<float> without = run(request, false, 1, &unused);
        const std::vector<float> with = run(request, true, 1, &measure);
        double lowered = 0.0;
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < kN; i++) {
                const float a = with[c * kStride + i], b = without[c * kStride + i];
                ASSERT_TRUE(std::isfinite(a));
                ASSERT_LE(std::fabs(a), std::fabs(b) + 1e-3f) << c << " " << i;
                lowered = std::max(lowered, double(std::fabs(b) - std::fabs(a)));
            }
        RecordProperty("largest_lowering_" + std::to_string(request), std::to_string(lowered / 32768.0));
        RecordProperty("mask_measure_" + std::to_string(request), std::to_string(measure));
        if (request == 0) {
            EXPECT_GT(measure, 1.0f);
            EXPECT_GT(lowered / 32768.0, 0.01);
        } else {
            EXPECT_LE(measure, 0.04f + 1e-6f);
            EXPECT_EQ(with, without);
        }
    }
    EXPECT_EQ(run(0, true, 0, &unused_measure()), run(0, false, 0, &unused_measure()));
}

// The clip drives are the clamp factors of the two signs, in the final clip
// and the hard limiter: an asymmetry towards the positive peaks lets them
// reach its factor over the negative ones, and one towards the negative peaks
// the other way round.
TEST(OutputStages, ClipDrivesSetTheCeilingOfEachSign) {
    struct Case {
        float upper, lower;
    };
    for (const Case k : {Case{1.25f, 1.0f}, Case{1.0f, 1.25f}}) {
        SCOPED_TRACE(testing::Message() << k.upper << " " << k.lower);
        Rig rig;
        prepare_output_clip(rig, 0, false);
        rig.Sw().clip_drive[0] = k.upper;
        rig.Sw().clip_drive[1] = k.lower;
        rig.Sw().hard_limiter = 1;
        rig.Sw().limiter_level = 0.0f;
        for (int32_t b = 0; b < 3; b++) {
            rig.Tones(2, 30000.0f);
            rig.Run();
        }
        EXPECT_EQ(rig.Chain()->block_clip_stage->params().clamp_upper, k.upper);
        EXPECT_EQ(rig.Chain()->block_clip_stage->params().clamp_lower, k.lower);
        for (int32_t c = 0; c < 2; c++) {
            const float* x = rig.block.data() + c * kStride;
            double top = 0.0, bottom = 0.0;
            for (int32_t i = 0; i < kN; i++) {
                top = std::max(top, double(x[i]));
                bottom = std::max(bottom, -double(x[i]));
            }
            RecordProperty("top_" + std::to_string(c), std::to_string(top / 32768.0));
            RecordProperty("bottom_" + std::to_string(c), std::to_string(bottom / 32768.0));
            EXPECT_LE(top, 32768.0 * k.upper * 1.001);
            EXPECT_LE(bottom, 32768.0 * k.lower * 1.001);
            const double ratio = top / bottom;
            // The clip's last steps are spectral and even, so only a part of
            // the factor shows in the peaks (about 1.05 for 1.25).
            if (k.upper > k.lower) EXPECT_GT(ratio, 1.03); else EXPECT_LT(ratio, 1.0 / 1.03);
        }
    }
}

// Silence, a full-scale square and DC come out finite with every output step on.
TEST(OutputStages, EveryStepOnStaysFinite) {
    for (int32_t shape = 0; shape < 3; shape++) {
        SCOPED_TRACE(shape);
        Rig rig;
        rig.context->stereo_output_switch = 1;
        StageSwitches& sw = rig.Sw();
        sw.hard_limiter = 1;
        sw.limiter_level = 0.1f;
        sw.limiter_makeup = 1;
        sw.makeup_level = 1.2f;
        sw.path_image[0] = sw.path_image[1] = 1;
        sw.late_stereo_image = 1;
        sw.output_emphasis[0] = sw.output_emphasis[1] = 1;
        sw.path_filter = 1;
        sw.ms_clipper = 1;
        record_parts::output_stages(*rig.settings).delay_enabled = 1;
        record_parts::output_stages(*rig.settings).delay_seconds = 0.01f;
        record_parts::output_stages(*rig.settings).limiter_frequency = 50.0f;
        rig.Edit([](BlockSwitches& s) { s.alt_edge[0] = 1; });
        for (int32_t b = 0; b < 3; b++) {
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < kN; i++)
                    rig.block[c * kStride + i] = shape == 0 ? 0.0f : shape == 1 ? ((i / 64) % 2 ? 32767.0f : -32768.0f)
                                                                                : 32767.0f;
            rig.Run();
            for (float v : rig.block) ASSERT_TRUE(std::isfinite(v));
            EXPECT_EQ(pool_in_use(rig.pool), 0);
        }
        EXPECT_GT(rig.Count("Multipath Stereo"), 0);
    }
}

}  // namespace

// Power of every bin of a block of kN samples except `a` and `b` (FFTW).
double power_outside(const float* x, int32_t a, int32_t b) {
    std::vector<float> in(x, x + kN);
    std::vector<fftwf_complex> out(kN / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kN, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    double sum = 0.0;
    for (int32_t k = 1; k < kN / 2; k++)
        if (k != a && k != b) sum += 4.0 * (double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1]) / (double(kN) * kN);
    return sum;
}

// The stereo path's final clip on the chain's block record: a quiet block
// passes unchanged, a hot one (two tones, peaks about 1.46 x full scale) comes
// out near full scale, both tones lowered alike and no clipping products
// (FFTW). The clip's last step is spectral, so a sample may end a few per cent
// above full scale (the hard limiter after it holds the exact ceiling).
// Without the block record the stage has no envelope and passes the block
// through: the record is what makes it clip.
TEST(OutputStages, FinalClipHoldsAHotBlock) {
    for (bool record : {true, false}) {
        SCOPED_TRACE(record);
        Rig rig;
        record_parts::peak_tracker(*rig.settings).mode = 0;   // FC stays out: the output clip alone
        rig.context->stereo_output_switch = 1;
        ProcessingChain* p = rig.Chain();
        ASSERT_NE(p->clip_block_buffers, nullptr);
        ClipBlockBuffers* saved = p->clip_block_buffers;
        if (!record) p->clip_block_buffers = nullptr;
        for (int32_t b = 0; b < 3; b++) {
            const float amplitude = b == 0 ? 3000.0f : 24000.0f;
            rig.Tones(2, amplitude);
            const std::vector<float> in(rig.block.begin(), rig.block.end());
            rig.Run();
            if (b == 0 || !record) {
                EXPECT_LT(max_diff(in.data(), rig.block.data(), kN), 0.05) << b;
                continue;
            }
            for (int32_t c = 0; c < 2; c++) {
                const float* x = rig.block.data() + c * kStride;
                EXPECT_LE(peak(x, kN), 32768.0 * 1.05) << b;
                EXPECT_GT(peak(x, kN), 32768.0 * 0.8) << b;
                const double low = 20.0 * std::log10(bin_level(x, 13) / amplitude);
                const double high = 20.0 * std::log10(bin_level(x, 427) / amplitude);
                EXPECT_LT(low, -2.0);
                EXPECT_NEAR(low, high, 0.2);
                const double tones = bin_level(x, 13) * bin_level(x, 13) / 2.0 + bin_level(x, 427) * bin_level(x, 427) / 2.0;
                EXPECT_LT(10.0 * std::log10(power_outside(x, 13, 427) / tones), -80.0);
            }
        }
        p->clip_block_buffers = saved;
        EXPECT_EQ(pool_in_use(rig.pool), 0);
    }
}

}  // namespace stages_output_test
