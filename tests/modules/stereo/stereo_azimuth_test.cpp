// Azimuth correction: a channel delay of a few samples is found and cancelled
// within the time the follow speed allows, judged by the inter-channel
// cross-correlation of the output stream (computed in double) and, for one
// case, on a pair delayed by sox. Spectra come from FFTW, not from our FFT.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "modules/stereo/stereo_azimuth.h"
#include "modules/stereo/stereo_matrix_settings.h"
#include "support/test_support.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

StereoMatrixSettings azimuth_settings(float limit = 60.0f, float speed = 0.2f) {
    StereoMatrixSettings s;
    s.mode = 0;
    s.UpdateMatrix();
    s.azimuth_on = 1;
    s.azimuth_limit = limit;
    s.azimuth_change_speed = speed;
    return s;
}

// Real FFT of n points by FFTW into the per-channel layout the module works
// on (bin k at 2k, 2k + 1; the Nyquist value at n), and back.
class Transforms {
public:
    explicit Transforms(int n) : n_(n), time_(n), freq_(n / 2 + 1) {
        fwd_ = fftwf_plan_dft_r2c_1d(n, time_.data(), reinterpret_cast<fftwf_complex*>(freq_.data()),
                                     FFTW_ESTIMATE);
        inv_ = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(freq_.data()), time_.data(),
                                     FFTW_ESTIMATE);
    }
    ~Transforms() {
        fftwf_destroy_plan(fwd_);
        fftwf_destroy_plan(inv_);
    }
    void forward(const float* x, float* spec) {
        std::copy(x, x + n_, time_.begin());
        fftwf_execute(fwd_);
        for (int k = 0; k < n_ / 2; ++k) {
            spec[2 * k] = freq_[k][0];
            spec[2 * k + 1] = freq_[k][1];
        }
        spec[1] = 0.0f;
        spec[n_] = freq_[n_ / 2][0];
        spec[n_ + 1] = 0.0f;
    }
    void inverse(const float* spec, float* x) {
        for (int k = 0; k < n_ / 2; ++k) {
            freq_[k][0] = spec[2 * k];
            freq_[k][1] = spec[2 * k + 1];
        }
        freq_[0][1] = 0.0f;
        freq_[n_ / 2][0] = spec[n_];
        freq_[n_ / 2][1] = 0.0f;
        fftwf_execute(inv_);
        for (int i = 0; i < n_; ++i) x[i] = time_[i] / static_cast<float>(n_);
    }

private:
    int n_;
    std::vector<float> time_;
    std::vector<std::array<float, 2>> freq_;
    fftwf_plan fwd_, inv_;
};

// A broadband programme with more low than high energy: white noise plus a
// low-passed copy, from a fixed seed.
std::vector<float> programme(size_t length, uint32_t seed) {
    std::vector<float> x(length);
    uint32_t state = seed;
    double low = 0.0;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        const double white = (static_cast<double>(state >> 8) / 8388608.0) - 1.0;
        low = 0.97 * low + 0.03 * white;
        x[i] = static_cast<float>(0.15 * white + 2.0 * low);
    }
    return x;
}

// Lag (R against L, in samples) of the largest cross-correlation over [from, to).
int xcorr_peak_lag(const std::vector<float>& l, const std::vector<float>& r, size_t from, size_t to,
                   int max_lag = 16) {
    int best_lag = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double sum = 0.0;
        for (size_t i = from; i < to; ++i) {
            sum += static_cast<double>(l[i]) * static_cast<double>(r[i + lag]);
        }
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    return best_lag;
}

// Runs a stereo stream through the correction in half-overlapping blocks with
// a periodic Hann analysis window (the windows sum to one), so the output is
// the input with the left channel shifted by the applied slope. Records the
// applied slope of every block.
struct StreamResult {
    std::vector<float> left, right;
    std::vector<float> applied;
};

StreamResult run_stream(StereoAzimuth& az, const StereoMatrixSettings& s, const std::vector<float>& l,
                        const std::vector<float>& r, int n, float fs, size_t blocks) {
    Transforms t(n);
    const int hop = n / 2;
    std::vector<float> window(n);
    for (int i = 0; i < n; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * i / n));
    std::vector<float> fl(n), fr(n), sl(n + 2), sr(n + 2), out(n);
    StreamResult res;
    res.left.assign(l.size(), 0.0f);
    res.right = r;
    for (size_t b = 0; b < blocks && b * hop + n <= l.size(); ++b) {
        const size_t start = b * hop;
        for (int i = 0; i < n; ++i) {
            fl[i] = l[start + i] * window[i];
            fr[i] = r[start + i] * window[i];
        }
        t.forward(fl.data(), sl.data());
        t.forward(fr.data(), sr.data());
        az.step_factor = 3.0f;
        EXPECT_TRUE(az.Process(s, sl.data(), sr.data(), n, fs));
        az.PushHistory();
        res.applied.push_back(az.applied_slope);
        t.inverse(sl.data(), out.data());
        for (int i = 0; i < n; ++i) res.left[start + i] += out[i];
    }
    return res;
}

// Blocks the follower needs to come within `tolerance` of `target` from 0,
// with the decay and the step per block of the correction, in double.
size_t adaptation_blocks(double target, double tolerance, double speed, int n, double fs) {
    const double g = std::pow(1.0 - speed * n / 2097152.0, n / 4096.0);
    const double s = speed * 2.1008404e-5 * (fs / n) * std::sqrt(n / 4096.0);
    double cur = 0.0;
    size_t blocks = 0;
    while (std::fabs(target - cur) > tolerance && blocks < 100000) {
        cur = std::min(cur * g + s, target);
        ++blocks;
    }
    return blocks;
}

struct DelayCase {
    float fs;
    int n;
    int delay;  // samples, right channel late
};

// Delays the right channel, runs the correction for the adaptation time plus a
// margin, and checks the output: the slope reaches 2 pi d / N per bin (the
// left channel is delayed to meet the right), the
// follower never moves faster than its speed allows, and the cross-correlation
// peak of the last blocks lies at lag 0.
void check_realignment(const DelayCase& c, const std::vector<float>& l, const std::vector<float>& r,
                       size_t* blocks_run = nullptr) {
    const StereoMatrixSettings s = azimuth_settings();
    const double target = kTwoPi * c.delay / c.n;
    const double quarter_sample = kTwoPi * 0.25 / c.n;
    const size_t needed = adaptation_blocks(target, quarter_sample, 0.2, c.n, c.fs);
    const size_t measure_blocks = 12;
    const size_t blocks = needed + needed / 10 + 4 + measure_blocks;
    const size_t hop = static_cast<size_t>(c.n / 2);
    ASSERT_GE(l.size(), (blocks + 1) * hop + 64);

    StereoAzimuth az;
    const StreamResult out = run_stream(az, s, l, r, c.n, c.fs, blocks);
    ASSERT_EQ(out.applied.size(), blocks);
    if (blocks_run) *blocks_run = blocks;

    // Speed limit: at most s (plus the decay of the current slope) a block.
    const double step = 0.2 * 2.1008404e-5 * (c.fs / c.n) * std::sqrt(c.n / 4096.0);
    float previous = 0.0f;
    for (float a : out.applied) {
        EXPECT_LE(std::fabs(a - previous), step * 1.001 + std::fabs(previous) * 1e-3);
        previous = a;
    }
    // The detection interpolates between candidates about a sample apart, so
    // the slope lands within half a sample of the delay (what the alignment
    // of the cross-correlation peak needs), and not before the adaptation time.
    const double slope_in_samples = out.applied.back() * c.n / kTwoPi;
    EXPECT_NEAR(slope_in_samples, c.delay, 0.5) << "fs " << c.fs << " n " << c.n;
    EXPECT_LT(out.applied[needed / 2] * c.n / kTwoPi, c.delay - 0.25);

    // Output over the last blocks, away from the stream edges.
    const size_t to = (blocks - 1) * hop;
    const size_t from = to - measure_blocks * hop;
    EXPECT_EQ(xcorr_peak_lag(l, r, from, to), c.delay);
    EXPECT_EQ(xcorr_peak_lag(out.left, out.right, from, to), 0)
        << "fs " << c.fs << " n " << c.n << " delay " << c.delay;
}

std::vector<float> delayed(const std::vector<float>& x, int d) {
    std::vector<float> y(x.size(), 0.0f);
    for (size_t i = static_cast<size_t>(d); i < x.size(); ++i) y[i] = x[i - d];
    return y;
}

TEST(StereoAzimuthRealign, RightChannelDelayedOneToEightSamplesIsRealigned) {
    const std::vector<float> x = programme(44100 * 18, 7);
    for (int d = 1; d <= 8; ++d) {
        SCOPED_TRACE(d);
        check_realignment({44100.0f, 4096, d}, x, delayed(x, d));
    }
}

TEST(StereoAzimuthRealign, OtherRatesAndBlockSizes) {
    const DelayCase cases[] = {
        {32000.0f, 1024, 2}, {48000.0f, 2048, 3}, {96000.0f, 8192, 6}, {192000.0f, 4096, 5}};
    const std::vector<float> x = programme(192000 * 4, 11);
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.fs);
        check_realignment(c, x, delayed(x, c.delay));
    }
}

TEST(StereoAzimuthRealign, PairDelayedBySoxIsRealigned) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    kvtest::TempDir dir;
    const std::string in = dir.file("in.f32"), out = dir.file("out.f32");
    const std::vector<float> x = programme(44100 * 12, 23);
    {
        std::vector<float> pair(2 * x.size());
        for (size_t i = 0; i < x.size(); ++i) pair[2 * i] = pair[2 * i + 1] = x[i];
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(pair.data()), static_cast<std::streamsize>(pair.size() * 4));
    }
    const int d = 5;
    const std::string raw = "-t raw -r 44100 -e floating-point -b 32 -c 2 ";
    const std::string command = "sox " + raw + "'" + in + "' " + raw + "'" + out + "' remix 1 2 delay 0 " +
                                std::to_string(d) + "s 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string text = kvtest::read_file(out);
    ASSERT_GE(text.size(), x.size() * 8);
    std::vector<float> pair(text.size() / 4);
    std::memcpy(pair.data(), text.data(), pair.size() * 4);
    std::vector<float> l(pair.size() / 2), r(pair.size() / 2);
    for (size_t i = 0; i < l.size(); ++i) {
        l[i] = pair[2 * i];
        r[i] = pair[2 * i + 1];
    }
    check_realignment({44100.0f, 4096, d}, l, r);
}

TEST(StereoAzimuthRealign, DelayBeyondTheLimitStopsAtTheLimit) {
    // Limit 8 micrometres at 44.1 kHz and N = 4,096 allows about 1.2 samples;
    // the search reaches a little past the limit, so a 2-sample delay is still
    // seen and the slope stops at the limit.
    const StereoMatrixSettings s = azimuth_settings(8.0f, 2.0f);
    const std::vector<float> x = programme(44100 * 4, 3);
    StereoAzimuth az;
    const StreamResult out = run_stream(az, s, x, delayed(x, 2), 4096, 44100.0f, 60);
    const float limit = 8.0f * 2.1008404e-5f * 44100.0f / 4096.0f;
    EXPECT_GT(az.detected_slope, limit);
    EXPECT_FLOAT_EQ(az.limit_slope, limit);
    EXPECT_FLOAT_EQ(out.applied.back(), limit);
}

// Correlated channels without an offset keep their alignment and come out
// (nearly) as they went in.
TEST(StereoAzimuthRealign, CorrelatedPairWithoutOffsetIsLeftAlone) {
    struct Case {
        const char* name;
        float gain_r;      // right = gain_r * programme + noise
        float noise;       // level of independent noise in each channel
        double max_shift;  // samples
        double max_change_db;
    };
    // Independent noise 10 dB below the programme makes the detection wander
    // by a few hundredths of a sample around 0.
    const Case cases[] = {{"identical", 1.0f, 0.0f, 0.02, -40.0},
                          {"level difference", 0.5f, 0.0f, 0.02, -40.0},
                          {"partly correlated", 0.8f, 0.3f, 0.1, -25.0}};
    const int n = 4096;
    const std::vector<float> x = programme(44100 * 8, 5);
    const std::vector<float> n1 = programme(x.size(), 101), n2 = programme(x.size(), 202);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> l(x.size()), r(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            l[i] = x[i] + c.noise * n1[i];
            r[i] = c.gain_r * x[i] + c.noise * n2[i];
        }
        StereoAzimuth az;
        const size_t blocks = 150;
        const StreamResult out = run_stream(az, azimuth_settings(), l, r, n, 44100.0f, blocks);
        float largest = 0.0f;
        for (float a : out.applied) largest = std::max(largest, std::fabs(a));
        EXPECT_LT(largest * n / kTwoPi, c.max_shift);
        const size_t from = n, to = (blocks - 1) * (n / 2);
        EXPECT_EQ(xcorr_peak_lag(out.left, out.right, from, to), 0);
        double err = 0.0, ref = 0.0;
        for (size_t i = from; i < to; ++i) {
            err += std::pow(static_cast<double>(out.left[i]) - l[i], 2.0);
            ref += std::pow(static_cast<double>(l[i]), 2.0);
        }
        EXPECT_LT(10.0 * std::log10(err / ref), c.max_change_db);
    }
}

// --- the block step on its own -------------------------------------------

class StereoAzimuthBlock : public ::testing::Test {
protected:
    // One block's spectra of a constant-per-channel test signal.
    void make_block(int n, const std::vector<float>& l, const std::vector<float>& r) {
        Transforms t(n);
        left.assign(n + 2, 0.0f);
        right.assign(n + 2, 0.0f);
        t.forward(l.data(), left.data());
        t.forward(r.data(), right.data());
    }
    std::vector<float> left, right;
};

TEST_F(StereoAzimuthBlock, OffOrZeroLimitChangesNothing) {
    StereoMatrixSettings off = azimuth_settings();
    off.azimuth_on = 0;
    StereoMatrixSettings zero_limit = azimuth_settings(0.0f);
    const std::vector<float> x = programme(1024, 9);
    for (const StereoMatrixSettings* s : {&off, &zero_limit}) {
        make_block(1024, x, delayed(x, 3));
        const std::vector<float> before = left;
        StereoAzimuth az;
        az.current_slope = 0.01f;
        EXPECT_FALSE(StereoAzimuth::Enabled(*s));
        EXPECT_FALSE(az.Process(*s, left.data(), right.data(), 1024, 44100.0f));
        EXPECT_EQ(left, before);
        EXPECT_EQ(az.ran, 0);
        EXPECT_EQ(az.current_slope, 0.01f);
        EXPECT_EQ(az.slope_block_size, 4096);
    }
}

TEST_F(StereoAzimuthBlock, SilenceIsAValidDetectionOfZero) {
    const int n = 4096;
    make_block(n, std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f));
    StereoAzimuth az;
    az.current_slope = 0.005f;
    ASSERT_TRUE(az.Process(azimuth_settings(), left.data(), right.data(), n, 44100.0f));
    EXPECT_EQ(az.detection_valid, 1);
    EXPECT_EQ(az.detected_slope, 0.0f);
    EXPECT_EQ(az.smallest_ratio(), 0.0f);
    const double g = std::pow(1.0 - 0.2 * 4096 / 2097152.0, 1.0);
    const double s = 0.2 * 2.1008404e-5 * 44100.0 / 4096.0;
    EXPECT_NEAR(az.current_slope, 0.005 * g - s, 1e-7);
    for (float v : left) EXPECT_EQ(v, 0.0f);
}

TEST_F(StereoAzimuthBlock, DoublingTheBlockSizeHalvesTheCarriedSlope) {
    make_block(8192, std::vector<float>(8192, 0.0f), std::vector<float>(8192, 0.0f));
    StereoAzimuth az;
    az.current_slope = 0.004f;  // belongs to 4,096-point blocks
    ASSERT_TRUE(az.Process(azimuth_settings(60.0f, 0.0f), left.data(), right.data(), 8192, 44100.0f));
    EXPECT_EQ(az.slope_block_size, 8192);
    EXPECT_FLOAT_EQ(az.current_slope, 0.002f);
    EXPECT_FLOAT_EQ(az.applied_slope, 0.002f);
}

TEST_F(StereoAzimuthBlock, FewerThanThreeCandidatesOnlyDecay) {
    // 128-point blocks with a 1-micrometre limit leave room for one candidate.
    const int n = 128;
    const std::vector<float> x = programme(n, 4);
    make_block(n, x, delayed(x, 1));
    StereoAzimuth az;
    az.slope_block_size = n;
    az.current_slope = 0.005f;
    for (int block = 1; block <= 3; ++block) {
        std::vector<float> l = left;
        ASSERT_TRUE(az.Process(azimuth_settings(1.0f), l.data(), right.data(), n, 44100.0f));
        EXPECT_LT(az.candidate_count(), 3);
        EXPECT_EQ(az.detection_valid, 0);
        const double g = std::pow(1.0 - 0.2 * n / 2097152.0, n / 4096.0);
        EXPECT_NEAR(az.current_slope, 0.005 * std::pow(g, block), 1e-9);
    }
}

TEST_F(StereoAzimuthBlock, HistoriesPushNewestFirstAndResetKeepsTheSlope) {
    const int n = 4096;
    const std::vector<float> x = programme(n, 12);
    make_block(n, x, delayed(x, 2));
    StereoAzimuth az;
    for (float v : az.applied_history) ASSERT_EQ(v, StereoAzimuth::kEmptyHistory);
    std::vector<float> l = left;
    ASSERT_TRUE(az.Process(azimuth_settings(), l.data(), right.data(), n, 44100.0f));
    ASSERT_EQ(az.detection_valid, 1);
    const float first_detection = az.detected_slope;
    EXPECT_NEAR(first_detection * n / kTwoPi, 2.0, 0.25);
    az.PushHistory();
    // An invalid block (too few candidates at this size) keeps the last valid
    // detection in the history.
    std::vector<float> small(130, 0.0f);
    ASSERT_TRUE(az.Process(azimuth_settings(1.0f), small.data(), small.data(), 128, 44100.0f));
    ASSERT_EQ(az.detection_valid, 0);
    az.PushHistory();
    EXPECT_EQ(az.new_history_entry, 1);
    EXPECT_EQ(az.detected_history[0], first_detection);
    EXPECT_EQ(az.detected_history[1], first_detection);
    EXPECT_EQ(az.valid_history[0], 0);
    EXPECT_EQ(az.valid_history[1], 1);
    EXPECT_EQ(az.applied_history[0], az.applied_slope);
    EXPECT_EQ(az.applied_history[2], StereoAzimuth::kEmptyHistory);

    const float kept = az.current_slope;
    az.step_factor = 1.0f;
    az.Reset();
    EXPECT_EQ(az.new_history_entry, 0);
    EXPECT_EQ(az.step_factor, 3.0f);
    EXPECT_EQ(az.current_slope, kept);
    EXPECT_EQ(az.applied_history[0], StereoAzimuth::kEmptyHistory);
    EXPECT_EQ(az.valid_history[0], 0);
}

// --- mended faults -------------------------------------------------------

// The refinement next to an end candidate. Costs {1, 2, 3}: the only inner
// candidate is the best, its left neighbour is better still, so the two ratio
// differences are -1 and +1 and their sum is 0; the weight must not become
// infinite. Expected slopes worked out by hand from the ratios.
TEST(StereoAzimuthMend, RefinementNextToAnEndStaysFinite) {
    struct Case {
        const char* name;
        std::vector<float> costs;
        std::vector<float> stale_end_ratios;  // left in the end fields beforehand
        float expected;                       // in units of the slope spacing 0.01
        float smallest;
    };
    const Case cases[] = {
        // left end better than the best: the result goes to the left end
        {"rising", {1, 2, 3}, {3, 1}, -1.0f, 2.0f},
        {"falling", {3, 2, 1}, {1, 3}, 1.0f, 2.0f},
        // a symmetric dip: stays on the best
        {"dip", {2, 1, 2}, {0, 0}, 0.0f, 0.5f},
        // silence: no neighbour worse, detection 0
        {"flat zero", {0, 0, 0}, {5, 5}, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int count = static_cast<int>(c.costs.size());
        std::vector<AzimuthCandidate> cand(count);
        for (int i = 0; i < count; ++i) {
            cand[i] = {c.costs[i], 0.0f, 0.01f * static_cast<float>(i - 1)};
        }
        cand[0].ratio = c.stale_end_ratios[0];
        cand[count - 1].ratio = c.stale_end_ratios[1];
        float smallest = -1.0f;
        const float slope = StereoAzimuth::SelectAndRefine(cand.data(), count, &smallest);
        ASSERT_TRUE(std::isfinite(slope));
        EXPECT_NEAR(slope, 0.01f * c.expected, 1e-7f);
        EXPECT_FLOAT_EQ(smallest, c.smallest);
    }
    // Five candidates with the best next to the left end: costs 4, 1, 6, 8, 9.
    // Inner ratios over the smaller summed side: 1/min(4, 23) = 0.25,
    // 6/min(5, 17) = 1.2, 8/min(11, 9); the left end is rated on its
    // neighbour's denominator (4): 4/4 = 1. dL = 0.75, dR = 0.95, so the slope
    // lies between candidates 0 and 2 with weight dL / (dL + dR) on candidate 2.
    std::vector<AzimuthCandidate> cand = {{4, 0, 0.0f}, {1, 0, 0.01f}, {6, 0, 0.02f}, {8, 0, 0.03f}, {9, 0, 0.04f}};
    float smallest = 0.0f;
    const float slope = StereoAzimuth::SelectAndRefine(cand.data(), 5, &smallest);
    EXPECT_FLOAT_EQ(smallest, 0.25f);
    EXPECT_FLOAT_EQ(cand[0].ratio, 1.0f);
    EXPECT_FLOAT_EQ(cand[2].ratio, 1.2f);
    EXPECT_FLOAT_EQ(cand[3].ratio, 8.0f / 9.0f);
    EXPECT_FLOAT_EQ(cand[4].ratio, 1.0f);
    const double w = 0.75 / (0.75 + 0.95);
    EXPECT_NEAR(slope, 0.0 * (1.0 - w) + 0.02 * w, 1e-7);
}

// Settings far outside the record's ranges ask for more candidates than the
// array holds (and a step factor of 0 for an endless search): the search stops
// at 501, and nothing after the array is overwritten.
TEST_F(StereoAzimuthBlock, CandidateSearchIsCappedAt501) {
    const int n = 256;
    const std::vector<float> x = programme(n, 21);
    make_block(n, x, delayed(x, 1));
    const float expected_mm = std::sqrt(std::min(left[0] * left[0], right[0] * right[0]));
    for (float q : {3.0f, 0.0f, -1.0f}) {
        SCOPED_TRACE(q);
        StereoAzimuth az;
        az.step_factor = q;
        std::vector<float> l = left;
        ASSERT_TRUE(az.Process(azimuth_settings(5000.0f), l.data(), right.data(), n, 192000.0f));
        EXPECT_EQ(az.candidate_count(), StereoAzimuth::kMaxCandidates);
        EXPECT_EQ(az.minimum_magnitude[0], expected_mm);
        EXPECT_TRUE(std::isfinite(az.current_slope));
        for (float v : l) ASSERT_TRUE(std::isfinite(v));
    }
}

// A block with non-finite samples, a non-finite carried slope or a decay base
// below zero never leaves a non-finite slope behind, so the following clean
// blocks come out finite.
TEST_F(StereoAzimuthBlock, NoNonFiniteSlopeIsEverStored) {
    const int n = 2048;
    const std::vector<float> x = programme(n, 8);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float bad_sample;       // put into both channels of the first block (0: none)
        float carried;          // current slope before the first block
        float speed;
    };
    const Case cases[] = {{"NaN samples", nan, 0.0f, 0.2f},
                          {"infinite samples", inf, 0.0f, 0.2f},
                          {"NaN carried slope", 0.0f, nan, 0.2f},
                          {"decay base below zero", 0.0f, 0.001f, 5000.0f}};
    const StereoMatrixSettings base = azimuth_settings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StereoMatrixSettings s = base;
        s.azimuth_change_speed = c.speed;
        StereoAzimuth az;
        az.current_slope = c.carried;
        az.slope_block_size = n;
        std::vector<float> bad = x;
        if (c.bad_sample != 0.0f) bad[100] = c.bad_sample;
        make_block(n, bad, delayed(bad, 2));
        ASSERT_TRUE(az.Process(s, left.data(), right.data(), n, 48000.0f));
        EXPECT_TRUE(std::isfinite(az.current_slope));
        EXPECT_TRUE(std::isfinite(az.applied_slope));
        EXPECT_TRUE(std::isfinite(az.detected_slope));
        for (int block = 0; block < 4; ++block) {
            make_block(n, x, delayed(x, 2));
            ASSERT_TRUE(az.Process(s, left.data(), right.data(), n, 48000.0f));
            for (float v : left) ASSERT_TRUE(std::isfinite(v));
            ASSERT_TRUE(std::isfinite(az.current_slope));
        }
    }
}

// Silence, a full-scale square and DC at every rate and at small and large
// block sizes: finite output and state, and for DC and silence (equal
// channels) no shift worth a fiftieth of a sample.
TEST_F(StereoAzimuthBlock, FiniteForSilenceSquareAndDcAtAllRates) {
    const float rates[] = {32000.0f, 44100.0f, 48000.0f, 88200.0f, 96000.0f, 176400.0f, 192000.0f};
    const int sizes[] = {128, 1024, 4096, 16384};
    enum Kind { kSilence, kSquare, kDc };
    for (float fs : rates) {
        for (int n : sizes) {
            for (Kind kind : {kSilence, kSquare, kDc}) {
                SCOPED_TRACE(testing::Message() << fs << " " << n << " " << kind);
                std::vector<float> l(n), r(n);
                for (int i = 0; i < n; ++i) {
                    const float sq = ((i / 37) % 2) ? 1.0f : -1.0f;
                    l[i] = kind == kSilence ? 0.0f : kind == kDc ? 1.0f : sq;
                    r[i] = kind == kSquare ? (((i + 3) / 37) % 2 ? 1.0f : -1.0f) : l[i];
                }
                make_block(n, l, r);
                StereoAzimuth az;
                for (int block = 0; block < 3; ++block) {
                    std::vector<float> out = left;
                    ASSERT_TRUE(az.Process(azimuth_settings(100.0f, 5.0f), out.data(), right.data(), n, fs));
                    az.PushHistory();
                    for (float v : out) ASSERT_TRUE(std::isfinite(v));
                    ASSERT_TRUE(std::isfinite(az.applied_slope));
                    ASSERT_LE(std::fabs(az.applied_slope), az.limit_slope);
                    if (kind != kSquare) {
                        EXPECT_LT(std::fabs(az.applied_slope) * n / kTwoPi, 0.02) << az.applied_slope;
                    }
                }
            }
        }
    }
}

}  // namespace
