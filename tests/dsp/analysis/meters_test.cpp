// Input RMS meter, spectrum analyser window and the peak tracker's limiter step.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/analysis/blackman_harris.h"
#include "dsp/analysis/peak_tracker.h"
#include "dsp/analysis/rms_meter.h"
#include "runtime/simd4.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kReadScale = 1.70362e-4;

void feed(RmsMeter& m, const std::vector<float>& x) {
    for (float v : x) m.AddSample(v);
}

std::vector<float> noisy_sine(size_t n, double amplitude, double rate, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, amplitude * 0.1);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * 997.0 * i / rate) + noise(gen));
    return x;
}

double rms_of(const std::vector<float>& x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

std::unique_ptr<RmsMeter> meter_at(float rate) {
    std::unique_ptr<RmsMeter> m(new RmsMeter());
    m->rate = rate;
    m->Reset();
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// RmsMeter

TEST(RmsMeter, BlocksInSixtySeconds) {
    const struct {
        float rate;
        int32_t blocks;
    } cases[] = {{48000.0f, 2813}, {44100.0f, 2584}, {32000.0f, 1875}, {96000.0f, 5625},
                 {192000.0f, 11250}, {384000.0f, 11250}, {-1.0f, 0}, {0.0f, 0},
                 {-1e6f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : cases) EXPECT_EQ(RmsMeter::BlocksFor(c.rate), c.blocks) << c.rate;
}

// The level over whole blocks at several rates against the RMS computed here
// in double; the fill ratio counts the blocks entered.
TEST(RmsMeter, LevelMatchesTheRmsOfTheBlocksEntered) {
    for (float rate : {32000.0f, 44100.0f, 48000.0f, 192000.0f}) {
        SCOPED_TRACE(rate);
        auto m = meter_at(rate);
        const size_t blocks = 300;
        const auto x = noisy_sine(blocks * 1024 + 700, 12000.0, rate, 5);
        feed(*m, x);
        float fill = -1.0f;
        const float level = m->Read(&fill);
        // The first block starts the window and enters as 0.
        const double expected =
            rms_of(x, 1024, blocks * 1024) * std::sqrt((blocks - 1.0) / static_cast<double>(blocks)) * kReadScale;
        EXPECT_NEAR(level, expected, expected * 1e-5);
        EXPECT_FLOAT_EQ(fill, static_cast<float>(blocks) / RmsMeter::BlocksFor(rate));
    }
}

// A full window of a +-32,767 square reads 5.58225 (one block more than the
// window, so the empty first block has left it); once the window is full the
// oldest blocks drop out one by one, so silence lowers the level gradually.
TEST(RmsMeter, FullWindowThenSilenceSlidesOut) {
    auto m = meter_at(48000.0f);
    for (int64_t i = 0; i < 2814 * 1024; ++i) m->AddSample(i & 1 ? 32767.0f : -32767.0f);
    float fill = 0.0f;
    EXPECT_NEAR(m->Read(&fill), 5.58225f, 2e-5f);
    EXPECT_EQ(fill, 1.0f);
    for (int64_t i = 0; i < 1000 * 1024; ++i) m->AddSample(0.0f);
    EXPECT_NEAR(m->Read(&fill), 5.58225 * std::sqrt(1813.0 / 2813.0), 2e-5);
    EXPECT_EQ(fill, 1.0f);
    // A full-scale sine over a whole window reads about 3.9472.
    auto s = meter_at(48000.0f);
    for (int64_t i = 0; i < 2814 * 1024; ++i)
        s->AddSample(static_cast<float>(32767.0 * std::sin(2.0 * kPi * 1000.0 * i / 48000.0)));
    EXPECT_NEAR(s->Read(nullptr), 3.9472f, 2e-4f);
}

// The 1,024th sample completes a block; the first block of a window enters as
// 0 but counts towards the fill, the next one in full.
TEST(RmsMeter, BlockCompletesWithTheTenTwentyFourthSample) {
    auto m = meter_at(48000.0f);
    for (int i = 0; i < 1023; ++i) m->AddSample(1000.0f);
    float fill = -1.0f;
    EXPECT_EQ(m->Read(&fill), 0.0f);
    EXPECT_EQ(fill, 0.0f);
    EXPECT_EQ(m->total.load(), 0);
    m->AddSample(1000.0f);
    EXPECT_EQ(m->Read(&fill), 0.0f);
    EXPECT_FLOAT_EQ(fill, 1.0f / 2813.0f);
    for (int i = 0; i < 1024; ++i) m->AddSample(1000.0f);
    EXPECT_NEAR(m->Read(&fill), std::sqrt(0.5) * 1000.0 * kReadScale, 1e-7);
    EXPECT_FLOAT_EQ(fill, 2.0f / 2813.0f);
}

// Before a rate is set the meter reads the latest block with a fill ratio of 0;
// samples are clamped to -32,768 .. 32,767 and NaN counts as -32,768.
TEST(RmsMeter, WithoutRateReadsTheLatestClampedBlock) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float sample;
        double counts_as;
    } cases[] = {{1000.0f, 1000.0}, {-40000.0f, -32768.0}, {40000.0f, 32767.0},
                 {nan, -32768.0},   {inf, 32767.0},         {-inf, -32768.0}};
    auto m = meter_at(-1.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        for (int i = 0; i < 1024; ++i) m->AddSample(c.sample);
        float fill = -1.0f;
        const float level = m->Read(&fill);
        EXPECT_NEAR(level, std::fabs(c.counts_as) * kReadScale, std::fabs(c.counts_as) * kReadScale * 1e-6);
        EXPECT_EQ(fill, 0.0f);
        EXPECT_TRUE(std::isfinite(level));
    }
}

// A change of the block count starts the window over: the block that
// completes at the change enters as 0 and the earlier blocks are gone.
TEST(RmsMeter, RateChangeStartsTheWindowOverWithAnEmptyBlock) {
    auto m = meter_at(48000.0f);
    for (int i = 0; i < 10 * 1024; ++i) m->AddSample(1000.0f);
    m->rate = 44100.0f;
    for (int i = 0; i < 1024; ++i) m->AddSample(3000.0f);
    float fill = 0.0f;
    EXPECT_EQ(m->Read(&fill), 0.0f);
    EXPECT_FLOAT_EQ(fill, 1.0f / 2584.0f);
    // The same block count keeps the window going.
    m->rate = 44100.5f;
    for (int i = 0; i < 1024; ++i) m->AddSample(1000.0f);
    EXPECT_NEAR(m->Read(&fill), std::sqrt(1e6 / 2.0) * kReadScale, 1e-5);
    EXPECT_FLOAT_EQ(fill, 2.0f / 2584.0f);
    // Reset empties the window; it starts over the same way.
    m->Reset();
    for (int i = 0; i < 2 * 1024; ++i) m->AddSample(500.0f);
    EXPECT_NEAR(m->Read(&fill), std::sqrt(250000.0 / 2.0) * kReadScale, 1e-5);
    EXPECT_FLOAT_EQ(fill, 2.0f / 2584.0f);
}

// A span of samples leaves the meter exactly as one call per sample does:
// spans that end inside a block, on its last sample and past it, clamped and
// NaN samples, and a rate change between two spans.
TEST(RmsMeter, SpansMatchOneSampleAtATime) {
    auto one = meter_at(8000.0f);
    auto span = meter_at(8000.0f);
    std::vector<float> x = noisy_sine(20000, 12000.0, 8000.0, 7);
    x[5] = 40000.0f;
    x[1500] = -1e9f;
    x[2047] = std::nanf("");
    x[3100] = std::numeric_limits<float>::infinity();
    const int32_t spans[] = {1, 1022, 1, 1024, 1025, 3, 2000, 4096, 517};
    size_t at = 0;
    int32_t k = 0;
    for (const int32_t n : spans) {
        if (++k == 6) one->rate = span->rate = 4000.0f;  // fewer blocks: the window starts over
        ASSERT_LE(at + static_cast<size_t>(n), x.size());
        for (int32_t i = 0; i < n; ++i) one->AddSample(x[at + static_cast<size_t>(i)]);
        span->AddSamples(x.data() + at, n);
        at += static_cast<size_t>(n);
        const std::string where = "after " + std::to_string(at) + " samples";
        ASSERT_EQ(span->sample_count, one->sample_count) << where;
        ASSERT_EQ(std::memcmp(&span->block_sum, &one->block_sum, sizeof(float)), 0) << where;
        ASSERT_EQ(span->total.load(), one->total.load()) << where;
        ASSERT_EQ(span->fill.load(), one->fill.load()) << where;
        ASSERT_EQ(span->capacity.load(), one->capacity.load()) << where;
        ASSERT_EQ(span->write_index, one->write_index) << where;
        ASSERT_EQ(std::memcmp(span->block_energies, one->block_energies, sizeof one->block_energies), 0) << where;
    }
    EXPECT_GT(one->fill.load(), 2);
}

// ---------------------------------------------------------------------------
// BlackmanHarris

namespace {
double four_term(int32_t i, int32_t hop) {
    const double x = 2.0 * kPi * i / (2.0 * hop);
    return BlackmanHarris::kA0 - BlackmanHarris::kA1 * std::cos(x) + BlackmanHarris::kA2 * std::cos(2 * x) -
           BlackmanHarris::kA3 * std::cos(3 * x);
}
}  // namespace

TEST(BlackmanHarris, WindowFollowsTheFourTermFormula) {
    std::unique_ptr<BlackmanHarris> a(new BlackmanHarris());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->log2_size, 11);
    EXPECT_EQ(a->size, 2048);
    EXPECT_EQ(a->hop, 1024);
    EXPECT_EQ(a->mask, 2047);
    EXPECT_NEAR(a->window_table[0], 0.0003628f, 1e-7f);
    EXPECT_NEAR(a->window_table[512], 0.2269824f, 1e-7f);
    EXPECT_NEAR(a->window_table[1023], 0.9999947f, 1e-7f);
    EXPECT_EQ(a->window, a->window_table);
    for (int32_t n : {5, 8, 11, 13}) {
        SCOPED_TRACE(n);
        a->SetSize(n);
        ASSERT_EQ(a->size, 1 << n);
        ASSERT_EQ(a->hop, (1 << n) / 2);
        for (int32_t i = 0; i < a->hop; ++i) ASSERT_NEAR(a->window_table[i], four_term(i, a->hop), 2e-6) << i;
    }
}

// The same size leaves the table alone; sizes the buffers cannot hold are
// limited to 2^13 (and below 2^5 to 2^5).
TEST(BlackmanHarris, SetSizeKeepsTheTableAndLimitsTheSize) {
    std::unique_ptr<BlackmanHarris> a(new BlackmanHarris());
    a->window_table[7] = 123.0f;
    a->SetSize(11);
    EXPECT_EQ(a->window_table[7], 123.0f);
    a->SetSize(20);
    EXPECT_EQ(a->log2_size, 13);
    EXPECT_EQ(a->size, 8192);
    EXPECT_EQ(a->hop, 4096);
    a->SetSize(2);
    EXPECT_EQ(a->log2_size, 5);
    EXPECT_EQ(a->hop, 16);
}

// PushSamples: both channels windowed (position N - 1 - i weighted as i) and
// transformed, against FFTW's transform of the same windowed samples,
// on both code paths; DC and a full-scale square stay finite.
TEST(BlackmanHarris, PushSamplesMatchesFftwOfTheWindowedChannels) {
    std::unique_ptr<BlackmanHarris> a(new BlackmanHarris());
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const bool was = optimised_path();
    for (int32_t n : {11, 13, 6}) {
        for (bool vec : {true, false}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " vec " << vec);
            set_optimised_path(vec);
            a->SetSize(n);
            a->Reset();
            const int32_t size = 1 << n;
            std::vector<float> chan[2] = {std::vector<float>(size), std::vector<float>(size)};
            for (int32_t i = 0; i < size; ++i) {
                chan[0][i] = 0.3f + dist(gen);                      // DC plus noise
                chan[1][i] = (i & 8) ? 32767.0f : -32767.0f;         // full-scale square
                a->comp[4 * i] = chan[0][i];
                a->comp[4 * i + 1] = 99.0f;  // ignored
                a->comp[4 * i + 2] = chan[1][i];
                a->comp[4 * i + 3] = -99.0f;
            }
            EXPECT_EQ(a->Weight(size - 1), a->Weight(0));
            a->PushSamples();
            EXPECT_EQ(a->ready_a, 1);
            EXPECT_EQ(a->ready_b, 1);
            for (int32_t c = 0; c < 2; ++c) {
                std::vector<float> in(size);
                std::vector<std::complex<float>> out(size / 2 + 1);
                for (int32_t i = 0; i < size; ++i) in[i] = chan[c][i] * a->Weight(i);
                fftwf_plan plan = fftwf_plan_dft_r2c_1d(size, in.data(), reinterpret_cast<fftwf_complex*>(out.data()),
                                                        FFTW_ESTIMATE);
                fftwf_execute(plan);
                fftwf_destroy_plan(plan);
                double peak = 0.0;
                for (const auto& v : out) peak = std::max(peak, static_cast<double>(std::abs(v)));
                for (int32_t k = 0; k <= size / 2; ++k) {
                    const float re = a->comp[4 * k + 2 * c];
                    const float im = a->comp[4 * k + 2 * c + 1];
                    ASSERT_TRUE(std::isfinite(re) && std::isfinite(im));
                    ASSERT_NEAR(re, out[k].real(), peak * 2e-6) << "channel " << c << " bin " << k;
                    ASSERT_NEAR(im, out[k].imag(), peak * 2e-6) << "channel " << c << " bin " << k;
                }
            }
            a->Reset();
            EXPECT_EQ(a->ready_a, 0);
            EXPECT_EQ(a->ready_b, 0);
        }
    }
    set_optimised_path(was);
}

// ---------------------------------------------------------------------------
// Peak tracker step

namespace {
PeakTrackerState default_state() {
    PeakTrackerState s;
    s.delay_length = 1024;
    s.delay_mask = 1023;
    return s;
}
}  // namespace

// A single 65,534 among silence, at any phase of the period: it leaves 1,024
// samples later as 32,767 (gain 0.5) and the gain is back at 1.0 within 1,024
// samples after that.
TEST(PeakTrackerStep, SinglePeakAtEveryPhase) {
    for (int where = 0; where < 1100; where += 13) {
        SCOPED_TRACE(where);
        PeakTrackerState s = default_state();
        float g = 0.0f;
        for (int i = 0; i < where + 2049; ++i) {
            const float y = s.Step(&g, i == where ? 65534.0f : 0.0f);
            if (i == where + 1024) {
                ASSERT_NEAR(y, 32767.0f, 0.5f);
                ASSERT_NEAR(g, 0.5f, 1e-5f);
            } else {
                ASSERT_EQ(y, 0.0f) << i;
            }
        }
        EXPECT_EQ(g, 1.0f);
        EXPECT_EQ(s.excess, 0.0f);
    }
}

// Loud random material with peaks up to three times full scale never leaves
// above 32,767; the silence after it brings the excess back to 0 along a
// straight line (equal steps), never in a jump.
TEST(PeakTrackerStep, LimitsLoudMaterialAndReleasesLinearly) {
    PeakTrackerState s = default_state();
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-98000.0f, 98000.0f);
    float g = 0.0f;
    std::vector<float> in;
    for (int i = 0; i < 20000; ++i) in.push_back(i < 12000 ? dist(gen) * ((i / 700) % 2 ? 1.0f : 0.2f) : 0.0f);
    std::vector<float> excess(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const float y = s.Step(&g, in[i]);
        ASSERT_LE(std::fabs(y), 32767.0f * 1.0001f) << i;
        excess[i] = s.excess;
    }
    // The last stretch in which the excess falls: one whole period, equal steps.
    size_t end = in.size() - 1;
    while (end > 0 && excess[end] < 1.0f) --end;
    ASSERT_GT(end, 12000u);
    const size_t start = end + 1 - 512;
    const float step = excess[start + 1] - excess[start];
    ASSERT_LT(step, -1.0f);
    for (size_t i = start + 1; i <= end + 1; ++i) ASSERT_NEAR(excess[i] - excess[i - 1], step, std::fabs(step) * 1e-2) << i;
    EXPECT_GT(excess[start], 500.0f);
    EXPECT_NEAR(s.excess, 0.0f, 1e-2f);
}

// Negative peaks count with their magnitude times negative_scale; with 0 only
// positive peaks are limited.
TEST(PeakTrackerStep, PeakScalesWeighTheirSide) {
    const struct {
        float negative_scale;
        float peak;
        float leaves_as;
    } cases[] = {{1.0f, -65534.0f, -32767.0f}, {0.0f, -65534.0f, -65534.0f}, {0.0f, 65534.0f, 32767.0f},
                 {0.5f, -65534.0f, -65534.0f}, {0.25f, -200000.0f, -131068.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.negative_scale << " " << c.peak);
        PeakTrackerState s = default_state();
        s.negative_scale = c.negative_scale;
        float g = 0.0f;
        float out = 0.0f;
        for (int i = 0; i < 1500; ++i) {
            const float y = s.Step(&g, i == 300 ? c.peak : 0.0f);
            if (i == 1324) out = y;
        }
        EXPECT_NEAR(out, c.leaves_as, 1.0f);
    }
}

// Subtract mode gives what the limiting removes: with the same input the two
// modes add up to the delayed input, and give 0 while the excess is 0.
TEST(PeakTrackerStep, SubtractModeGivesTheRemovedPart) {
    PeakTrackerState plain = default_state();
    PeakTrackerState removed = default_state();
    removed.subtract_mode = 1;
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> dist(-70000.0f, 70000.0f);
    std::vector<float> in(8000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = i < 3000 ? dist(gen) * 0.3f : dist(gen);
    float g1 = 0.0f, g2 = 0.0f;
    for (size_t i = 0; i < in.size(); ++i) {
        const float a = plain.Step(&g1, in[i]);
        const float b = removed.Step(&g2, in[i]);
        const float delayed = i >= 1024 ? in[i - 1024] : 0.0f;
        ASSERT_EQ(g1, g2);
        ASSERT_NEAR(a + b, delayed, std::fabs(delayed) * 1e-6f + 1e-3f) << i;
        if (g1 == 1.0f) {
            ASSERT_EQ(b, 0.0f) << i;
        }
    }
}

// The sample that ends a period is not part of that period's scan; it enters
// the scan of the next period.
TEST(PeakTrackerStep, SampleEndingAPeriodEntersTheNextScan) {
    PeakTrackerState s = default_state();
    float g = 0.0f;
    // After a reset the first period ends with call 512 (the 513th sample).
    for (int i = 0; i < 512; ++i) s.Step(&g, 100.0f);
    s.Step(&g, 50000.0f);
    EXPECT_EQ(s.envelope[0], 100.0f);
    for (int i = 0; i < 512; ++i) s.Step(&g, 0.0f);
    EXPECT_EQ(s.envelope[1], 50000.0f);
}

// Window and period out of what the step can run on are brought within it:
// no overrun of the delay line, no division by zero, finite output.
TEST(PeakTracker, OutOfRangeWindowAndPeriodAreLimited) {
    PeakTrackerSettings st{};
    st.threshold = 1.0f;
    st.limit_on = 1;
    st.level = 1.0f;
    st.mode = 1;
    st.active = 1;
    const struct {
        int32_t window;
        int32_t period;
    } cases[] = {{8192, 512}, {2048, 0}, {2048, 4096}, {1000, 512}, {0, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " " << c.period);
        std::unique_ptr<PeakTracker> t(new PeakTracker(&st));
        ASSERT_NE(t->state, nullptr);
        t->state->window = c.window;
        t->state->period = c.period;
        std::vector<float> block(2 * PeakTracker::kChannelStride);
        for (size_t i = 0; i < block.size(); ++i) block[i] = (i & 64) ? 3.0f : -3.0f;
        uint8_t toggle = 0;
        t->ProcessBlock(4096, 12, 48000.0f, block.data(), 2, &toggle);
        EXPECT_LE(t->state->delay_length, PeakLimiterState::kMaxDelay);
        EXPECT_EQ(t->state->delay_length & (t->state->delay_length - 1), 0);
        EXPECT_GE(t->state->period, 1);
        EXPECT_GE(t->state->attack_steps, 1);
        for (int i = 0; i < 4096; ++i) ASSERT_TRUE(std::isfinite(block[i])) << i;
    }
}
