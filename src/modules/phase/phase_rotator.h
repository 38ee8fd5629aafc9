// Phase rotator: an all-pass rotation applied per FFT bin.
//
// The phase lag rises with frequency from 0 at a start frequency towards a set
// number of full rotations; at block sizes of 2,048 points and more a small
// wobble is added on top. The design (one cos/sin pair per bin) is cached and
// recomputed only when one of its inputs (rate, FFT size, the four settings)
// changes. ProcessBands applies the design to channel buffers in place; the
// magnitudes stay as they are.
//
// The early and the late rotation stage each run a rotator of their own; the
// impulse history keeps a private one for measuring the response.
#pragma once

#include <cstdint>

#include "dsp/core/fft_framing.h"
#include "dsp/core/module.h"
#include "modules/phase/phase_rotator_settings.h"

class PhaseRotator final : public Module<PhaseRotatorSettings> {
public:
    static constexpr int32_t kTableBins = 2048;   // bins of the design tables
    static constexpr int32_t kMaxLog2Size = 12;   // N = 4,096 fills the tables
    static constexpr int32_t kMinLog2Size = 5;    // the smallest real FFT

    // 4,096 points at 44,100 Hz, designed for the default record.
    PhaseRotator();
    // The same, designed for a copy of `record` (the display's rotator).
    explicit PhaseRotator(const PhaseRotatorSettings& record);
    ~PhaseRotator() override = default;

    // The design for the framing's rate and FFT size; false for a size
    // outside kMinLog2Size .. kMaxLog2Size.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // A copy of the record; the tables are designed again when it changed
    // what they depend on.
    void SetParams(const Params& params) override;
    // Rotates the block's channels in place with the current tables (the
    // block's FFT buffers for the transforms); the channel order flips.
    void Process(StereoBlock& block) override;
    // The rotation keeps no state from block to block: nothing to clear.
    void Reset() override;

    // Designs the tables for `rate` (0 means 44,100 Hz) and 2^log2n points
    // (kept within kMinLog2Size .. kMaxLog2Size so that the bins never run
    // past the tables) with the current record, unless they are designed
    // for them already.
    void Design(float rate, int32_t log2n);

    // Rotates `channelCount` channel buffers (kBlockChannelStride floats apart,
    // N samples each) in place with the current tables. Channel order follows
    // bit 0 of *order (set: last to first); *order is toggled, also for a
    // channel count of 0. The work pair's FFT work area is used for the
    // transforms (null: the transform's own area).
    void ProcessBands(const FftBufferPair* work, float* channels, int32_t channelCount,
                      uint8_t* order);

    // Number of bins below 10 kHz at `rate` (0 = 44,100 Hz) and N points, at
    // most N/2.
    static int32_t BinsBelow10k(float rate, int32_t n);

    const Params& params() const { return params_; }
    // Design rate in Hz (0 means 44,100); -1 before the first design.
    float design_rate() const { return designRate; }
    // The byte a design sets: the display that shows the design clears it.
    uint8_t* new_design_flag() { return &coefficientsChanged; }

private:
    friend class PhaseRotatorTestView;  // tests/support/phase_rotator_view.h
    float sampleRate = 0.0f;            // design rate in Hz; 0 means 44,100
    float displayPhase[kTableBins] = {};  // half-turns scaled by N/4,096, folded into [-1, 1]
    int32_t binsBelow10k = 0;
    uint8_t coefficientsChanged = 0;    // set by a design; the interface clears it
    float rotationCos[kTableBins] = {};
    float rotationSin[kTableBins] = {};
    float designRate = -1.0f;
    int32_t designSize = 0;
    float designStartFrequency = 0.0f;
    float designStartSpeed = 0.0f;
    float designSmoothness = 0.0f;
    float designRotations = 0.0f;

    void UpdateCoefficients();

    Params params_;

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};

// The rotation of bin i in half-turns (before the cos/sin tables) for the given
// inputs, for every bin 0 .. n/2 - 1, written to `v`. The design of
// UpdateCoefficients; exposed for the display and for checks.
void phase_rotator_design(float rate, int32_t n, float startFrequency, float startSpeed,
                          float smoothness, float rotations, float* v);
