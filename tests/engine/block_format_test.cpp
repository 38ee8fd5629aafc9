// Block formats, the block-body windows, input preparation and the output
// resampling, checked against FFTW as an independent reference.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "engine/block_format.h"
#include "engine/block_resampler.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace block_format_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Framings

Framing make_framing(int32_t exponent, int32_t in_len, int32_t in_ov, float in_rate, int32_t dec_len,
                     int32_t dec_ov, float dec_rate, int32_t base_len, int32_t base_ov, float base_rate,
                     int32_t decimation, int32_t oversampling) {
    Framing f;
    f.block_exponent = exponent;
    f.input_length = in_len;
    f.input_overlap = in_ov;
    f.input_rate = in_rate;
    f.length = dec_len;
    f.overlap = dec_ov;
    f.decimated_rate = dec_rate;
    f.base_length = base_len;
    f.base_overlap = base_ov;
    f.base_rate = base_rate;
    f.decimation = decimation;
    f.oversampling = oversampling;
    f.processing_rate = dec_rate * static_cast<float>(oversampling);
    f.channel_count = 2;
    return f;
}

// 176.4 kHz input decimated by 4 to 44.1 kHz blocks of 4,096 (the default).
Framing default_framing() {
    return make_framing(12, 16384, 8192, 176400.0f, 4096, 2048, 44100.0f, 4096, 2048, 44100.0f, 4, 4);
}
// 96 kHz input, decimated to 48 kHz, processed at the reduced rate 32 kHz.
Framing reduced_96k_framing() {
    return make_framing(12, 12288, 6144, 96000.0f, 6144, 3072, 48000.0f, 4096, 2048, 32000.0f, 2, 4);
}
// 44.1 kHz input processed at the reduced rate 35,280 Hz.
Framing reduced_44k_framing() {
    return make_framing(12, 5120, 2560, 44100.0f, 5120, 2560, 44100.0f, 4096, 2048, 35280.0f, 1, 4);
}
// 44.1 kHz input at the base rate: all three framings equal.
Framing equal_framing() {
    return make_framing(12, 4096, 2048, 44100.0f, 4096, 2048, 44100.0f, 4096, 2048, 44100.0f, 1, 4);
}
// 88.2 kHz input decimated by 2.
Framing decimate_by_2_framing() {
    return make_framing(12, 8192, 4096, 88200.0f, 4096, 2048, 44100.0f, 4096, 2048, 44100.0f, 2, 4);
}
// 176.4 kHz input with the block exponent 11.
Framing exponent_11_framing() {
    return make_framing(11, 8192, 4096, 176400.0f, 2048, 1024, 44100.0f, 2048, 1024, 44100.0f, 4, 4);
}

// ---------------------------------------------------------------------------
// FFTW reference

// Forward transform at n_in, bins 0 .. last kept (the last one real only when
// it is the output's Nyquist bin), the rest zero, inverse at n_out, 1 / n_out.
std::vector<float> fftw_resample(const float* input, int n_in, int n_out, int last) {
    float* time_in = fftwf_alloc_real(n_in);
    fftwf_complex* bins_in = fftwf_alloc_complex(n_in / 2 + 1);
    fftwf_complex* bins_out = fftwf_alloc_complex(n_out / 2 + 1);
    float* time_out = fftwf_alloc_real(n_out);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n_in, time_in, bins_in, FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n_out, bins_out, time_out, FFTW_ESTIMATE);
    std::copy(input, input + n_in, time_in);
    fftwf_execute(forward);
    for (int k = 0; k <= n_out / 2; k++) {
        const bool keep = k <= last && k <= n_in / 2;
        bins_out[k][0] = keep ? bins_in[k][0] : 0.0f;
        bins_out[k][1] = keep && k != n_out / 2 && k != n_in / 2 ? bins_in[k][1] : 0.0f;
    }
    fftwf_execute(inverse);
    std::vector<float> out(n_out);
    for (int i = 0; i < n_out; i++) out[i] = time_out[i] / static_cast<float>(n_out);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(time_in);
    fftwf_free(bins_in);
    fftwf_free(bins_out);
    fftwf_free(time_out);
    return out;
}

// Largest difference relative to the largest expected value.
double relative_error(const float* actual, const std::vector<float>& expected) {
    double peak = 0.0;
    double worst = 0.0;
    for (size_t i = 0; i < expected.size(); i++) {
        peak = std::max(peak, std::fabs(static_cast<double>(expected[i])));
        worst = std::max(worst, std::fabs(static_cast<double>(actual[i]) - expected[i]));
    }
    return peak > 0.0 ? worst / peak : worst;
}

// ---------------------------------------------------------------------------
// Signals

struct Tone {
    double freq;
    double amplitude;
    double phase;
};

double tones_at(const std::vector<Tone>& tones, double t) {
    double v = 0.0;
    for (const Tone& tone : tones) v += tone.amplitude * std::sin(2.0 * kPi * tone.freq * t + tone.phase);
    return v;
}

// Fills `count` samples from input sample `start` at `rate`.
void fill_tones(float* out, int count, int64_t start, double rate, const std::vector<Tone>& tones) {
    for (int i = 0; i < count; i++) out[i] = static_cast<float>(tones_at(tones, (start + i) / rate));
}

struct AlignedFloats {
    explicit AlignedFloats(int32_t n) : size(n) {
        data = static_cast<float*>(aligned_malloc(n * static_cast<int32_t>(sizeof(float)), 64, "test"));
        std::fill(data, data + n, 0.0f);
    }
    ~AlignedFloats() { aligned_free(data); }
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;
    float* data;
    int32_t size;
};

// ---------------------------------------------------------------------------
// Fixture: one processing thread's formats, FFT buffers and one resampler.

class BlockFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        fft_setups_acquire();
        memory_ = static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "test block memory"));
        work_ = static_cast<float*>(fft_work_alloc());
        pair_ = {memory_, work_};
        ASSERT_TRUE(create_block_formats(formats_, nullptr));
        resampler_ = new BlockResampler(&pair_);
        ASSERT_NE(resampler_, nullptr);
        ASSERT_TRUE(resampler_->Ready());
    }
    void TearDown() override {
        delete resampler_;
        destroy_block_formats(formats_);
        aligned_free(work_);
        aligned_free(memory_);
        fft_setups_release();
    }

    void Fit(const Framing& f) {
        refit_block_formats(formats_, f);
        analyze_block_formats(formats_, 0);
    }
    const BlockFormat& Format(int32_t index) const { return *formats_[index]; }
    const float* InputWindow() const { return block_input_window(Format(kInputFormat)); }
    const float* OutputWindow() const { return block_output_window(Format(kInputFormat)); }
    float* InputChannel(int c) { return input_.data + c * kWideChannelStride; }
    float* BlockChannel(int c) { return block_.data + c * kBlockChannelStride; }
    float* OutputChannel(int c) { return output_.data + c * kWideChannelStride; }

    void Prepare(int32_t channels = 2) {
        resampler_->PrepareInput(formats_, input_.data, block_.data, channels);
    }
    void Output(const float* source, int32_t channels = 2) {
        resampler_->ResampleOutput(Format(kBaseFormat), Format(kDecimatedFormat), Format(kInputFormat),
                                   source, output_.data, channels);
    }

    float* memory_ = nullptr;
    float* work_ = nullptr;
    FftBufferPair pair_{};
    BlockFormat* formats_[kBlockFormatCount] = {};
    BlockResampler* resampler_ = nullptr;
    AlignedFloats input_{2 * kWideChannelStride};
    AlignedFloats block_{2 * kBlockChannelStride};
    AlignedFloats output_{2 * kWideChannelStride};
};

// ---------------------------------------------------------------------------
// Formats

TEST(BlockLog2Offset, MapsSizeCodes) {
    const int32_t codes[][2] = {{1, 0}, {2, 1}, {3, -1}, {4, 2}, {0, -1}, {5, -1}, {8, -1}, {-2, -1}};
    for (const auto& c : codes) EXPECT_EQ(block_log2_offset(c[0]), c[1]) << c[0];
}

TEST_F(BlockFormatTest, RefitGivesTheFiveFramings) {
    struct Expected {
        int32_t length, overlap, log2;
        float rate;
    };
    struct Case {
        std::string name;
        Framing framing;
        float fraction;
        Expected formats[kBlockFormatCount];
    };
    const Case cases[] = {
        {"default 176.4 kHz", default_framing(), 1.0f,
         {{4096, 2048, 12, 44100.0f},
          {4096, 2048, 12, 44100.0f},
          {16384, 8192, 14, 176400.0f},
          {16384, 8192, 14, 176400.0f},
          {16384, 8192, 14, 176400.0f}}},
        {"96 kHz at 32 kHz", reduced_96k_framing(), 1.0f,
         {{4096, 2048, 12, 32000.0f},
          {6144, 3072, 12, 48000.0f},
          {12288, 6144, 13, 96000.0f},
          {16384, 8192, 14, 128000.0f},
          {24576, 12288, 14, 192000.0f}}},
        {"exponent 11, light overlap",
         make_framing(11, 8192, 1024, 176400.0f, 2048, 256, 44100.0f, 2048, 256, 44100.0f, 4, 2), 0.25f,
         {{2048, 256, 11, 44100.0f},
          {2048, 256, 11, 44100.0f},
          {8192, 1024, 13, 176400.0f},
          {4096, 512, 12, 88200.0f},
          {4096, 512, 12, 88200.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fit(c.framing);
        for (int32_t i = 0; i < kBlockFormatCount; i++) {
            const BlockFormat& f = Format(i);
            const Expected& e = c.formats[i];
            EXPECT_EQ(f.length, e.length) << i;
            EXPECT_EQ(f.overlap, e.overlap) << i;
            EXPECT_EQ(f.overlap2, e.overlap) << i;
            EXPECT_EQ(f.hop, e.length - e.overlap) << i;
            EXPECT_EQ(f.log2_size, e.log2) << i;
            EXPECT_FLOAT_EQ(f.rate, e.rate) << i;
            EXPECT_FLOAT_EQ(f.overlap_fraction, c.fraction) << i;
            EXPECT_EQ(f.half_overlapped, 0) << i;
        }
    }
    Fit(make_framing(12, 16384, 12288, 176400.0f, 4096, 3072, 44100.0f, 4096, 3072, 44100.0f, 4, 4));
    EXPECT_EQ(Format(kInputFormat).half_overlapped, 1);
    EXPECT_FLOAT_EQ(Format(kInputFormat).overlap_fraction, 1.5f);
}

TEST_F(BlockFormatTest, SizeChangeIsSeenOnlyOnTheBlockThatBringsIt) {
    for (int32_t i = 0; i < kBlockFormatCount; i++) {
        EXPECT_EQ(Format(i).length, -1);
        EXPECT_EQ(Format(i).log2_size, -1);
        EXPECT_EQ(Format(i).rate, -1.0f);
        EXPECT_EQ(Format(i).half_overlapped, 0);
    }
    EXPECT_TRUE(block_formats_resized(formats_, default_framing()));
    Fit(default_framing());
    EXPECT_FALSE(block_formats_resized(formats_, default_framing()));
    // Other lengths and rates at the same sizes do not count.
    EXPECT_FALSE(block_formats_resized(
        formats_, make_framing(12, 16384, 4096, 192000.0f, 4096, 1024, 48000.0f, 4096, 1024, 48000.0f, 4, 4)));
    EXPECT_TRUE(block_formats_resized(formats_, exponent_11_framing()));
    EXPECT_TRUE(block_formats_resized(formats_, reduced_96k_framing()));  // input size 13
    Fit(exponent_11_framing());
    EXPECT_FALSE(block_formats_resized(formats_, exponent_11_framing()));
}

TEST(BlockAnalysisObjects, PlanesLieWhereTheFormatsExpectThem) {
    struct Case {
        int32_t kind, factor, capacity;
    };
    for (const Case c : {Case{0, 1, 6272}, Case{0, 4, 25088}, Case{1, 4, 16384}}) {
        ProcessingThreadBuffers b;
        ASSERT_TRUE(b.Init(c.kind, c.factor));
        EXPECT_EQ(b.capacity, c.capacity);
        for (int k = 0; k < 4; k++) EXPECT_EQ(b.planes[k], b.block + k * (c.capacity + 320));
    }
    BlockAnalyzer a;
    EXPECT_EQ(a.Window(1), nullptr);
    ASSERT_TRUE(a.Init());
    EXPECT_EQ(a.Window(0), nullptr);
    EXPECT_EQ(a.Window(26), nullptr);
    // Windows 1 to 3 hold pairs, the others one value per sample, back to back.
    for (int w = 1; w < BlockAnalyzer::kWindowCount; w++) {
        ASSERT_NE(a.Window(w), nullptr);
        const int32_t floats = (w <= 3 ? 2 : 1) * BlockAnalyzer::kMaxLength;
        EXPECT_EQ(a.Window(w + 1), a.Window(w) + floats) << w;
    }
}

// Input window x output window, laid at the hop, must add up to 1 everywhere:
// an unprocessed block stream then reconstructs exactly.
TEST_F(BlockFormatTest, WindowProductsOverlapAddToOne) {
    struct Case {
        int32_t length, overlap;
    };
    const Case cases[] = {{16384, 8192}, {16384, 2048}, {16384, 12288}, {12288, 6144}, {5120, 2560},
                          {8192, 0},     {4000, 1333},  {6144, 3072},   {4096, 4000}};
    for (const Case c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.overlap));
        Framing f = default_framing();
        f.input_length = c.length;
        f.input_overlap = c.overlap;
        Fit(f);
        const float* win = InputWindow();
        const float* wout = OutputWindow();
        const int32_t hop = c.length - c.overlap;
        double worst = 0.0;
        for (int32_t n = 0; n < hop; n++) {
            double sum = 0.0;
            for (int32_t k = n; k < c.length; k += hop) sum += static_cast<double>(win[k]) * wout[k];
            worst = std::max(worst, std::fabs(sum - 1.0));
        }
        EXPECT_LT(worst, 1e-6);
        for (int32_t k = 0; k < c.length; k++) {
            ASSERT_GE(win[k], 0.0f) << k;
            ASSERT_LE(win[k], 1.0f) << k;
        }
        if (c.overlap >= 64) {
            // The edges fade, to the floor of 0.001 with more than half overlap.
            EXPECT_LE(win[0], 1.001e-3f);
            EXPECT_LE(win[c.length - 1], 1.001e-3f);
        }
    }
}

// ---------------------------------------------------------------------------
// Input preparation

// Without overlap the window is flat: a 16,384-sample sine at 176.4 kHz comes
// out of the decimation by 4 as the same sine at 44.1 kHz, same amplitude.
TEST_F(BlockFormatTest, DecimationByFourKeepsTheLevel) {
    Fit(make_framing(12, 16384, 0, 176400.0f, 4096, 0, 44100.0f, 4096, 0, 44100.0f, 4, 4));
    EXPECT_EQ(Format(kInputFormat).log2_size, 14);
    EXPECT_EQ(Format(kBaseFormat).log2_size, 12);
    const double amplitude[2] = {10000.0, 2500.0};
    const int cycles[2] = {464, 93};  // about 5 kHz and 1 kHz, whole periods in the block
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < 16384; i++) {
            InputChannel(c)[i] = static_cast<float>(amplitude[c] * std::sin(2.0 * kPi * cycles[c] * i / 16384.0 + c));
        }
    }
    Prepare();
    for (int c = 0; c < 2; c++) {
        double worst = 0.0;
        for (int i = 0; i < 4096; i++) {
            const double expected = amplitude[c] * std::sin(2.0 * kPi * cycles[c] * i / 4096.0 + c);
            worst = std::max(worst, std::fabs(BlockChannel(c)[i] - expected));
        }
        EXPECT_LT(worst, 2e-6 * amplitude[c]) << "channel " << c;
    }
}

// The default framing (windowed, decimated by 4) against FFTW: the windowed
// input's spectrum up to the new Nyquist bin, inverse at 4,096, scaled back to
// the input level. The input has content above 22 kHz that must go.
TEST_F(BlockFormatTest, DefaultPreparationMatchesFftw) {
    Fit(default_framing());
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-3000.0f, 3000.0f);
    std::vector<float> windowed[2];
    for (int c = 0; c < 2; c++) {
        fill_tones(InputChannel(c), 16384, 1000 * c, 176400.0, {{4995.7, 8000.0, 0.3}, {31000.0, 5000.0, 1.0}});
        for (int i = 0; i < 16384; i++) InputChannel(c)[i] += noise(rng);
        windowed[c].resize(16384);
        for (int i = 0; i < 16384; i++) windowed[c][i] = InputChannel(c)[i] * InputWindow()[i];
    }
    Prepare();
    for (int c = 0; c < 2; c++) {
        std::vector<float> expected = fftw_resample(windowed[c].data(), 16384, 4096, 2048);
        for (float& v : expected) v *= 0.25f;  // block gain: 4,096 / 16,384
        EXPECT_LT(relative_error(BlockChannel(c), expected), 5e-6) << "channel " << c;
    }
}

// The windowed level is right too: each block sample is the windowed input at
// the matching input instant (input index = block index x input rate / base
// rate), for a sine well inside the band.
TEST_F(BlockFormatTest, PreparedBlockIsTheWindowedInputAtTheBaseRate) {
    struct Case {
        std::string name;
        Framing framing;
        int ratio;
    };
    const Case cases[] = {{"default", default_framing(), 4},
                          {"96 kHz at 32 kHz", reduced_96k_framing(), 3},
                          {"88.2 kHz", decimate_by_2_framing(), 2},
                          {"equal", equal_framing(), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fit(c.framing);
        const std::vector<Tone> tones = {{1000.0, 12000.0, 0.5}, {5000.0, 3000.0, 2.0}};
        const int32_t length = c.framing.input_length;
        fill_tones(InputChannel(0), length, 0, c.framing.input_rate, tones);
        std::vector<float> window(InputWindow(), InputWindow() + length);
        Prepare(1);
        double worst = 0.0;
        for (int i = 0; i < c.framing.base_length; i++) {
            const double expected = tones_at(tones, static_cast<double>(i) / c.framing.base_rate) * window[i * c.ratio];
            worst = std::max(worst, std::fabs(BlockChannel(0)[i] - expected));
        }
        EXPECT_LT(worst, 0.1);  // about -100 dB of the peak
    }
}

TEST_F(BlockFormatTest, EqualFramingsOnlyWindowAndCopy) {
    Fit(equal_framing());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-32768.0f, 32768.0f);
    std::vector<float> original(2 * 4096);
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < 4096; i++) InputChannel(c)[i] = original[c * 4096 + i] = dist(rng);
    }
    Prepare();
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < 4096; i++) {
            ASSERT_EQ(BlockChannel(c)[i], original[c * 4096 + i] * InputWindow()[i]) << c << "/" << i;
        }
    }
    // The way back: output window only, at unit gain.
    Output(block_.data);
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < 4096; i++) {
            ASSERT_EQ(OutputChannel(c)[i], OutputWindow()[i] * BlockChannel(c)[i]) << c << "/" << i;
        }
    }
}

// 12,288 input samples (not a power of two) are zero-padded to 16,384 (twice
// the nominal 8,192), halved to 8,192, and the first 6,144 of them resampled to
// 4,096. Whatever lies in the input buffer beyond the block must not leak in.
TEST_F(BlockFormatTest, NonPowerOfTwoInputIsZeroPaddedToTwiceTheSize) {
    Fit(reduced_96k_framing());
    ASSERT_EQ(Format(kInputFormat).log2_size, 13);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-2000.0f, 2000.0f);
    std::vector<float> padded[2];
    for (int c = 0; c < 2; c++) {
        fill_tones(InputChannel(c), 12288, 500 * c, 96000.0, {{1234.5, 9000.0, 0.1}, {14000.0, 3000.0, 0.7}});
        for (int i = 0; i < 12288; i++) InputChannel(c)[i] += noise(rng);
        for (int i = 12288; i < kWideChannelStride; i++) InputChannel(c)[i] = 1.0e6f;
        padded[c].assign(16384, 0.0f);
        for (int i = 0; i < 12288; i++) padded[c][i] = InputChannel(c)[i] * InputWindow()[i];
    }
    Prepare();
    for (int c = 0; c < 2; c++) {
        const std::vector<float> halved = fftw_resample(padded[c].data(), 16384, 8192, 4096);
        std::vector<float> expected = fftw_resample(halved.data(), 6144, 4096, 2048);
        // Levels: x2 (16,384 -> 8,192), x1.5 (6,144 -> 4,096), block gain 4,096 / 12,288.
        for (float& v : expected) v *= 4096.0f / 12288.0f;
        EXPECT_LT(relative_error(BlockChannel(c), expected), 5e-6) << "channel " << c;
    }
}

// The first block after a change of framing keeps its band: a 5 kHz tone goes
// through every block at full level, whichever framing came before.
TEST_F(BlockFormatTest, FirstBlockAfterAFramingChangeKeepsItsBand) {
    struct Step {
        std::string name;
        Framing framing;
        int ratio;
    };
    const Step steps[] = {{"default", default_framing(), 4},
                          {"exponent 11", exponent_11_framing(), 4},
                          {"exponent 11 again", exponent_11_framing(), 4},
                          {"88.2 kHz", decimate_by_2_framing(), 2},
                          {"96 kHz at 32 kHz", reduced_96k_framing(), 3},
                          {"default again", default_framing(), 4}};
    const std::vector<Tone> tone = {{5000.0, 10000.0, 0.0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        Fit(s.framing);
        const int32_t length = s.framing.input_length;
        fill_tones(InputChannel(0), length, 0, s.framing.input_rate, tone);
        std::vector<float> window(InputWindow(), InputWindow() + length);
        Prepare(1);
        double worst = 0.0;
        double energy = 0.0;
        double expected_energy = 0.0;
        for (int i = 0; i < s.framing.base_length; i++) {
            const double expected = tones_at(tone, static_cast<double>(i) / s.framing.base_rate) * window[i * s.ratio];
            worst = std::max(worst, std::fabs(BlockChannel(0)[i] - expected));
            energy += static_cast<double>(BlockChannel(0)[i]) * BlockChannel(0)[i];
            expected_energy += expected * expected;
        }
        EXPECT_NEAR(energy / expected_energy, 1.0, 1e-3);
        EXPECT_LT(worst, 0.1);  // -100 dB of the tone
    }
}

// Block exponent 13 does not fit the 4,224-float block buffers: the block
// comes out silent and the fault is reported instead of writing past them.
TEST_F(BlockFormatTest, FramingBeyondTheBuffersGivesSilence) {
    kvtest::ScopedWorkDir dir;
    Fit(make_framing(13, 32768, 16384, 176400.0f, 8192, 4096, 44100.0f, 8192, 4096, 44100.0f, 4, 1));
    fill_tones(InputChannel(0), 16384, 0, 176400.0, {{1000.0, 5000.0, 0.0}});
    std::fill(block_.data, block_.data + block_.size, 1.0f);
    const int32_t errors = error_counter();
    Prepare();
    EXPECT_TRUE(std::all_of(block_.data, block_.data + block_.size, [](float v) { return v == 0.0f; }));
    AlignedFloats source(2 * kBlockChannelStride);
    std::fill(output_.data, output_.data + output_.size, 1.0f);
    Output(source.data);
    EXPECT_TRUE(std::all_of(output_.data, output_.data + output_.size, [](float v) { return v == 0.0f; }));
    EXPECT_EQ(error_counter(), errors + 2);
}

// ---------------------------------------------------------------------------
// Output resampling

TEST_F(BlockFormatTest, OutputResamplingMatchesFftw) {
    struct Case {
        std::string name;
        Framing framing;
        int last_bin;  // highest bin the way up keeps
    };
    const Case cases[] = {
        // Base = decimated: the power-of-two resampler, which also drops the bin below Nyquist.
        {"default", default_framing(), 2046},
        {"88.2 kHz", decimate_by_2_framing(), 2046},
        // Base != decimated: base spectrum without its Nyquist bin, zero-padded to the input length.
        {"44.1 kHz at 35,280 Hz", reduced_44k_framing(), 2047},
        {"96 kHz at 32 kHz", reduced_96k_framing(), 2047},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-20000.0f, 20000.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fit(c.framing);
        AlignedFloats source(2 * kBlockChannelStride);
        for (int ch = 0; ch < 2; ch++) {
            for (int i = 0; i < 4096; i++) source.data[ch * kBlockChannelStride + i] = dist(rng);
        }
        Output(source.data);
        const int32_t in_length = c.framing.input_length;
        const float gain = static_cast<float>(in_length) / 4096.0f;
        for (int ch = 0; ch < 2; ch++) {
            std::vector<float> expected =
                fftw_resample(source.data + ch * kBlockChannelStride, 4096, in_length, c.last_bin);
            for (int i = 0; i < in_length; i++) expected[i] = OutputWindow()[i] * expected[i] * gain;
            EXPECT_LT(relative_error(OutputChannel(ch), expected), 5e-6) << "channel " << ch;
        }
    }
}

// A continuous signal cut into overlapping blocks, prepared, passed through an
// empty chain, resampled back and overlap-added at the input hop comes out as
// it went in.
TEST_F(BlockFormatTest, BlocksRoundTripToTheInput) {
    struct Case {
        std::string name;
        Framing framing;
    };
    const Case cases[] = {{"default", default_framing()},
                          {"88.2 kHz", decimate_by_2_framing()},
                          {"44.1 kHz at 35,280 Hz", reduced_44k_framing()},
                          {"96 kHz at 32 kHz", reduced_96k_framing()},
                          {"equal", equal_framing()}};
    const std::vector<Tone> tones = {{440.0, 8000.0, 0.2}, {3000.0, 4000.0, 1.1}, {9500.0, 2000.0, 2.5}};
    constexpr int kBlocks = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fit(c.framing);
        const int32_t length = c.framing.input_length;
        const int32_t hop = length - c.framing.input_overlap;
        std::vector<double> sum(static_cast<size_t>(kBlocks * hop + length), 0.0);
        AlignedFloats source(2 * kBlockChannelStride);
        for (int b = 0; b < kBlocks; b++) {
            fill_tones(InputChannel(0), length, int64_t{b} * hop, c.framing.input_rate, tones);
            Prepare(1);
            std::copy(BlockChannel(0), BlockChannel(0) + c.framing.base_length, source.data);
            Output(source.data, 1);
            for (int i = 0; i < length; i++) sum[b * hop + i] += OutputChannel(0)[i];
        }
        double worst = 0.0;
        for (int p = c.framing.input_overlap; p < kBlocks * hop; p++) {
            const double t = static_cast<double>(p) / c.framing.input_rate;
            worst = std::max(worst, std::fabs(sum[p] - tones_at(tones, t)));
        }
        EXPECT_LT(worst, 0.05);  // below -110 dB of the peak
    }
}

}  // namespace

}  // namespace block_format_test
