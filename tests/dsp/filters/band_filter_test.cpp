#include "dsp/filters/band_filter.h"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "runtime/aligned_alloc.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace band_filter_test {

namespace {

using cfloat = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

// ---- references ----

// Spectrum of n real samples through FFTW: bins 0 .. n/2.
std::vector<cfloat> fftw_spectrum(const float* x, int n, int stride = 1) {
    std::vector<float> in(n);
    for (int i = 0; i < n; i++) in[i] = x[i * stride];
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<cfloat> bins(n / 2 + 1);
    for (int k = 0; k <= n / 2; k++) bins[k] = cfloat(out[k][0], out[k][1]);
    return bins;
}

// The designed response of the band edges per bin 0 .. N/2, in closed form:
// a low cut falling by the ratio w per bin below its top bin, a high cut that
// is 1 below the taper start x, falls on a straight line to 0 at the cut bin u
// and stays 0 from there.
struct Design {
    int low_top = -1;        // no low cut
    double low_gain = 1.0;
    double w = 0.1;
    int x = 0;               // taper start bin (may be below 0)
    int u = 0;               // cut bin
    bool brick = false;
};

double designed_gain(const Design& d, int k) {
    double g = 1.0;
    if (k <= d.low_top) g *= d.low_gain * std::pow(d.w, d.low_top - k);
    if (k >= d.u) return 0.0;
    if (!d.brick && k >= d.x) g *= 1.0 - double(k - d.x) / (double(d.u - d.x) + 1e-5);
    return g;
}

// The automatic taper: 215.33 Hz wide for N >= 1,024 (2 bins at 44.1 kHz below).
Design auto_taper_design(double high_hz, double fs, int n) {
    Design d;
    const double mu = high_hz * n / fs;
    d.u = int(std::trunc(mu));
    const int width = (10 * n > 4095) ? (10 * n) / 2048 : 2;
    d.x = int(std::trunc(mu - 44100.0 / fs * width));
    return d;
}

// Owns the FFT set-up table and one FFT buffer pair for the filters of a test.
class BandFilterRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        pair_.block_of_memory = static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "test"));
        pair_.fft_work = static_cast<float*>(fft_work_alloc());
        ASSERT_NE(pair_.block_of_memory, nullptr);
        ASSERT_NE(pair_.fft_work, nullptr);
    }
    void TearDown() override {
        aligned_free(pair_.block_of_memory);
        aligned_free(pair_.fft_work);
    }

    // Channel buffers of 4,224 floats each.
    static std::vector<float> Channels(int count) {
        return std::vector<float>(size_t(count) * BandFilter::kChannelStride, 0.0f);
    }

    // Streams interleaved stereo `in` through Process, N - hop frames per call,
    // and returns what the output ring received, frame for frame.
    std::vector<float> Stream(BandFilter& f, const std::vector<float>& in) {
        f.AttachFftBuffers(&pair_);
        const int per = f.size - f.overlap;
        const int frames = int(in.size() / 2);
        std::vector<float> out(in.size(), 0.0f);
        for (int pos = 0; pos + per <= frames; pos += per) {
            std::memcpy(f.input_buffer, in.data() + 2 * pos, sizeof(float) * 2 * per);
            const int32_t start = f.Process();
            EXPECT_GE(start, 0);
            if (start < 0) return out;
            for (int i = 0; i < 2 * per; i++) out[2 * pos + i] = f.ring[(start + i) % f.ring_length];
        }
        return out;
    }

    FftBufferPair pair_{};
};

// ---- construction ----

TEST(BandFilterConstruction, BuffersFollowTheSizeArgumentTypeAndBands) {
    struct Case {
        const char* name;
        int a, bands, type;
        uint8_t flags;
        int band_count;
        bool fourth;
        bool streaming;
    };
    const Case cases[] = {
        {"a = 0 allocates nothing", 0, 1, 4, 0, 0, false, false},
        {"a < 0: work buffers only", -8, 0, 2, 0, 2, false, false},
        {"bands > 0 adds the fourth buffer once", -8, 1, 1, 0, 1, true, false},
        {"type 4 with bands: still four buffers", -8, 3, 4, 0, 4, true, false},
        {"a > 0: streaming buffers and scratch", 9, 0, 0, 1, 0, false, true},
        // 14 is a size exponent, never a buffer count: a type beyond four is held to four.
        {"type 14 is held to four buffers", -6, 0, 14, 0, 4, true, false},
    };
    for (const Case& c : cases) {
        BandFilter* f = new BandFilter(c.a, c.bands, c.type, nullptr, c.flags);
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_TRUE(f->Ready()) << c.name;
        EXPECT_EQ(f->band_count, c.band_count) << c.name;
        for (int i = 0; i < 3; i++) EXPECT_EQ(f->band_buffers[i] != nullptr, i < c.band_count) << c.name << " " << i;
        EXPECT_EQ(f->band_buffers[3] != nullptr, c.fourth) << c.name;
        EXPECT_EQ(f->spectrum_buffer != nullptr, c.streaming) << c.name;
        EXPECT_EQ(f->overlap_tail != nullptr, c.streaming) << c.name;
        EXPECT_EQ(f->input == f->input_buffer && f->input != nullptr, c.streaming) << c.name;
        EXPECT_EQ(f->scratch_block != nullptr, (c.flags & 1) != 0) << c.name;
        if (c.band_count > 0) {
            // (2^|a| + 2) x 4 floats, zeroed: the last float is readable and 0.
            const int span = 1 << std::abs(c.a);
            EXPECT_EQ(f->band_buffers[0][(span + 2) * 4 - 1], 0.0f) << c.name;
        }
        EXPECT_EQ(f->owns_params, 1) << c.name;
        EXPECT_EQ(f->size, 2048) << c.name;
        EXPECT_EQ(f->overlap, 1024) << c.name;
        EXPECT_EQ(f->step_divisor, 0) << c.name;
        EXPECT_EQ(f->forward_shift, 0) << c.name;
        EXPECT_EQ(f->inverse_shift, 0) << c.name;
        delete f;
    }
}

TEST(BandFilterConstruction, DefaultsOfAnOwnedSettingsRecordAndACallersRecordStaysTheCallers) {
    BandFilter own;
    ASSERT_NE(own.params, nullptr);
    const BandFilterSettings& p = *own.params;
    EXPECT_EQ(p.reserved0, 0.0f);
    EXPECT_EQ(p.high_freq, 20000.0f);
    EXPECT_EQ(p.reserved1, 16400.0f);
    EXPECT_EQ(p.reserved1_count, 1);
    EXPECT_EQ(p.reserved2, 4500.0f);
    EXPECT_EQ(p.reserved2_count, 1);
    EXPECT_EQ(p.taper_start, -1.0f);
    EXPECT_EQ(p.hard_edge, 0);
    EXPECT_EQ(p.low_freq, 30.0f);
    EXPECT_EQ(p.low_enable, 0);
    EXPECT_EQ(p.low_mode, 0);
    EXPECT_EQ(p.low_offset, 1);
    EXPECT_EQ(p.smooth_low, 1);

    BandFilterSettings mine;
    mine.high_freq = 123.0f;
    {
        BandFilter* f = new BandFilter(6, 1, 2, &mine, 1);
        EXPECT_EQ(f->params, &mine);
        EXPECT_EQ(f->owns_params, 0);
        delete f;
    }
    EXPECT_EQ(mine.high_freq, 123.0f);
}

TEST(BandFilterConstruction, ReleaseGivesBackEveryOwnBufferButNotBorrowedOnes) {
    float borrowed_input[8] = {};
    BandFilter* f = new BandFilter(8, 1, 2, nullptr, 1);
    f->ReleaseBuffers();
    EXPECT_EQ(f->spectrum_buffer, nullptr);
    for (float* b : f->band_buffers) EXPECT_EQ(b, nullptr);
    EXPECT_EQ(f->band_count, 0);
    EXPECT_EQ(f->overlap_head, nullptr);
    EXPECT_EQ(f->overlap_tail, nullptr);
    EXPECT_EQ(f->input, nullptr);
    EXPECT_EQ(f->ring, nullptr);
    EXPECT_EQ(f->window, nullptr);
    EXPECT_EQ(f->history_ring, nullptr);
    EXPECT_EQ(f->scratch_block, nullptr);
    EXPECT_EQ(f->params, nullptr);
    delete f;  // a second release finds nothing left

    float band[8] = {};
    f = new BandFilter(8);
    f->input = borrowed_input;  // the owner's; the own input buffer is still freed
    f->band_buffers[2] = band;  // beyond band_count: not the filter's
    delete f;
}

TEST(BandFilterConstruction, AnOutOfRangeSizeGivesAFilterThatIsNotReadyAndTouchesNothing) {
    BandFilter f(20, 1, 2, nullptr, 0);
    EXPECT_FALSE(f.Ready());
    EXPECT_EQ(f.band_count, 0);
    for (float* b : f.band_buffers) EXPECT_EQ(b, nullptr);
    EXPECT_EQ(f.spectrum_buffer, nullptr);
    EXPECT_EQ(f.Process(), -1);
    f.rate = 48000.0f;
    std::vector<float> spectrum(8, 1.0f);
    f.ApplyBandEdges(spectrum.data());
    EXPECT_EQ(spectrum, std::vector<float>(8, 1.0f));
}

// Construction under an address-space limit that the first buffers fit into and
// the later ones do not: the filter must come out not Ready with no buffer
// left, and processing must leave the data alone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SANITIZED_BUILD 1
#endif
#endif

TEST(BandFilterConstructionDeathTest, AFailedAllocationLeavesASafeFilter) {
#ifdef KV_SANITIZED_BUILD
    GTEST_SKIP() << "sanitizers reserve the address space that the limit takes away";
#endif
    if (!kvtest::address_space_limit_is_kept())
        GTEST_SKIP() << "the address-space limit is accepted but not kept here (an emulator's process)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t used = rlim_t(pages) * 4096;
        rlimit limit{used + (1 << 20), used + (1 << 20)};  // 1 MiB more; a = 16 wants about 5 MiB
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(3);
        BandFilter* f = new BandFilter(16, 1, 2, nullptr, 1);
        if (f == nullptr) std::exit(4);
        bool safe = !f->Ready() && f->band_count == 0 && f->spectrum_buffer == nullptr &&
                    f->overlap_tail == nullptr && f->scratch_block == nullptr;
        for (float* b : f->band_buffers) safe = safe && b == nullptr;
        fft_setups_acquire();
        f->rate = 48000.0f;
        f->SetBlockSize(8, 0, 8);
        std::vector<float> ch(BandFilter::kChannelStride, 0.5f);
        uint8_t toggle = 0;
        safe = safe && !f->ProcessBlock(nullptr, ch.data(), 1, &toggle) && ch[3] == 0.5f && f->Process() == -1;
        delete f;
        std::exit(safe ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "Memory allocation of size");
}

// ---- block framing ----

TEST(BandFilterSetBlockSize, FramingWithoutOverlapShiftOrTrim) {
    BandFilter filter;
    filter.overlap_shift = 0;
    filter.block_count = 9;
    filter.ring_write = 17;
    filter.ring_aux[0] = 3;
    filter.ring_aux[1] = 4;
    filter.ring_fill = 5;
    filter.SetBlockSize(12, 0, 8);
    EXPECT_EQ(filter.log2_size, 12);
    EXPECT_EQ(filter.size, 4096);
    EXPECT_EQ(filter.half, 2048);
    EXPECT_EQ(filter.half_mask, 2047);
    EXPECT_EQ(filter.mask, 4095);
    EXPECT_EQ(filter.step_divisor, 0);
    EXPECT_EQ(filter.step_margin, 8);
    EXPECT_EQ(filter.overlap, 2048);
    EXPECT_EQ(filter.push_floats, 4096);
    EXPECT_EQ(filter.inner_floats, 0);
    EXPECT_EQ(filter.ring_length, 4098);
    EXPECT_EQ(filter.ring_mark, 4097);
    EXPECT_EQ(filter.block_floats, 8192);
    EXPECT_EQ(filter.block_count, 0);
    EXPECT_EQ(filter.ring_write, 0);
    EXPECT_EQ(filter.ring_aux[0], 0);
    EXPECT_EQ(filter.ring_aux[1], 0);
    EXPECT_EQ(filter.ring_fill, 0);
}

TEST(BandFilterSetBlockSize, TrimmedFramingWithOverlapShift) {
    BandFilter filter;
    filter.trim_block = 1;
    filter.overlap_shift = 2;
    filter.SetBlockSize(13, 0, 8);
    EXPECT_EQ(filter.overlap, 1024);
    EXPECT_EQ(filter.block_floats, 2 * 8192 - 64);
    EXPECT_EQ(filter.push_floats, 14336);
    EXPECT_EQ(filter.inner_floats, 12288);
    EXPECT_EQ(filter.ring_length, 14336);
    EXPECT_EQ(filter.ring_mark, 0);
}

TEST(BandFilterSetBlockSize, RebuildsTheOwnWindowOnlyWhileItHoldsTheOverlap) {
    BandFilter filter(10);
    filter.SetBlockSize(10, 0, 8);  // overlap 512 = the whole window
    EXPECT_EQ(filter.window_buffer[0], 0.0f);
    EXPECT_EQ(filter.window_buffer[511], 1.0f);
    const float before = filter.window_buffer[300];
    filter.SetBlockSize(9, 0, 8);  // overlap 256
    EXPECT_EQ(filter.window_buffer[255], 1.0f);
    EXPECT_NE(filter.window_buffer[200], before);
    std::vector<float> copy(filter.window_buffer, filter.window_buffer + 512 + 8);
    filter.SetBlockSize(12, 0, 8);  // beyond the buffers: the window is kept, not overrun
    EXPECT_EQ(copy, std::vector<float>(filter.window_buffer, filter.window_buffer + 512 + 8));
}

TEST(BandFilterSetBlockSize, ResetClearsShiftsLatencyAndRingPosition) {
    BandFilter filter(8);
    filter.SetBlockSize(8, 3, 8);
    filter.forward_shift = 1;
    filter.inverse_shift = 1;
    filter.history_position = 77;
    filter.new_frames = 5;
    EXPECT_EQ(filter.step_divisor, 3);
    filter.Reset();
    EXPECT_EQ(filter.step_divisor, 0);
    EXPECT_EQ(filter.forward_shift, 0);
    EXPECT_EQ(filter.inverse_shift, 0);
    EXPECT_EQ(filter.history_position, 0);
    EXPECT_EQ(filter.new_frames, 0);
    EXPECT_EQ(filter.size, 256);
}

// ---- ProcessBlock ----

using BandFilterBlock = BandFilterRig;

// An impulse and a swept sine through ProcessBlock at every block exponent:
// the output spectrum (FFTW) over the input spectrum is the designed response,
// with zero phase.
TEST_F(BandFilterBlock, ImpulseAndSweepFollowTheDesignedResponseAtEveryBlockSize) {
    for (int log2n = 7; log2n <= 12; log2n++) {
        for (double fs : {32000.0, 48000.0, 192000.0}) {
            const int n = 1 << log2n;
            BandFilter f(0);
            f.rate = float(fs);
            f.SetBlockSize(log2n, 0, 8);
            BandFilterSettings& p = *f.params;
            p.high_freq = float(0.3 * fs);
            p.low_enable = 1;
            p.smooth_low = 0;
            p.low_freq = float(10.3 * fs / n);  // v = 10.3 bins: top 10, gain 0.7
            Design d = auto_taper_design(p.high_freq, fs, n);
            d.low_top = 10;
            d.low_gain = 0.7;
            d.w = std::min(102.4 / (n / 2), 0.5);

            std::vector<float> ch = Channels(2);
            const int at = n / 3;
            ch[at] = 1.0f;  // channel 0: impulse
            std::vector<float> sweep(n);
            for (int i = 0; i < n; i++) {
                const double t = double(i) / n;  // 0 .. fs/2 over the block
                sweep[i] = float(std::sin(kPi * n / 2.0 * t * t));
            }
            std::copy(sweep.begin(), sweep.end(), ch.begin() + BandFilter::kChannelStride);
            uint8_t toggle = 0;
            ASSERT_TRUE(f.ProcessBlock(&pair_, ch.data(), 2, &toggle));

            const std::vector<cfloat> y = fftw_spectrum(ch.data(), n);
            const std::vector<cfloat> xs = fftw_spectrum(sweep.data(), n);
            const std::vector<cfloat> ys = fftw_spectrum(ch.data() + BandFilter::kChannelStride, n);
            double peak = 0.0;
            for (const cfloat& v : xs) peak = std::max(peak, std::abs(v));
            for (int k = 0; k <= n / 2; k++) {
                const double g = k == n / 2 ? 0.0 : designed_gain(d, k);
                const cfloat shift = std::polar(1.0, -2.0 * kPi * k * at / n);
                ASSERT_NEAR(std::abs(y[k] - g * shift), 0.0, 1e-5 + 1e-5 * g)
                    << "impulse, n " << n << " fs " << fs << " bin " << k;
                if (std::abs(xs[k]) > 1e-3 * peak) {
                    ASSERT_NEAR(std::abs(ys[k] / xs[k] - g), 0.0, 2e-4)
                        << "sweep, n " << n << " fs " << fs << " bin " << k;
                }
            }
        }
    }
}

// Rate 32,768 at N = 2,048: 16 Hz per bin, so every edge bin is exact; the
// low-cut ratio is 102.4 / 1,024 = 0.1.
TEST_F(BandFilterBlock, LowCutCases) {
    struct Case {
        const char* name;
        double v;  // corner in bins
        uint8_t smooth, fixed, offset;
        int top;
        double gain;
    };
    const Case cases[] = {
        {"2.1 bins: bins 2, 1, 0 from 0.7", 2.1, 0, 0, 1, 2, 0.7},
        {"2.9 bins: one bin up with 0.75", 2.9, 0, 0, 1, 3, 0.75},
        {"2.8 bins: one bin up with 0.8", 2.8, 0, 0, 1, 3, 0.8},
        {"fixed offset: two bins lower, gain unchanged", 5.25, 0, 1, 2, 3, 0.75},
        {"smooth below half a bin: unchanged", 0.4, 1, 0, 1, -1, 1.0},
        {"smooth 2.1 bins: top 1, 1.1 - 0.9 x 0.6", 2.1, 1, 0, 1, 1, 0.56},
        {"smooth on half a bin: top 0 at 1", 4.5, 1, 0, 1, 4, 1.0},
    };
    const double fs = 32768.0;
    const int n = 2048;
    for (const Case& c : cases) {
        BandFilter f(0);
        f.rate = float(fs);
        f.SetBlockSize(11, 0, 8);
        BandFilterSettings& p = *f.params;
        p.high_freq = 20000.0f;  // above fs/2: only the Nyquist bin goes
        p.low_enable = 1;
        p.low_freq = float(c.v * 16.0);
        p.smooth_low = c.smooth;
        p.low_mode = c.fixed;
        p.low_offset = c.offset;
        std::vector<float> ch = Channels(1);
        ch[0] = 1.0f;
        uint8_t toggle = 0;
        ASSERT_TRUE(f.ProcessBlock(&pair_, ch.data(), 1, &toggle));
        const std::vector<cfloat> y = fftw_spectrum(ch.data(), n);
        double want = c.gain;
        for (int k = c.top; k >= 0; k--, want *= 0.1) {
            EXPECT_NEAR(y[k].real(), want, 1e-6 + 1e-5 * want) << c.name << ", bin " << k;
        }
        for (int k = std::max(c.top + 1, 0); k < 200; k++) EXPECT_NEAR(std::abs(y[k]), 1.0, 1e-5) << c.name << ", bin " << k;
    }
}

TEST_F(BandFilterBlock, HighCutCases) {
    const double fs = 32768.0;
    const int n = 2048;
    struct Case {
        const char* name;
        float high, taper;
        uint8_t brick;
        Design d;
        float dc_gain;
    };
    // 100 Hz with the automatic taper: u = 6, x = trunc(6.25 - 13.46) = -7.
    Design below_dc;
    below_dc.u = 6;
    below_dc.x = -7;
    Design brick;
    brick.u = 312;  // 5,000 Hz = 312.5 bins
    brick.brick = true;
    Design explicit_taper;
    explicit_taper.u = 625;  // 10,000 Hz
    explicit_taper.x = 500;  // 8,000 Hz
    Design at_zero;
    at_zero.u = 62;  // 1,000 Hz, taper from 0 Hz: starts at 1 on bin 0
    at_zero.x = 0;
    Design negative;  // a cut below 0 Hz removes everything; the DC pair goes to 0, not to -1e7
    negative.u = 0;
    negative.brick = true;
    const Case cases[] = {
        {"taper below DC scales the DC pair", 100.0f, -1.0f, 0, below_dc, float(1.0 - 7.0 / 13.00001)},
        {"brick: unchanged below u, zero from u", 5000.0f, -1.0f, 1, brick, 1.0f},
        {"explicit taper start", 10000.0f, 8000.0f, 0, explicit_taper, 1.0f},
        {"taper from 0 Hz: DC pair unchanged", 1000.0f, 0.0f, 0, at_zero, 1.0f},
        {"negative brick cut", -100.0f, -1.0f, 1, negative, 0.0f},
    };
    for (const Case& c : cases) {
        BandFilter f(0);
        f.rate = float(fs);
        f.SetBlockSize(11, 0, 8);
        f.params->high_freq = c.high;
        f.params->taper_start = c.taper;
        f.params->hard_edge = c.brick;
        f.dc[0] = 2.0f;
        f.dc[1] = -4.0f;
        std::vector<float> ch = Channels(1);
        ch[0] = 1.0f;
        uint8_t toggle = 0;
        ASSERT_TRUE(f.ProcessBlock(&pair_, ch.data(), 1, &toggle));
        const std::vector<cfloat> y = fftw_spectrum(ch.data(), n);
        for (int k = 0; k <= n / 2; k++) {
            // A line from below DC: bin 0 starts at the line's value there.
            const double g = k == n / 2 ? 0.0 : designed_gain(c.d, k);
            ASSERT_NEAR(std::abs(y[k]), g, 2e-6) << c.name << ", bin " << k;
        }
        EXPECT_NEAR(f.dc[0], 2.0f * c.dc_gain, 1e-5f) << c.name;
        EXPECT_NEAR(f.dc[1], -4.0f * c.dc_gain, 1e-5f) << c.name;
    }
}

// Over the block sizes and rates the automatic taper is 215.33 Hz wide (within
// the one bin that truncating both ends can add or take) from N = 1,024 on.
TEST_F(BandFilterBlock, AutomaticTaperIs215HzWide) {
    for (int log2n : {10, 11, 12}) {
        for (double fs : {32000.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
            const int n = 1 << log2n;
            BandFilter f(0);
            f.rate = float(fs);
            f.SetBlockSize(log2n, 0, 8);
            f.params->high_freq = float(0.2 * fs);
            std::vector<float> ch = Channels(1);
            ch[0] = 1.0f;
            uint8_t toggle = 0;
            ASSERT_TRUE(f.ProcessBlock(&pair_, ch.data(), 1, &toggle));
            const std::vector<cfloat> y = fftw_spectrum(ch.data(), n);
            int last_unity = -1, first_zero = -1;
            for (int k = 0; k <= n / 2; k++) {
                if (std::abs(y[k]) > 1.0 - 1e-5) last_unity = k;
                if (first_zero < 0 && std::abs(y[k]) < 1e-6) first_zero = k;
            }
            const double width_bins = 44100.0 * 10.0 / 2048.0 * n / fs;  // 215.33 Hz
            EXPECT_NEAR(first_zero - last_unity, width_bins, 1.0) << "n " << n << " fs " << fs;
        }
    }
}

// With every edge open the block comes back as it went in (no Nyquist content).
TEST_F(BandFilterBlock, EverythingOpenReturnsTheInput) {
    for (int log2n = 7; log2n <= 12; log2n++) {
        const int n = 1 << log2n;
        BandFilter f(0);
        f.rate = 48000.0f;
        f.SetBlockSize(log2n, 0, 8);
        f.params->high_freq = 24000.0f + 1000.0f;  // a taper width above fs/2
        std::vector<float> ch = Channels(1);
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> phase(0.0, 2 * kPi);
        for (int b = 1; b < n / 2; b += 3) {
            const double ph = phase(rng);
            for (int i = 0; i < n; i++) ch[i] += float(0.05 * std::cos(2 * kPi * b * i / n + ph));
        }
        for (int i = 0; i < n; i++) ch[i] += 0.3f;  // DC
        const std::vector<float> in(ch.begin(), ch.begin() + n);
        double peak = 0.0;
        for (float v : in) peak = std::max(peak, double(std::fabs(v)));
        uint8_t toggle = 0;
        ASSERT_TRUE(f.ProcessBlock(&pair_, ch.data(), 1, &toggle));
        for (int i = 0; i < n; i++) ASSERT_NEAR(ch[i], in[i], 1e-5 * peak) << "n " << n << " i " << i;
    }
}

TEST_F(BandFilterBlock, ChannelOrderAlternatesBetweenCalls) {
    BandFilter f(0);
    f.rate = 48000.0f;
    f.SetBlockSize(8, 0, 8);
    std::vector<float> ch = Channels(3);
    uint8_t toggle = 0;
    ASSERT_TRUE(f.ProcessBlock(&pair_, ch.data(), 3, &toggle));
    EXPECT_EQ(f.first_channel, 0);
    EXPECT_EQ(toggle, 0xFF);
    ASSERT_TRUE(f.ProcessBlock(&pair_, ch.data(), 3, &toggle));
    EXPECT_EQ(f.first_channel, 2);
    EXPECT_EQ(toggle, 0x00);
    ASSERT_TRUE(f.ProcessBlock(&pair_, ch.data(), 3, &toggle));
    EXPECT_EQ(f.first_channel, 0);
}

// Sizes beyond the channel buffers (N + 2 > 4,224), sizes without a transform,
// and a missing rate leave the channels untouched.
TEST_F(BandFilterBlock, RefusesBlocksTheBuffersCannotHold) {
    struct Case {
        const char* name;
        int log2n;
        float rate;
    };
    const Case cases[] = {{"2^13 > 4,222", 13, 48000.0f}, {"2^4: no transform", 4, 48000.0f}, {"rate 0", 10, 0.0f}};
    for (const Case& c : cases) {
        BandFilter f(0);
        f.rate = c.rate;
        f.SetBlockSize(c.log2n, 0, 8);
        std::vector<float> ch = Channels(2);
        for (size_t i = 0; i < ch.size(); i++) ch[i] = float(i % 13);
        const std::vector<float> before = ch;
        uint8_t toggle = 0;
        EXPECT_FALSE(f.ProcessBlock(&pair_, ch.data(), 2, &toggle)) << c.name;
        EXPECT_EQ(ch, before) << c.name;
        EXPECT_EQ(toggle, 0) << c.name;
    }
}

// ---- ApplyBandEdges ----

TEST_F(BandFilterBlock, ApplyBandEdgesShapesBothChannelsAndLeavesTheNyquistBin) {
    const int n = 2048;
    BandFilter f(0);
    f.rate = 32768.0f;
    f.SetBlockSize(11, 0, 8);
    BandFilterSettings& p = *f.params;
    p.high_freq = 10000.0f;  // u = 625, automatic x = trunc(625 - 13.46) = 611
    p.low_enable = 1;
    p.smooth_low = 1;        // not honoured here: the standard form runs
    p.low_freq = 2.1f * 16.0f;
    std::vector<float> spectrum(4 * (n / 2 + 2), 1.0f);
    f.ApplyBandEdges(spectrum.data());
    Design d = auto_taper_design(10000.0, 32768.0, n);
    d.low_top = 2;
    d.low_gain = 0.7;
    d.w = 0.1;
    for (int k = 0; k < n / 2; k++) {
        for (int q = 0; q < 4; q++) {
            ASSERT_NEAR(spectrum[4 * k + q], designed_gain(d, k), 1e-6) << "bin " << k << " slot " << q;
        }
    }
    for (int q = 0; q < 4; q++) EXPECT_EQ(spectrum[4 * (n / 2) + q], 1.0f);
}

// ---- streaming ----

using BandFilterStream = BandFilterRig;

// Interleaved stereo test signal: left `left(i)`, right -0.5 x left.
template <typename F>
std::vector<float> stereo(int frames, F left) {
    std::vector<float> s(2 * size_t(frames));
    for (int i = 0; i < frames; i++) {
        s[2 * i] = float(left(i));
        s[2 * i + 1] = -0.5f * s[2 * i];
    }
    return s;
}

// A pass-band signal streams through unchanged, one hop late, at every block
// exponent (overlap-add of the windowed frames adds up to the stream).
TEST_F(BandFilterStream, PassBandSignalComesOutOneHopLate) {
    for (int log2n = 7; log2n <= 12; log2n++) {
        const int n = 1 << log2n, h = n / 2;
        BandFilter f(12);
        f.rate = 48000.0f;
        f.SetBlockSize(log2n, 0, 8);
        f.params->high_freq = 16000.0f;
        const int frames = 24 * n;
        const std::vector<float> in = stereo(frames, [](int i) {
            return 0.4 * std::sin(2 * kPi * 3000.0 * i / 48000.0) + 0.2 * std::sin(2 * kPi * 5100.0 * i / 48000.0 + 1.0) + 0.1;
        });
        const std::vector<float> out = Stream(f, in);
        double worst = 0.0;
        for (int i = 4 * n; i < frames - n; i++) {
            for (int c = 0; c < 2; c++) worst = std::max(worst, std::fabs(double(out[2 * i + c]) - in[2 * (i - h) + c]));
        }
        EXPECT_LT(worst, 2e-5) << "n " << n;
    }
}

// An impulse where the analysis window is 1 is filtered by one frame alone:
// the N output samples of that frame carry exactly the designed response.
TEST_F(BandFilterStream, ImpulseFollowsTheDesignedResponse) {
    for (int log2n = 7; log2n <= 12; log2n++) {
        const int n = 1 << log2n, h = n / 2;
        const double fs = 48000.0;
        BandFilter f(12);
        f.rate = float(fs);
        f.SetBlockSize(log2n, 0, 8);
        f.params->high_freq = 12000.0f;
        const Design d = auto_taper_design(12000.0, fs, n);
        // Frame j covers input frames [j h - h, j h + h); put the impulse at
        // position h - 2 of frame 4, where its rising window is 1.
        const int frame_start = 4 * h - h;
        const int at = frame_start + h - 2;
        const std::vector<float> in = stereo(12 * h, [at](int i) { return i == at ? 1.0 : 0.0; });
        const std::vector<float> out = Stream(f, in);
        // The synthesis fades the first and last frames of each block, which
        // touches the tails of the filter kernel: within 0.5 % of the impulse.
        const double tolerance = 5e-3;
        const std::vector<cfloat> y = fftw_spectrum(out.data() + 2 * (frame_start + h), n, 2);
        const std::vector<cfloat> yr = fftw_spectrum(out.data() + 2 * (frame_start + h) + 1, n, 2);
        double worst = 0.0, worst_right = 0.0;
        for (int k = 0; k <= n / 2; k++) {
            const double g = designed_gain(d, k);
            worst = std::max(worst, std::fabs(std::abs(y[k]) - g));
            worst_right = std::max(worst_right, std::fabs(std::abs(yr[k]) - 0.5 * g));  // right = -0.5 x left
        }
        EXPECT_LT(worst, tolerance) << "n " << n;
        EXPECT_LT(worst_right, 0.5 * tolerance) << "n " << n;
    }
}

// A long sweep through the streaming path: over the whole stream (FFTW of
// output and input), unity in the pass band and a deep stop band.
TEST_F(BandFilterStream, SweepPassBandUnityAndStopBand) {
    const double fs = 48000.0;
    const double high = 8000.0, low = 300.0;
    for (int log2n = 7; log2n <= 12; log2n++) {
        const int n = 1 << log2n, h = n / 2;
        BandFilter f(12);
        f.rate = float(fs);
        f.SetBlockSize(log2n, 0, 8);
        f.params->high_freq = float(high);
        f.params->hard_edge = 1;
        f.params->low_enable = 1;
        f.params->smooth_low = 0;
        f.params->low_freq = float(low);
        const int m = 1 << 16;  // measured length
        const int frames = m + 4 * n;
        const double f0 = 50.0, f1 = 20000.0, dur = double(m) / fs;
        const int lead = 2 * n;  // the sweep starts after the first frames
        const std::vector<float> in = stereo(frames, [&](int i) {
            const double t = double(i - lead) / fs;
            if (t < 0 || t >= dur) return 0.0;
            const double k = std::log(f1 / f0) / dur;
            const double env = std::min(1.0, std::min(t, dur - t) / 0.01);  // 10 ms fades
            return 0.5 * env * std::sin(2 * kPi * f0 * (std::exp(k * t) - 1.0) / k);
        });
        const std::vector<float> out = Stream(f, in);
        const std::vector<cfloat> x = fftw_spectrum(in.data() + 2 * lead, m, 2);
        const std::vector<cfloat> y = fftw_spectrum(out.data() + 2 * (lead + h), m, 2);
        // Energy ratios over sixth-octave bands: a per-bin ratio of a long
        // transform would mostly show the fine structure of the sweep.
        const double bin_hz = fs / n;  // frame resolution
        double pass_worst = 0.0, stop_worst = -400.0;
        for (double lo = 100.0; lo * 1.122 < f1 * 0.9; lo *= 1.122) {
            const double hi = lo * 1.122;
            double ex = 0.0, ey = 0.0;
            for (int k = int(lo * m / fs); k < int(hi * m / fs); k++) {
                ex += std::norm(x[k]);
                ey += std::norm(y[k]);
            }
            const double db = 10 * std::log10(ey / ex + 1e-30);
            if (lo > low + 8 * bin_hz && hi < high - 8 * bin_hz) pass_worst = std::max(pass_worst, std::fabs(db));
            if (lo > high + 8 * bin_hz) stop_worst = std::max(stop_worst, db);
        }
        EXPECT_LT(pass_worst, 0.05) << "n " << n;
        // Short frames leak more of the sweep past the cut.
        EXPECT_LT(stop_worst, n < 512 ? -40.0 : n < 2048 ? -45.0 : -65.0) << "n " << n;
    }
}

// The streaming path at the edges of the rate range: silence stays silent, a
// full-scale square and DC stay finite, DC passes.
TEST_F(BandFilterStream, SilenceSquareAndDcStayFiniteAcrossRates) {
    for (double fs : {32000.0, 44100.0, 96000.0, 192000.0}) {
        BandFilter f(11);
        f.rate = float(fs);
        f.SetBlockSize(11, 0, 8);
        f.params->low_enable = 1;
        const int frames = 16 * 2048;
        struct Signal {
            const char* name;
            std::vector<float> in;
        };
        const Signal signals[] = {
            {"silence", stereo(frames, [](int) { return 0.0; })},
            {"square", stereo(frames, [](int i) { return (i / 37) % 2 ? 1.0 : -1.0; })},
            {"dc", stereo(frames, [](int) { return 0.75; })},
        };
        for (const Signal& s : signals) {
            const std::vector<float> out = Stream(f, s.in);
            for (float v : out) ASSERT_TRUE(std::isfinite(v)) << s.name << " fs " << fs;
            if (std::string(s.name) == "silence") {
                for (float v : out) ASSERT_EQ(v, 0.0f);
            }
            if (std::string(s.name) == "dc") {
                EXPECT_NEAR(out[2 * (frames - 4096)], 0.75f, 1e-4f) << fs;
                EXPECT_NEAR(out[2 * (frames - 4096) + 1], -0.375f, 1e-4f) << fs;
            }
        }
    }
}

// Ring mode: the first quarter of the transformed frame is silence, whatever
// the time buffer held before; the output is the same as from a clean buffer.
TEST_F(BandFilterStream, RingModeDoesNotReadStaleTimeBufferEntries) {
    auto run = [this](float stale) {
        BandFilter f(10);
        f.rate = 48000.0f;
        f.SetBlockSize(10, 256, 8);  // latency > 0: ring mode
        f.AttachFftBuffers(&pair_);
        std::vector<float> out;
        for (int call = 0; call < 6; call++) {
            std::fill(pair_.block_of_memory, pair_.block_of_memory + 2 * 1024, stale);
            f.new_frames = 300;
            for (int i = 0; i < 300; i++) {
                f.input_buffer[2 * i] = float(std::sin(0.05 * (call * 300 + i)));
                f.input_buffer[2 * i + 1] = 0.25f;
            }
            const int32_t start = f.Process();
            EXPECT_GE(start, 0);
            for (int i = 0; i < f.push_floats; i++) out.push_back(f.ring[(start + i) % f.ring_length]);
        }
        return out;
    };
    const std::vector<float> clean = run(0.0f);
    const std::vector<float> stale = run(std::nanf(""));
    ASSERT_EQ(clean.size(), stale.size());
    for (size_t i = 0; i < clean.size(); i++) {
        ASSERT_TRUE(std::isfinite(stale[i])) << i;
        ASSERT_EQ(clean[i], stale[i]) << i;
    }
}

// A frame taken at half the rate: the bins the shorter transform does not write
// (the Nyquist bin among them) are cleared, so stale spectrum contents never
// reach the output; a signal well inside the band comes out unchanged.
TEST_F(BandFilterStream, DecimatedFrameClearsTheBinsItDoesNotWrite) {
    const int log2n = 10, n = 1 << log2n, h = n / 2;
    BandFilter f(10);
    f.rate = 48000.0f;
    f.SetBlockSize(log2n, 0, 8);
    f.forward_shift = 1;
    std::fill(f.spectrum_buffer, f.spectrum_buffer + 4 * (n + 2), 1000.0f);
    const int frames = 16 * n;
    const std::vector<float> in = stereo(frames, [](int i) { return 0.5 * std::sin(2 * kPi * 1500.0 * i / 48000.0); });
    const std::vector<float> out = Stream(f, in);
    double worst = 0.0;
    for (int i = 4 * n; i < frames - n; i++) worst = std::max(worst, std::fabs(double(out[2 * i]) - in[2 * (i - h)]));
    EXPECT_LT(worst, 1e-3);
}

TEST_F(BandFilterStream, RefusesBlockSizesBeyondItsBuffers) {
    BandFilter f(8);
    f.rate = 48000.0f;
    f.AttachFftBuffers(&pair_);
    f.SetBlockSize(9, 0, 8);  // 2^9 > 2^8
    std::vector<float> ring_before(f.output_ring, f.output_ring + 2 * (256 + 4));
    EXPECT_EQ(f.Process(), -1);
    EXPECT_EQ(ring_before, std::vector<float>(f.output_ring, f.output_ring + 2 * (256 + 4)));
    f.SetBlockSize(8, 0, 8);
    f.forward_shift = 4;  // a 16-point transform does not exist
    EXPECT_EQ(f.Process(), -1);
    f.forward_shift = 0;
    EXPECT_GE(f.Process(), 0);
    f.rate = 0.0f;
    EXPECT_EQ(f.Process(), -1);
}

// Spectral steps on a stereo block of N frames, judged through FFTW's transform
// of the same 2N samples.
class SpectralGainStepTest : public ::testing::Test {
protected:
    static constexpr int kLog2 = 10;
    static constexpr int kN = 1 << kLog2;

    static void SetUpTestSuite() { fft_setups_acquire(); }
    static void TearDownTestSuite() { fft_setups_release(); }

    void SetUp() override {
        work_ = static_cast<float*>(fft_work_alloc());
        filter_.fft_work = work_;
        filter_.rate = 44100.0f;
        filter_.SetBlockSize(kLog2, 0, 8);  // overlap 512
        filter_.dc[0] = 10.0f;
        filter_.dc[1] = -20.0f;

        std::mt19937 rng(21);
        std::uniform_real_distribution<float> dist(-10000.0f, 10000.0f);
        block_.assign(2 * kN + 2, 0.0f);
        for (int i = 0; i < 2 * kN; i++) block_[i] = dist(rng);
    }
    void TearDown() override {
        filter_.fft_work = nullptr;
        aligned_free(work_);
    }

    // Bins 0 .. N of the 2N samples.
    static std::vector<cfloat> Spectrum(const std::vector<float>& x) {
        std::vector<float> in(x.begin(), x.begin() + 2 * kN);
        std::vector<fftwf_complex> out(kN + 1);
        fftwf_plan plan = fftwf_plan_dft_r2c_1d(2 * kN, in.data(), out.data(), FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        std::vector<cfloat> bins(kN + 1);
        for (int k = 0; k <= kN; k++) bins[k] = cfloat(out[k][0], out[k][1]);
        return bins;
    }

    // Gain of every bin (output over input), checked to be real.
    std::vector<double> Gains(const std::vector<float>& output) {
        std::vector<cfloat> in = Spectrum(block_), out = Spectrum(output);
        std::vector<double> gains(kN + 1);
        for (int k = 0; k <= kN; k++) {
            cfloat g = out[k] / in[k];
            EXPECT_NEAR(g.imag(), 0.0, 1e-3) << "bin " << k;
            gains[k] = g.real();
        }
        return gains;
    }

    std::vector<float> Apply() {
        std::vector<float> copy = block_;
        SpectralGainStep::Apply(&filter_, copy.data());
        return copy;
    }
    std::vector<float> Smoothed() {
        std::vector<float> copy = block_;
        SpectralGainStep::ApplySmoothed(&filter_, copy.data());
        return copy;
    }

    float* work_ = nullptr;
    BandFilterParams params_;
    BandFilter filter_{0, 0, 0, &params_, 0};
    std::vector<float> block_;
};

TEST_F(SpectralGainStepTest, AutomaticTaperFallsLinearlyToTheEdge) {
    params_.high_freq = 10000.0f;  // M = 232.2, taper of 5 bins from 227
    std::vector<double> g = Gains(Apply());
    const double s = 1.0 / (5 + 0.00001);
    for (int k = 0; k <= kN; k++) {
        const int b = std::min(k, kN - k);  // the pair (k, N - k) shares one gain
        double want = b < 227 ? 1.0 : b < 232 ? 1.0 - (b - 227) * s : 0.0;
        ASSERT_NEAR(g[k], want, 2e-4) << "bin " << k;
    }
    EXPECT_EQ(filter_.dc[0], 10.0f);
    EXPECT_EQ(filter_.dc[1], -20.0f);
}

TEST_F(SpectralGainStepTest, EdgeAboveNyquistOnlyTapersFromTheAutomaticStartAndDropsNyquist) {
    params_.high_freq = 30000.0f;  // M = 696.6; taper from trunc(696.6 - 5) = 691, beyond N/2
    std::vector<double> g = Gains(Apply());
    for (int k = 0; k <= kN; k++) {
        if (k == kN / 2) {
            EXPECT_NEAR(g[k], 0.0, 1e-6);
        } else {
            ASSERT_NEAR(g[k], 1.0, 2e-4) << "bin " << k;
        }
    }
    params_.high_freq = 22040.0f;  // M = 511.7: taper from 506 reaches into the band
    g = Gains(Apply());
    const double s = 1.0 / (511 - 506 + 0.00001);
    for (int k = 500; k < 512; k++) EXPECT_NEAR(g[k], k < 506 ? 1.0 : 1.0 - (k - 506) * s, 2e-4) << "bin " << k;
    EXPECT_NEAR(g[kN / 2], 0.0, 1e-6);
}

TEST_F(SpectralGainStepTest, HardEdgeZeroesFromTheEdgeBinUp) {
    params_.high_freq = 3000.0f;  // M = 69.66
    params_.hard_edge = 1;
    std::vector<double> g = Gains(Apply());
    for (int k = 0; k <= kN; k++) {
        const int b = std::min(k, kN - k);
        ASSERT_NEAR(g[k], b < 69 ? 1.0 : 0.0, 2e-4) << "bin " << k;
    }
}

TEST_F(SpectralGainStepTest, ApplyBandsLeavesItsInputAndMatchesApply) {
    params_.high_freq = 8000.0f;
    params_.low_enable = 1;
    params_.low_freq = 500.0f;
    const std::vector<float> input = block_;
    std::vector<float> output(2 * kN + 2, 0.0f);
    SpectralGainStep::ApplyBands(&filter_, input.data(), output.data());
    EXPECT_EQ(input, block_);
    std::vector<float> in_place = Apply();
    for (int i = 0; i < 2 * kN; i++) ASSERT_EQ(output[i], in_place[i]) << "i " << i;
}

// Lower edges at rate 32,768 and N = 1,024: one bin per 32 Hz, so the edge bin
// and its fraction are exact. The taper ratio is min(102.4 / 512, 0.5) = 0.2.
TEST_F(SpectralGainStepTest, LowerEdgeCases) {
    struct Case {
        const char* name;
        float low_freq;
        uint8_t mode;
        uint8_t offset;
        int edge_bin;
        double edge_gain;
    };
    const Case cases[] = {
        {"on a bin: t capped at 0.7", 320.0f, 0, 1, 10, 0.7},
        {"fraction 0.8 moves one bin up", 345.6f, 0, 1, 11, 0.8},
        {"fraction 0.85 moves up with 0.75", 347.2f, 0, 1, 11, 0.75},
        {"fraction 0.4 keeps its bin", 332.8f, 0, 1, 10, 0.6},
        {"offset mode lowers the bin", 336.0f, 1, 2, 8, 0.5},
    };
    filter_.rate = 32768.0f;
    params_.high_freq = 16000.0f;
    params_.hard_edge = 1;
    params_.low_enable = 1;
    for (const Case& c : cases) {
        params_.low_freq = c.low_freq;
        params_.low_mode = c.mode;
        params_.low_offset = c.offset;
        std::vector<double> g = Gains(Apply());
        double want = c.edge_gain;
        for (int k = c.edge_bin; k >= 0; k--) {
            EXPECT_NEAR(g[k], want, 2e-4 + 1e-3 * want) << c.name << ", bin " << k;
            EXPECT_NEAR(g[kN - k], want, 2e-4 + 1e-3 * want) << c.name << ", mirror of bin " << k;
            want *= 0.2;
        }
        for (int k = c.edge_bin + 1; k < 100; k++) EXPECT_NEAR(g[k], 1.0, 2e-4) << c.name << ", bin " << k;
    }
}

TEST_F(SpectralGainStepTest, TaperBelowDcScalesTheDcLevelsByTheGainAtDc) {
    params_.high_freq = 100.0f;  // M = 2.32, automatic start trunc(-2.68) = -2, slope 1/4
    std::vector<double> g = Gains(Apply());
    EXPECT_NEAR(g[0], 0.5, 2e-4);
    EXPECT_NEAR(g[1], 0.25, 2e-4);
    EXPECT_NEAR(g[2], 0.0, 1e-4);
    EXPECT_NEAR(filter_.dc[0], 5.0f, 1e-4f);
    EXPECT_NEAR(filter_.dc[1], -10.0f, 1e-4f);

    filter_.dc[0] = 10.0f;
    filter_.dc[1] = -20.0f;
    g = Gains(Smoothed());
    EXPECT_NEAR(g[0], 0.5, 2e-4);
    EXPECT_NEAR(g[1], 0.75, 2e-4);
    EXPECT_NEAR(g[3], 1.0, 2e-4);
    EXPECT_NEAR(filter_.dc[0], 5.0f, 1e-4f);
}

// The band step and the high step of one parameter set split the block: their
// sum is the block without its channel Nyquist bin.
TEST_F(SpectralGainStepTest, BandAndHighStepsAddUpToTheInput) {
    struct Case {
        const char* name;
        float high_freq;
        float taper_start;
        uint8_t hard;
    };
    const Case cases[] = {
        {"automatic taper", 10000.0f, -1.0f, 0},
        {"explicit taper", 8000.0f, 5000.0f, 0},
        {"hard edge", 3000.0f, -1.0f, 1},
        {"taper below DC", 100.0f, -1.0f, 0},
        {"edge at DC", 0.0f, -1.0f, 0},
        {"edge above Nyquist", 30000.0f, -1.0f, 0},
        {"hard edge above Nyquist", 30000.0f, -1.0f, 1},
        {"taper start beyond the rate", 60000.0f, 50000.0f, 0},
    };
    // Expected: the block without bin N / 2, through FFTW.
    std::vector<float> in(block_.begin(), block_.begin() + 2 * kN);
    std::vector<fftwf_complex> bins(kN + 1);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(2 * kN, in.data(), bins.data(), FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(2 * kN, bins.data(), in.data(), FFTW_ESTIMATE);
    fftwf_execute(forward);
    bins[kN / 2][0] = bins[kN / 2][1] = 0.0f;
    fftwf_execute(inverse);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    for (float& v : in) v /= 2 * kN;

    for (const Case& c : cases) {
        params_.high_freq = c.high_freq;
        params_.taper_start = c.taper_start;
        params_.hard_edge = c.hard;
        std::vector<float> low = Apply(), high = Smoothed();
        double worst = 0.0;
        for (int i = 0; i < 2 * kN; i++) worst = std::max(worst, std::fabs(double(low[i]) + high[i] - in[i]));
        EXPECT_LT(worst, 0.05) << c.name;  // samples up to 10,000
    }
}

TEST_F(SpectralGainStepTest, HighStepKeepsOnlyThePartAboveTheTaper) {
    params_.high_freq = 8000.0f;   // M = 185.8
    params_.taper_start = 6000.0f;  // trunc(139.3) = 139
    std::vector<double> g = Gains(Smoothed());
    const double s = 1.0 / (185 - 139 + 0.00001);
    for (int k = 0; k <= kN; k++) {
        const int b = std::min(k, kN - k);
        double want = b < 139 ? 0.0 : b < 185 ? (b - 139) * s : (k == kN / 2 ? 0.0 : 1.0);
        ASSERT_NEAR(g[k], want, 2e-4) << "bin " << k;
    }
}

}  // namespace

}  // namespace band_filter_test
