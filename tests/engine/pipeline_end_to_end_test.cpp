// End to end: audio entry -> FrameWork -> inline block body -> collect -> audio
// entry, with the default settings (which leave every processing stage off),
// checked against a signal made by sox.
//
// The chain then passes every block on unchanged but for the input stage's
// dither (below 1e-9 of a sample step), so what comes out must be the
// input, delayed by the processing delay that ParSet::ComputeLatency reports
// (counted in samples of the interleaved stereo stream), and equal to it after
// alignment to within float rounding of the block windows.
//
// Band-filter taper: at 44.1 and 48 kHz the input, decimated and base framings
// are equal, so neither input preparation nor the output streams resample. The
// chain's output band filter runs on every block at half the rate, where its
// taper takes the top ~215 Hz of the band; the noise is therefore low-passed
// at 19 kHz by sox, and below that the comparison covers every sample, from
// the first (the windows of the first block reconstruct exactly against the
// silence before it) to the last.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "engine/framework.h"
#include "engine/parset.h"
#include "engine/processing_thread.h"
#include "support/lagged_products.h"
#include "support/test_support.h"

// ---- allocation counter ----
//
// The C allocator is wrapped for this test program so that a test can count
// every allocation (operator new included) made in a window. Sanitizer builds
// bring their own allocator; there the count is not available.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KV_COUNT_ALLOCATIONS 1
namespace {
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_allocations{0};
inline void count_one() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
    count_one();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    count_one();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    count_one();
    return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
    count_one();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    count_one();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    count_one();
    void* p = __libc_memalign(alignment, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

namespace {

// Full scale of the engine's samples.
constexpr float kFullScale = 32768.0f;

std::string run_output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char buf[256];
    while (fgets(buf, sizeof buf, pipe)) text += buf;
    pclose(pipe);
    return text;
}

bool have_sox() { return std::system("sox --version > /dev/null 2>&1") == 0; }

// 3 s of a 1 kHz sine plus white noise low-passed at 19 kHz, faded in and out
// over 50 ms, stereo, raw float32, made by sox.
std::vector<float> sox_signal(const kvtest::TempDir& dir, int32_t rate) {
    const std::string path = dir.file("in_" + std::to_string(rate) + ".raw");
    const std::string command = "sox -R -n -r " + std::to_string(rate) +
                                " -c 2 -e floating-point -b 32 -t raw '" + path +
                                "' synth 3 sine 1000 whitenoise vol 0.3 sinc -a 150 -19k fade h 0.05 -0 0.05 2>&1";
    const std::string messages = run_output(command);
    std::vector<float> samples;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        ADD_FAILURE() << "sox made no file: " << messages;
        return samples;
    }
    float buf[4096];
    size_t got = 0;
    while ((got = std::fread(buf, sizeof(float), 4096, f)) > 0) samples.insert(samples.end(), buf, buf + got);
    std::fclose(f);
    return samples;
}

// Lag (in samples) of the largest cross-correlation of `out` against `in`
// among 0 .. max_lag, over a 16,384-sample window of `in`. The sums of every
// lag come from one FFTW correlation; the lags whose estimate lies within far
// more than its error of the largest are then summed exactly.
int64_t correlation_peak(const std::vector<float>& in, const std::vector<float>& out, int64_t max_lag) {
    const int64_t start = 20000;
    const int64_t length = 16384;
    auto exact = [&](int64_t lag) {
        double sum = 0.0;
        for (int64_t i = 0; i < length; ++i)
            sum += static_cast<double>(in[start + i]) * static_cast<double>(out[start + lag + i]);
        return sum;
    };
    // The lags whose window lies inside the output.
    const int64_t last = std::min(max_lag, static_cast<int64_t>(out.size()) - start - length);
    if (last < 0) return -1;
    const std::vector<float> window(in.begin() + start, in.begin() + start + length);
    const std::vector<float> later(out.begin() + start, out.begin() + start + length + last);
    const std::vector<double> sums = kvtest::lagged_products(window, later, static_cast<size_t>(last));
    double energy = 0.0;
    for (float v : window) energy += static_cast<double>(v) * v;
    for (float v : later) energy += static_cast<double>(v) * v;
    double largest = -INFINITY;
    for (int64_t lag = 0; lag <= last; ++lag) largest = std::max(largest, sums[static_cast<size_t>(last + lag)]);
    const double margin = 1e-4 * energy;
    double best = -1.0;
    int64_t best_lag = -1;
    for (int64_t lag = 0; lag <= last; ++lag) {
        if (sums[static_cast<size_t>(last + lag)] < largest - margin) continue;
        const double sum = exact(lag);
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    return best_lag;
}

struct Comparison {
    double residual_db;  // residual energy against signal energy
    double peak_dbfs;    // largest error against full scale
};

// Compares out[k + lag] with in[k] over every input sample.
Comparison compare_aligned(const std::vector<float>& in, const std::vector<float>& out, int64_t lag) {
    double signal = 0.0;
    double residual = 0.0;
    double peak = 0.0;
    for (size_t k = 0; k < in.size(); ++k) {
        const double a = in[k];
        const double b = (k + lag < out.size()) ? out[k + lag] : 0.0;
        signal += a * a;
        residual += (b - a) * (b - a);
        peak = std::max(peak, std::fabs(b - a));
    }
    return {10.0 * std::log10(std::max(residual, 1e-300) / signal),
            20.0 * std::log10(std::max(peak, 1e-300) / kFullScale)};
}

// The instance as the build leaves it: parameter set, FrameWork, chain context.
struct Engine {
    std::unique_ptr<ParSet> ps = std::make_unique<ParSet>();
    Engine() {
        ps->framework = new FrameWork(nullptr);
        // The parameter set owns both and shuts them down in its destructor.
        ps->chain_context = new ChainContext();
        ps->framework->chain_context.store(ps->chain_context);
    }
};

class PipelineEndToEnd : public ::testing::TestWithParam<int32_t> {};

// The interleaved output stream is the input delayed by exactly latency_total
// samples (cross-correlation peak) and matches it after alignment. Every block
// leaves the scratch pool empty, and once the first block has been through, no
// block allocates.
TEST_P(PipelineEndToEnd, OutputIsTheInputDelayedByTheLatency) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed";
    const int32_t rate = GetParam();
    kvtest::TempDir dir;
    std::vector<float> in = sox_signal(dir, rate);
    ASSERT_EQ(in.size(), static_cast<size_t>(2 * 3 * rate));
    for (float& s : in) s *= kFullScale;

    Engine e;
    const float frate = static_cast<float>(rate);
    e.ps->ConfigureRates(frate);
    const int64_t latency = e.ps->latency_total;
    ASSERT_EQ(latency, 8192);  // one thread, 4,096-sample blocks, no decimation

    // Input followed by enough silence to bring every input sample out.
    std::vector<float> feed(in);
    feed.resize(in.size() + static_cast<size_t>(2 * latency), 0.0f);
    std::vector<float> out(feed.size());
    ProcessingThread* t = e.ps->framework->threads[0];
    ASSERT_NE(t, nullptr);
    int64_t blocks_seen = 0;
#ifdef KV_COUNT_ALLOCATIONS
    int64_t allocations = -1;
#endif
    for (size_t k = 0; k < feed.size(); ++k) {
        float s = feed[k];
        const uint32_t channel = static_cast<uint32_t>(k & 1u);
        if (k == 0) {
            e.ps->ProcessFrameEx(s, true, channel, frate);
        } else {
            e.ps->ProcessFrame(s, channel, frate);
        }
        out[k] = s;
        if (t->blocks_processed != blocks_seen) {
            blocks_seen = t->blocks_processed;
            for (int32_t i = 0; i < max_ss; ++i) ASSERT_EQ(t->pool->ss_inuse[i], 0) << "block " << blocks_seen;
#ifdef KV_COUNT_ALLOCATIONS
            // Count from the end of the first block to the end of the input.
            if (blocks_seen == 1) {
                g_allocations.store(0);
                g_counting.store(true);
            }
            if (k >= in.size() && g_counting.load()) {
                g_counting.store(false);
                allocations = g_allocations.load();
            }
#endif
        }
    }
    ASSERT_GT(blocks_seen, 30);
#ifdef KV_COUNT_ALLOCATIONS
    g_counting.store(false);
    EXPECT_EQ(allocations, 0) << "allocations while blocks were processed";
#endif

    EXPECT_EQ(correlation_peak(in, out, 3 * latency), latency);
    const Comparison c = compare_aligned(in, out, latency);
    EXPECT_LT(c.residual_db, -100.0);
    EXPECT_LT(c.peak_dbfs, -100.0);
    // Before the delay only silence (and the first frame's zero) comes out, apart
    // from the input stage's dither and the output band filter's ringing ahead
    // of the faded-in start, both far below one step of 24-bit audio (0.004).
    for (int64_t k = 0; k < latency; ++k) ASSERT_LT(std::fabs(out[k]), 1e-3f) << k;
}

class ThreadedPipelineEndToEnd : public ::testing::TestWithParam<int32_t> {};

// With processing threads the interleaved output stream is the input delayed by
// exactly latency_total samples, which grows by 2 x hop per further thread;
// what the delay adds at the start is silence.
TEST_P(ThreadedPipelineEndToEnd, OutputIsTheInputDelayedByTheLatency) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed";
    const int32_t threads = GetParam();
    const int32_t rate = 44100;
    kvtest::TempDir dir;
    std::vector<float> in = sox_signal(dir, rate);
    for (float& s : in) s *= kFullScale;

    Engine e;
    e.ps->thread_count_setting = threads;
    const float frate = static_cast<float>(rate);
    e.ps->ConfigureRates(frate);
    const int64_t latency = e.ps->latency_total;
    ASSERT_EQ(latency, 8192 + (threads - 1) * 2 * e.ps->hop);

    std::vector<float> feed(in);
    feed.resize(in.size() + static_cast<size_t>(2 * latency), 0.0f);
    std::vector<float> out(feed.size());
    for (size_t k = 0; k < feed.size(); ++k) {
        float s = feed[k];
        const uint32_t channel = static_cast<uint32_t>(k & 1u);
        if (k == 0) {
            e.ps->ProcessFrameEx(s, true, channel, frate);
        } else {
            e.ps->ProcessFrame(s, channel, frate);
        }
        out[k] = s;
    }
    ASSERT_EQ(e.ps->framework->latched_thread_count, threads);

    EXPECT_EQ(correlation_peak(in, out, 3 * latency), latency);
    const Comparison c = compare_aligned(in, out, latency);
    EXPECT_LT(c.residual_db, -100.0);
    EXPECT_LT(c.peak_dbfs, -100.0);
    for (int64_t k = 0; k < latency; ++k) ASSERT_LT(std::fabs(out[k]), 1e-3f) << k;  // dither and ringing
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadedPipelineEndToEnd, ::testing::Values(1, 3, 7),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return std::to_string(info.param) + "threads";
                         });

// The driver: raw float32 stereo through the engine with the delay removed, so
// output sample k belongs to input sample k and the file keeps its length.
TEST_P(PipelineEndToEnd, DriverOutputLinesUpWithItsInput) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed";
    const std::string driver = KV_ENGINE_DRIVER;
    if (access(driver.c_str(), X_OK) != 0) GTEST_SKIP() << "build the target kelvora-engine-driver first";

    const int32_t rate = GetParam();
    kvtest::TempDir dir;
    std::vector<float> in = sox_signal(dir, rate);
    const std::string in_path = dir.file("in_" + std::to_string(rate) + ".raw");
    const std::string out_path = dir.file("out.raw");
    const std::string command =
        "'" + driver + "' " + std::to_string(rate) + " '" + in_path + "' '" + out_path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::vector<float> out(in.size() + 16, 0.0f);
    FILE* f = std::fopen(out_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const size_t got = std::fread(out.data(), sizeof(float), out.size(), f);
    std::fclose(f);
    ASSERT_EQ(got, in.size());
    out.resize(got);

    for (float& s : in) s *= kFullScale;  // compare on the engine's scale
    for (float& s : out) s *= kFullScale;
    EXPECT_EQ(correlation_peak(in, out, 100), 0);
    const Comparison c = compare_aligned(in, out, 0);
    EXPECT_LT(c.residual_db, -100.0);
    EXPECT_LT(c.peak_dbfs, -100.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, PipelineEndToEnd, ::testing::Values(44100, 48000),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return std::to_string(info.param);
                         });

}  // namespace
