// The meter pass of the level meter store: one measurement pass (every 512
// base-rate samples at 48 kHz, about three per 1,536-frame block) with the
// store's records and warnings. Compare its time with BM_ChainFrames' block
// time (chain_bench.cpp): the pass runs on the audio thread.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine/meter_store.h"

namespace {

void BM_MeterPass(benchmark::State& state) {
    std::unique_ptr<LevelMeters> meters(new LevelMeters());
    LevelMeterRequest request;
    request.frames = LevelMeters::kPassSamples;
    request.base_rate = 48000.0f;
    request.warnings.bs412_active = 1;
    request.warnings.bs412_control = 0.9f;
    request.warnings.agc_active = 1;
    request.warnings.agc_level = 0.5f;
    float level = 1000.0f;
    for (auto _ : state) {
        meters->NoteInput(0, level, level);
        meters->NoteInput(1, level, level);
        meters->NoteOutput(0, level);
        meters->NoteOutput(1, level);
        level = level > 30000.0f ? 1000.0f : level * 1.01f;
        benchmark::DoNotOptimize(meters->Update(request));
    }
    state.counters["passes_per_block"] = 1536.0 / LevelMeters::kPassSamples;
}
BENCHMARK(BM_MeterPass)->Unit(benchmark::kMicrosecond);

}  // namespace
