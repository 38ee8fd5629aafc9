/*
 * Compares the two FFT resampling paths with references computed by FFTW or written in closed
 * form, and checks the range that each tail-clearing routine zeroes. The fixture gives a test one
 * filter with a single band buffer and one record with the work memory, and hands both to the
 * block path; the in-place path uses only the record's work array. Random blocks go through the
 * code under test and through the FFTW helper, and the largest deviation is judged relative to the
 * reference peak. The filter remembers which bins it cleared between calls, so the order of calls
 * matters where one filter is used repeatedly.
 */
#include "dsp/filters/fft_resample.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/filters/band_filter.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/simd4.h"
#include "runtime/aligned_alloc.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace resampler_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Independent reference built from FFTW: forward transform at n_in, keep the
// bins below `keep_below` (complex, so a kept Nyquist bin lands as an ordinary
// bin of the larger spectrum), zero-pad to n_out, inverse at n_out, scale
// 1 / n_out.
std::vector<float> fftw_resample(const std::vector<float>& input, int n_in, int n_out, int keep_below) {
    float* time_in = fftwf_alloc_real(n_in);
    fftwf_complex* bins_in = fftwf_alloc_complex(n_in / 2 + 1);
    fftwf_complex* bins_out = fftwf_alloc_complex(n_out / 2 + 1);
    float* time_out = fftwf_alloc_real(n_out);
    // Both plans are made before any samples are written, because FFTW may overwrite the arrays
    // while planning, depending on the flags.
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n_in, time_in, bins_in, FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n_out, bins_out, time_out, FFTW_ESTIMATE);
    for (int i = 0; i < n_in; i++) time_in[i] = input[i];
    fftwf_execute(forward);
    for (int k = 0; k <= n_out / 2; k++) {
        // keep_below may be at most n_in / 2 + 1, the number of bins the forward transform
        // produces; the test on k also keeps reads inside bins_in when the output spectrum is
        // longer.
        bins_out[k][0] = k < keep_below ? bins_in[k][0] : 0.0f;
        bins_out[k][1] = k < keep_below ? bins_in[k][1] : 0.0f;
    }
    fftwf_execute(inverse);
    std::vector<float> out(n_out);
    // FFTW transforms are unnormalised, so the forward one carries a factor n_in. Dividing by
    // n_out instead leaves the level at n_in / n_out: a sine of amplitude 1 taken from 1024 to
    // 4096 samples comes out at 0.25.
    for (int i = 0; i < n_out; i++) out[i] = time_out[i] / static_cast<float>(n_out);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(time_in);
    fftwf_free(bins_in);
    fftwf_free(bins_out);
    fftwf_free(time_out);
    return out;
}

std::vector<float> random_block(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-32768.0f, 32768.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Largest difference relative to the largest reference value.
double max_relative_error(const float* actual, const std::vector<float>& expected) {
    double peak = 0.0, worst = 0.0;
    for (size_t i = 0; i < expected.size(); i++) {
        peak = std::max(peak, std::fabs(static_cast<double>(expected[i])));
        worst = std::max(worst, std::fabs(static_cast<double>(actual[i]) - expected[i]));
    }
    // The lower bound on the divisor avoids 0 / 0 when the reference is silent. The array behind
    // actual must hold at least as many samples as expected.
    return worst / std::max(peak, 1e-30);
}

class FftResampleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        record_.block_of_memory = static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "test"));
        record_.fft_work = static_cast<float*>(fft_work_alloc());
        filter_ = NewResampler();
    }
    void TearDown() override {
        delete filter_;
        aligned_free(record_.block_of_memory);
        aligned_free(record_.fft_work);
        // The four-lane switch outlives a test, and a failed ASSERT can leave a loop while it is
        // off, so it is turned on again here for whatever runs next.
        set_optimised_path(true);
    }

    static BandFilter* NewResampler() {
        BandFilter* f = new BandFilter();
        f->band_count = 1;
        // 65536 + 2 floats hold the 32769 complex bins of a 65536-point real transform, the
        // largest output size used by these tests.
        f->band_buffers[0] = static_cast<float*>(aligned_calloc(sizeof(float) * (65536 + 2 + 8), "test"));
        return f;
    }

    std::vector<float> Resample(BandFilter* f, const std::vector<float>& input, int log2_in, int log2_out) {
        // The filler value makes samples that were never written recognisable; the test without
        // bands relies on it.
        std::vector<float> out(1 << log2_out, -777.0f);
        fft_resample_block(f, &record_, input.data(), log2_in, out.data(), log2_out);
        return out;
    }

    FftBufferPair record_{};
    BandFilter* filter_ = nullptr;
};

TEST_F(FftResampleTest, BlockMatchesFftwReference) {
    struct Case {
        int log2_in, log2_out;
    };
    unsigned seed = 1;
    for (Case c : {Case{5, 5}, Case{5, 6}, Case{10, 12}, Case{12, 13}, Case{13, 13}, Case{15, 16}, Case{16, 16}}) {
        const int n_in = 1 << c.log2_in, n_out = 1 << c.log2_out;
        std::vector<float> input = random_block(n_in, seed++);
        // The block path drops the top bin below Nyquist as well as Nyquist itself. For 32 input
        // samples keep_below is 15, so bins 0 to 14 survive while 15 and 16 are zeroed.
        std::vector<float> expected = fftw_resample(input, n_in, n_out, n_in / 2 - 1);
        std::vector<float> out = Resample(filter_, input, c.log2_in, c.log2_out);
        EXPECT_LT(max_relative_error(out.data(), expected), 2e-5) << c.log2_in << " -> " << c.log2_out;
    }
}

TEST_F(FftResampleTest, InputAndOutputMayBeTheSameArray) {
    std::vector<float> input = random_block(1024, 3);
    std::vector<float> expected = fftw_resample(input, 1024, 2048, 511);
    std::vector<float> buffer(2048, 0.0f);
    std::copy(input.begin(), input.end(), buffer.begin());
    // The array is sized for the longer output, and the input fills only its first half.
    fft_resample_block(filter_, &record_, buffer.data(), 10, buffer.data(), 11);
    EXPECT_LT(max_relative_error(buffer.data(), expected), 2e-5);
}

TEST_F(FftResampleTest, ConstantToDoubleLengthGivesHalfTheConstant) {
    const float c = 1234.5f;
    std::vector<float> out = Resample(filter_, std::vector<float>(256, c), 8, 9);
    // Bin 0 of the 256-sample block is 256 c, and dividing by the output length 512 gives c / 2.
    for (int i = 0; i < 512; i++) ASSERT_NEAR(out[i], c / 2, 1e-3f) << "i " << i;
}

TEST_F(FftResampleTest, EqualSizesRemoveOnlyTheTopBinAndNyquist) {
    const int n = 1024;
    std::vector<float> kept(n), input(n);
    for (int i = 0; i < n; i++) {
        kept[i] = static_cast<float>(1000.0 * std::cos(2 * kPi * 3 * i / n) + 300.0 * std::sin(2 * kPi * 510 * i / n));
        // Bin 510 is the highest one kept at this size, so the tones added at bin 511 and at
        // Nyquist (the alternating sign) have to vanish while both tones in kept pass at full
        // level.
        input[i] = kept[i] + static_cast<float>(500.0 * std::cos(2 * kPi * 511 * i / n + 0.3) + 250.0 * ((i & 1) ? -1 : 1));
    }
    std::vector<float> out = Resample(filter_, input, 10, 10);
    EXPECT_LT(max_relative_error(out.data(), kept), 1e-5);
}

TEST_F(FftResampleTest, CachedClearingGivesTheSameResultAsAFullClear) {
    // Junk everywhere in the work spectrum: only the bins that are cleared
    // explicitly may count as zero.
    for (int i = 0; i < 65536 + 2; i++) filter_->band_buffers[0][i] = 1e30f;
    BandFilter* fresh = NewResampler();
    struct Case {
        int log2_in, log2_out;
    };
    unsigned seed = 100;
    // The sequence repeats a size pair, then changes input or output size and returns. After 11 ->
    // 12 the bins from 511 up hold signal again, so a following 10 -> 12 must not trust the
    // earlier clearing.
    for (Case c : {Case{10, 11}, Case{10, 12}, Case{10, 12}, Case{11, 12}, Case{11, 12}, Case{10, 12}, Case{12, 12},
                   Case{10, 12}, Case{10, 10}, Case{10, 12}}) {
        std::vector<float> input = random_block(1 << c.log2_in, seed++);
        std::vector<float> cached = Resample(filter_, input, c.log2_in, c.log2_out);
        fresh->cleared_from = -1;  // forget what an earlier call cleared
        // New junk is written before each call, so with the cached range forgotten this filter has
        // to clear its whole upper range again.
        for (int i = 0; i < 65536 + 2; i++) fresh->band_buffers[0][i] = 1e30f;
        std::vector<float> full = Resample(fresh, input, c.log2_in, c.log2_out);
        // The comparison is bit for bit. seed was already advanced above, so the call number in
        // the message starts at 1.
        ASSERT_EQ(cached, full) << c.log2_in << " -> " << c.log2_out << " (call " << seed - 100 << ")";
        std::vector<float> expected = fftw_resample(input, 1 << c.log2_in, 1 << c.log2_out, (1 << c.log2_in) / 2 - 1);
        ASSERT_LT(max_relative_error(cached.data(), expected), 2e-5) << c.log2_in << " -> " << c.log2_out;
    }
    // The last call was 10 -> 12: the first dropped bin is 1024 / 2 - 1 = 511 and the output
    // Nyquist bin is 4096 / 2 = 2048.
    EXPECT_EQ(filter_->cleared_from, 511);
    EXPECT_EQ(filter_->cleared_to, 2048);
    delete fresh;
}

TEST_F(FftResampleTest, NoBandLeavesTheOutputUntouchedButAttachesTheBuffers) {
    filter_->band_count = 0;
    std::vector<float> input = random_block(256, 5);
    std::vector<float> out = Resample(filter_, input, 8, 9);
    for (float v : out) ASSERT_EQ(v, -777.0f);
    EXPECT_EQ(filter_->fft_work, record_.fft_work);
    EXPECT_EQ(filter_->block_of_memory, record_.block_of_memory);
    filter_->band_count = 1;  // so that the filter gives its band buffer back
}

TEST_F(FftResampleTest, InPlaceSineKeepsItsBinAtOneOverFactorOfTheLevel) {
    const int log2n = 10, n = 1 << log2n, k = 37;
    const double amplitude = 20000.0, phase = 0.7;
    for (bool vec : {false, true}) {
        set_optimised_path(vec);
        for (int factor : {2, 4}) {
            const int m = n * factor;
            std::vector<float> buffer(m + 8, 0.0f);
            for (int i = 0; i < n; i++) buffer[i] = static_cast<float>(amplitude * std::sin(2 * kPi * k * i / n + phase));
            fft_resample_in_place(log2n, record_.fft_work, buffer.data(), factor);
            for (int i = 0; i < m; i++) {
                // The sine still makes 37 cycles over the longer block, so its bin number stays
                // while its level falls to amplitude / factor, for example 10000 at factor 2.
                double want = amplitude / factor * std::sin(2 * kPi * k * i / m + phase);
                ASSERT_NEAR(buffer[i], want, 1e-5 * amplitude) << "factor " << factor << " i " << i << " vec " << vec;
            }
        }
    }
}

TEST_F(FftResampleTest, InPlaceMatchesFftwAndBothClearingFormsAgree) {
    for (int log2n : {5, 10, 14}) {
        const int n = 1 << log2n;
        for (int factor : {2, 4}) {
            const int m = n * factor;
            std::vector<float> input = random_block(n, log2n * 10 + factor);
            // Unlike the block path, the in-place path keeps each input bin, so the reference
            // keeps n / 2 + 1 of them.
            std::vector<float> expected = fftw_resample(input, n, m, n / 2 + 1);  // input Nyquist kept
            std::vector<float> results[2];
            for (int vec = 0; vec < 2; vec++) {
                set_optimised_path(vec != 0);
                // The junk behind the n input samples would show in the output if part of the
                // spectrum's tail were left uncleared. The 8 extra floats give room for the
                // four-lane clear, which writes up to index m + 7.
                std::vector<float> buffer(m + 8, 5e29f);
                std::copy(input.begin(), input.end(), buffer.begin());
                fft_resample_in_place(log2n, record_.fft_work, buffer.data(), factor);
                EXPECT_LT(max_relative_error(buffer.data(), expected), 2e-5) << "n " << n << " factor " << factor << " vec " << vec;
                results[vec].assign(buffer.begin(), buffer.begin() + m);
            }
            EXPECT_EQ(results[0], results[1]) << "n " << n << " factor " << factor;
        }
    }
}

TEST(FftClearTail, GenericAndFourLaneFormsClearTheirRanges) {
    struct Case {
        int n, factor;
    };
    // With factor 1 the generic range is empty (66 to 65), while the four-lane form still zeroes
    // 66 to 71.
    for (Case c : {Case{32, 2}, Case{32, 4}, Case{1024, 2}, Case{1024, 4}, Case{64, 1}}) {
        const int top = c.n * c.factor + 1;  // last position cleared by the generic form
        std::vector<float> generic(c.n * c.factor + 16, 7.0f), vec = generic;
        fft_clear_tail(c.n, c.factor, generic.data());
        fft_clear_tail_vec(c.n, c.factor, vec.data());
        for (int i = 0; i < static_cast<int>(generic.size()); i++) {
            // The first n + 2 floats are the n / 2 + 1 complex bins of the input spectrum and must
            // survive. For n 32 and factor 2 the generic form clears 34 to 65 and the four-lane
            // form 34 to 71; the rest of the 80 floats keeps 7.
            const bool generic_zero = i >= c.n + 2 && i <= top;
            const bool vec_zero = i >= c.n + 2 && i <= top + 6;
            EXPECT_EQ(generic[i], generic_zero ? 0.0f : 7.0f) << "generic n " << c.n << " factor " << c.factor << " i " << i;
            EXPECT_EQ(vec[i], vec_zero ? 0.0f : 7.0f) << "vec n " << c.n << " factor " << c.factor << " i " << i;
        }
    }
}

}  // namespace

}  // namespace resampler_test
