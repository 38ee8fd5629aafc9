// Low-band shaping of the final clipper: the envelope step, the bass clip,
// the overshoot watch and the whole block step, including block order across
// two processing threads through the stage hand-off.
#include "modules/clipper/spectral_shaping.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "dsp/core/stage_handoff.h"
#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clip_rings.h"
#include "modules/clipper/envelope_step.h"
#include "modules/clipper/spectral_toolkit.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace spectral_shaping_test {

namespace {

struct AlignedDeleter {
    void operator()(float* p) const { aligned_free(p); }
};
using AlignedBuf = std::unique_ptr<float, AlignedDeleter>;
AlignedBuf aligned_floats(int32_t count) {
    auto* p = static_cast<float*>(aligned_malloc(count * 4, 64, "test"));
    std::memset(p, 0, static_cast<size_t>(count) * 4);
    return AlignedBuf(p);
}

struct ClipperDeleter {
    void operator()(ChannelClipper* c) const { delete c; }
};

// FFTW reference spectrum of n real samples (bins 0 .. n/2).
std::vector<std::complex<double>> reference_spectrum(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<std::complex<double>> r(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; k++) r[k] = {out[k][0], out[k][1]};
    return r;
}

std::vector<double> inverse_reference(const std::vector<std::complex<double>>& spec, int32_t n) {
    std::vector<fftwf_complex> in(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; k++) {
        in[k][0] = static_cast<float>(spec[k].real());
        in[k][1] = static_cast<float>(spec[k].imag());
    }
    std::vector<float> out(n);
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<double> r(n);
    for (int32_t i = 0; i < n; i++) r[i] = out[i] / n;
    return r;
}

int32_t bin_of(double hz, int32_t n, double rate) {
    if (hz < 0) return n / 2;
    return std::clamp(static_cast<int32_t>(static_cast<float>(n) * static_cast<float>(hz) / static_cast<float>(rate)),
                      0, n / 2);
}

// One channel clipper with everything the shaping step reads.
struct Rig {
    std::unique_ptr<ChannelClipper, ClipperDeleter> clipper;
    OvershootRings* rings;
    bool own_rings;
    ClipBlock block;
    AlignedBuf env, weights, chunk_w, scratch, work, spectrum, input;
    int32_t n;

    explicit Rig(int32_t order = 12, float rate = 48000.0f, OvershootRings* shared = nullptr)
        : rings(shared ? shared : new OvershootRings{}), own_rings(shared == nullptr), n(1 << order) {
        fft_setups_acquire();
        clipper.reset(ChannelClipper::Create(rings, nullptr));
        ChannelClipper& c = *clipper;
        c.SetSizeFields(order);
        c.rate = rate;
        env = aligned_floats(kClipBlockFloats);
        weights = aligned_floats(kClipBlockFloats);
        chunk_w = aligned_floats(kClipBlockFloats);
        scratch = aligned_floats(kClipScratchSlots * kBlockChannelStride);
        work = aligned_floats(fft_work_size() / 4);
        spectrum = aligned_floats(kClipBlockFloats);
        input = aligned_floats(kClipBlockFloats);
        for (int32_t i = 0; i < n; i++) {
            env.get()[i] = 0.5f;
            weights.get()[i] = 1.0f;
            chunk_w.get()[i] = 1.0f + 0.25f * std::sin(0.001f * i);
        }
        for (int32_t s = 0; s < kClipScratchSlots; s++) *c.ScratchSlot(s) = scratch.get() + s * kBlockChannelStride;
        c.fft_work = work.get();
        c.env_buf = env.get();
        c.overlap_weight = weights.get();
        c.group_out_weight = weights.get();
        c.chunk_weight = chunk_w.get();
        block.order = order;
        block.sample_rate = rate;
        block.hop = n / 2;
        block.ring_rewind = n / 2;
        block.ratio_num = 1;
        block.ratio_den = 2;
        c.block_desc = &block;
        c.rings = rings;
        for (int32_t i = 0; i < kClipBlockFloats; i++) c.bin_limit[i] = 1e30f;
        c.legacy_855_bass_clipper = false;
        c.new_900_bass_steps = 3;
        c.bass_drive = 1.0f;
        c.deep_bass_clip_level = 0.3f;
        c.strict_never_raise_above = 0.94f;
        c.bass_clipping_delay = 0.04f;
        c.band_limits_hz[7] = 2600.0f;
    }
    ~Rig() {
        clipper.reset();
        fft_setups_release();
        if (own_rings) delete rings;
    }
    ChannelClipper& c() { return *clipper; }
    clip_spectral::SpectralView view() { return clip_spectral::MakeSpectralView(*clipper); }

    // Bass-heavy test block: 55 Hz and 110 Hz (changing with the block
    // index), a 1 kHz tone and a little noise.
    void MakeBlock(int32_t index, float amp) {
        std::mt19937 rng(1234u + static_cast<uint32_t>(index));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const float rate = clipper->rate;
        const float gain = amp * (1.0f + 0.3f * static_cast<float>(index % 5));
        for (int32_t i = 0; i < n; i++) {
            const double t = (static_cast<double>(index) * n / 2 + i) / rate;
            input.get()[i] = static_cast<float>(gain * (std::sin(2 * M_PI * 55 * t) + 0.5 * std::sin(2 * M_PI * 110 * t) +
                                                        0.2 * std::sin(2 * M_PI * 1000 * t))) +
                             200.0f * u(rng);
        }
        clip_spectral::ForwardWorking(view(), input.get(), spectrum.get());
    }
};

bool all_finite(const float* x, int32_t n) {
    for (int32_t i = 0; i < n; i++)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------

TEST(ClipShaping, LowPassShiftPerBlockLength) {
    struct Case {
        int32_t order;
        float shift;
    } cases[] = {{12, 30.0f}, {11, 60.0f}, {10, 90.0f}, {9, 120.0f}, {8, 150.0f}, {7, 150.0f}, {5, 150.0f}};
    for (const Case& k : cases) EXPECT_EQ(clip_shaping::LowPassShift(k.order), k.shift) << k.order;
}

TEST(ClipShaping, EnergySumTwinsAgree) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 3000.0f);
    std::vector<float> x(4099);
    for (float& v : x) v = g(rng);
    for (int32_t n : {0, 3, 4, 1021, 4096, 4099}) {
        double ref = 1.0;
        for (int32_t i = 0; i < n; i++) ref += double(x[i]) * x[i];
        EXPECT_EQ(clip_shaping::EnergyPlusOne(x.data(), n), clip_shaping::EnergyPlusOneScalar(x.data(), n)) << n;
        EXPECT_NEAR(clip_shaping::EnergyPlusOne(x.data(), n), ref, ref * 1e-5) << n;
    }
}

// ---- Envelope step -----------------------------------------------------------

// With t = 1 nothing is boosted and the level search has no width: the level
// stays at full scale (a = 32,768), so a block below the envelope gets
// exactly 32,768 x env everywhere.
TEST(ClipShapingEnvelopeStep, FullLevelKeepsFullScale) {
    Rig rig(10);
    ChannelClipper& c = rig.c();
    const int32_t n = rig.n;
    std::vector<float> src(n), out(n);
    for (int32_t i = 0; i < n; i++) src[i] = 12000.0f * std::sin(0.05f * i);  // below 16,384
    float* work = c.low_block;
    c.SpectralEnvelopeStep(src.data(), work, out.data(), 1.0f, clip_shaping::EnergyPlusOne(src.data(), n));
    for (int32_t i = 0; i < n; i++) {
        ASSERT_EQ(out[i], 32768.0f * rig.env.get()[i]) << i;
        ASSERT_NEAR(work[i], src[i], 0.05f) << i;  // unboosted, unclipped round trip
    }
    EXPECT_EQ(clip_shaping::SearchFlatLevel(src.data(), rig.env.get(), n, 1.0f, 1e30f), 32768.0f);
}

// The boosted block that the step leaves in work matches FFTW: bins below k1
// times 1/t, the ramp back to unity up to k2, then the clamp at the envelope.
TEST(ClipShapingEnvelopeStep, BoostMatchesFftwReference) {
    struct Case {
        int32_t order;
        float rate;
        float f1, f2, t;
    } cases[] = {{12, 48000.0f, 150.0f, 250.0f, 0.5f},
                 {10, 44100.0f, 100.0f, 400.0f, 0.7f},
                 {11, 48000.0f, 300.0f, 100.0f, 0.6f},  // k2 below k1: no ramp
                 {9, 32000.0f, -1.0f, -1.0f, 0.8f}};    // every bin boosted, Nyquist included
    for (const Case& k : cases) {
        Rig rig(k.order, k.rate);
        ChannelClipper& c = rig.c();
        c.static_clip_stopfreq_1 = k.f1;
        c.static_clip_stopfreq_2 = k.f2;
        c.clamp_upper = 0.9f;
        c.clamp_lower = 1.1f;
        const int32_t n = rig.n;
        rig.MakeBlock(1, 6000.0f);
        const float* src = rig.input.get();
        std::vector<float> out(n);
        c.SpectralEnvelopeStep(src, c.low_block, out.data(), k.t, clip_shaping::EnergyPlusOne(src, n));

        auto spec = reference_spectrum(src, n);
        const int32_t k1 = bin_of(k.f1, n, k.rate), k2 = bin_of(k.f2, n, k.rate);
        for (int32_t b = 0; b <= n / 2; b++) {
            double g = 1.0;
            if (b < k1) g = 1.0 / k.t;
            if (k2 >= k1 && b >= k1 && b <= k2) {
                const double x = double(b - k1) / (k2 - k1 + 1);
                g = 1.0 / (k.t * (1 - x) + x);
            }
            spec[b] *= g;
        }
        const auto boosted = inverse_reference(spec, n);
        for (int32_t i = 0; i < n; i++) {
            const double e = 32768.0 * rig.env.get()[i];
            const double expect = std::clamp(boosted[i], -1.1 * e, 0.9 * e);
            ASSERT_NEAR(c.low_block[i], expect, 2.0) << "order " << k.order << " sample " << i;
            // The envelope never falls below the clip level t.
            ASSERT_GE(out[i], k.t * e * (1 - 1e-5)) << i;
        }
    }
}

// A positive over-run longer than 48 samples gets one refined level over the
// whole run; a short one keeps its per-sample values (lifted to the floor).
TEST(ClipShapingEnvelopeStep, LongRunsRefinedShortRunsKept) {
    Rig rig(10);
    ChannelClipper& c = rig.c();
    const int32_t n = rig.n;
    c.static_clip_stopfreq_1 = 0.0f;  // no boost below 0 Hz, ramp to 1 over k1 .. k2
    c.static_clip_stopfreq_2 = 0.0f;
    std::vector<float> src(n, 0.0f), out(n);
    // Bursts at half the sample rate: untouched by the boost (only bin 0 is
    // boosted), clipped at the envelope, so the flat level ends just below it
    // and each burst opens one over-run.
    for (int32_t i = 100; i < 300; i++) src[i] = (i % 2) ? -30000.0f : 30000.0f;  // long run (200 samples)
    for (int32_t i = 600; i < 620; i++) src[i] = (i % 2) ? -30000.0f : 30000.0f;  // short run (20 samples)
    c.SpectralEnvelopeStep(src.data(), c.low_block, out.data(), 0.5f, clip_shaping::EnergyPlusOne(src.data(), n));
    const float* env = rig.env.get();
    for (int32_t i = 101; i < 299; i++) ASSERT_FLOAT_EQ(out[i] / env[i], out[100] / env[100]) << i;
    // Outside the runs the floor a x env holds; the refined run level differs from it.
    const float floor_level = out[900] / env[900];
    EXPECT_GT(out[150] / env[150], floor_level);
    EXPECT_NE(out[610], out[150]);  // the short run is not refined
    for (int32_t i = 0; i < n; i++) ASSERT_GE(out[i], floor_level * env[i]) << i;
}

// ---- Bass clip -------------------------------------------------------------

// level x bass_drive at or above 1 (or not positive) leaves the low band
// untouched: no extraction, no clip, no bin limiting, no ring write.
TEST(ClipShapingBassClip, NoDriveRoomLeavesBandUntouched) {
    for (float drive : {1.0f / 0.8f, 2.0f, 0.0f, -1.0f}) {
        Rig rig(11);
        ChannelClipper& c = rig.c();
        c.bass_drive = drive;
        for (int32_t i = 0; i < kClipBlockFloats; i++) c.bin_limit[i] = 0.0f;  // would zero the band
        rig.MakeBlock(0, 8000.0f);
        std::memcpy(c.mid_block, rig.input.get(), rig.n * 4);
        clip_shaping::BassClip(c, 0.8f);
        EXPECT_EQ(std::memcmp(c.mid_block, rig.input.get(), rig.n * 4), 0) << drive;
        EXPECT_EQ(rig.rings->bass_ring.write_pos, 0) << drive;
    }
}

// The bass reference spectrum equals FFTW's spectrum of the band times the
// crossover: 1 at k1 falling towards 0 at k2, the soft extension below k1
// (from the factor of k1 + 1 towards 1), nothing above k2.
TEST(ClipShapingBassClip, BassExtractionMatchesFftw) {
    struct Case {
        int32_t order;
        float rate;
        int32_t num, den;
    } cases[] = {{12, 48000.0f, 1, 2}, {10, 48000.0f, 3, 2}, {11, 96000.0f, 0, 1}};
    for (const Case& k : cases) {
        Rig rig(k.order, k.rate);
        ChannelClipper& c = rig.c();
        rig.block.ratio_num = k.num;
        rig.block.ratio_den = k.den;
        c.bass_clipping_delay = 0.0f;
        const float level = 0.6f;
        const int32_t n = rig.n;
        rig.MakeBlock(2, 9000.0f);
        std::memcpy(c.mid_block, rig.input.get(), n * 4);
        clip_shaping::BassClip(c, level);

        const double s = level * c.bass_drive;
        const int32_t k1 = bin_of(c.static_clip_stopfreq_1, n, k.rate);
        const int32_t k2 = bin_of(c.static_clip_stopfreq_2, n, k.rate);
        std::vector<double> g(n / 2 + 1, 0.0);
        const double big_k = 1.0 / (1.0 / s - 1.0);
        for (int32_t b = k1; b <= k2; b++) {
            const double x = double(b - k1) / (k2 - k1 + 1);
            g[b] = (1.0 / (s * (1 - x) + x) - 1.0) * big_k;
        }
        double q = double(k.num) / k.den, ed = std::max(q - 0.2, 0.0), ee = 0.4;
        if (k.order < 12) {
            ee = 0.4 * std::pow(0.5, 12 - k.order);
            ed *= std::pow(0.75, 12 - k.order);
        }
        const double m = std::min(std::max(ed, ee), 1.0);
        double a = g[k1 + 1];
        for (int32_t b = k1; b >= 0; b--) {
            a = 1 + m * (a - 1);
            g[b] = (b == k1 ? g[b] : 1.0) * a;
        }
        const auto ref = reference_spectrum(rig.input.get(), n);
        double peak = 0;
        for (const auto& z : ref) peak = std::max(peak, std::abs(z));
        for (int32_t b = 0; b < n / 2; b++) {
            const double got = std::hypot(c.presence_block[2 * b], c.presence_block[2 * b + 1]);
            ASSERT_NEAR(got, std::abs(ref[b]) * g[b], peak * 1e-5) << "order " << k.order << " bin " << b;
        }
    }
}

// One pass clips once and skips the spectral limit between passes: the band
// changes by exactly the pass's correction and the bass ends inside the clip
// bounds. More passes run the limit between them.
TEST(ClipShapingBassClip, SinglePassSkipsIntermediateLimit) {
    for (int32_t steps : {1, 2}) {
        Rig rig(12);
        ChannelClipper& c = rig.c();
        c.new_900_bass_steps = steps;
        c.bass_clipping_delay = 0.0f;  // no ring limit
        c.clamp_upper = 0.95f;
        c.clamp_lower = 1.0f;
        const int32_t n = rig.n;
        rig.MakeBlock(3, 14000.0f);
        std::memcpy(c.mid_block, rig.input.get(), n * 4);
        const float level = 0.5f;
        clip_shaping::BassClip(c, level);
        double worst = 0, scale = 0;
        for (int32_t i = 0; i < n; i++) {
            const double change = double(c.mid_block[i]) - rig.input.get()[i];
            worst = std::max(worst, std::fabs(change - c.high_block[i]));
            scale = std::max(scale, std::fabs(double(c.high_block[i])));
        }
        ASSERT_GT(scale, 100.0);  // the bass really was clipped
        if (steps == 1) {
            EXPECT_LT(worst, 0.05) << "one pass: the change is the clip correction";
            const float s = level * c.bass_drive * 32768.0f;
            for (int32_t i = 0; i < n; i++) {
                ASSERT_LE(c.low_block[i], s * 0.95f * rig.env.get()[i] * (1 + 1e-6f)) << i;
                ASSERT_GE(c.low_block[i], -s * rig.env.get()[i] * (1 + 1e-6f)) << i;
            }
        } else {
            EXPECT_GT(worst, 1.0) << "two passes: the spectral limit ran in between";
        }
    }
}

// The final bin limit keeps the DC value unless limit_dc is set (the
// opposite sense from the band filters).
TEST(ClipShapingBassClip, FinalLimitDcSense) {
    for (bool limit_dc : {false, true}) {
        Rig rig(10);
        ChannelClipper& c = rig.c();
        c.bass_clipping_delay = 0.0f;
        c.limit_dc = limit_dc;
        for (int32_t i = 0; i < kClipBlockFloats; i++) c.bin_limit[i] = 0.0f;
        const int32_t n = rig.n;
        double in_mean = 0;
        for (int32_t i = 0; i < n; i++) {
            c.mid_block[i] = 3000.0f + 5000.0f * std::sin(0.02f * i);
            in_mean += c.mid_block[i];
        }
        in_mean /= n;
        clip_shaping::BassClip(c, 0.5f);
        double mean = 0, rest = 0;
        for (int32_t i = 0; i < n; i++) mean += c.mid_block[i];
        mean /= n;
        for (int32_t i = 0; i < n; i++) rest = std::max(rest, std::fabs(c.mid_block[i] - mean));
        EXPECT_LT(rest, 5.0) << "every other bin but Nyquist limited to 0";
        if (limit_dc) {
            EXPECT_NEAR(mean, in_mean, 1.0);  // DC kept
        } else {
            EXPECT_NEAR(mean, 0.0, 1.0);
        }
    }
}

// ---- Overshoot watch and rise test --------------------------------------------

// The rise test fires when cur > 1.125 prev; at N = 4,096 the windows are one
// block each, one block skipped between them.
TEST(ClipShapingWatch, RiseTestWindows) {
    struct Case {
        int32_t n;
        std::vector<float> history;  // oldest first; the last one is the current block
        bool fires;
    } cases[] = {
        {4096, {100.0f, 0.0f, 113.0f}, true},      // 114 > 1.125 x 101 = 113.625
        {4096, {100.0f, 0.0f, 112.0f}, false},     // 113 < 113.625
        {4096, {100.0f, 500.0f, 113.0f}, true},    // the block in between is not used
        {4096, {0.0f, 101.0f, 0.0f, 113.0f}, false},  // compares with the block two before, not three
        {2048, {100.0f, 100.0f, 0.0f, 120.0f, 120.0f}, true},
        {2048, {100.0f, 100.0f, 0.0f, 110.0f, 110.0f}, false},
    };
    for (const Case& k : cases) {
        OvershootRings rings{};
        bool fired = false;
        for (float h : k.history) fired = ring_rise_test(rings, k.n, h);
        EXPECT_EQ(fired, k.fires) << k.n << " " << k.history.back();
    }
}

// When the test fires, clip_env rises where the sub-bass excess outgrows the
// released ring; with every clip_env value above the sub-bass nothing rises
// and R stays 0.
TEST(ClipShapingWatch, RaisesOnlyWhereExcessOutgrowsRing) {
    for (bool excess : {true, false}) {
        Rig rig(12);
        ChannelClipper& c = rig.c();
        c.bass_clipping_delay_maxlevel = 1.0f;
        c.bass_clipping_delay_strength = 0.5f;
        const int32_t n = rig.n;
        // Quiet history, then a loud block: the rise test fires.
        for (int32_t k = 0; k < 4; k++) rig.rings->history[k] = 10.0f;
        rig.rings->history_pos = 4;
        for (int32_t i = 0; i < n; i++) {
            c.low_block[i] = 20000.0f * std::sin(0.01f * i);
            c.clip_env[i] = excess ? 0.3f * rig.env.get()[i] : 2.0f;
        }
        std::vector<float> before(c.clip_env, c.clip_env + n);
        const float r = clip_shaping::OvershootWatch(c);
        int32_t raised = 0;
        for (int32_t i = 0; i < n; i++) {
            ASSERT_GE(c.clip_env[i], before[i]) << i;
            raised += c.clip_env[i] > before[i];
        }
        if (excess) {
            EXPECT_GT(raised, n / 4);
            EXPECT_GT(r, 0.0f);
        } else {
            EXPECT_EQ(raised, 0);
            EXPECT_EQ(r, 0.0f);
        }
        EXPECT_EQ(rig.rings->history_pos, 5);
    }
}

// ---- Whole block -------------------------------------------------------------

// Silence, a full-scale square and DC give finite results at every block
// length and rate; the step counts its calls and keeps the clip level.
TEST(ClipShapingBlock, FiniteForSilenceSquareDc) {
    const int32_t orders[] = {12, 11, 10, 8};
    const float rates[] = {32000.0f, 48000.0f, 192000.0f};
    for (int32_t order : orders) {
        for (float rate : rates) {
            for (int32_t kind = 0; kind < 3; kind++) {
                Rig rig(order, rate);
                ChannelClipper& c = rig.c();
                c.legacy_855_bass_clipper = (kind == 1);
                const int32_t n = rig.n;
                for (int32_t i = 0; i < n; i++) {
                    rig.input.get()[i] = kind == 0 ? 0.0f : kind == 1 ? ((i / 37) % 2 ? 32767.0f : -32768.0f)
                                                                       : 32767.0f;
                    if (kind == 0) rig.env.get()[i] = 0.0f;  // a silent level block
                }
                clip_spectral::ForwardWorking(rig.view(), rig.input.get(), rig.spectrum.get());
                for (int32_t b = 0; b < 3; b++) c.SpectralShapeBlock(rig.spectrum.get(), clip_shaping::LowPassShift(order));
                SCOPED_TRACE(testing::Message() << "order " << order << " rate " << rate << " kind " << kind);
                EXPECT_TRUE(all_finite(c.clip_env, n));
                EXPECT_TRUE(all_finite(c.low_block, n));
                EXPECT_TRUE(all_finite(c.mid_block, n));
                EXPECT_TRUE(std::isfinite(c.last_raised_level));
                EXPECT_EQ(c.shape_block_count, 3);
                EXPECT_GE(c.last_clip_level, 1e-5f);
            }
        }
    }
}

// The low band and the sub-bass add up to the band below 800 Hz: the split
// loses nothing (bass clip off, so the band is the plain trapezoid).
TEST(ClipShapingBlock, SubBassSplitAddsUpToLowBand) {
    Rig rig(12);
    ChannelClipper& c = rig.c();
    c.legacy_855_bass_clipper = true;  // no bass clip
    const int32_t n = rig.n;
    rig.MakeBlock(4, 5000.0f);
    c.SpectralShapeBlock(rig.spectrum.get(), 30.0f);
    auto spec = reference_spectrum(rig.input.get(), n);
    const int32_t b3 = bin_of(530.0, n, 48000.0), b4 = bin_of(800.0, n, 48000.0);
    for (int32_t b = 0; b <= n / 2; b++) {
        double g = b < b3 ? 1.0 : b < b4 ? 1.0 - double(b - b3) / (b4 - b3 + 1) : 0.0;
        spec[b] *= g;
    }
    const auto band = inverse_reference(spec, n);
    for (int32_t i = 0; i < n; i++) {
        ASSERT_NEAR(double(c.mid_block[i]) + c.low_block[i], band[i], 0.05) << i;
        ASSERT_EQ(c.low_block[i], c.subbass_block[i]) << i;
        // The clip envelope lies between the clip level and c x env.
        ASSERT_GE(c.clip_env[i], c.last_clip_level * rig.env.get()[i] * (1 - 1e-6f)) << i;
        ASSERT_LE(c.clip_env[i], std::max(0.97f, c.strict_never_raise_above) * rig.env.get()[i] + 1e-6f) << i;
    }
}

// The four-lane limiters and clamps (estimates) and the generic ones give
// the same block within the estimates' precision.
TEST(ClipShapingBlock, FourLaneAndGenericKernelsAgree) {
    std::vector<float> result[2];
    for (int32_t path = 0; path < 2; path++) {
        set_optimised_path(path == 0);
        Rig rig(11);
        ChannelClipper& c = rig.c();
        for (int32_t i = 0; i < kClipBlockFloats; i++) c.bin_limit[i] = 2.0e5f;
        rig.MakeBlock(5, 14000.0f);
        c.SpectralShapeBlock(rig.spectrum.get(), 60.0f);
        result[path].assign(c.clip_env, c.clip_env + rig.n);
        result[path].insert(result[path].end(), c.mid_block, c.mid_block + rig.n);
    }
    set_optimised_path(true);
    for (size_t i = 0; i < result[0].size(); i++) {
        const float scale = i < result[0].size() / 2 ? 1.0f : 30000.0f;
        ASSERT_NEAR(result[0][i], result[1][i], 2e-3f * scale) << i;
    }
}

// A block allocates nothing.
TEST(ClipShapingBlock, NoAllocationPerBlock) {
    Rig rig(12);
    ChannelClipper& c = rig.c();
    rig.MakeBlock(0, 12000.0f);
    c.SpectralShapeBlock(rig.spectrum.get(), 30.0f);
    const int64_t before = kvtest::allocation_count();
    for (int32_t b = 0; b < 3; b++) c.SpectralShapeBlock(rig.spectrum.get(), 30.0f);
    EXPECT_EQ(kvtest::allocation_count(), before);
}

// ---- Block order across processing threads -------------------------------------

// Two processing threads run consecutive blocks of one channel, each on its
// own stage's clipper, sharing the channel's ring object. The hand-off orders
// the ring updates, so rings and results equal a one-thread run of the same
// blocks on the same two clippers.
TEST(ClipShapingBlock, HandOffKeepsBlockOrderAcrossThreads) {
    constexpr int32_t kBlocks = 12;
    constexpr int32_t kOrder = 10;
    for (bool legacy_855 : {false, true}) {
        auto run = [&](bool threaded, OvershootRings* rings, std::vector<std::vector<float>>& env_out) {
            Rig a(kOrder, 48000.0f, rings), b(kOrder, 48000.0f, rings);
            Rig* rigs[2] = {&a, &b};
            std::vector<std::vector<float>> spectra(kBlocks);
            for (int32_t k = 0; k < kBlocks; k++) {
                rigs[k % 2]->MakeBlock(k, 9000.0f);
                spectra[k].assign(rigs[k % 2]->spectrum.get(), rigs[k % 2]->spectrum.get() + (1 << kOrder) + 2);
            }
            StageHandOff handoff;
            for (Rig* r : rigs) {
                r->c().legacy_855_bass_clipper = legacy_855;
                r->c().handoff = threaded ? &handoff : nullptr;
                r->c().handoff_stage = 32;
                r->c().handoff_stage_after = 33;
                r->c().handoff_lane = 0;
            }
            env_out.assign(kBlocks, {});
            auto worker = [&](int32_t thread) {
                ChannelClipper& c = rigs[thread]->c();
                c.handoff_thread = thread;
                for (int32_t k = thread; k < kBlocks; k += 2) {
                    if (threaded) handoff.SetThreadSlot(thread, k % StageHandOff::kSlots);
                    c.SpectralShapeBlock(spectra[k].data(), clip_shaping::LowPassShift(kOrder));
                    std::vector<float> r(c.clip_env, c.clip_env + (1 << kOrder));
                    r.insert(r.end(), c.mid_block, c.mid_block + (1 << kOrder));
                    env_out[k] = std::move(r);
                    if (threaded) handoff.WaitAndPass(thread, 98, 99, 0);
                }
            };
            if (threaded) {
                std::thread t0(worker, 0), t1(worker, 1);
                t0.join();
                t1.join();
            } else {
                // One thread, blocks in order, each on the clipper of its thread.
                for (int32_t k = 0; k < kBlocks; k++) {
                    ChannelClipper& c = rigs[k % 2]->c();
                    c.SpectralShapeBlock(spectra[k].data(), clip_shaping::LowPassShift(kOrder));
                    std::vector<float> r(c.clip_env, c.clip_env + (1 << kOrder));
                    r.insert(r.end(), c.mid_block, c.mid_block + (1 << kOrder));
                    env_out[k] = std::move(r);
                }
            }
        };
        auto single_rings = std::make_unique<OvershootRings>();
        auto shared_rings = std::make_unique<OvershootRings>();
        std::vector<std::vector<float>> single, shared;
        run(false, single_rings.get(), single);
        run(true, shared_rings.get(), shared);
        for (int32_t k = 0; k < kBlocks; k++) EXPECT_EQ(single[k], shared[k]) << "block " << k;
        EXPECT_EQ(std::memcmp(single_rings.get(), shared_rings.get(), sizeof(OvershootRings)), 0);
        // Both rings took part (the bass ring only when the bass clip runs).
        EXPECT_GT(single_rings->watch_ring.write_pos, 0);
        EXPECT_EQ(single_rings->bass_ring.write_pos > 0, !legacy_855);
    }
}

}  // namespace

}  // namespace spectral_shaping_test
