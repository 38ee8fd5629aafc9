#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/filters/equalizer.h"
#include "dsp/fft/fft_setups.h"
#include "modules/stereo/reverb_core.h"
#include "modules/stereo/stereo_delay.h"
#include "modules/stereo/stereo_reverb.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "support/stereo_delay_view.h"
#include "support/stereo_reverb_view.h"

// Counts heap allocations (malloc and operator new alike) while
// `g_count_allocations` is set: the block processes must not allocate.
// The ordinary build replaces malloc. A sanitizer runtime owns malloc and
// starts after the first allocations of the program, so there the count comes
// from the allocator hook that the sanitizer runtimes offer instead.
namespace {
std::atomic<bool> g_count_allocations{false};
std::atomic<int> g_allocations{0};
void count_allocation() {
    if (g_count_allocations.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void install_allocation_counter() {
    // The runtime takes the pair of hooks only (a null hook is refused).
    static const int installed = __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void*, size_t) { count_allocation(); }, [](const volatile void*) {});
    ASSERT_NE(installed, 0) << "the sanitizer runtime refused the allocation hooks";
}
}  // namespace
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t bytes) {
    count_allocation();
    return __libc_malloc(bytes);
}
namespace {
void install_allocation_counter() {}
}  // namespace
#endif

namespace {

constexpr int32_t kStride = 4224;

struct FftTable {
    FftTable() { fft_setups_acquire(); }
    ~FftTable() { fft_setups_release(); }
};

struct PoolDeleter {
    void operator()(ScratchPool* p) const { destroy_scratch_pool(p); }
};
using PoolPtr = std::unique_ptr<ScratchPool, PoolDeleter>;

// Weights under which the concatenated block starts give one continuous
// stream: output and provisional weight 1; up to half overlap a cross-fade
// that sums to 1 over the shared samples; above half an even share per block
// with a normaliser of the partial sums.
struct TestWindows {
    std::vector<float> w4, w5, w6, w12, w22, w23;
    int32_t count, overlap;
    TestWindows(int32_t n, int32_t x)
        : w4(n, 1.0f), w5(n, 1.0f), w6(n, 1.0f), w12(n, 1.0f), w22(n, 1.0f), w23(n, 1.0f), count(n), overlap(x) {
        const int32_t hop = n - x;
        if (x <= n / 2) {
            for (int32_t j = 0; j < x; j++) {
                w5[j] = (j + 0.5f) / static_cast<float>(x);
                w5[hop + j] = 1.0f - w5[j];
            }
        } else {
            std::fill(w5.begin(), w5.end(), static_cast<float>(hop) / static_cast<float>(n));
            for (int32_t i = 0; i < n; i++) {
                const int32_t blocks = (n - 1 - i) / hop + 1;
                w22[i] = w23[i] = static_cast<float>(n) / static_cast<float>(blocks * hop);
            }
        }
    }
    SdBlockFraming Framing(float rate, ScratchPool* pool) const {
        SdBlockFraming f;
        f.count = count;
        f.overlap = overlap;
        f.hop = count - overlap;
        f.log2_size = static_cast<int32_t>(std::lround(std::log2(count)));
        f.rate = rate;
        f.above_half = overlap > count / 2;
        f.w4 = w4.data();
        f.w5 = w5.data();
        f.w6 = w6.data();
        f.w12 = w12.data();
        f.w22 = w22.data();
        f.w23 = w23.data();
        f.pool = pool;
        return f;
    }
};

// Runs a stereo stream through `process` block by block (block k starts at
// k x hop) and returns the final samples: the first hop samples of each block.
void run_stream(const std::vector<float>& in_l, const std::vector<float>& in_r, const SdBlockFraming& f,
                std::vector<float>& out_l, std::vector<float>& out_r,
                const std::function<void(float*, int32_t)>& process) {
    const int32_t total = static_cast<int32_t>(in_l.size());
    out_l.assign(total, 0.0f);
    out_r.assign(total, 0.0f);
    std::vector<float> buf(2 * kStride);
    for (int32_t k = 0; static_cast<int64_t>(k) * f.hop + f.count <= total; k++) {
        const int32_t start = k * f.hop;
        for (int32_t i = 0; i < f.count; i++) {
            buf[i] = in_l[start + i];
            buf[kStride + i] = in_r[start + i];
        }
        process(buf.data(), k);
        for (int32_t i = 0; i < f.hop; i++) {
            out_l[start + i] = buf[i];
            out_r[start + i] = buf[kStride + i];
        }
    }
}

int32_t peak_index(const std::vector<float>& v, int32_t from, int32_t to) {
    int32_t best = from;
    for (int32_t i = from; i < to; i++) {
        if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
    }
    return best;
}

// ---------------------------------------------------------------------------
// Stereo delay

// A stereo delay working on `settings`.
StereoDelay* new_delay(const StereoDelaySettings& settings) {
    StereoDelay* d = new StereoDelay();
    d->SetParams(settings);
    return d;
}

TEST(StereoDelayObject, ConstructionAndResetValues) {
    std::unique_ptr<StereoDelay> d(new StereoDelay());
    const float expected[17] = {1, 1, 1, 1, 1, 1, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    auto check_detector = [&] {
        const float* state = &inside(d).detector.mid_peak;
        static_assert(sizeof(StereoDelayDetector) == 17 * sizeof(float));
        for (int32_t i = 0; i < 17; i++) EXPECT_EQ(state[i], expected[i]) << "state value " << i;
        EXPECT_EQ(inside(d).reduction_display, 1.0f);
        EXPECT_EQ(inside(d).width_in_display, 1.0f);
        EXPECT_EQ(inside(d).width_out_display, 1.0f);
    };
    auto cleared = [](const auto& buffer) {
        return std::all_of(std::begin(buffer), std::end(buffer), [](float v) { return v == 0; });
    };
    check_detector();
    EXPECT_EQ(inside(d).ring_position, 0);
    for (float k : inside(d).table_key) EXPECT_EQ(k, -1.0f);
    EXPECT_TRUE(cleared(inside(d).ring_buffer));
    EXPECT_TRUE(cleared(inside(d).side_tail));

    auto disturb = [&] {
        inside(d).detector.narrow_ratio = 0.3f;
        inside(d).detector.speedup_accumulator = 5.0f;
        inside(d).reduction_display = 0.2f;
        inside(d).ring_buffer[77] = 0.5f;
        inside(d).side_tail[12] = 0.25f;
        inside(d).mid_overlap[3] = 0.125f;
        inside(d).ring_position = 1234;
    };
    // Clearing the detector restores the detector and the displays only.
    disturb();
    d->ClearDetector();
    check_detector();
    EXPECT_EQ(inside(d).ring_buffer[77], 0.5f);
    EXPECT_EQ(inside(d).ring_position, 1234);
    // A reset gives a fresh module's state.
    disturb();
    d->Reset();
    check_detector();
    EXPECT_TRUE(cleared(inside(d).ring_buffer));
    EXPECT_TRUE(cleared(inside(d).side_tail));
    EXPECT_TRUE(cleared(inside(d).mid_overlap));
    EXPECT_EQ(inside(d).ring_position, 0);
}

TEST(StereoDelayObject, DelayAndLookaheadSamples) {
    struct Case {
        float ms, rate;
        int32_t samples;
    } cases[] = {{10.0f, 48000.0f, 480}, {10.0f, 44100.0f, 441}, {-5.0f, 44100.0f, 220},
                 {0.0f, 96000.0f, 0},    {400.0f, 48000.0f, 16383}, {20.0f, 192000.0f, 3840}};
    for (const Case& c : cases) {
        EXPECT_EQ(StereoDelay::DelaySamples(c.ms, c.rate), c.samples) << c.ms << " ms at " << c.rate;
    }
    // Rounded, then up to a multiple of 8.
    EXPECT_EQ(StereoDelay::LookaheadSamples(2.0f, 48000.0f), 96);
    EXPECT_EQ(StereoDelay::LookaheadSamples(2.0f, 44100.0f), 88);
    EXPECT_EQ(StereoDelay::LookaheadSamples(1.0f, 44100.0f), 48);  // 44 -> 48
    EXPECT_EQ(StereoDelay::LookaheadSamples(0.0f, 32000.0f), 0);
}

// An impulse on the left channel comes back on both channels delayed by the
// set delay: added to the left, subtracted from the right (signs swapped by
// the phase flip, which needs a positive delay).
TEST(StereoDelayProcess, ImpulsePeakPerChannelAtTheSetDelay) {
    FftTable fft;
    PoolPtr pool(create_scratch_pool());
    struct Case {
        float ms, rate;
        int32_t count, overlap;
        uint8_t flip;
    } cases[] = {
        {10.0f, 48000.0f, 1024, 256, 1},  {5.0f, 44100.0f, 2048, 512, 0}, {20.0f, 32000.0f, 512, 128, 1},
        {0.0f, 48000.0f, 1024, 256, 1},   {7.5f, 96000.0f, 2048, 1536, 1}, {3.0f, 192000.0f, 4096, 1024, 0},
        {400.0f, 48000.0f, 1024, 256, 0},
    };
    for (const Case& c : cases) {
        StereoDelaySettings settings;
        settings.delay = c.ms;
        settings.flip_phase = c.flip;
        StereoDelay* d = new_delay(settings);
        TestWindows win(c.count, c.overlap);
        const SdBlockFraming f = win.Framing(c.rate, pool.get());
        const int32_t delay = StereoDelay::DelaySamples(c.ms, c.rate);
        const int32_t t0 = 3 * c.count + 37;
        const int32_t total = t0 + delay + 4 * c.count;
        std::vector<float> l(total, 0.0f), r(total, 0.0f), ol, orr;
        l[t0] = 1.0f;
        run_stream(l, r, f, ol, orr, [&](float* ch, int32_t) { d->ProcessFramed(f, ch); });
        const int32_t done = static_cast<int32_t>(((total - c.count) / f.hop + 1) * f.hop);
        std::vector<float> added(total, 0.0f);
        for (int32_t i = 0; i < total; i++) added[i] = ol[i] - l[i];
        const int32_t pr = peak_index(orr, 0, done);
        const int32_t pl = peak_index(added, 0, done);
        SCOPED_TRACE(testing::Message() << c.ms << " ms at " << c.rate << " count " << c.count);
        EXPECT_EQ(pr, t0 + delay);
        EXPECT_EQ(pl, t0 + delay);
        const bool flipped = c.flip && c.ms > 0.0f;
        EXPECT_GT(std::fabs(orr[pr]), 0.05f);
        EXPECT_EQ(orr[pr] < 0.0f, !flipped);
        EXPECT_EQ(added[pl] > 0.0f, !flipped);
        EXPECT_NEAR(added[pl], -orr[pr], 1e-6f);
        delete d;
    }
}

// Mono programme has no side to add; the channels come back bit for bit.
TEST(StereoDelayProcess, MonoPassesUnchanged) {
    FftTable fft;
    PoolPtr pool(create_scratch_pool());
    StereoDelaySettings settings;
    StereoDelay* d = new_delay(settings);
    TestWindows win(1024, 256);
    const SdBlockFraming f = win.Framing(48000.0f, pool.get());
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> l(20000), ol, orr;
    for (float& v : l) v = u(rng);
    run_stream(l, l, f, ol, orr, [&](float* ch, int32_t) { d->ProcessFramed(f, ch); });
    for (int32_t i = 0; i < 18 * 768; i++) {
        ASSERT_EQ(ol[i], l[i]) << i;
        ASSERT_EQ(orr[i], l[i]) << i;
    }
    delete d;
}

// The width detector: programme already wider than "maximum zero" switches
// the effect off; programme narrower than "minimum zero" gets no enhancement.
TEST(StereoDelayProcess, WidthSwitchesOffTooWideAndTooNarrow) {
    FftTable fft;
    PoolPtr pool(create_scratch_pool());
    struct Case {
        float side_share;  // R = L x (1 - share) + share x independent noise
        bool too_wide;
    } cases[] = {{1.0f, true}, {0.0005f, false}};
    for (const Case& c : cases) {
        StereoDelaySettings settings;
        settings.switch_off_speed = 1e-3f;
        StereoDelay* d = new_delay(settings);
        TestWindows win(2048, 512);
        const SdBlockFraming f = win.Framing(48000.0f, pool.get());
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-8000.0f, 8000.0f);  // sample units
        std::vector<float> l(120000), r(120000), ol, orr;
        for (size_t i = 0; i < l.size(); i++) {
            l[i] = u(rng);
            r[i] = c.too_wide ? u(rng) : l[i] * (1.0f - c.side_share) + c.side_share * u(rng);
        }
        run_stream(l, r, f, ol, orr, [&](float* ch, int32_t) { d->ProcessFramed(f, ch); });
        SCOPED_TRACE(c.too_wide ? "too wide" : "too narrow");
        if (c.too_wide) {
            EXPECT_LT(inside(d).detector.wide_switch, 0.02f);
        } else {
            EXPECT_LE(inside(d).detector.narrow_ratio, 1.0f);
        }
        EXPECT_LT(inside(d).reduction_display, 0.02f);
        // Late in the stream the output is the input within the small residue.
        double diff = 0.0, ref = 0.0;
        for (int32_t i = 100000; i < 110000; i++) {
            diff += std::pow(ol[i] - l[i], 2) + std::pow(orr[i] - r[i], 2);
            ref += std::pow(l[i] - r[i], 2);
        }
        EXPECT_LT(diff, 1e-3 * ref + 1e-9);
        delete d;
    }
}

// Stored state that went out of range is replaced by 1.0 in the next block;
// an accumulator that is not a number cannot index outside the rate tables.
TEST(StereoDelayProcess, CorruptStateRecovers) {
    FftTable fft;
    PoolPtr pool(create_scratch_pool());
    StereoDelaySettings settings;
    StereoDelay* d = new_delay(settings);
    TestWindows win(1024, 256);
    const SdBlockFraming f = win.Framing(44100.0f, pool.get());
    std::vector<float> buf(2 * kStride, 0.0f);
    inside(d).detector.mid_peak = 1e30f;
    inside(d).detector.attenuation = NAN;
    inside(d).detector.speedup_accumulator = NAN;
    d->ProcessFramed(f, buf.data());
    EXPECT_TRUE(std::isfinite(inside(d).detector.mid_peak));
    EXPECT_LT(inside(d).detector.mid_peak, 1.0f);  // from 1.0, falling in silence
    EXPECT_TRUE(std::isfinite(inside(d).detector.attenuation));
    inside(d).detector.speedup_accumulator = -1e9f;
    buf[5] = 1.0f;
    buf[kStride + 9] = -1.0f;
    d->ProcessFramed(f, buf.data());
    for (int32_t i = 0; i < 1024; i++) {
        ASSERT_TRUE(std::isfinite(buf[i]) && std::isfinite(buf[kStride + i])) << i;
    }
    delete d;
}

// ---------------------------------------------------------------------------
// Reverb convolution core

TEST(ReverbCoreObject, ConstructionResetAndSizes) {
    ReverbCore* core = new ReverbCore();
    EXPECT_EQ(core->first_word, 0);
    EXPECT_EQ(core->length_fields[0], 20);
    EXPECT_EQ(core->length_fields[1], 112);
    EXPECT_EQ(core->ResponseLength(), 132);
    EXPECT_EQ(core->new_response, 0);
    EXPECT_EQ(core->spectrum_size, -1);
    EXPECT_EQ(core->first_use, -1.0f);
    EXPECT_EQ(core->tail_length, -1);
    EXPECT_EQ(core->warmup_count, 0);
    EXPECT_TRUE(std::all_of(std::begin(core->tap), std::end(core->tap), [](float v) { return v == 0; }));

    struct Case {
        int32_t count, length, order;
    } cases[] = {{4096, 61439, 16}, {4096, 0, 12}, {1024, 132, 11}, {256, 61439, 16}, {32, 0, 5}};
    for (const Case& c : cases) EXPECT_EQ(ReverbCore::FftOrder(c.count, c.length), c.order) << c.count;
    delete core;
}

TEST(ReverbCoreMath, FourLaneProductMatchesLaneByLaneAndDouble) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int32_t n : {32, 64, 4096}) {
        std::vector<float> x(n + 2), h(n + 2);
        for (float& v : x) v = u(rng);
        for (float& v : h) v = u(rng);
        std::vector<float> a = x, b = x;
        ReverbCore::MultiplySpectra(a.data(), h.data(), n, true);
        ReverbCore::MultiplySpectra(b.data(), h.data(), n, false);
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * (n + 2)));
        for (int32_t k = 0; k <= n / 2; k++) {
            const std::complex<double> p = std::complex<double>(x[2 * k], x[2 * k + 1]) *
                                           std::complex<double>(h[2 * k], h[2 * k + 1]);
            ASSERT_NEAR(a[2 * k], p.real(), 1e-6);
            ASSERT_NEAR(a[2 * k + 1], p.imag(), 1e-6);
        }
    }
}

// A sparse response: a few taps spread over the whole length.
std::vector<double> sparse_response(uint32_t seed) {
    std::vector<double> h(ReverbCore::kTapLength, 0.0);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> pos(1, ReverbCore::kTapLength - 1);
    std::uniform_real_distribution<double> amp(-0.5, 0.5);
    for (int32_t i = 0; i < 40; i++) h[pos(rng)] += amp(rng);
    h[1] = 0.25;
    h[ReverbCore::kTapLength - 2] = -0.125;  // the last tap the core uses
    h[ReverbCore::kTapLength - 1] = 0.0;     // not part of a publication
    return h;
}

// Convolves the stream blocks through the core (one channel in the left
// buffer) and compares with a direct convolution computed in double.
void expect_core_convolves(int32_t count, int32_t overlap, int32_t warmup_blocks) {
    FftTable fft;
    PoolPtr pool(create_scratch_pool());
    ReverbCore* core = new ReverbCore();
    const std::vector<double> h = sparse_response(static_cast<uint32_t>(count + overlap));
    std::vector<float> hf(h.begin(), h.end());
    core->Publish(hf.data());
    TestWindows win(count, overlap);
    const SdBlockFraming f = win.Framing(48000.0f, pool.get());
    const int32_t total = count + (warmup_blocks + 30) * f.hop + count;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(total, 0.0f), zero(total, 0.0f), out, unused;
    for (int32_t t = count; t < total; t++) x[t] = u(rng);
    uint8_t order = 0;
    int32_t unchanged_blocks = 0;
    run_stream(x, zero, f, out, unused, [&](float* ch, int32_t k) {
        std::vector<float> before(ch, ch + count);
        core->ProcessFramed(f, ch, 1, &order);
        if (k > 0 && std::equal(before.begin(), before.end(), ch)) unchanged_blocks++;
    });
    // Block 0 holds the silent lead-in; the warm-up goes on after it.
    EXPECT_EQ(unchanged_blocks, std::max(warmup_blocks - 1, 0));
    // Compare where the blocks have left the warm-up.
    const int32_t from = warmup_blocks * f.hop;
    const int32_t to = static_cast<int32_t>((total - count) / f.hop + 1) * f.hop;
    // The response's taps other than zero, in order: the direct sum adds
    // the same products in the same order as a walk over every tap.
    std::vector<int32_t> taps;
    for (int32_t j = 1; j < static_cast<int32_t>(h.size()); j++)
        if (h[j] != 0.0) taps.push_back(j);
    double err = 0.0;
    for (int32_t t = std::max(from, count); t < to; t++) {
        double y = 0.0;
        for (const int32_t j : taps) {
            if (j > t) break;
            y += h[j] * x[t - j];
        }
        err = std::max(err, std::fabs(y - out[t]));
    }
    EXPECT_LT(err, 2e-4) << "count " << count << " overlap " << overlap;
    delete core;
}

TEST(ReverbCoreProcess, BlocksEqualOneConvolutionOfTheStream) {
    // Hop above 3/8 of the block: the first spectrum starts a warm-up of
    // ceil(N / hop) = 86 blocks that leave the input as it came.
    expect_core_convolves(1024, 256, 86);
    // Overlap-add framing with hop 256 <= 384: no warm-up.
    expect_core_convolves(1024, 768, 0);
}

TEST(ReverbCoreProcess, SilentBeforeFirstResponseAndWarmupLength) {
    FftTable fft;
    PoolPtr pool(create_scratch_pool());
    ReverbCore* core = new ReverbCore();
    TestWindows win(4096, 2048);
    const SdBlockFraming f = win.Framing(48000.0f, pool.get());
    std::vector<float> buf(2 * kStride);
    uint8_t order = 0;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Before any publication the response is zero: so is the output (after
    // the warm-up of the first spectrum, 8,192 / 2,048 = 4 blocks).
    for (int32_t k = 0; k < 6; k++) {
        for (int32_t i = 0; i < 4096; i++) buf[i] = u(rng);
        std::vector<float> in(buf.begin(), buf.begin() + 4096);
        core->ProcessFramed(f, buf.data(), 1, &order);
        if (k < 4) {
            ASSERT_TRUE(std::equal(in.begin(), in.end(), buf.begin())) << k;
        } else {
            ASSERT_TRUE(std::all_of(buf.begin(), buf.begin() + 4096, [](float v) { return v == 0.0f; })) << k;
        }
    }
    EXPECT_EQ(core->fft_size, 8192);
    // A publication with hop = count / 2 changes N to 65,536: 32 warm-up
    // blocks. A second publication during them does not start another.
    std::vector<float> response(ReverbCore::kTapLength, 0.0f);
    response[100] = 1.0f;
    core->Publish(response.data());
    int32_t warm = 0;
    for (int32_t k = 0; k < 40; k++) {
        if (k == 10) core->Publish(response.data());
        for (int32_t i = 0; i < 4096; i++) buf[i] = u(rng);
        std::vector<float> in(buf.begin(), buf.begin() + 4096);
        core->ProcessFramed(f, buf.data(), 1, &order);
        if (std::equal(in.begin(), in.end(), buf.begin())) warm++;
    }
    EXPECT_EQ(core->fft_size, 65536);
    EXPECT_EQ(warm, 32);
    delete core;
}

// A core reset after a publication keeps the whole response in force (and
// not only its last 132 taps).
TEST(ReverbCoreProcess, ResetAfterPublicationKeepsTheWholeResponse) {
    FftTable fft;
    PoolPtr pool(create_scratch_pool());
    ReverbCore* core = new ReverbCore();
    TestWindows win(1024, 768);
    const SdBlockFraming f = win.Framing(48000.0f, pool.get());
    std::vector<float> response(ReverbCore::kTapLength, 0.0f);
    response[50] = 0.5f;
    response[3000] = -0.25f;
    core->Publish(response.data());
    std::vector<float> buf(2 * kStride, 0.0f);
    uint8_t order = 0;
    core->ProcessFramed(f, buf.data(), 1, &order);
    core->Reset();
    EXPECT_EQ(core->ResponseLength(), ReverbCore::kTapLength - 1);
    std::vector<float> x(1024 + 40 * 256, 0.0f), zero(x.size(), 0.0f), out, unused;
    x[1100] = 1.0f;
    run_stream(x, zero, f, out, unused, [&](float* ch, int32_t) { core->ProcessFramed(f, ch, 1, &order); });
    EXPECT_NEAR(out[1150], 0.5f, 1e-5f);
    EXPECT_NEAR(out[4100], -0.25f, 1e-5f);
    delete core;
}

// ---------------------------------------------------------------------------
// Room shape

// A reverb prepared for blocks of `n` samples (`overlap` shared) at `rate`.
BlockSpec reverb_spec(float rate, int32_t n = 2048, int32_t overlap = 512) {
    BlockSpec spec;
    spec.rate = rate;
    spec.log2_size = static_cast<int32_t>(std::lround(std::log2(n)));
    spec.length = n;
    spec.overlap = overlap;
    spec.channels = 2;
    return spec;
}
std::unique_ptr<StereoReverb> prepared_reverb(float rate, const StereoReverbSettings& record, int32_t n = 2048,
                                              int32_t overlap = 512) {
    auto rv = std::make_unique<StereoReverb>();
    EXPECT_TRUE(rv->PrepareFor(reverb_spec(rate, n, overlap), ModuleServices{}));
    StereoReverbParams params;
    params.record = record;
    rv->SetParams(params);
    return rv;
}
void set_room(StereoReverb& rv, const StereoReverbSettings& record) {
    StereoReverbParams params = rv.params();
    params.record = record;
    rv.SetParams(params);
}

TEST(StereoReverbRoom, ConstructionAndCellCounts) {
    FftTable fft;
    {
        StereoReverb fresh;
        EXPECT_EQ(inside(fresh).room.marker, -1);
        EXPECT_EQ(inside(fresh).room.rate, -1.0f);
        EXPECT_EQ(inside(fresh).room.room[0], -1.0f);
        EXPECT_EQ(inside(fresh).call_state[0], 0);
        ASSERT_NE(inside(fresh).core, nullptr);
        ASSERT_NE(inside(fresh).equalizer, nullptr);
        EXPECT_EQ(inside(fresh).equalizer->instance, 2);
        // A framing the reverb cannot work on is refused.
        EXPECT_FALSE(fresh.PrepareFor(reverb_spec(48000.0f, 8192, 2048), ModuleServices{}));
        EXPECT_FALSE(fresh.PrepareFor(reverb_spec(0.0f), ModuleServices{}));
    }

    struct Case {
        float x, y, z;
        int32_t type;
        int32_t nx, ny, nz;
    } cases[] = {{15, 10, 2.5f, 0, 23, 35, 138}, {0.5f, 0.5f, 0.5f, 0, 512, 512, 512},
                 {15, 10, 2.5f, 1, 23, 35, 0},   {50, 50, 50, 0, 7, 7, 7}};
    StereoReverbSettings settings;
    auto rv = prepared_reverb(48000.0f, settings);
    for (const Case& c : cases) {
        settings.room_x = c.x;
        settings.room_y = c.y;
        settings.room_z = c.z;
        settings.type = c.type;
        set_room(*rv, settings);
        rv->StepRoomBuild();
        EXPECT_EQ(inside(rv).cells[0], c.nx);
        EXPECT_EQ(inside(rv).cells[1], c.ny);
        EXPECT_EQ(inside(rv).cells[2], c.nz);
        EXPECT_EQ(inside(rv).highest_order, c.nx + c.ny + c.nz);
        EXPECT_EQ(inside(rv).room.marker, 65536);
    }
    // A size of 0 (only a settings file can give it) builds nothing and
    // leaves the core silent.
    settings.room_x = 0.0f;
    settings.type = 0;
    set_room(*rv, settings);
    rv->StepRoomBuild();
    EXPECT_EQ(inside(rv).block_count, 0);
    EXPECT_TRUE(std::all_of(std::begin(inside(rv).core->tap), std::end(inside(rv).core->tap), [](float v) { return v == 0; }));
}

TEST(StereoReverbRoom, RestartsOnRoomSettingsOnlyAndStepsOneBlockInTen) {
    FftTable fft;
    StereoReverbSettings settings;
    auto rv = prepared_reverb(48000.0f, settings);
    EXPECT_EQ(inside(rv).restarts, 1);  // the build the preparation started; the same record starts none
    rv->StepRoomBuild();
    // Default room: 1 x 2 x 6 blocks. The nearest one holds 47 x 48 x 48
    // images, more than the budget, so the first step computes it alone.
    EXPECT_EQ(inside(rv).block_count, 12);
    EXPECT_EQ(inside(rv).blocks_done, 1);
    EXPECT_EQ(inside(rv).core->new_response, 1);
    EXPECT_EQ(inside(rv).core->ResponseLength(), ReverbCore::kTapLength - 1);
    inside(rv).core->new_response = 0;
    int32_t done = inside(rv).blocks_done;
    for (int32_t call = 1; call <= 30; call++) {
        set_room(*rv, settings);  // the record handed over with every block
        rv->StepRoomBuild();
        const bool step = call % 10 == 0;
        if (step) {
            EXPECT_GT(inside(rv).blocks_done, done) << call;
        } else {
            EXPECT_EQ(inside(rv).blocks_done, done) << call;
        }
        EXPECT_EQ(inside(rv).core->new_response, step ? 1 : 0) << call;
        inside(rv).core->new_response = 0;
        done = inside(rv).blocks_done;
    }
    EXPECT_LT(done, inside(rv).block_count);
    // The wet level is no room setting; the roughness and the rate are.
    settings.wet = 0.5f;
    set_room(*rv, settings);
    EXPECT_EQ(inside(rv).restarts, 1);
    settings.wall_roughness = 0.001f;
    set_room(*rv, settings);
    rv->StepRoomBuild();
    EXPECT_EQ(inside(rv).restarts, 2);
    EXPECT_EQ(inside(rv).blocks_done, 1);
    ASSERT_TRUE(rv->PrepareFor(reverb_spec(44100.0f), ModuleServices{}));
    EXPECT_EQ(inside(rv).restarts, 3);
    EXPECT_EQ(inside(rv).room.rate, 44100.0f);
    // A reset starts the build again, as a fresh module's first block does.
    for (int32_t call = 0; call < 25; call++) rv->StepRoomBuild();
    EXPECT_GT(inside(rv).blocks_done, 1);
    rv->Reset();
    EXPECT_EQ(inside(rv).restarts, 4);
    rv->StepRoomBuild();
    EXPECT_EQ(inside(rv).blocks_done, 1);

    // The plate: up to 25 blocks of 48 x 48 images per step.
    settings.type = 1;
    settings.room_x = 1.0f;
    settings.room_y = 1.0f;
    set_room(*rv, settings);
    rv->StepRoomBuild();
    EXPECT_EQ(inside(rv).block_count, 225);  // -344 .. 344 each way: 15 x 15 blocks
    EXPECT_EQ(inside(rv).blocks_done, 25);   // 2,304 images each: the 25th crosses the budget

    // Collect immediately: the whole room in the restart's block.
    settings.collect_immediately = 1;
    settings.type = 0;
    set_room(*rv, settings);
    rv->StepRoomBuild();
    EXPECT_EQ(inside(rv).blocks_done, inside(rv).block_count);
}

// The designed room, computed in double: every image cell, distance law,
// reflection order and arrival time as the room model gives them.
std::vector<double> designed_room(const StereoReverbSettings& s, double fs) {
    std::vector<double> h(StereoReverb::kResponseLength, 0.0);
    const double R[3] = {s.room_x, s.room_y, s.room_z};
    const double src[3] = {s.room_x * s.source_x, s.room_y * s.source_y, s.room_z * s.source_z};
    const double mic[3] = {s.room_x * s.microphone_x, s.room_y * s.microphone_y, s.room_z * s.microphone_z};
    int32_t N[3];
    for (int a = 0; a < 3; a++) N[a] = std::min(static_cast<int32_t>(343.0 / R[a]), 511) + 1;
    const double m = 3.0 * s.microphone_distance / (1.0 / R[0] + 1.0 / R[1] + 1.0 / R[2]);
    auto axis = [&](int32_t n, int a) {
        return (n % 2 == 0) ? n * R[a] - src[a] + mic[a] : n * R[a] + R[a] - src[a] - mic[a];
    };
    for (int32_t z = -N[2]; z <= N[2]; z++) {
        for (int32_t y = -N[1]; y <= N[1]; y++) {
            for (int32_t x = -N[0]; x <= N[0]; x++) {
                if (x == 0 && y == 0 && z == 0) continue;
                const double dx = axis(x, 0), dy = axis(y, 1), dz = axis(z, 2);
                const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
                const double t = (d - m) * fs / 343.0;
                if (t <= 0.0) continue;
                const int64_t idx = std::llround(t);
                if (idx >= StereoReverb::kResponseLength) continue;
                h[idx] += std::pow(s.wall_reflectiveness, std::abs(x) + std::abs(y) + std::abs(z)) * m * m / (d * d);
            }
        }
    }
    return h;
}

// Backward-integrated energy in dB at every `step` samples.
std::vector<double> decay_curve_db(const std::vector<double>& h, int32_t step) {
    std::vector<double> tail(h.size() + 1, 0.0);
    for (size_t i = h.size(); i-- > 0;) tail[i] = tail[i + 1] + h[i] * h[i];
    std::vector<double> db;
    for (size_t i = 0; i < h.size(); i += step) db.push_back(10.0 * std::log10(tail[i] / tail[0] + 1e-300));
    return db;
}

// An impulse through the whole reverb: the added side, divided by twice the
// wet level, is the room response; its decay follows the designed room.
TEST(StereoReverbProcess, ImpulseResponseDecaysAsTheDesignedRoom) {
    FftTable fft;
    PoolPtr pool(create_scratch_pool());
    StereoReverbSettings settings;
    settings.collect_immediately = 1;
    settings.wall_roughness = 0.0f;
    settings.wet = 0.5f;
    const float fs = 48000.0f;
    auto rv = prepared_reverb(fs, settings, 2048, 1536);
    TestWindows win(2048, 1536);
    const SdBlockFraming f = win.Framing(fs, pool.get());
    const int32_t t0 = 2048 + 100;
    const int32_t total = t0 + StereoReverb::kResponseLength + 4096;
    std::vector<float> l(total, 0.0f), r(total, 0.0f), ol, orr;
    l[t0] = 1.0f;
    uint8_t order = 0;
    run_stream(l, r, f, ol, orr, [&](float* ch, int32_t) { rv->ProcessFramed(f, ch, nullptr, &order); });
    std::vector<double> measured(StereoReverb::kResponseLength, 0.0);
    for (int32_t j = 1; j < StereoReverb::kResponseLength; j++) {
        const int32_t t = t0 + j;
        measured[j] = ((ol[t] - orr[t]) - (l[t] - r[t])) / (2.0 * settings.wet);
    }
    const std::vector<double> designed = designed_room(settings, fs);
    // Same taps, sample by sample, within single-precision accumulation.
    double peak = 0.0, err = 0.0;
    for (size_t j = 0; j < designed.size(); j++) {
        peak = std::max(peak, std::fabs(designed[j]));
        err = std::max(err, std::fabs(designed[j] - measured[j]));
    }
    ASSERT_GT(peak, 0.0);
    EXPECT_LT(err, 2e-3 * peak);
    // Decay curves within 0.5 dB every 20 ms down to -40 dB.
    const std::vector<double> a = decay_curve_db(designed, 960), b = decay_curve_db(measured, 960);
    int32_t compared = 0;
    for (size_t i = 0; i < a.size() && a[i] > -40.0; i++, compared++) EXPECT_NEAR(a[i], b[i], 0.5) << i * 20 << " ms";
    EXPECT_GT(compared, 5);
    EXPECT_LT(a[5], -3.0);  // it does decay
    // Left and right carry the reverb with opposite signs.
    EXPECT_NEAR(ol[t0 + 2000] - l[t0 + 2000], -(orr[t0 + 2000] - r[t0 + 2000]), 1e-6f);
}

// A 6 x 5 x 3 m room built whole in one block.
StereoReverbSettings small_room() {
    StereoReverbSettings settings;
    settings.collect_immediately = 1;
    settings.room_x = 6.0f;
    settings.room_y = 5.0f;
    settings.room_z = 3.0f;
    return settings;
}

// The jitter comes from the module's own generator: the same settings give
// the same response whatever else draws random numbers meanwhile.
TEST(StereoReverbRoom, JitteredResponseIsReproducible) {
    FftTable fft;
    StereoReverbSettings settings = small_room();
    settings.wall_roughness = 0.004f;
    auto a = prepared_reverb(44100.0f, settings);
    auto b = prepared_reverb(44100.0f, settings);
    a->StepRoomBuild();
    for (int i = 0; i < 1000; i++) (void)std::rand();
    b->StepRoomBuild();
    EXPECT_EQ(0, std::memcmp(inside(a).response, inside(b).response, sizeof inside(a).response));
}

// The distance of the last image the build computed goes to the meters as
// "stereo_reverb" reading 0. A whole build computes the far corner image
// (cell Nx, Ny, Nz) last; its distance, before the jitter, in double here.
TEST(StereoReverbRoom, LastImageDistanceGoesToTheMeters) {
    struct Sink : MeterSink {
        std::vector<std::pair<std::string, float>> got;
        void Reading(const char* meter, int32_t index, float value) override {
            got.emplace_back(std::string(meter) + "/" + std::to_string(index), value);
        }
    };
    FftTable fft;
    StereoReverbSettings settings = small_room();
    settings.source_x = 0.25f;
    settings.microphone_y = 0.7f;
    auto rv = prepared_reverb(44100.0f, settings);
    Sink before;
    rv->ReportMeters(before);
    ASSERT_EQ(before.got.size(), 1u);
    EXPECT_EQ(before.got[0].first, "stereo_reverb/0");
    EXPECT_EQ(before.got[0].second, 0.0f);

    rv->StepRoomBuild();
    ASSERT_EQ(inside(rv).blocks_done, inside(rv).block_count);
    const double R[3] = {settings.room_x, settings.room_y, settings.room_z};
    const double src[3] = {R[0] * settings.source_x, R[1] * settings.source_y, R[2] * settings.source_z};
    const double mic[3] = {R[0] * settings.microphone_x, R[1] * settings.microphone_y, R[2] * settings.microphone_z};
    double squares = 0.0;
    for (int a = 0; a < 3; a++) {
        const int32_t n = static_cast<int32_t>(343.0 / R[a]) + 1;
        const double d = (n % 2 == 0) ? n * R[a] - src[a] + mic[a] : n * R[a] + R[a] - src[a] - mic[a];
        squares += d * d;
    }
    Sink after;
    rv->ReportMeters(after);
    ASSERT_EQ(after.got.size(), 1u);
    EXPECT_NEAR(after.got[0].second, std::sqrt(squares), 1e-3);
    EXPECT_EQ(after.got[0].second, rv->last_distance());
}

// ---------------------------------------------------------------------------
// Both modules on the real window record: finite output for silence, a
// full-scale square and DC at every block size and rate, and no heap
// allocation in the block processes.

TEST(StereoDelayReverbModules, FiniteAtEveryBlockSizeAndRateWithoutAllocation) {
    FftTable fft;
    PoolPtr pool(create_scratch_pool());
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    StereoDelaySettings dset;
    StereoReverbParams rparams;
    rparams.record.on = 1;
    rparams.equalizer.on = 1;
    rparams.equalizer.parametric = 1;
    rparams.equalizer.bands.gain[0] = 6.0f;
    rparams.equalizer.bands.freq[0] = 1000.0f;
    std::vector<float> work(1 << 17);
    std::vector<float> memory(kBlockMemoryBytes / sizeof(float));
    FftBufferPair pair{memory.data(), work.data()};
    std::vector<float> buf(2 * kStride);
    // The counter does see heap allocations.
    install_allocation_counter();
    g_allocations = 0;
    g_count_allocations = true;
    auto* probe = new std::vector<float>(16);
    g_count_allocations = false;
    delete probe;
    ASSERT_GT(g_allocations.load(), 0);
    for (float rate : {32000.0f, 44100.0f, 96000.0f, 192000.0f}) {
        for (int32_t log2 : {5, 8, 10, 12}) {
            for (bool above_half : {false, true}) {
                const int32_t n = 1 << log2;
                BlockFormat fmt;
                fmt.length = n;
                fmt.overlap = fmt.overlap2 = above_half ? 3 * n / 4 : n / 4;
                fmt.hop = n - fmt.overlap;
                fmt.log2_size = log2;
                fmt.rate = rate;
                fmt.half_overlapped = above_half ? 1 : 0;
                fmt.overlap_fraction = 2.0f * fmt.overlap / n;
                fmt.analyzer = &analyzer;
                fmt.pool = pool.get();
                analyzer.Process(fmt, 0);
                StereoDelay* d = new_delay(dset);
                SdBlockFraming framing;
                ASSERT_TRUE(sd_block_framing(fmt, &framing));
                auto rv = std::make_unique<StereoReverb>();
                ModuleServices services;
                services.pool = pool.get();
                services.fft = &pair;
                services.windows = analyzer.Windows();
                ASSERT_TRUE(rv->PrepareFor(reverb_spec(rate, n, fmt.overlap), services));
                for (int32_t signal = 0; signal < 3; signal++) {
                    for (int32_t k = 0; k < 6; k++) {
                        for (int32_t j = 0; j < n; j++) {
                            const int32_t t = k * fmt.hop + j;
                            const float sq = (t / 37) % 2 ? 32767.0f : -32767.0f;  // full scale
                            buf[j] = signal == 0 ? 0.0f : signal == 1 ? sq : 32767.0f;
                            buf[kStride + j] = signal == 0 ? 0.0f : signal == 1 ? -sq : 16384.0f;
                        }
                        const bool count = k >= 2;  // set-up of the first blocks may build tables
                        g_allocations = 0;
                        g_count_allocations = count;
                        d->ProcessFramed(framing, buf.data());
                        rv->SetParams(rparams);
                        StereoBlock block(buf.data(), 2, n, 0, &services);
                        rv->Process(block);
                        g_count_allocations = false;
                        EXPECT_EQ(g_allocations.load(), 0) << "rate " << rate << " log2 " << log2;
                        for (int32_t j = 0; j < n; j++) {
                            ASSERT_TRUE(std::isfinite(buf[j]) && std::isfinite(buf[kStride + j]))
                                << "rate " << rate << " log2 " << log2 << " signal " << signal;
                            if (signal == 0) {
                                ASSERT_EQ(buf[j], 0.0f);
                            }
                        }
                    }
                }
                delete d;
            }
        }
    }
}

}  // namespace
