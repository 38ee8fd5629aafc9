// Real FFT speed: one forward and one inverse transform (out of place, with a
// work area, and in place in BM_OursInPlace) of our four-lane real FFT against
// FFTW's single-precision r2c and c2r transforms planned with FFTW_MEASURE, at
// 256 to 65,536 points; BM_OursForward and BM_OursInverse time each direction
// alone. After the runs a summary prints the time ratio ours / FFTW for every
// size.
//
//   ninja -C build-fft kv_bench && build-fft/bin/kv_bench
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dsp/fft/real_fft.h"
#include "runtime/simd4.h"

namespace {

// 4,096 and 8,192 points are the sizes the processing chain runs most.
const int kSizes[] = {256, 1024, 2048, 4096, 8192, 16384, 65536};

void fill_random(float* x, int n) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int i = 0; i < n; ++i) x[i] = dist(rng);
}

// What one iteration of our transform runs: a forward and an inverse
// transform, out of place or (kInPlace) with the spectrum overwriting the
// signal and the inverse the spectrum, as most of the processing calls them
// (the signal is copied back first, since the inverse leaves n times the
// input); or one direction alone, out of place.
enum class Iteration { kBoth, kInPlace, kForward, kInverse };

void run_ours(benchmark::State& state, bool optimised, Iteration what) {
    const int n = static_cast<int>(state.range(0));
    const bool saved = optimised_path();
    set_optimised_path(optimised);
    RealFftSetup* s = RealFftSetup::Create(n);
    // fftwf_alloc_real gives the 16-byte alignment our buffers need as well.
    float* in = fftwf_alloc_real(n);
    float* spectrum = fftwf_alloc_real(n);
    float* out = fftwf_alloc_real(n);
    float* work = fftwf_alloc_real(n);
    fill_random(in, n);
    for (auto _ : state) {
        switch (what) {
            case Iteration::kBoth:
                RealFftSetup::Forward(s, in, spectrum, work);
                RealFftSetup::Inverse(s, spectrum, out, work);
                break;
            case Iteration::kInPlace:
                std::copy(in, in + n, out);
                RealFftSetup::Forward(s, out, out, work);
                RealFftSetup::Inverse(s, out, out, work);
                break;
            case Iteration::kForward:
                RealFftSetup::Forward(s, in, out, work);
                break;
            case Iteration::kInverse:
                RealFftSetup::Inverse(s, in, out, work);
                break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_free(in);
    fftwf_free(spectrum);
    fftwf_free(out);
    fftwf_free(work);
    RealFftSetup::Destroy(s);
    set_optimised_path(saved);
}

void BM_Ours(benchmark::State& state) { run_ours(state, true, Iteration::kBoth); }
void BM_OursGeneric(benchmark::State& state) { run_ours(state, false, Iteration::kBoth); }
void BM_OursInPlace(benchmark::State& state) { run_ours(state, true, Iteration::kInPlace); }
void BM_OursForward(benchmark::State& state) { run_ours(state, true, Iteration::kForward); }
void BM_OursInverse(benchmark::State& state) { run_ours(state, true, Iteration::kInverse); }

void BM_Fftw(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    float* in = fftwf_alloc_real(n);
    fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
    float* out = fftwf_alloc_real(n);
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, in, spectrum, FFTW_MEASURE);
    fftwf_plan inv = fftwf_plan_dft_c2r_1d(n, spectrum, out, FFTW_MEASURE);
    fill_random(in, n);  // after planning: FFTW_MEASURE overwrites the arrays
    for (auto _ : state) {
        fftwf_execute(fwd);
        fftwf_execute(inv);  // c2r may destroy `spectrum`; the next r2c rewrites it
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(in);
    fftwf_free(spectrum);
    fftwf_free(out);
}

// The contenders run one after the other at each size, so that a change
// of machine load between sizes does not bias the ratios.
void register_benchmarks() {
    for (int n : kSizes) {
        benchmark::RegisterBenchmark("BM_Ours", BM_Ours)->Arg(n);
        benchmark::RegisterBenchmark("BM_OursGeneric", BM_OursGeneric)->Arg(n);
        benchmark::RegisterBenchmark("BM_OursInPlace", BM_OursInPlace)->Arg(n);
        benchmark::RegisterBenchmark("BM_OursForward", BM_OursForward)->Arg(n);
        benchmark::RegisterBenchmark("BM_OursInverse", BM_OursInverse)->Arg(n);
        benchmark::RegisterBenchmark("BM_Fftw", BM_Fftw)->Arg(n);
    }
}

// Console output as usual, plus the time per iteration of every run, kept by
// benchmark name and size for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            const std::string args = run.run_name.args;
            times_[name][args] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintSummary() const {
        auto ours = times_.find("BM_Ours");
        auto generic = times_.find("BM_OursGeneric");
        auto fftw = times_.find("BM_Fftw");
        if (ours == times_.end() || fftw == times_.end()) return;
        std::printf("\nforward + inverse, time ratio to FFTW (FFTW_MEASURE):\n");
        for (int n : kSizes) {
            const std::string key = std::to_string(n);
            auto o = ours->second.find(key);
            auto f = fftw->second.find(key);
            if (o == ours->second.end() || f == fftw->second.end()) continue;
            std::printf("  N = %6d: ours / FFTW = %.2f", n, o->second / f->second);
            if (generic != times_.end()) {
                auto g = generic->second.find(key);
                if (g != generic->second.end()) std::printf("   (generic form / FFTW = %.2f)", g->second / f->second);
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
