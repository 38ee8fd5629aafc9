// Block output of overlapped FFT modules, the spectrum band ramp and the
// stable merge sort.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/aligned_alloc.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace overlap_add_test {

namespace {

// The fixed seed makes the values the same on each run with a given library, so a failure can be
// reproduced. Samples reach about 1000 in size, which is why the tests that send them through the
// FFT and back allow 1e-3 rather than exact equality.
std::vector<float> random_floats(size_t count, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    std::vector<float> v(count);
    for (float& x : v) x = dist(gen);
    return v;
}

// A module of 2^log2 frames whose framing is set the way a derived module's
// block-size set-up does, with its FFT buffers, edge window and output ring.
class OverlapAddTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    // A failed ASSERT returns from here at once, so the buffers are attached to the module only
    // when both allocations succeeded. The module is given the address of record_, a fixture
    // member, so the record lasts as long as the module does.
    void SetUp() override {
        memory_ = static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "test block memory"));
        work_ = static_cast<float*>(fft_work_alloc());
        ASSERT_NE(memory_, nullptr);
        ASSERT_NE(work_, nullptr);
        record_ = FftBufferPair{memory_, work_};
        m_.AttachFftBuffers(&record_);
    }
    void TearDown() override {
        aligned_free(memory_);
        aligned_free(work_);
    }

    // Sets the framing fields by hand and starts each scenario afresh: zero tail, marked ring,
    // write position 0. Overlap is counted in frames, ring_length and ring_write in floats. With
    // log2 = 6 and overlap 8, a block has 64 frames and push_floats is 2 * (64 - 8) = 112.
    void Frame(int32_t log2, int32_t overlap, uint8_t narrow, int32_t ring_length) {
        m_.log2_size = log2;
        m_.size = 1 << log2;
        m_.mask = m_.size - 1;
        m_.half = m_.size / 2;
        m_.half_mask = m_.half - 1;
        m_.overlap = overlap;
        m_.window_narrow = narrow;
        m_.push_floats = 2 * (m_.size - overlap);
        // At least one element, so that data() points to real storage even without overlap. The
        // assign may move the storage, so m_.window is set again after it and before BuildWindow
        // runs.
        window_.assign(overlap > 0 ? overlap : 1, 0.0f);
        m_.window = window_.data();
        m_.BuildWindow();
        ring_.assign(ring_length, kUntouched);
        m_.ring = ring_.data();
        m_.ring_length = ring_length;
        m_.ring_write = 0;
        tail_.assign(2 * (overlap > 0 ? overlap : 1) + 2, 0.0f);
    }

    // Stereo spectrum of a block of 2^log2 frames.
    std::vector<float> Spectrum(const std::vector<float>& block, int32_t log2) {
        // Room for n/2 + 2 bins of four floats, one bin more than the n/2 + 1 of a real FFT; 64
        // frames give 136 floats. log2 is a parameter of its own because the shift test transforms
        // a block shorter than the module's.
        std::vector<float> bins(4 * ((1 << log2) / 2 + 2));
        m_.ForwardFft(bins.data(), log2, block.data());
        return bins;
    }

    // Lies outside the range of random_floats, so a slot that was never written cannot be taken
    // for a sample.
    static constexpr float kUntouched = -12345.0f;
    DspModule m_;
    float* memory_ = nullptr;
    float* work_ = nullptr;
    FftBufferPair record_{};
    std::vector<float> window_, ring_, tail_;
};

}  // namespace

TEST_F(OverlapAddTest, NoOverlapWritesTheWholeBlock) {
    const int32_t log2 = 6, n = 64;
    Frame(log2, 0, 0, 2 * n + 6);
    const std::vector<float> block = random_floats(2 * n, 1);
    const std::vector<float> bins = Spectrum(block, log2);
    // Starting at 4 in a ring of 134 floats, the 128 floats fill slots 4 to 131 and the position
    // ends at 132. Slots 0 and 133 lie outside that run and must keep their mark.
    m_.ring_write = 4;
    const std::vector<float> tail_before = tail_;

    m_.OverlapAddOutput(bins.data(), tail_.data(), 0);

    EXPECT_EQ(m_.ring_write, (4 + 2 * n) % (2 * n + 6));
    for (int32_t i = 0; i < 2 * n; i++) EXPECT_NEAR(ring_[4 + i], block[i], 1e-3f) << i;
    EXPECT_EQ(ring_[0], kUntouched);
    EXPECT_EQ(ring_[2 * n + 4 + 1], kUntouched);
    EXPECT_EQ(tail_, tail_before);  // no tail kept
}

TEST_F(OverlapAddTest, RingWrapsPerFloat) {
    const int32_t log2 = 5, n = 32;
    Frame(log2, 0, 0, 2 * n + 1);  // an odd ring: frames straddle the end
    const std::vector<float> block = random_floats(2 * n, 2);
    const std::vector<float> bins = Spectrum(block, log2);
    m_.ring_write = 2 * n;  // the last slot
    m_.OverlapAddOutput(bins.data(), tail_.data(), 0);
    EXPECT_NEAR(ring_[2 * n], block[0], 1e-3f);
    // In the ring of 65 floats the left sample of frame 0 takes slot 64 and its right sample slot
    // 0. The wrap therefore has to be checked for each float, not for each frame; the position
    // ends at (64 + 64) % 65 = 63.
    for (int32_t i = 1; i < 2 * n; i++) EXPECT_NEAR(ring_[i - 1], block[i], 1e-3f) << i;
    EXPECT_EQ(m_.ring_write, 2 * n - 1);
}

TEST_F(OverlapAddTest, NarrowEdgesFadeAndTailCarriesToNextBlock) {
    // 64 frames, overlap 8, narrow: edge L = 2, frames 0/63 by 1/2 and 1/62 by 1.
    const int32_t log2 = 6, n = 64, o = 8;
    Frame(log2, o, 1, 4 * n);
    std::vector<float> block(2 * n);
    for (int32_t i = 0; i < n; i++) {
        block[2 * i] = 2.0f;
        block[2 * i + 1] = -4.0f;
    }
    const std::vector<float> bins = Spectrum(block, log2);
    // The old tail grows with the frame and has opposite signs in the two channels, so a shifted
    // or swapped tail would show.
    for (int32_t h = 0; h < o; h++) {
        tail_[2 * h] = 10.0f * h;
        tail_[2 * h + 1] = -10.0f * h;
    }
    m_.OverlapAddOutput(bins.data(), tail_.data(), 0);

    EXPECT_EQ(m_.ring_write, 2 * (n - o));
    auto gain = [&](int32_t frame) {
        return (frame == 0 || frame == n - 1) ? 0.5f : 1.0f;
    };
    // The old tail is added at full level, without the edge gain: left frame 0 gives 2 * 0.5 + 0 =
    // 1 and left frame 1 gives 2 + 10 = 12.
    for (int32_t i = 0; i < n - o; i++) {
        const float old_l = i < o ? 10.0f * i : 0.0f;
        EXPECT_NEAR(ring_[2 * i], 2.0f * gain(i) + old_l, 1e-4f) << i;
        EXPECT_NEAR(ring_[2 * i + 1], -4.0f * gain(i) - old_l, 1e-4f) << i;
    }
    EXPECT_EQ(ring_[2 * (n - o)], kUntouched);
    // The tail is replaced, not added to: it now holds the block's last 8 frames, 56 to 63, with
    // their fade applied. Its last left value is frame 63, 2 * 0.5 = 1.
    for (int32_t h = 0; h < o; h++) {
        EXPECT_NEAR(tail_[2 * h], 2.0f * gain(n - o + h), 1e-4f) << h;
        EXPECT_NEAR(tail_[2 * h + 1], -4.0f * gain(n - o + h), 1e-4f) << h;
    }
}

TEST_F(OverlapAddTest, DcRestoreIsContinuousAcrossBlocks) {
    // Silent spectra with a DC level to restore: the faded-in start of each
    // block plus the faded-out tail of the previous one give the level back.
    const int32_t log2 = 7, n = 128, o = 16;
    Frame(log2, o, 0, 4 * n);
    const std::vector<float> silent(4 * (n / 2 + 2), 0.0f);
    const float dl = 3.0f, dr = -1.5f;

    m_.dc[0] = dl;
    m_.dc[1] = dr;
    m_.OverlapAddOutput(silent.data(), tail_.data(), 0);
    // The call uses up the level and clears it, so it has to be set again before the second block.
    EXPECT_EQ(m_.dc[0], 0.0f);
    EXPECT_EQ(m_.dc[1], 0.0f);
    for (int32_t k = 0; k < o; k++) {
        EXPECT_FLOAT_EQ(ring_[2 * k], dl * window_[k]);
        EXPECT_FLOAT_EQ(tail_[2 * k + 1], dr * (1.0f - window_[k]));
    }
    for (int32_t j = o; j < n - o; j++) {
        EXPECT_FLOAT_EQ(ring_[2 * j], dl);
        EXPECT_FLOAT_EQ(ring_[2 * j + 1], dr);
    }

    m_.dc[0] = dl;
    m_.dc[1] = dr;
    m_.OverlapAddOutput(silent.data(), tail_.data(), 0);
    // The second block starts at frame 112, where the first stopped. There the stored tail dl * (1
    // - w) meets the new fade-in dl * w, and the sum is dl for whatever value w the window has.
    for (int32_t i = n - o; i < 2 * (n - o); i++) {
        EXPECT_NEAR(ring_[2 * i], dl, 1e-6f) << i;
        EXPECT_NEAR(ring_[2 * i + 1], dr, 1e-6f) << i;
    }
}

TEST_F(OverlapAddTest, ShiftHoldsFramesAndScales) {
    // Shift 1: the spectrum describes 32 frames that stand for 64.
    const int32_t log2 = 6, n = 64;
    Frame(log2, 0, 0, 2 * n);
    const std::vector<float> low = random_floats(n, 3);  // 32 stereo frames
    const std::vector<float> bins = Spectrum(low, log2 - 1);
    m_.OverlapAddOutput(bins.data(), tail_.data(), 1);
    // All 64 frames are still written, each low frame twice and scaled by 1 / 2^shift: output
    // frames 6 and 7 both carry low frame 3 times 0.5.
    for (int32_t i = 0; i < n; i++) {
        EXPECT_NEAR(ring_[2 * i], low[2 * (i >> 1)] * 0.5f, 1e-3f) << i;
        EXPECT_NEAR(ring_[2 * i + 1], low[2 * (i >> 1) + 1] * 0.5f, 1e-3f) << i;
    }
}

TEST_F(OverlapAddTest, DcRestoreWithShiftStaysInsideHeldBlock) {
    const int32_t log2 = 7, n = 128, o = 16;
    for (int32_t shift : {1, 2}) {
        // Framing again for each shift clears the tail and the ring left by the previous pass.
        Frame(log2, o, 0, 4 * n);
        const int32_t held = n >> shift;
        // Mark the block memory beyond the held frames.
        for (int32_t i = 2 * held; i < 2 * n; i++) memory_[i] = kUntouched;
        const std::vector<float> silent(4 * (held / 2 + 2), 0.0f);
        m_.dc[0] = 2.0f;
        m_.dc[1] = 2.0f;
        m_.OverlapAddOutput(silent.data(), tail_.data(), shift);
        for (int32_t i = 2 * held; i < 2 * n; i++) ASSERT_EQ(memory_[i], kUntouched) << i;
        // The held frames carry the level; the middle of the output is 2 / 2^shift.
        const float c = 1.0f / static_cast<float>(1 << shift);
        for (int32_t j = o; j < n - o; j++) EXPECT_FLOAT_EQ(ring_[2 * j], 2.0f * c) << j;
        EXPECT_EQ(m_.dc[0], 0.0f);
    }
}

// ---------------------------------------------------------------------------
// Band ramp

TEST(SpectrumFadeRamp, LinearEdgesAroundKeptBand) {
    DspModule m;
    m.half = 16;
    struct Case {
        int32_t start, end, first, last;
        std::vector<float> gains;  // bins 0 .. 16
    };
    // The gain rises as (b - start) / (end - start) and falls as (last - b) / (last - first). In
    // the first case bin 3 gets 1/4 and bin 11 gets 3/4. With hard edges bin start is kept and bin
    // last is cleared, so 3 and 9 keep bins 3 to 8. A last of 17 lies one past the top bin, which
    // leaves bin 16 at 1/2 in the final case.
    const std::vector<Case> cases = {
        {2, 6, 10, 14, {0, 0, 0, 0.25f, 0.5f, 0.75f, 1, 1, 1, 1, 1, 0.75f, 0.5f, 0.25f, 0, 0, 0}},
        // start = end and first = last: hard edges.
        {3, 3, 9, 9, {0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0, 0, 17, 17, std::vector<float>(17, 1.0f)},
        {0, 2, 15, 17, {0, 0.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f}},
    };
    for (const Case& c : cases) {
        std::vector<float> bins(2 * 17);
        // No bin is zero and neighbours differ, so a wrong gain cannot hide behind a zero input.
        for (int32_t b = 0; b <= 16; b++) {
            bins[2 * b] = 4.0f + b;
            bins[2 * b + 1] = -2.0f - b;
        }
        spectrum_fade_ramp(&m, bins.data(), c.start, c.end, c.first, c.last);
        for (int32_t b = 0; b <= 16; b++) {
            EXPECT_FLOAT_EQ(bins[2 * b], (4.0f + b) * c.gains[b]) << "bin " << b << " case " << c.start;
            EXPECT_FLOAT_EQ(bins[2 * b + 1], (-2.0f - b) * c.gains[b]) << "bin " << b;
        }
    }
}

// ---------------------------------------------------------------------------
// Merge sort

TEST(MergeSortByKey, SortsSmallArrays) {
    std::vector<float> a = {3.0f, 1.0f, 2.0f}, s(3);
    merge_sort_by_key_n(a.data(), s.data(), 3);
    EXPECT_EQ(a, (std::vector<float>{1.0f, 2.0f, 3.0f}));

    // The two values are in falling order, so a sort that touched them despite a count of 0 or 1
    // would show.
    for (int32_t count : {0, 1}) {
        std::vector<float> b = {5.0f, 4.0f}, t(2);
        merge_sort_by_key_n(b.data(), t.data(), count);
        EXPECT_EQ(b, (std::vector<float>{5.0f, 4.0f}));
    }
}

TEST(MergeSortByKey, StableLikeStdStableSort) {
    // Equal keys with different bit patterns (+0 / -0 and repeated values)
    // show whether equal keys keep their order.
    std::mt19937 gen(7);
    for (int32_t count : {2, 5, 64, 1000}) {
        std::vector<float> a(count);
        for (float& x : a) {
            const int32_t r = static_cast<int32_t>(gen() % 7) - 3;
            // A second draw picks the sign of a zero. The two zeros compare equal but differ in
            // their bits, so their order reveals whether the sort is stable.
            x = r == 0 ? ((gen() & 1) ? 0.0f : -0.0f) : static_cast<float>(r);
        }
        std::vector<float> expected = a;
        std::stable_sort(expected.begin(), expected.end());
        std::vector<float> scratch(count);
        merge_sort_by_key_n(a.data(), scratch.data(), count);
        // Compares bytes, because vector equality would treat +0 and -0 as the same and miss a
        // swapped pair.
        EXPECT_EQ(std::memcmp(a.data(), expected.data(), count * sizeof(float)), 0) << count;
    }
}

TEST(MergeSortByKey, SortsOnlyTheGivenRange) {
    std::vector<float> a = {9.0f, 8.0f, 5.0f, -1.0f, 3.0f, 0.0f, 7.0f}, s(7);
    // The end index is included: slots 2 to 5 hold 5, -1, 3, 0 and become -1, 0, 3, 5. An
    // exclusive end would leave the 0 in slot 5, and a start too early would move the 9 or the 8.
    merge_sort_by_key(a.data(), s.data(), 2, 5);
    EXPECT_EQ(a, (std::vector<float>{9.0f, 8.0f, -1.0f, 0.0f, 3.0f, 5.0f, 7.0f}));
}

}  // namespace overlap_add_test
