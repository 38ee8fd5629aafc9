// Processing speed of the restoration stages that repair the whole block
// iteratively: the declipper and the dequantizer, 48 kHz stereo, default
// settings, run as the chain runs them on overlapping blocks.
//
// Arguments: block length N and whether the second channel runs on a channel
// thread (0 = both channels on the calling thread, 1 = channel thread). The
// declipper's blocks overlap by half (hop N/2); the dequantizer runs at hop N
// (no overlap) and hop N/2.
//
// Counters:
//   xRealtime  new frames (the hop) per second / 48,000;
//   allocs     heap allocations per block inside the timed loop; a stage that
//              allocates per block gets the label "ALLOCATES".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bench_thread_jobs.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/channel_jobs.h"
#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "modules/restoration/declipper.h"
#include "modules/restoration/dequantizer.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr float kRate = 48000.0f;
constexpr int32_t kStride = kBlockChannelStride;
constexpr double kPi = 3.14159265358979323846;

using ThreadJobs = BenchThreadJobs;

struct PoolDeleter {
    void operator()(ScratchPool* p) const { destroy_scratch_pool(p); }
};

// About 11 s of stereo programme in the 16-bit sample scale: a melody of
// harmonic tones with a syllable envelope, a bass line, a drum-like noise burst
// on every beat and a noise floor. The blocks walk through it, so no block
// repeats and the branch predictor cannot learn one.
class Programme {
public:
    static constexpr int32_t kFrames = 1 << 19;

    // clip_fraction > 0: hard-clipped at that fraction of the stretch's peak;
    // quantize_bits > 0: rounded to that word length (full scale +-32768).
    Programme(uint32_t seed, float clip_fraction, int32_t quantize_bits) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        for (int32_t c = 0; c < 2; c++) data_[c].resize(kFrames);
        const double notes[] = {220.0, 246.9, 277.2, 329.6, 370.0, 440.0, 493.9, 554.4};
        double phase[2] = {0.0, 0.0}, bass_phase = 0.0;
        float burst = 0.0f;
        float peak = 1.0f;
        for (int32_t i = 0; i < kFrames; i++) {
            const double t = i / static_cast<double>(kRate);
            const int32_t beat = static_cast<int32_t>(t * 2.0);
            const double f = notes[(beat * 5 + 3) % 8];
            const double syllable = 0.5 + 0.5 * std::sin(2 * kPi * 4.0 * t);
            if (i % 24000 == 0) burst = 1.0f;
            burst *= 0.9995f;
            const float hit = burst * noise(rng);
            bass_phase += 2 * kPi * (f / 4.0) / kRate;
            for (int32_t c = 0; c < 2; c++) {
                phase[c] += 2 * kPi * f * (c ? 1.002 : 1.0) / kRate;
                double tone = 0.0;
                for (int32_t h = 1; h <= 6; h++) tone += std::sin(h * phase[c] + c) / h;
                const double v = 7000.0 * syllable * tone + 6000.0 * std::sin(bass_phase) + 5000.0 * hit +
                                 300.0 * noise(rng);
                data_[c][i] = static_cast<float>(v);
                peak = std::max(peak, std::fabs(data_[c][i]));
            }
        }
        const float level = clip_fraction > 0.0f ? clip_fraction * peak : 0.0f;
        const float step = quantize_bits > 0 ? std::ldexp(1.0f, 16 - quantize_bits) : 0.0f;
        for (int32_t c = 0; c < 2; c++)
            for (float& v : data_[c]) {
                if (level > 0.0f) v = std::clamp(v, -level, level);
                if (step > 0.0f) v = step * std::nearbyint(v / step);
            }
    }
    // The next block of n frames starting `hop` after the previous one,
    // multiplied by `window`, into two channel buffers kStride apart.
    void Next(float* channels, int32_t n, int32_t hop, const float* window) {
        if (position_ + n > kFrames) position_ = 0;
        for (int32_t c = 0; c < 2; c++) {
            const float* x = data_[c].data() + position_;
            float* o = channels + c * kStride;
            if (window)
                for (int32_t i = 0; i < n; i++) o[i] = x[i] * window[i];
            else
                std::memcpy(o, x, sizeof(float) * n);
        }
        position_ += hop;
    }

private:
    std::vector<float> data_[2];
    int32_t position_ = 0;
};

struct FftRig {
    FftRig() {
        fft_setups_acquire();
        for (auto& w : work) w.assign(1 << 14, 0.0f);
        pairs[0] = {nullptr, work[0].data()};
        pairs[1] = {nullptr, work[1].data()};
    }
    ~FftRig() { fft_setups_release(); }
    std::vector<float> work[2];
    FftBufferPair pairs[2];
};

BlockFormat make_format(int32_t n, int32_t overlap, ScratchPool* pool) {
    BlockFormat f;
    f.length = n;
    f.overlap = overlap;
    f.overlap2 = overlap;
    f.log2_size = bench_log2_ceil(n);
    f.rate = kRate;
    f.hop = n - overlap;
    f.half_overlapped = 2 * overlap >= n ? 1 : 0;
    f.pool = pool;
    return f;
}

// ---- Declipper ----

// Blocks of N at hop N/2 with the squared-sine analysis window (floor 0, level
// floor 0.1), the material hard-clipped at 60 % of its peak.
void BM_Declipper(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const bool threaded = state.range(1) != 0;
    FftRig rig;
    std::unique_ptr<ScratchPool, PoolDeleter> pool(create_scratch_pool());
    std::unique_ptr<Declipper> dc(new Declipper());
    std::unique_ptr<DeclipperWindowSet> windows(new DeclipperWindowSet());
    std::vector<float> z(n);
    for (int32_t i = 0; i < n; i++) {
        const double s = std::sin(kPi * (i + 0.5) / n);
        z[i] = static_cast<float>(s * s);
    }
    windows->Build(z.data(), n, 0.0f, 0.1f);
    std::unique_ptr<ThreadJobs> jobs(threaded ? new ThreadJobs() : nullptr);
    const BlockSpec spec{kRate, bench_log2_ceil(n), n, n / 2, 2, nullptr};
    dc->PrepareWithWindows(spec, windows.get());
    dc->SetParams(DeclipperParams{});
    ModuleServices services;
    services.pool = pool.get();
    services.jobs = jobs.get();
    services.fft = &rig.pairs[0];
    services.channel_fft = &rig.pairs[1];
    static const Programme material(11, 0.6f, 0);
    Programme feed = material;
    std::vector<float> channels(2 * kStride, 0.0f);
    StereoBlock block(channels.data(), 2, n, 0, &services);
    // Fill the long-term history before timing.
    for (int32_t b = 0; b < 64; b++) {
        feed.Next(channels.data(), n, n / 2, windows->w);
        dc->Process(block);
    }
    int64_t accepted = 0, blocks = 0;
    AllocWatch watch;
    for (auto _ : state) {
        feed.Next(channels.data(), n, n / 2, windows->w);
        dc->Process(block);
        accepted += dc->Accepted(0) + dc->Accepted(1);
        blocks += 2;
        benchmark::DoNotOptimize(channels.data());
    }
    watch.Finish(state, n / 2, kRate);
    state.counters["accepted"] = blocks > 0 ? static_cast<double>(accepted) / blocks : 0.0;
}
BENCHMARK(BM_Declipper)
    ->Args({2048, 0})
    ->Args({2048, 1})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->ArgNames({"N", "thread"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Dequantizer ----

// Blocks of N at the given hop without an analyser (unit weights), the
// material rounded to 12 bits and the default settings (16-bit input, sizes 2).
void BM_Dequantizer(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const int32_t hop = static_cast<int32_t>(state.range(1));
    const bool threaded = state.range(2) != 0;
    FftRig rig;
    std::unique_ptr<ScratchPool, PoolDeleter> pool(create_scratch_pool());
    DequantizerSettings settings;
    std::unique_ptr<Dequantizer> dq(new Dequantizer(&settings, Dequantizer::kJobCode));
    std::unique_ptr<DequantizerWork> work(new DequantizerWork());
    const BlockFormat format = make_format(n, n - hop, pool.get());
    std::unique_ptr<ThreadJobs> jobs(threaded ? new ThreadJobs() : nullptr);
    static const Programme material(12, 0.0f, 12);
    Programme feed = material;
    std::vector<float> channels(2 * kStride, 0.0f);
    std::vector<float> scratch(2 * kStride, 0.0f);
    feed.Next(channels.data(), n, hop, nullptr);
    dq->ProcessFramed(work.get(), rig.pairs, jobs.get(), format, scratch.data(), channels.data(), 2);
    AllocWatch watch;
    for (auto _ : state) {
        feed.Next(channels.data(), n, hop, nullptr);
        dq->ProcessFramed(work.get(), rig.pairs, jobs.get(), format, scratch.data(), channels.data(), 2);
        benchmark::DoNotOptimize(channels.data());
    }
    watch.Finish(state, hop, kRate);
}
BENCHMARK(BM_Dequantizer)
    ->Args({4096, 4096, 0})
    ->Args({4096, 4096, 1})
    ->Args({4096, 2048, 0})
    ->Args({4096, 2048, 1})
    ->Args({2048, 1024, 0})
    ->ArgNames({"N", "hop", "thread"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
