// The meter pass of the level meter store: one measurement pass (every 512
// base-rate samples at 48 kHz, about three per 1,536-frame block) with the
// store's records and warnings and every module source it reads (AGC band
// stages and the other types' blocks, the boosts, noise gate, multiband
// limiter, the stand-alone compressors, both multiband sections with their
// histograms and adaptive bands, Natural Dynamics, both Auto EQs, the hiss,
// stereo and voice values, BS.412 intervals, and the composite history scan
// of an FM output, the oversampled composite at 4 x 192 kHz). Compare its
// time with BM_ChainFrames' block
// time (chain_bench.cpp): the pass runs on the audio thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dsp/analysis/old_samples.h"
#include "engine/meter_store.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/stereo/reverb_protection.h"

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
    static Bs412MeterValues bs412;
    bs412.noted = 1;
    LevelMeterSources& s = request.sources;
    for (int32_t k = 0; k < 3; ++k) s.agc_stages[k] = &agc[k];
    s.noise_gate = gate;
    s.multiband = bands;
    for (int32_t k = 0; k < 2; ++k) s.sections[k] = {sections[k], histograms[k], 9, 0};
    s.bs412 = &bs412;
    // The other AGC type's blocks, the boosts, the stand-alone compressors,
    // Natural Dynamics and the adaptive bands of both sections as well: every
    // source at once, more than any chain runs together.
    static MeterBlock others[6], boosts[2], singles[6], nd[9];
    for (int32_t k = 0; k < 6; ++k) s.agc_blocks[k] = &others[k];
    s.agc_bass = &boosts[0];
    s.agc_highs = &boosts[1];
    s.post_agc = &singles[0];
    s.post_agc_2 = &singles[1];
    s.wideband_envelope = &singles[2];
    s.wideband_gain = &singles[3];
    s.low_level_boost = &singles[4];
    s.hot_sound = &singles[5];
    s.natural_dynamics = nd;
    s.natural_dynamics_bands = 9;
    // The bass effects, the clipper with its bass-clip bars, the lossy-codec
    // detection, the de-esser and the FM output bars.
    static PeakMeterBlock peaks[4];
    static MeterBlock bass_compressor, clipper, deesser;
    static std::atomic<float> boost_ratio[2] = {1.0f, 1.0f};
    static std::atomic<uint8_t> boost_reset[2] = {0, 0};
    s.immersive_bass = &peaks[0];
    s.bass_boost = &peaks[1];
    s.true_bass[0] = &peaks[2];
    s.true_bass[1] = &peaks[3];
    s.true_bass_compressor = &bass_compressor;
    s.true_bass_effect = boost_ratio;
    s.true_bass_effect_reset = boost_reset;
    s.clipper = &clipper;
    static PeakMeterBlock clipper_raised;
    s.clipper_raised = &clipper_raised;
    static std::atomic<float> lossy[2] = {0.5f, 0.5f};
    s.lossy_detection = lossy;
    s.deesser = &deesser;
    s.fm_mode = 1;
    static LevelControlSettings level_settings;
    level_settings.peq.Init();
    level_settings.SetDefaults();
    static BandGainSettings gain_settings;
    gain_settings.level = &level_settings;
    static std::vector<std::unique_ptr<BandGainEngine>> engines;
    static BandGainEngine* adaptive[2][9];
    if (engines.empty())
        for (int32_t k = 0; k < 2; ++k)
            for (int32_t i = 0; i < 9; ++i) {
                engines.emplace_back(new BandGainEngine(&gain_settings, 0, 64));
                adaptive[k][i] = engines.back().get();
            }
    for (int32_t k = 0; k < 2; ++k) {
        s.sections[k].adaptive_on = 1;
        for (int32_t i = 0; i < 9; ++i) s.sections[k].adaptive[i] = adaptive[k][i]->AdaptiveMeters();
    }
    static MeterBlock extra[3], eq[2][9];
    s.old_wideband = &extra[0];
    s.old_wideband_gate_form = 1;
    s.agc_old_bass = &extra[1];
    s.bass_clipper = &extra[2];
    s.auto_eq_blocks = eq[0];
    s.auto_eq_bands = 9;
    s.bass_eq_blocks = eq[1];
    s.bass_eq_bands = 9;
    s.hiss = 1;
    s.hiss_reference = 0.5f;
    s.hiss_reduced = 0.1f;
    static ReverbProtectionStatistics boost;
    static std::atomic<float> image[4], voice[6];
    s.stereo_boost = &boost;
    s.stereo_phase = image;
    s.stereo_width = image + 2;
    s.stereo_delay_on = 1;
    s.voice = voice;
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
        for (MeterBlock* group : {others, boosts, singles})
            for (int32_t k = 0; k < (group == boosts ? 2 : 6); ++k)
                group[k].Note(0, g, g, 1.0f), group[k].Note(1, g, g, 1.0f);
        for (MeterBlock& b : nd) b.Note(0, g, g, 1.0f), b.Note(1, g, g, 1.0f);
        for (PeakMeterBlock& b : peaks) b.Note(0, g, g), b.Note(1, g, g);
        clipper_raised.Note(0, g, g), clipper_raised.Note(1, g, g);
        for (MeterBlock* b : {&bass_compressor, &clipper, &deesser}) b->Note(0, g, g, 1.0f), b->Note(1, g, g, 1.0f);
        for (MeterBlock& b : extra) b.Note(0, g, g, 1.0f), b.Note(1, g, g, 1.0f);
        for (auto& bands : eq)
            for (MeterBlock& b : bands) b.Note(0, g, g, 1.0f), b.Note(1, g, g, 1.0f);
        boost.count.store(20000, std::memory_order_relaxed);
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
