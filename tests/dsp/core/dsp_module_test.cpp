// Module base: defaults, reset, input ring, buffer attachment, stereo
// transforms (checked against FFTW per channel), packing functions, overlap
// copies and the edge window.

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/simd4.h"
#include "runtime/aligned_alloc.h"

namespace {

// Checks the DSP module base class and the free packing and overlap functions that work beside it,
// largely by exact comparison of values or bits. Tests write the module's public fields (ring,
// window, overlap, push length) and then call the method under test, so they can use small sizes
// that are easy to follow by hand. Stereo spectra are laid out as four floats per bin: left real,
// left imaginary, right real, right imaginary. The choice between the generic and the optimised
// path is program-wide state, so tests that switch it must put it back. Random input comes from
// fixed seeds, which makes a failing run repeatable.
std::vector<float> random_floats(size_t count, uint32_t seed, float amplitude = 32768.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(count);
    for (float& x : v) x = dist(gen);
    return v;
}

// Restores the program-wide path selection when a test ends.
class PathGuard {
public:
    // Only records the current selection; the test body makes the changes. Restoring in the
    // destructor also covers a test that leaves early through a fatal assertion.
    PathGuard() : saved_(optimised_path()) {}
    ~PathGuard() { set_optimised_path(saved_); }

private:
    bool saved_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and reset

TEST(DspModuleBase, ConstructorWritesDefaultFraming) {
    // Made with new so that the 64-byte check covers heap allocation, where alignment depends on
    // how the class is allocated and not just on its declared type.
    DspModule* m = new DspModule();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 64, 0u);

    EXPECT_EQ(m->block_floats, 14272);
    EXPECT_EQ(m->inner_floats, 12288);
    EXPECT_EQ(m->push_floats, 14336);
    EXPECT_EQ(m->block_count, 0);
    EXPECT_EQ(m->fade_flag, 0);
    EXPECT_EQ(m->window_narrow, 0);
    EXPECT_EQ(m->step_divisor, 0);
    EXPECT_EQ(m->step_margin, 0);
    EXPECT_EQ(m->log2_size, 13);
    EXPECT_EQ(m->primed, 0);
    EXPECT_EQ(m->fft_work, nullptr);
    EXPECT_EQ(m->spectrum[0], nullptr);
    EXPECT_EQ(m->spectrum[1], nullptr);
    EXPECT_EQ(m->block_of_memory, nullptr);
    // These four go together: 1 << 13 = 8192, the masks are one less than their power of two, and
    // half is 8192 / 2 = 4096.
    EXPECT_EQ(m->size, 8192);
    EXPECT_EQ(m->overlap, 1024);
    EXPECT_EQ(m->mask, 8191);
    EXPECT_EQ(m->half, 4096);
    EXPECT_EQ(m->half_mask, 4095);
    EXPECT_EQ(m->ring_length, 14338);
    EXPECT_EQ(m->run_flag, 0);
    EXPECT_EQ(m->run_count, 0);
    EXPECT_EQ(m->ring_write, 0);
    // One less than the ring length, so it is the last valid index of the ring.
    EXPECT_EQ(m->ring_mark, 14337);
    EXPECT_EQ(m->ring_aux[0], 0);
    EXPECT_EQ(m->ring_aux[1], 0);
    EXPECT_EQ(m->ring_fill, 0);
    // The defaults hang together: overlap = (size / 2) >> 2, push = 2 (size -
    // overlap), inner = 2 (size - 2 overlap), ring = push + one frame.
    EXPECT_EQ(m->overlap, (m->size / 2) >> 2);
    // In numbers: 2 * (8192 - 1024) = 14336 here, and 2 * (8192 - 2048) = 12288 below. The factor
    // 2 counts the floats of both channels.
    EXPECT_EQ(m->push_floats, 2 * (m->size - m->overlap));
    EXPECT_EQ(m->inner_floats, 2 * (m->size - 2 * m->overlap));
    EXPECT_EQ(m->ring_length, m->push_floats + 2);
    delete m;
}

TEST(DspModuleBase, ResetClearsOnlyRunningState) {
    DspModule m;
    // The values set here all differ from the constructor's defaults, so a field that Reset leaves
    // alone can be told from one it puts back to its default.
    m.run_flag = 1;
    m.step_divisor = 3;
    m.step_margin = 8;
    m.run_count = 77;
    m.block_count = 5;
    m.primed = 1;
    m.ring_write = 40;
    m.ring_fill = 9;
    m.overlap = 512;

    m.Reset();
    EXPECT_EQ(m.run_flag, 0);
    EXPECT_EQ(m.step_divisor, 0);
    EXPECT_EQ(m.step_margin, 0);
    EXPECT_EQ(m.run_count, 0);
    // From here on the fields must survive. Reset neither moves the ring position nor goes back to
    // the default framing, so overlap stays 512 and does not return to 1024.
    EXPECT_EQ(m.block_count, 5);
    EXPECT_EQ(m.primed, 1);
    EXPECT_EQ(m.ring_write, 40);
    EXPECT_EQ(m.ring_fill, 9);
    EXPECT_EQ(m.overlap, 512);
}

namespace {
struct CountingModule : DspModule {
    // Static because the count is read after the object itself has been deleted.
    static int destroyed;
    int resets = 0;
    void Reset() override {
        // The base version does the clearing. Without this call run_count would still be 3 when
        // the test below checks it.
        DspModule::Reset();
        resets++;
    }
    ~CountingModule() override { destroyed++; }
};
int CountingModule::destroyed = 0;
}  // namespace

TEST(DspModuleBase, DerivedModulesOverrideResetAndDeleteThroughBase) {
    CountingModule* c = new CountingModule();
    ASSERT_NE(c, nullptr);
    // The derived class adds a field of its own and must still come out of new on a 64-byte
    // boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 64, 0u);
    DspModule* base = c;
    base->run_count = 3;
    base->Reset();
    EXPECT_EQ(c->resets, 1);
    EXPECT_EQ(base->run_count, 0);
    // The counter outlives single tests, so it is zeroed right before the delete that is being
    // counted.
    CountingModule::destroyed = 0;
    delete base;
    EXPECT_EQ(CountingModule::destroyed, 1);
}

// ---------------------------------------------------------------------------
// Input ring

struct PushCase {
    // Becomes the suffix of the test name, so it may hold only letters, digits and underscores and
    // must be unique within the list.
    const char* name;
    int32_t ring_length;
    int32_t start;
    int32_t push_floats;
    std::vector<int32_t> expected;  // ring after the push: input index, -1 = zero pad, -2 = untouched
    // Write position after the push, already wrapped: starting at 2 and pushing 6 floats into a
    // ring of 8 ends at 0, not at 8.
    int32_t end;
};

class PushSamplesTest : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushSamplesTest, CopiesIntoRingAndWraps) {
    const PushCase& c = GetParam();
    // Neither an input value (100 and up) nor the zero pad, so a slot that the push skipped can be
    // recognised.
    constexpr float kUntouched = -777.0f;
    constexpr float kBeyondInput = 999.0f;
    // A negative push length counts as no input. Without the clamp, the cast to size_t below would
    // ask for an enormous vector.
    const int32_t count = c.push_floats > 0 ? c.push_floats : 0;

    // The input is followed by a sentinel that must never reach the ring.
    std::vector<float> input(static_cast<size_t>(count) + 1);
    // Starting at 100 keeps input 0 apart from the zero pad. An expected entry of 3 therefore
    // stands for the value 103.
    for (int32_t i = 0; i < count; i++) input[i] = 100.0f + i;
    input[count] = kBeyondInput;
    std::vector<float> ring(static_cast<size_t>(c.ring_length), kUntouched);

    DspModule m;
    m.input = input.data();
    m.ring = ring.data();
    m.ring_length = c.ring_length;
    m.ring_write = c.start;
    m.push_floats = c.push_floats;
    m.PushSamples();

    // Fatal on purpose: the loop below indexes both arrays with the same position.
    ASSERT_EQ(c.expected.size(), ring.size());
    for (size_t p = 0; p < ring.size(); p++) {
        const int32_t e = c.expected[p];
        const float want = e >= 0 ? 100.0f + e : (e == -1 ? 0.0f : kUntouched);
        EXPECT_EQ(ring[p], want) << "position " << p;
    }
    // An odd push advances by a whole frame, pad included: 7 floats starting at slot 9 of a ring
    // of 10 end at (9 + 8) % 10 = 7.
    EXPECT_EQ(m.ring_write, c.end);
}

// To read a row, take even_wraps: it starts at 6, so inputs 0 to 3 fill positions 6 to 9, inputs 4
// and 5 go to positions 0 and 1, and the write position ends at (6 + 6) % 10 = 2. The zero and
// negative rows must change neither the ring nor the position.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushSamplesTest,
    ::testing::Values(
        PushCase{"even_no_wrap", 10, 2, 6, {-2, -2, 0, 1, 2, 3, 4, 5, -2, -2}, 8},
        PushCase{"even_to_end", 8, 2, 6, {-2, -2, 0, 1, 2, 3, 4, 5}, 0},
        PushCase{"even_wraps", 10, 6, 6, {4, 5, -2, -2, -2, -2, 0, 1, 2, 3}, 2},
        // Odd count: 7 floats exist; the eighth slot of the last frame is padded.
        PushCase{"odd_no_wrap", 10, 0, 7, {0, 1, 2, 3, 4, 5, 6, -1, -2, -2}, 8},
        // Odd count starting on the last slot: the second float of the first
        // pair goes to position 0.
        PushCase{"odd_last_slot", 10, 9, 7, {1, 2, 3, 4, 5, 6, -1, -2, -2, 0}, 7},
        PushCase{"odd_pad_wraps", 8, 1, 7, {-1, 0, 1, 2, 3, 4, 5, 6}, 1},
        PushCase{"zero", 6, 3, 0, {-2, -2, -2, -2, -2, -2}, 3},
        PushCase{"negative", 6, 3, -4, {-2, -2, -2, -2, -2, -2}, 3}),
    [](const ::testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });

TEST(DspModuleBase, PushSamplesDefaultFramingFillsRingOverSeveralBlocks) {
    DspModule m;  // push 14,336 into a ring of 14,338
    std::vector<float> ring(m.ring_length, 0.0f);
    std::vector<float> input(m.push_floats);
    m.ring = ring.data();
    m.input = input.data();
    int32_t expected_write = 0;
    for (int block = 0; block < 3; block++) {
        // The offset of 100000 exceeds the push length, so no value repeats between blocks and a
        // stale sample shows up. The largest value, 214335, is still exact in a float.
        for (int32_t i = 0; i < m.push_floats; i++) input[i] = static_cast<float>(block * 100000 + i);
        const int32_t start = m.ring_write;
        m.PushSamples();
        // The ring is two floats longer than a push, so after the first block the position slips
        // back by one frame each time: 14336, 14334, 14332.
        expected_write = (expected_write + m.push_floats) % m.ring_length;
        EXPECT_EQ(m.ring_write, expected_write);
        // The stride is odd, so the spot checks hit both left and right samples, and from the
        // second block on they fall on both sides of the wrap.
        for (int32_t i = 0; i < m.push_floats; i += 997) {
            EXPECT_EQ(ring[(start + i) % m.ring_length], input[i]);
        }
    }
}

// ---------------------------------------------------------------------------
// Buffers

TEST(DspModuleBase, AttachFftBuffersCarvesSpectraFromBlockMemory) {
    std::vector<char> memory(kBlockMemoryBytes);
    float work[4];
    FftBufferPair record{reinterpret_cast<float*>(memory.data()), work};
    DspModule m;
    m.AttachFftBuffers(&record);
    EXPECT_EQ(m.block_of_memory, record.block_of_memory);
    EXPECT_EQ(m.fft_work, work);
    EXPECT_EQ(reinterpret_cast<char*>(m.spectrum[0]), memory.data() + 528384);
    // The two offsets are 262,208 bytes apart, which is 65,552 floats of 4 bytes, so the right
    // buffer starts exactly where the left one ends.
    EXPECT_EQ(reinterpret_cast<char*>(m.spectrum[1]), memory.data() + 790592);
    // The right buffer of 65,552 floats ends with the block memory.
    EXPECT_EQ(reinterpret_cast<char*>(m.spectrum[1] + kSpectrumBufferFloats),
              memory.data() + memory.size());
    EXPECT_EQ(m.spectrum[1] - m.spectrum[0], kSpectrumBufferFloats);

    // Without block memory the spectra must be null too, not a null pointer plus an offset. The
    // same module is attached again, so the pointers from the first record have to be replaced.
    FftBufferPair empty{nullptr, work};
    m.AttachFftBuffers(&empty);
    EXPECT_EQ(m.block_of_memory, nullptr);
    EXPECT_EQ(m.spectrum[0], nullptr);
    EXPECT_EQ(m.spectrum[1], nullptr);
    EXPECT_EQ(m.fft_work, work);
}

TEST(DspModuleBase, SetBufferPairTakesTheSamplePointers) {
    float a[4], b[4];
    ChannelBufferEntry record[2] = {{11, a}, {22, b}};
    DspModule m;
    set_buffer_pair(&m, record);
    EXPECT_EQ(m.channel_buffers[0], a);
    EXPECT_EQ(m.channel_buffers[1], b);
}

// ---------------------------------------------------------------------------
// Packing functions

class PackingTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(PackingTest, FourLaneFormsMatchGenericBitForBit) {
    const int32_t n = GetParam();
    // For n = 8 this is 4 * (4 + 2) = 24 floats: bins 0 to 4 take 20, and the spare entry takes
    // the last 4.
    const size_t spec_floats = 4 * (static_cast<size_t>(n) / 2 + 2);  // with the spare entry
    // One channel's bins 0 to n/2 need n + 2 floats. Two more let a four-float access that starts
    // at bin n/2 stay inside the array.
    const size_t chan_floats = static_cast<size_t>(n) + 4;

    // Random bit patterns, NaNs and signed zeros included: the packing only moves data.
    std::mt19937 gen(static_cast<uint32_t>(n));
    // The generator is captured by reference, so successive calls continue its sequence and the
    // arrays differ from one another.
    auto bits = [&](size_t count) {
        std::vector<float> v(count);
        for (float& x : v) {
            uint32_t u = gen();
            std::memcpy(&x, &u, sizeof u);
        }
        return v;
    };
    const std::vector<float> block = bits(2 * static_cast<size_t>(n));
    const std::vector<float> left_in = bits(chan_floats);
    const std::vector<float> right_in = bits(chan_floats);
    const std::vector<float> stereo_in = bits(spec_floats);
    // Compares bytes because float comparison would fail on equal NaNs and would accept -0.0 in
    // place of 0.0.
    auto same = [](const float* a, const float* b, size_t count) {
        return std::memcmp(a, b, count * sizeof(float)) == 0;
    };

    {  // deinterleave a block
        std::vector<float> l1(n), r1(n), l2(n), r2(n);
        fft_pack_input(l1.data(), r1.data(), block.data(), n);
        fft_pack_input_vec(l2.data(), r2.data(), block.data(), n);
        EXPECT_TRUE(same(l1.data(), l2.data(), n));
        EXPECT_TRUE(same(r1.data(), r2.data(), n));
        // Agreement alone would also pass if both forms made the same mistake, so one frame is
        // checked against the source: frame 3 sits at floats 6 and 7. The smallest size, 4, still
        // has a frame 3.
        EXPECT_TRUE(same(l1.data() + 3, block.data() + 6, 1));
        EXPECT_TRUE(same(r1.data() + 3, block.data() + 7, 1));
    }
    {  // interleave a block
        std::vector<float> o1(2 * n), o2(2 * n);
        fft_unpack_output(left_in.data(), right_in.data(), o1.data(), n);
        fft_unpack_output_vec(left_in.data(), right_in.data(), o2.data(), n);
        EXPECT_TRUE(same(o1.data(), o2.data(), 2 * n));
        // The last frame shows that the loop runs to the end: for n = 4, output floats 6 and 7 are
        // sample 3 of left and right.
        EXPECT_TRUE(same(o1.data() + 2 * (n - 1), left_in.data() + n - 1, 1));
        EXPECT_TRUE(same(o1.data() + 2 * (n - 1) + 1, right_in.data() + n - 1, 1));
    }
    {  // interleave a block with a scale: the products of a scaling pass
        const float scale = 1.0f / static_cast<float>(n);
        // The reference takes two steps, scaling copies of the channels and then interleaving
        // them. Both one-pass forms must give the same bits.
        std::vector<float> l(left_in), r(right_in), o0(2 * n), o1(2 * n), o2(2 * n);
        for (int32_t i = 0; i < n; i++) {
            l[i] *= scale;
            r[i] *= scale;
        }
        fft_unpack_output(l.data(), r.data(), o0.data(), n);
        fft_unpack_output_scaled(left_in.data(), right_in.data(), o1.data(), n, scale);
        fft_unpack_output_scaled_vec(left_in.data(), right_in.data(), o2.data(), n, scale);
        EXPECT_TRUE(same(o0.data(), o1.data(), 2 * n));
        EXPECT_TRUE(same(o0.data(), o2.data(), 2 * n));
    }
    // The spare entry is left out of the comparison because its content is not part of the result.
    // For n = 8, 20 of the 24 floats are compared.
    const size_t used = 4 * (static_cast<size_t>(n) / 2 + 1);  // entries 0 .. n/2
    {  // interleave two spectra
        std::vector<float> o1(spec_floats), o2(spec_floats);
        fft_interleave_spectra(left_in.data(), right_in.data(), o1.data(), n);
        fft_interleave_spectra_vec(left_in.data(), right_in.data(), o2.data(), n);
        EXPECT_TRUE(same(o1.data(), o2.data(), used));
        // Entry n/2: left bin n/2 then right bin n/2.
        EXPECT_TRUE(same(o1.data() + 2 * n, left_in.data() + n, 2));
        EXPECT_TRUE(same(o1.data() + 2 * n + 2, right_in.data() + n, 2));
    }
    {  // split a stereo spectrum
        std::vector<float> l1(chan_floats), r1(chan_floats), l2(chan_floats), r2(chan_floats);
        fft_split_spectra(l1.data(), r1.data(), stereo_in.data(), n);
        fft_split_spectra_vec(l2.data(), r2.data(), stereo_in.data(), n);
        // n + 2 floats are bins 0 to n/2 of one channel; the last two floats of each array are
        // padding and are not compared.
        EXPECT_TRUE(same(l1.data(), l2.data(), n + 2));
        EXPECT_TRUE(same(r1.data(), r2.data(), n + 2));
        // Bin n/2 starts at float n in a channel and at float 2n in the stereo layout. For n = 8,
        // stereo floats 16 and 17 go to left and 18 and 19 to right.
        EXPECT_TRUE(same(l1.data() + n, stereo_in.data() + 2 * n, 2));
        EXPECT_TRUE(same(r1.data() + n, stereo_in.data() + 2 * n + 2, 2));
    }
}

// Runs from a single group of four lanes up to 65536, the largest size that the transform tests
// use.
INSTANTIATE_TEST_SUITE_P(Sizes, PackingTest, ::testing::Values(4, 8, 32, 1024, 65536));

// ---------------------------------------------------------------------------
// Stereo transforms

class StereoTransformTest : public ::testing::Test {
protected:
    // Runs once for the suite, before the first transform. The matching release follows the last
    // test.
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        memory_ = static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "test block memory"));
        work_ = static_cast<float*>(fft_work_alloc());
        ASSERT_NE(memory_, nullptr);
        ASSERT_NE(work_, nullptr);
        record_ = FftBufferPair{memory_, work_};
        // Has to come before any transform, since this is how the module gets its spectrum and
        // work buffers. The fixture keeps ownership and frees them itself.
        module_.AttachFftBuffers(&record_);
    }
    void TearDown() override {
        // The module is destroyed after this, together with the fixture, so its destructor must
        // not touch these buffers.
        aligned_free(memory_);
        aligned_free(work_);
    }

    // Output areas with room for the spare entry of the four-lane forms.
    static std::vector<float> spectrum_area(int32_t n) { return std::vector<float>(4 * (n / 2 + 2)); }

    DspModule module_;
    // Null until SetUp fills them, so TearDown never reads an indeterminate pointer.
    float* memory_ = nullptr;
    float* work_ = nullptr;
    FftBufferPair record_{};
    // Built with the fixture, before the test body can switch paths, and destroyed after TearDown.
    PathGuard guard_;
};

TEST_F(StereoTransformTest, ConstantBlockGivesOnlyDc) {
    for (bool vec : {false, true}) {
        set_optimised_path(vec);
        for (int32_t log2n : {5, 10, 13}) {
            const int32_t n = 1 << log2n;
            std::vector<float> block(2 * n);
            for (int32_t i = 0; i < n; i++) {
                block[2 * i] = 0.5f;
                block[2 * i + 1] = -3.0f;
            }
            std::vector<float> bins = spectrum_area(n);
            module_.ForwardFft(bins.data(), log2n, block.data());

            // The forward transform is not normalised, so DC is the plain sum of the samples: for
            // n = 32, left gives 16 and right gives -96.
            EXPECT_FLOAT_EQ(bins[0], 0.5f * n);
            EXPECT_FLOAT_EQ(bins[2], -3.0f * n);
            // Imaginary parts of DC and Nyquist are exactly zero.
            EXPECT_EQ(bins[1], 0.0f);
            EXPECT_EQ(bins[3], 0.0f);
            EXPECT_EQ(bins[4 * (n / 2) + 1], 0.0f);
            EXPECT_EQ(bins[4 * (n / 2) + 3], 0.0f);
            for (int32_t k = 1; k <= n / 2; k++) {
                for (int j = 0; j < 4; j++) {
                    // The allowance grows with n because the DC sum does too; for n = 32 it is
                    // 0.0032. The assertion is fatal so that one bad transform does not report
                    // thousands of bins.
                    ASSERT_NEAR(bins[4 * k + j], 0.0f, 1e-4f * n) << "bin " << k << " vec " << vec;
                }
            }
        }
    }
}

TEST_F(StereoTransformTest, OneSidedInputLeavesOtherChannelZero) {
    const int32_t log2n = 9;
    const int32_t n = 1 << log2n;
    const std::vector<float> noise = random_floats(n, 5);
    for (int side = 0; side < 2; side++) {
        std::vector<float> block(2 * n, 0.0f);
        for (int32_t i = 0; i < n; i++) block[2 * i + side] = noise[i];
        std::vector<float> bins = spectrum_area(n);
        module_.ForwardFft(bins.data(), log2n, block.data());
        // Offset of the silent channel within a bin: 2 (right) when the noise is on side 0, and 0
        // (left) when it is on side 1.
        const int silent = 2 * (1 - side);
        bool other_nonzero = false;
        for (int32_t k = 0; k <= n / 2; k++) {
            // Exact zero, with no tolerance: not even rounding residue from the noisy channel may
            // reach the silent one.
            EXPECT_EQ(bins[4 * k + silent], 0.0f) << "bin " << k;
            EXPECT_EQ(bins[4 * k + silent + 1], 0.0f) << "bin " << k;
            // Keeps a transform that writes nothing but zeros from passing.
            other_nonzero |= bins[4 * k + 2 * side] != 0.0f;
        }
        EXPECT_TRUE(other_nonzero);
    }
}

TEST_F(StereoTransformTest, MatchesFftwPerChannel) {
    for (int32_t log2n : {5, 8, 12, 16}) {
        const int32_t n = 1 << log2n;
        const std::vector<float> block = random_floats(2 * static_cast<size_t>(n), 100 + log2n);
        std::vector<float> bins = spectrum_area(n);
        module_.ForwardFft(bins.data(), log2n, block.data());

        float* in = fftwf_alloc_real(n);
        fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
        // One plan serves both channels, since each execute reads whatever is in the input array
        // at that moment. FFTW's real transform is unnormalised as well, so results compare
        // without a factor.
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
        for (int ch = 0; ch < 2; ch++) {
            for (int32_t i = 0; i < n; i++) in[i] = block[2 * i + ch];
            fftwf_execute(plan);
            // Error energy relative to the energy of the whole spectrum, summed in double so that
            // the measurement adds little rounding of its own. Bins near zero then don't dominate,
            // as they would in a per-bin ratio.
            double err = 0.0, norm = 0.0;
            for (int32_t k = 0; k <= n / 2; k++) {
                const double re = bins[4 * k + 2 * ch];
                const double im = bins[4 * k + 2 * ch + 1];
                err += (re - out[k][0]) * (re - out[k][0]) + (im - out[k][1]) * (im - out[k][1]);
                norm += double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
            }
            EXPECT_LT(std::sqrt(err / norm), 2e-6) << "n " << n << " channel " << ch;
        }
        fftwf_destroy_plan(plan);
        fftwf_free(out);
        fftwf_free(in);
    }
}

TEST_F(StereoTransformTest, InverseOfForwardReturnsBlockAtEverySize) {
    for (int32_t log2n = 5; log2n <= 16; log2n++) {
        const int32_t n = 1 << log2n;
        const std::vector<float> block = random_floats(2 * static_cast<size_t>(n), log2n);
        std::vector<float> bins = spectrum_area(n);
        std::vector<float> back(2 * n);
        module_.ForwardFft(bins.data(), log2n, block.data());
        // The inverse includes the 1/n factor: the block comes back at its original level with no
        // scaling by the caller.
        module_.InverseFft(bins.data(), log2n, back.data());
        float worst = 0.0f;
        for (size_t i = 0; i < block.size(); i++) worst = std::max(worst, std::fabs(back[i] - block[i]));
        // The limit follows the input amplitude and the number of halvings of n: about 0.66 for n
        // = 32 and 2.1 for n = 65536, on samples up to 32768.
        EXPECT_LT(worst, 32768.0f * 4e-6f * log2n) << "n " << n;
    }
}

TEST_F(StereoTransformTest, InverseIgnoresImaginaryPartsOfDcAndNyquist) {
    const int32_t log2n = 6;
    const int32_t n = 1 << log2n;
    const std::vector<float> block = random_floats(2 * n, 9);
    std::vector<float> bins = spectrum_area(n);
    std::vector<float> a(2 * n), b(2 * n);
    module_.ForwardFft(bins.data(), log2n, block.data());
    module_.InverseFft(bins.data(), log2n, a.data());
    // A real signal has no imaginary part in these two bins. With n = 64 the floats changed are 1
    // and 3 for DC and 129 and 131 for Nyquist, and the output must not change by a single bit.
    bins[1] = 123.0f;
    bins[3] = -5.0f;
    bins[4 * (n / 2) + 1] = 7.0f;
    bins[4 * (n / 2) + 3] = 8.0f;
    module_.InverseFft(bins.data(), log2n, b.data());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

TEST_F(StereoTransformTest, BothPathsGiveIdenticalTransforms) {
    const int32_t log2n = 11;
    const int32_t n = 1 << log2n;
    const std::vector<float> block = random_floats(2 * n, 77);
    std::vector<float> bins[2] = {spectrum_area(n), spectrum_area(n)};
    std::vector<float> back[2] = {std::vector<float>(2 * n), std::vector<float>(2 * n)};
    for (int path = 0; path < 2; path++) {
        // Index 0 holds the generic results and index 1 the optimised ones, both computed from the
        // same block.
        set_optimised_path(path == 1);
        module_.ForwardFft(bins[path].data(), log2n, block.data());
        module_.InverseFft(bins[path].data(), log2n, back[path].data());
    }
    // Leaves out the spare entry: for n = 2048, 4100 of the 4104 floats are compared.
    const size_t used = 4 * (n / 2 + 1);
    EXPECT_EQ(std::memcmp(bins[0].data(), bins[1].data(), used * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(back[0].data(), back[1].data(), back[0].size() * sizeof(float)), 0);
}

// ---------------------------------------------------------------------------
// Overlap copies

TEST(OverlapCopy, PlainCopyWithoutFadeOrFlags) {
    const std::vector<float> src = random_floats(16, 1);
    const std::vector<float> window(16, 0.5f);
    // Two ways to end up with no fade: a fade length of zero with both flags set, and a real
    // length with both flags clear. The constant window of 0.5 would halve any sample that was
    // faded by mistake.
    for (auto [fade, in, out] : {std::tuple{0, true, true}, std::tuple{4, false, false}}) {
        std::vector<float> dst(16, -1.0f);
        overlap_copy_fade(dst.data(), src.data(), 16, fade, in, out, window.data());
        EXPECT_EQ(dst, src) << "fade " << fade;
    }
}

TEST(OverlapCopy, FadesUseTheWindowAtAbsolutePositions) {
    constexpr int32_t kLength = 12;
    std::vector<float> src(kLength), window(kLength);
    for (int32_t i = 0; i < kLength; i++) {
        src[i] = 10.0f + i;
        // Multiples of 1/8 times small whole numbers are exact in a float, so the products can be
        // compared for equality.
        window[i] = 0.125f * (i + 1);
    }
    struct Case {
        int32_t fade;
        bool in, out;
    };
    // A fade of 8 in a length of 12 makes the two ends overlap: the start covers 0 to 7, the end
    // covers 4 to 11, and they share 4 to 7.
    for (Case c : {Case{3, true, false}, Case{3, false, true}, Case{3, true, true}, Case{8, true, true},
                   Case{8, true, false}}) {
        std::vector<float> dst(kLength + 2, -1.0f);
        overlap_copy_fade(dst.data(), src.data(), kLength, c.fade, c.in, c.out, window.data());
        for (int32_t i = 0; i < kLength; i++) {
            // The fade-out part is written last and wins where the two meet.
            bool faded = (i >= kLength - c.fade) ? c.out : (i < c.fade ? c.in : false);
            // The window is indexed by sample position, not from the start of the fade: with a
            // fade of 3, dst[9] is 19 * window[9] = 19 * 1.25 = 23.75. With a fade of 8 and only
            // the fade-in flag set, positions 4 to 7 come out as plain copies.
            EXPECT_EQ(dst[i], faded ? src[i] * window[i] : src[i])
                << "i " << i << " fade " << c.fade << " in " << c.in << " out " << c.out;
        }
        EXPECT_EQ(dst[kLength], -1.0f);  // nothing beyond length
    }
}

TEST(OverlapCopy, SecondFormAddsTheFadedStartOntoDestination) {
    constexpr int32_t kLength = 10;
    constexpr int32_t kFade = 3;
    std::vector<float> src(kLength), window(kLength), dst(kLength);
    for (int32_t i = 0; i < kLength; i++) {
        src[i] = 1.0f + 0.1f * i;
        window[i] = 0.3f + 0.05f * i;
        // Starting at 100 makes it obvious whether old content was added to or replaced.
        dst[i] = 100.0f + i;
    }
    const std::vector<float> before = dst;
    // The argument order differs from the first form: here the source comes before the
    // destination.
    overlap_copy_fade_b(src.data(), dst.data(), kLength, kFade, true, true, window.data());
    // The sum is rounded once, as fma does; a separate multiply and add could differ in the last
    // bit. For i = 2 the result is about 1.2 * 0.4 + 102 = 102.48.
    for (int32_t i = 0; i < kFade; i++) EXPECT_EQ(dst[i], std::fma(src[i], window[i], before[i]));
    for (int32_t i = kFade; i < kLength - kFade; i++) EXPECT_EQ(dst[i], src[i]);
    // The end is overwritten, not added: positions 7 to 9 keep nothing of their old content.
    for (int32_t i = kLength - kFade; i < kLength; i++) EXPECT_EQ(dst[i], src[i] * window[i]);

    // Without the fade-in flag the start is overwritten, as in the first form.
    std::vector<float> dst2 = before;
    overlap_copy_fade_b(src.data(), dst2.data(), kLength, kFade, false, false, window.data());
    EXPECT_EQ(dst2, src);
}

TEST(OverlapCopy, BothFormsGiveThePlainLoopsBitsOnEveryPath) {
    // The fades run eight and four lanes at a time on the optimised path;
    // lengths and fades that leave partial groups and tails too.
    struct Case {
        int32_t length, fade;
    };
    // Saved by hand because this test has no fixture. The checks below are non-fatal, so a
    // mismatch still lets the loops finish and reach the restore at the end.
    const bool saved = optimised_path();
    // A fade of 13 splits into 8 + 4 + 1 and a fade of 5 into 4 + 1, so both leave a single sample
    // after the full groups.
    for (Case c : {Case{256, 128}, Case{256, 64}, Case{1024, 512}, Case{29, 13}, Case{12, 5}}) {
        const std::vector<float> src = random_floats(c.length, 11);
        const std::vector<float> window = random_floats(c.length, 12);
        const std::vector<float> start = random_floats(c.length, 13);
        for (bool in : {false, true}) {
            for (bool out : {false, true}) {
                std::vector<float> a[2], b[2];
                for (int path = 0; path < 2; path++) {
                    set_optimised_path(path == 1);
                    // Both paths start from the same content, because the second form adds onto
                    // what is already there.
                    a[path] = start;
                    b[path] = start;
                    overlap_copy_fade(a[path].data(), src.data(), c.length, c.fade, in, out, window.data());
                    overlap_copy_fade_b(src.data(), b[path].data(), c.length, c.fade, in, out, window.data());
                }
                const size_t bytes = sizeof(float) * static_cast<size_t>(c.length);
                EXPECT_EQ(std::memcmp(a[0].data(), a[1].data(), bytes), 0) << c.length << "/" << c.fade << in << out;
                EXPECT_EQ(std::memcmp(b[0].data(), b[1].data(), bytes), 0) << c.length << "/" << c.fade << in << out;
                if (in) {
                    // Ties the result to a known value, not just to the other path. Sample 1 lies
                    // inside the fade-in and before the fade-out in all five cases.
                    EXPECT_EQ(b[1][1], std::fma(src[1], window[1], start[1]));
                }
            }
        }
    }
    set_optimised_path(saved);
}

// ---------------------------------------------------------------------------
// Edge window

TEST(BuildWindow, WideWindowOfTenPoints) {
    DspModule m;
    std::vector<float> w(10, -1.0f);
    // The module writes into storage provided by the caller, and overlap is the number of points
    // written.
    m.window = w.data();
    m.overlap = 10;
    m.window_narrow = 0;
    m.BuildWindow();
    EXPECT_EQ(w[0], 0.0f);
    // Exactly 1 because the ramp is complete here: (9 - 1) / 8 = 1.
    EXPECT_EQ(w[9], 1.0f);
    // s = 1, width 8: t = (k - 1) / 8.
    for (int k = 1; k < 9; k++) {
        // At k = 1, t is 0 and so is the weight; at k = 5, t is 0.5 and the weight is 0.5.
        EXPECT_NEAR(w[k], 0.5 * (1.0 - std::cos(M_PI * (k - 1) / 8.0)), 2e-7) << k;
    }
}

TEST(BuildWindow, ShapesMatchRaisedCosineReference) {
    for (uint8_t narrow : {0, 1}) {
        for (int32_t length : {16, 1024}) {
            DspModule m;
            std::vector<float> w(length);
            m.window = w.data();
            m.overlap = length;
            m.window_narrow = narrow;
            m.BuildWindow();
            // The flat part at each end takes a tenth of the length in the wide shape and a
            // quarter in the narrow one. Narrow with 16 points gives s = 4 and width 8: zero up to
            // k = 4, 0.5 at k = 8 and one from k = 12.
            const double s = (narrow ? 0.25 : 0.1) * length;
            const double width = (narrow ? 0.5 : 0.8) * length;
            for (int32_t k = 0; k < length; k++) {
                // The clamp produces the flat ends; without it the cosine would turn back beyond
                // the ramp.
                const double t = std::clamp((k - s) / width, 0.0, 1.0);
                EXPECT_NEAR(w[k], 0.5 * (1.0 - std::cos(M_PI * t)), 1e-6) << k;
                if (k > 0) {
                    // The window may never fall, not even by an amount that the tolerance above
                    // would let through.
                    EXPECT_GE(w[k], w[k - 1]);
                }
            }
            EXPECT_EQ(w[0], 0.0f);
            EXPECT_EQ(w[length - 1], 1.0f);
        }
    }
}

TEST(BuildWindow, NonPositiveOverlapLeavesWindowUntouched) {
    // Both zero and a negative length must return before the first write. The fill value -1 lies
    // outside the window's range of 0 to 1, so a single written point would show.
    for (int32_t overlap : {0, -4}) {
        DspModule m;
        std::vector<float> w(4, -1.0f);
        m.window = w.data();
        m.overlap = overlap;
        m.BuildWindow();
        EXPECT_EQ(w, std::vector<float>(4, -1.0f));
    }
}
