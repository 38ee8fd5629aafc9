// The meter pass of the level meter store: one measurement pass (every 512
// base-rate samples at 48 kHz, about three per 1,536-frame block) with the
// store's records and warnings and every module source it reads (AGC band
// stages, noise gate, multiband limiter, both multiband sections with their
// histograms, BS.412 intervals) and the composite history scan of an FM
// output (the oversampled composite at 4 x 192 kHz). Compare its time with BM_ChainFrames' block
// time (chain_bench.cpp): the pass runs on the audio thread.
#include <benchmark/benchmark.h>

#include <memory>

#include "dsp/analysis/old_samples.h"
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
    static MeterBlock agc[3], gate[7], bands[10], sections[2][9];
    static BandHistogram histograms[2][9][2];
    static Bs412Controller::MeterValues bs412;
    bs412.noted = 1;
    LevelMeterSources& s = request.sources;
    for (int32_t k = 0; k < 3; ++k) s.agc_stages[k] = &agc[k];
    s.noise_gate = gate;
    s.multiband = bands;
    for (int32_t k = 0; k < 2; ++k) s.sections[k] = {sections[k], histograms[k], 9, 0};
    s.bs412 = &bs412;
    std::unique_ptr<OldSamples> composite(new OldSamples(nullptr, 192000, 4, 0));
    composite->factor = 4;
    composite->rate = 192000.0f;
    composite->scaled_rate = 4.0f * 192000.0f;
    for (int32_t i = 0; i < composite->history_length; ++i)
        composite->current_samples->data[i] = static_cast<float>(i % 1000) * 20.0f;
    composite->write_pos = composite->history_length / 2;
    s.composite_examined = 1;
    s.composite_ring = composite.get();
    // High gains: the median walks most of the bins.
    for (auto& section : histograms)
        for (auto& band : section)
            for (BandHistogram& h : band)
                for (int32_t k = 0; k < 100; ++k) h.Add(0.9f);
    float level = 1000.0f;
    for (auto _ : state) {
        const float g = level / 32768.0f;
        for (MeterBlock& b : agc) b.Note(0, g, g, 1.0f), b.Note(1, g, g, 1.0f);
        for (MeterBlock& b : gate) b.Note(0, g, g, 1.0f), b.Note(1, g, g, 1.0f);
        for (MeterBlock& b : bands) b.Note(0, g, g, 1.0f), b.Note(1, g, g, 1.0f);
        for (auto& section : sections)
            for (MeterBlock& b : section) b.Note(0, g, g, 1.0f), b.Note(1, g, g, 1.0f);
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
