// Processing speed of the limiting area's modules after the final clipper, one
// stereo block of 4,096 frames at 48 kHz per iteration, with a fresh copy of a
// loud programme block each time (the copy is timed too, alike for all).
//
// Counters as in modules_bench.cpp: xRealtime and allocs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/limiting/dc_remover.h"
#include "modules/limiting/simple_clipper.h"
#include "modules/limiting/stream_deemphasis.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr float kRate = 48000.0f;
constexpr int32_t kLength = 4096;
constexpr int32_t kLog2Length = 12;
constexpr int32_t kStride = 4224;

// A loud two-channel block (peaks well past full scale, an offset) and the
// block body's input window shape.
struct LimitingRig {
    LimitingRig() : source(2 * kStride), block(2 * kStride), window(kLength) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < kLength; i++)
                source[c * kStride + i] =
                    32768.0f * (0.9f * std::sin(0.01f * static_cast<float>(i) * (1 + c)) + 0.4f * noise(rng) + 0.05f);
        for (int32_t i = 0; i < kLength; i++)
            window[i] = 0.5f - 0.5f * std::cos(6.2831853f * (static_cast<float>(i) + 0.5f) / kLength);
    }
    void Refill() { std::memcpy(block.data(), source.data(), source.size() * sizeof(float)); }

    std::vector<float> source, block, window;
};

void BM_LimitingSimpleClipper(benchmark::State& state) {
    LimitingRig rig;
    SimpleClipperSettings settings;
    settings.enabled = 1;
    settings.pre_amp = 1.2f;
    settings.pre_limit = 1;
    settings.pre_limit_volume = 1.5f;
    SimpleClipper* clipper = new SimpleClipper(&settings);
    AllocWatch watch;
    for (auto _ : state) {
        rig.Refill();
        clipper->Process(rig.block.data(), 2, kLength, kRate, rig.window.data());
        benchmark::DoNotOptimize(rig.block.data());
    }
    watch.Finish(state, kLength);
    delete clipper;
}
BENCHMARK(BM_LimitingSimpleClipper)->Unit(benchmark::kMicrosecond);

void BM_LimitingDcRemover(benchmark::State& state) {
    LimitingRig rig;
    DcRemover* remover = new DcRemover();
    AllocWatch watch;
    for (auto _ : state) {
        rig.Refill();
        remover->Process(rig.block.data(), 2, kLength, rig.window.data());
        benchmark::DoNotOptimize(rig.block.data());
    }
    watch.Finish(state, kLength);
    delete remover;
}
BENCHMARK(BM_LimitingDcRemover)->Unit(benchmark::kMicrosecond);

// Both de-emphasis steps on, as the chain applies them: each step's filter
// designed for the block, then applied to each channel with the spectrum and
// FFT work areas from the thread's scratch pool.
void BM_LimitingStreamDeemphasis(benchmark::State& state) {
    fft_setups_acquire();
    FftBufferPair fft{static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "bench")),
                      static_cast<float*>(fft_work_alloc())};
    ScratchPool* pool = create_scratch_pool();
    LimitingRig rig;
    StreamDeemphasis* module = new StreamDeemphasis();
    module->settings.on[0] = module->settings.on[1] = 1;
    module->settings.time_us[0] = 25.0f;
    module->settings.time_us[1] = 10.0f;
    AllocWatch watch;
    for (auto _ : state) {
        rig.Refill();
        for (int32_t k = 0; k < 2; k++) {
            EmphasisFilter* f = module->Step(k);
            if (!f) continue;
            f->AttachFftBuffers(&fft);
            f->rate = kRate;
            f->SetFftSize(kLog2Length);
            if (f->Process(nullptr) < 0) continue;
            float* set = claim_ss(pool, "bench");
            for (int32_t c = 0; c < 2; c++) f->ApplyToChannel(rig.block.data() + c * kStride, set, set + kLength + 64);
            release_ss(pool, set);
        }
        benchmark::DoNotOptimize(rig.block.data());
    }
    watch.Finish(state, kLength);
    delete module;
    destroy_scratch_pool(pool);
    aligned_free(fft.block_of_memory);
    aligned_free(fft.fft_work);
    fft_setups_release();
}
BENCHMARK(BM_LimitingStreamDeemphasis)->Unit(benchmark::kMicrosecond);

}  // namespace
