// PeakTracker: level path, look-ahead limiter path, channel order and meters;
// and the limiter step it runs on.
#include "dsp/analysis/peak_tracker.h"
#include "runtime/simd4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace peak_tracker_test {

namespace {

constexpr int kStride = PeakTracker::kChannelStride;

struct Descriptor {
    int32_t length;
    int32_t log2_size;
    float rate;
};

constexpr Descriptor kBlock{4096, 12, 44100.0f};

PeakTrackerSettings limiter_settings() {
    PeakTrackerSettings s{};
    s.threshold = 1.0f;
    s.limit_on = 1;
    s.level = 1.0f;
    s.mode = 1;
    s.active = 1;
    return s;
}

std::vector<float> random_block(unsigned seed, float amplitude) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> b(2 * kStride);
    for (float& v : b) v = dist(gen);
    return b;
}

// A block whose samples 1,500 to 2,499 of each channel alternate between +-3 x 32,767
// (channel 1 at half that) inside quiet noise.
std::vector<float> burst_block() {
    auto b = random_block(7, 1000.0f);
    for (int i = 1500; i < 2500; i++) {
        b[i] = (i & 1 ? 3.0f : -3.0f) * 32767.0f;
        b[kStride + i] = (i & 1 ? 1.5f : -1.5f) * 32767.0f;
    }
    return b;
}

std::unique_ptr<PeakTracker> make_tracker(const PeakTrackerSettings* s) {
    std::unique_ptr<PeakTracker> t(new PeakTracker(s));
    return t;
}

}  // namespace

TEST(PeakLimiterStep, SinglePeakLeavesAtFullScale) {
    // One sample of 65,534 among silence, anywhere in a period: it leaves the
    // delay line 1,024 samples later as 32,767, and the gain returns to 1.
    for (int where : {0, 100, 511, 777}) {
        SCOPED_TRACE(where);
        PeakLimiterState s;
        s.delay_length = 1024;
        s.delay_mask = 1023;
        float g = 0.0f;
        float out_at_peak = 0.0f;
        float last_gain = 0.0f;
        for (int i = 0; i < 5000; i++) {
            const float y = peak_limiter_step(&s, &g, i == where ? 65534.0f : 0.0f);
            if (i == where + 1024) out_at_peak = y;
            if (i < where + 1024) {
                ASSERT_EQ(y, 0.0f);
            }
            last_gain = g;
        }
        EXPECT_NEAR(out_at_peak, 32767.0f, 0.5f);
        EXPECT_EQ(last_gain, 1.0f);
    }
}

TEST(PeakLimiterStep, WithoutExcessTheOutputIsTheDelayedInput) {
    PeakLimiterState s;
    s.delay_length = 1024;
    s.delay_mask = 1023;
    auto input = random_block(3, 30000.0f);
    float g = 0.0f;
    for (int i = 0; i < 4000; i++) {
        const float y = peak_limiter_step(&s, &g, input[i]);
        ASSERT_EQ(g, 1.0f);
        ASSERT_EQ(y, i >= 1024 ? input[i - 1024] : 0.0f);
    }
}

TEST(PeakTracker, InactiveLeavesEverythingAlone) {
    PeakTrackerSettings s = limiter_settings();
    s.active = 2;  // bit 0 clear
    auto t = make_tracker(&s);
    const auto original = burst_block();
    auto block = original;
    uint8_t toggle = 0;
    t->Process(kBlock, block.data(), 2, &toggle);
    EXPECT_EQ(block, original);
    EXPECT_EQ(toggle, 0);
    EXPECT_EQ(t->min_gain[0][0], 1.0f);
}

TEST(PeakTracker, LevelPath) {
    struct Case {
        const char* name;
        uint8_t limit_on, mode, hold_byte, unity, force;
        float level;
        float expected_gain;
        uint8_t expected_limiting;
    };
    const Case cases[] = {
        {"limiting off", 0, 0, 0, 0, 0, 0.5f, 0.5f, 0},
        {"unity level", 0, 0, 0, 1, 0, 0.5f, 1.0f, 0},
        {"mode without limiting", 0, 1, 0, 0, 0, 0.25f, 0.25f, 1},
        {"hold stops limiting", 1, 1, 1, 0, 0, 0.5f, 0.5f, 1},
        {"hold byte shown", 0, 1, 3, 0, 1, 2.0f, 2.0f, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PeakTrackerSettings s = limiter_settings();
        s.limit_on = k.limit_on;
        s.mode = k.mode;
        s.force = k.force;
        s.level = k.level;
        auto t = make_tracker(&s);
        t->hold = k.hold_byte;
        t->unity_level = k.unity;
        const auto original = random_block(1, 20000.0f);
        auto block = original;
        uint8_t toggle = 0;
        t->Process(kBlock, block.data(), 2, &toggle);
        for (int c = 0; c < 2; c++) {
            for (int i = 0; i < kStride; i++) {
                const int at = c * kStride + i;
                const float expected = i < 4096 ? original[at] * k.expected_gain : original[at];
                ASSERT_EQ(block[at], expected) << at;
            }
        }
        EXPECT_EQ(t->limiting, k.expected_limiting);
        EXPECT_EQ(t->last_level, k.level);
        EXPECT_EQ(t->rate, 44100.0f);
        EXPECT_EQ(t->min_gain[0][0], 1.0f);
        EXPECT_EQ(toggle, 1);
    }
}

TEST(PeakTracker, SilenceThroughLimiterKeepsMinGain) {
    PeakTrackerSettings s = limiter_settings();
    auto t = make_tracker(&s);
    t->min_gain[1][0] = 0.7f;
    std::vector<float> block(2 * kStride, 0.0f);
    uint8_t toggle = 0;
    t->Process(kBlock, block.data(), 2, &toggle);
    for (float v : block) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(t->min_gain[0][0], 1.0f);
    EXPECT_EQ(t->min_gain[0][1], 1.0f);
    EXPECT_EQ(t->min_gain[1][0], 0.7f);
    EXPECT_EQ(t->min_gain[1][1], 1.0f);
    EXPECT_EQ(t->limiting, 1);
}

TEST(PeakTracker, LimiterKeepsPeaksAtThreshold) {
    struct Case {
        float threshold, level;
        uint8_t unity;
        float ceiling;  // largest output allowed
    };
    for (const Case& k : {Case{1.0f, 1.0f, 0, 32767.0f}, Case{0.5f, 1.0f, 0, 16383.5f},
                          Case{1.0f, 0.5f, 1, 65534.0f}, Case{1.0f, 0.5f, 0, 32767.0f}}) {
        SCOPED_TRACE(testing::Message() << k.threshold << " " << k.level << " " << int(k.unity));
        PeakTrackerSettings s = limiter_settings();
        s.threshold = k.threshold;
        s.level = k.level;
        auto t = make_tracker(&s);
        t->unity_level = k.unity;
        const auto original = burst_block();
        auto block = original;
        uint8_t toggle = 0;
        t->Process(kBlock, block.data(), 2, &toggle);

        // The level the step sees is input / P; the output is scaled back by P
        // (and by the level unless unity_level is set).
        const float p = k.threshold / k.level;
        const float out_scale = k.unity ? p : p * k.level;
        for (int c = 0; c < 2; c++) {
            float largest = 0.0f;
            for (int i = 0; i < 4096; i++) largest = std::max(largest, std::fabs(block[c * kStride + i]));
            EXPECT_LE(largest, k.ceiling * 1.0001f) << c;
            // Far from the burst the signal passes with unity gain.
            for (int i = 0; i < 300; i++) {
                ASSERT_NEAR(block[c * kStride + i], original[c * kStride + i] / p * out_scale,
                            1e-3f * std::fabs(original[c * kStride + i]))
                    << i;
            }
        }
        // The step's gain went down to the ratio of full scale to the peak.
        const float peak0 = 3.0f * 32767.0f / p;
        const float peak1 = 1.5f * 32767.0f / p;
        EXPECT_NEAR(t->min_gain[0][0], 32767.0f / peak0, 1e-4f);
        EXPECT_NEAR(t->min_gain[1][1], std::min(1.0f, 32767.0f / peak1), 1e-4f);
    }
}

TEST(PeakTracker, RemovedPartAndLimitedOutputAddUpToTheInput) {
    PeakTrackerSettings normal = limiter_settings();
    PeakTrackerSettings removed = limiter_settings();
    removed.output_removed = 1;
    auto a = make_tracker(&normal);
    auto b = make_tracker(&removed);
    const auto original = burst_block();
    auto limited = original;
    auto rest = original;
    uint8_t ta = 0, tb = 0;
    a->Process(kBlock, limited.data(), 2, &ta);
    b->Process(kBlock, rest.data(), 2, &tb);
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < 4096; i++) {
            const int at = c * kStride + i;
            ASSERT_NEAR(limited[at] + rest[at], original[at], 1e-3f * (1.0f + std::fabs(original[at]))) << at;
        }
    }
    EXPECT_EQ(rest[10], 0.0f);  // nothing removed away from the burst

    // Forced limiting (limit_on clear) never gives out the removed part.
    PeakTrackerSettings forced = removed;
    forced.limit_on = 0;
    forced.force = 1;
    auto f = make_tracker(&forced);
    auto block = original;
    uint8_t tf = 0;
    f->Process(kBlock, block.data(), 2, &tf);
    EXPECT_EQ(block, limited);
    EXPECT_EQ(f->limiting, 1);
}

TEST(PeakTracker, ChannelOrderAlternatesBetweenBlocks) {
    // The statistics runs are counted over the channels in processing order, so
    // the ring shows which channel went first: the first channel fills entries
    // 0 to 2 and the second entries 2 to 4 (then 4 to 6 and 6 to 8).
    PeakTrackerSettings s = limiter_settings();
    auto t = make_tracker(&s);
    t->stats_enable = 1;
    std::vector<float> block(2 * kStride);
    auto fill = [&] {
        for (int i = 0; i < kStride; i++) {
            block[i] = 100.0f;
            block[kStride + i] = -200.0f;
        }
    };
    uint8_t toggle = 0;
    fill();
    t->Process(kBlock, block.data(), 2, &toggle);
    EXPECT_EQ(toggle, 1);
    EXPECT_EQ(t->peak_ring[0][0], 100.0f);
    EXPECT_EQ(t->peak_ring[0][1], 100.0f);
    EXPECT_EQ(t->peak_ring[1][1], 0.0f);
    EXPECT_EQ(t->peak_ring[1][3], 200.0f);
    EXPECT_EQ(t->peak_ring[0][3], 0.0f);

    fill();
    t->Process(kBlock, block.data(), 2, &toggle);  // channel 1 first now
    EXPECT_EQ(toggle, 0);
    EXPECT_EQ(t->peak_ring[1][5], 200.0f);
    EXPECT_EQ(t->peak_ring[0][5], 0.0f);
    EXPECT_EQ(t->peak_ring[0][7], 100.0f);
    EXPECT_EQ(t->peak_ring[1][7], 0.0f);
    EXPECT_EQ(t->peak_index, 8);

    EXPECT_EQ(t->peak[0][0], 100.0f);
    EXPECT_EQ(t->peak[1][1], 200.0f);
}

TEST(PeakTracker, PeakRingOverwrittenAfter64Runs) {
    PeakTrackerSettings s = limiter_settings();
    auto t = make_tracker(&s);
    t->stats_enable = 1;
    for (auto& entry : t->peak_ring[0]) entry = 1e9f;
    std::vector<float> block(2 * kStride);
    uint8_t toggle = 0;
    // Block b is a constant b + 1; 32 blocks of 4,096 are 64 runs of 2,048.
    for (int b = 0; b < 32; b++) {
        std::fill(block.begin(), block.begin() + kStride, static_cast<float>(b + 1));
        t->Process(kBlock, block.data(), 1, &toggle);
        if (b == 30) {
            EXPECT_EQ(t->peak_ring[0][0], 1e9f);  // not yet reached again
        }
    }
    EXPECT_EQ(t->peak_index, 0);
    EXPECT_EQ(t->peak_count, 0);
    // Entry e >= 1 holds run e (samples 2,048 e to 2,048 e + 2,047, counted from 1),
    // entry 0 the last sample only.
    EXPECT_EQ(t->peak_ring[0][0], 32.0f);
    for (int e = 1; e < 64; e++) EXPECT_EQ(t->peak_ring[0][e], static_cast<float>(e / 2 + 1)) << e;
}

TEST(PeakTracker, ResetKeepsMetersAndFollowsBlockSize) {
    PeakTrackerSettings s = limiter_settings();
    auto t = make_tracker(&s);
    t->stats_enable = 1;
    auto block = burst_block();
    uint8_t toggle = 0;
    t->Process(kBlock, block.data(), 2, &toggle);
    EXPECT_EQ(t->log2_size, 12);
    EXPECT_EQ(t->size, 4096);
    EXPECT_EQ(t->mask, 4095);
    EXPECT_EQ(t->half, 2048);
    EXPECT_EQ(t->half_mask, 2047);
    const float gain = t->min_gain[0][0];
    const float peak = t->peak[0][0];
    ASSERT_LT(gain, 1.0f);
    t->Reset();
    EXPECT_EQ(t->limiting, 0);
    EXPECT_EQ(t->last_level, 1.0f);
    EXPECT_EQ(t->min_gain[0][0], gain);
    EXPECT_EQ(t->peak[0][0], peak);
}

TEST(PeakTracker, BlockShorterThanLookAhead) {
    PeakTrackerSettings s = limiter_settings();
    auto t = make_tracker(&s);
    const auto original = random_block(4, 1000.0f);
    auto block = original;
    uint8_t toggle = 0;
    t->Process(Descriptor{512, 9, 44100.0f}, block.data(), 2, &toggle);
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < 512; i++) ASSERT_EQ(block[c * kStride + i], original[c * kStride + i]);
        for (int i = 512; i < kStride; i++) ASSERT_EQ(block[c * kStride + i], original[c * kStride + i]);
    }
}

// The limiter runs the samples between envelope entries on locals; off the
// optimised path every sample goes through the step. Both give the same bits
// (outputs, gain meters, peak statistics and the state carried to the next
// block) for periods that do and do not divide the block, look-aheads short
// and long (2 and 4 samples: below and at a group of four), blocks shorter
// than the look-ahead, the removed-part output and runs of the statistics
// ring that end inside a block. Programme below the threshold (no excess
// before a burst and none again after its release) runs the delay line
// alone, and must give the same bits as well.
TEST(PeakTracker, RunsBetweenEntriesMatchTheStepBitForBit) {
    struct Case {
        int32_t window, period, length, log2;
        uint8_t removed;
        float level = 40000.0f;  // of the blocks around the burst
    };
    const Case cases[] = {{2048, 512, 4096, 12, 0},        {2048, 300, 4096, 12, 1},       {512, 7, 2048, 11, 0},
                          {2048, 1, 1024, 10, 0},          {4000, 999, 512, 9, 1},         {64, 5000, 4096, 12, 0},
                          {4, 3, 1024, 10, 0},             {8, 13, 1024, 10, 1},           {8, 2, 512, 9, 0},
                          {2048, 1500, 4096, 12, 0},       {2048, 512, 4096, 12, 0, 8000}, {512, 7, 2048, 11, 0, 8000},
                          {8, 2, 2048, 11, 0, 8000},         {2048, 300, 4096, 12, 1, 8000}, {64, 48, 4096, 12, 0, 19000}};
    constexpr int kBlocks = 6;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "window " << k.window << " period " << k.period << " n " << k.length);
        PeakTrackerSettings s = limiter_settings();
        s.threshold = 0.6f;
        s.output_removed = k.removed;
        std::vector<float> outs[2];
        std::vector<float> meters[2];
        for (int path = 0; path < 2; path++) {
            set_optimised_path(path == 0);
            auto t = make_tracker(&s);
            t->state->window = k.window;
            t->state->period = k.period;
            t->stats_enable = 1;
            uint8_t toggle = 0;
            for (int b = 0; b < kBlocks; b++) {
                auto block = b == 1 ? burst_block() : random_block(20 + b, k.level);
                t->Process(Descriptor{k.length, k.log2, 48000.0f}, block.data(), 2, &toggle);
                outs[path].insert(outs[path].end(), block.begin(), block.end());
                for (int c = 0; c < 2; c++) meters[path].push_back(t->min_gain[c][0]);
                meters[path].push_back(t->state->excess);
                for (int c = 0; c < 2; c++) {
                    meters[path].push_back(t->peak[c][0]);
                    meters[path].push_back(t->peak[c][1]);
                    meters[path].insert(meters[path].end(), std::begin(t->peak_ring[c]), std::end(t->peak_ring[c]));
                }
                meters[path].push_back(static_cast<float>(t->peak_count));
            }
        }
        set_optimised_path(true);
        ASSERT_EQ(outs[0].size(), outs[1].size());
        EXPECT_EQ(std::memcmp(outs[0].data(), outs[1].data(), outs[0].size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(meters[0].data(), meters[1].data(), meters[0].size() * sizeof(float)), 0);
        float least = 1.0f;  // the limiter reduced something in one of the blocks
        const size_t per_block = meters[0].size() / kBlocks;
        for (size_t m = 0; m < meters[0].size(); m += per_block) least = std::min({least, meters[0][m], meters[0][m + 1]});
        if (k.window / 2 < k.length) {  // else the block is all look-ahead
            EXPECT_LT(least, 1.0f);
        }
        if (k.level < 0.6f * 32767.0f) {  // no excess before the burst, none that moves the gain at the end
            EXPECT_EQ(meters[0][2], 0.0f);
            EXPECT_EQ(meters[0][(kBlocks - 1) * per_block + 2] + 32767.0f, 32767.0f);
        }
    }
}

}  // namespace peak_tracker_test
