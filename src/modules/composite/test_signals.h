// The output side's test signals: the MPX test tone and the test waveform,
// written over the composite output's block at the oversampled framing.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/composite/composite_settings.h"

// Frequency of tone table entry `index` (Hz); 192,000 outside 0 .. 19.
double tone_table_frequency(int32_t index);
// The harmonic limit m of the band-limited square: (R / max(f, 0.01)) / 2,
// or 5,000 when a period has more than 10,001 samples.
int32_t band_limited_harmonic_limit(float rate, float frequency);

// Test-signal state of the response filter.
class ResponseTestSignals {
public:
    float waveform_phase = 0.0f;      // periods, 0 .. 1
    float positive_level = 1.0f;
    float negative_level = 1.0f;
    float generator_gain = 1.0f;
    float mpx_shares = 0.0f;          // (pilot + RDS percentages) x 0.01
    uint8_t gain_switch = 0;
    double tone_phase = 0.0;          // radians
    float sweep_frequency = 400.0f;   // Hz
    float sweep_factor = 1.0f;
    float rate = 176400.0f;           // the module's rate (the decimated-over rate)

    // Back to the state after a reset (sweep from 400 Hz upwards, phases 0).
    void Reset();

    // The MPX test tone into `ch0` and `ch1` (n samples each, `overlap` of
    // them shared with the next block) at the base-over framing; `level_ratio`
    // is the base rate / base-over rate, `window` plane 0 of the base-over
    // analyzer (null counts as 1). Does nothing for tone_mode 0.
    void WriteMpxTone(const ResponseTestSettings& settings, float* ch0, float* ch1, int32_t n, int32_t overlap,
                      const float* window, float level_ratio);

    // The next value of the test waveform (full scale 32,767) at rate R;
    // advances the waveform state by one sample.
    float NextWaveformValue(const ResponseTestSettings& settings, float R);

    // The test waveform into every channel of `planes` (n samples each, the
    // state saved at the hop n - overlap and stored back at the end).
    void WriteTestWaveform(const ResponseTestSettings& settings, float* const* planes, int32_t channels,
                           int32_t n, int32_t overlap, const float* window, float R);

private:
    float Sine(float frequency, float R);
};

// The MPX test tone's record: the tone selection, the carriers' share of the
// modulation ((pilot + RDS percentages) x 0.01) and the base rate / base-over
// rate.
struct MpxTestToneParams {
    ResponseTestSettings test;
    float mpx_shares = 0.0f;
    float level_ratio = 1.0f;
};

// The MPX test tone over the block's channels (tone mode 0 leaves them), at
// the rate of the prepared framing, the phase saved at the hop and carried to
// the next block. One object serves every processing thread, prepared without
// a thread's window: the block brings it.
class MpxTestTone final : public Module<MpxTestToneParams, WideBlock> {
public:
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    void Process(WideBlock& block) override;
    void Reset() override;

    const ResponseTestSignals& signals() const { return signals_; }

private:
    ResponseTestSignals signals_;
    Params params_;
    int32_t overlap_ = 0;
};

// The test waveform of the record's generator into every channel of the
// block, at the rate of the prepared framing; its state is saved at the hop
// and carried to the next block. Shared as the test tone is.
class TestWaveform final : public Module<ResponseTestSettings, WideBlock> {
public:
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    void Process(WideBlock& block) override;
    void Reset() override;

private:
    ResponseTestSignals signals_;
    Params params_;
    float rate_ = 0.0f;
    int32_t overlap_ = 0;
};
