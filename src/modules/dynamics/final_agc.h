// Single-band final AGC ("RMS style"): the block dynamics engine of the main
// chain's single-band stage in its block-FFT form.
//
// Process takes the block's frames into interleaved pairs (a scratch set of
// the block's pool; a one-channel block feeds both sides and gets their mean
// back), runs the engine in place with inverse ratio 0 (the direct gain
// computer) and writes the pairs back. Reset fixes the engine's modes: no
// gate, channels measured separately, no soft knee, and gains held in
// hundredths so that the peak limit is read in percent.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/dynamics/fft_dynamics.h"
#include "modules/dynamics/final_agc_settings.h"

class FftDynamicsStage final : public Module<SinglebandFinalAgcSettings> {
public:
    FftDynamicsStage();
    // A stage that starts with a copy of `settings` (null: the defaults).
    explicit FftDynamicsStage(const SinglebandFinalAgcSettings* settings);
    ~FftDynamicsStage() override;
    FftDynamicsStage(const FftDynamicsStage&) = delete;
    FftDynamicsStage& operator=(const FftDynamicsStage&) = delete;

    // Takes the framing; false for a length outside 1 .. 4,096 or an engine
    // that could not be built.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    void Process(StereoBlock& block) override;
    // The engine as built, then the stage's engine modes, its trackers at
    // unity (in hundredths).
    void Reset() override;
    // Per channel the engine's fast gain (in percent: 100 is unity, main) and
    // its gate factor, noted after each block.
    void ReportMeters(MeterSink& sink) const override { sink.Holds("old_wideband_gate", 0, &meter_); }

    // One mono block in place: duplicate into `pairs` (2 x count floats of
    // caller memory), run the engine directly on the record, average back.
    void ProcessMono(const BlockFormat& info, float* samples, float* pairs, int32_t count);

    // The engine (null when it could not be built).
    const FftDynamics* Engine() const { return engine; }

private:
    friend class FftDynamicsStageTestView;  // tests/support/fft_dynamics_stage_view.h
    FftDynamics* engine = nullptr;  // owned

    // Writes the record into the engine's setting fields (both channels take
    // the same target and peak limit).
    void ConfigureEngine();

    Params params_;
    BlockFormat format_;
    bool framed_ = false;
    mutable MeterBlock meter_;
};
