// The input highpass of the processing chain: a recursive (not phase-linear)
// Chebyshev type I highpass of order 2, 4, 6 or 8 (0.1 dB ripple), run in
// double precision over every channel of a block in place.
//
// The coefficients come from a table of 180 designs (four orders x 45 cut-off
// steps, designed once for 44.1 kHz); the cut-off is brought to the nearest
// table step after scaling it to 44.1 kHz. Blocks overlap, so the filter keeps
// its state as it was at the block's hop point and resumes from there at the
// next block; the block's start is blended with the previous block's tail
// through the per-sample weights of the block's window record.
//
// Under the module contract (dsp/core/module.h) Prepare takes the framing
// (rate, length, overlap), SetParams the cut-off and the order setting and
// picks the table row for the prepared rate, and Process runs the block with
// the weights of the block analysis the block's services bring (unit weights
// without one). The processing threads share the filters, so nothing of a
// thread's framing is kept beyond its numbers.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/module.h"

// One row of the design table: overall gain c0 and, per second-order section,
// the feedback pair (p multiplies the section's value of two samples ago, q
// the value of one sample ago).
struct HighpassCoefficients {
    double c0 = 1.0;
    double p[4] = {0.0, 0.0, 0.0, 0.0};
    double q[4] = {0.0, 0.0, 0.0, 0.0};
};

// The per-sample weight tables the block process reads (windows 4, 5, 12, 17
// and 22 of the block's window record).
struct HighpassWeights {
    const float* out = nullptr;        // W4
    const float* crossfade = nullptr;  // W5
    const float* tail_in = nullptr;    // W12
    const float* tail_out = nullptr;   // W17
    const float* filter_in = nullptr;  // W22
};

// What a block of the highpass is run with.
struct HighpassParams {
    float cutoff = 0.0f;  // Hz, before the scaling to the table's 44.1 kHz
    int32_t order = 2;    // the order setting (UsableOrder gives the order run)
};

class HighpassFilter final : public Module<HighpassParams> {
public:
    static constexpr int32_t kStateValues = 9;
    static constexpr int32_t kHistoryFloats = 8192;   // per channel
    static constexpr int32_t kMaxOrder = 8;

    // No filter chosen yet (order 1) until the first SetParams; histories and
    // states cleared.
    HighpassFilter();
    ~HighpassFilter() override = default;

    // Takes the framing's rate, length and overlap; false without a rate or
    // a length.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // Keeps the record and picks the order and the table row of its cut-off
    // at the prepared rate.
    void SetParams(const Params& params) override;
    // Filters the block's channels in place with the weights of the block
    // analysis its services bring (unit weights without one); flips the
    // block's channel order.
    void Process(StereoBlock& block) override;
    // Base reset; clears both states and the histories (order and
    // coefficients stay with the record).
    void Reset() override;

    // The block work with explicit weight tables (every table non-null, the
    // prepared length each): `channel_count` (1 or 2) channels in place,
    // channel c at c x kBlockChannelStride; `order_toggle` (may be null)
    // picks the channel order from bit 0 and is flipped.
    void ProcessWeighted(const HighpassWeights& weights, float* channels, int32_t channel_count,
                         uint8_t* order_toggle);

    // Filters one sample with the current coefficients and order through
    // `state` (kStateValues doubles).
    float RunCascade(float x, double* state) const;

    // Order actually used for a setting value: 2, 4, 6 or 8. Values below 2
    // give 2, odd values the next even order, values above 8 give 8.
    static int32_t UsableOrder(int32_t setting);
    // Table step of a cut-off at a sample rate (5 .. 600, see the .cpp).
    static int32_t TableStep(float cutoff_hz, float rate_hz);
    // The table row of (order, step); null when the table has none.
    static const HighpassCoefficients* TableRow(int32_t order, int32_t step);

    const Params& params() const { return params_; }
    // The order run (1 before the first SetParams) and its coefficients.
    int32_t order() const { return order_; }
    const HighpassCoefficients& coefficients() const { return coefficients_; }

private:
    void ChooseCoefficients();
    void ProcessChannel(const HighpassWeights& w, float* block, float* history, double* state, double* checkpoint);

    Params params_;
    BlockFormat format_;
    int32_t order_ = 1;
    HighpassCoefficients coefficients_;
    double live_state_[2][kStateValues] = {};
    double checkpoint_state_[2][kStateValues] = {};
    // Cleared by the constructor without writing its pages (a filter that
    // never runs costs no page faults).
    float history_[2][kHistoryFloats];
    float unit_[kHistoryFloats];

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
