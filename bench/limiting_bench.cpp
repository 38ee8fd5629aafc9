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
#include "dsp/core/module.h"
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

// The module prepared for the framing with its services, as the chain's
// stage does it once; the timed loop hands over the record and processes.
template <class M>
void run_module(benchmark::State& state, M& module, const typename M::Params& params,
                const ModuleServices& services = {}) {
    LimitingRig rig;
    BlockSpec spec;
    spec.rate = kRate;
    spec.log2_size = kLog2Length;
    spec.length = kLength;
    spec.channels = 2;
    spec.window = rig.window.data();
    if (!module.PrepareFor(spec, services)) {
        state.SkipWithError("the module refused the framing");
        return;
    }
    AllocWatch watch;
    for (auto _ : state) {
        rig.Refill();
        module.SetParams(params);
        StereoBlock block(rig.block.data(), 2, kLength, 0, &services);
        module.Process(block);
        benchmark::DoNotOptimize(rig.block.data());
    }
    watch.Finish(state, kLength);
}

void BM_LimitingSimpleClipper(benchmark::State& state) {
    SimpleClipperSettings settings;
    settings.enabled = 1;
    settings.pre_amp = 1.2f;
    settings.pre_limit = 1;
    settings.pre_limit_volume = 1.5f;
    SimpleClipper* clipper = new SimpleClipper();
    run_module(state, *clipper, settings);
    delete clipper;
}
BENCHMARK(BM_LimitingSimpleClipper)->Unit(benchmark::kMicrosecond);

void BM_LimitingDcRemover(benchmark::State& state) {
    DcRemover* remover = new DcRemover();
    run_module(state, *remover, DcRemoverSettings{1});
    delete remover;
}
BENCHMARK(BM_LimitingDcRemover)->Unit(benchmark::kMicrosecond);

// Both de-emphasis steps on, each applied to each channel with the spectrum
// and FFT work areas from the thread's scratch pool.
void BM_LimitingStreamDeemphasis(benchmark::State& state) {
    fft_setups_acquire();
    FftBufferPair fft{static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "bench")),
                      static_cast<float*>(fft_work_alloc())};
    ModuleServices services;
    services.pool = create_scratch_pool();
    services.fft = &fft;
    StreamDeemphasisSettings settings;
    settings.on[0] = settings.on[1] = 1;
    settings.time_us[0] = 25.0f;
    settings.time_us[1] = 10.0f;
    StreamDeemphasis* module = new StreamDeemphasis();
    run_module(state, *module, settings, services);
    delete module;
    destroy_scratch_pool(services.pool);
    aligned_free(fft.block_of_memory);
    aligned_free(fft.fft_work);
    fft_setups_release();
}
BENCHMARK(BM_LimitingStreamDeemphasis)->Unit(benchmark::kMicrosecond);

}  // namespace
