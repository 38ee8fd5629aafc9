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
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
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

class HighpassFilter : public DspModule {
public:
    static constexpr int32_t kStateValues = 9;
    static constexpr int32_t kHistoryFloats = 8192;   // per channel
    static constexpr int32_t kMaxOrder = 8;

    // `order_setting` points at the order setting (may be null: order 2).
    explicit HighpassFilter(const int32_t* order_setting);
    ~HighpassFilter() override = default;

    // Base reset; order 1 (no filter chosen yet); clears both states and the
    // history.
    void Reset() override;

    // Filters `channel_count` (1 or 2) channels of one block in place;
    // `channels` holds channel c at c x kBlockChannelStride. The weights come from
    // the block's window record (format.analyzer); a block without one is run
    // with unit weights. `order_toggle` (may be null) picks the channel order
    // from bit 0 and is flipped.
    void Process(const BlockFormat& format, float* channels, int32_t channel_count, uint8_t* order_toggle);

    // The same with explicit weight tables (every table non-null, length
    // samples each).
    void ProcessWeighted(const BlockFormat& format, const HighpassWeights& weights, float* channels,
                         int32_t channel_count, uint8_t* order_toggle);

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

    float cutoff = 0.0f;  // Hz, set by the chain before each call
    int32_t order = 1;
    HighpassCoefficients coefficients;

    double live_state[2][kStateValues] = {};
    double checkpoint_state[2][kStateValues] = {};

private:
    // Reset without the clear of the histories.
    void ResetFields();
    void ProcessChannel(const BlockFormat& format, const HighpassWeights& w, float* block, float* history,
                        double* state, double* checkpoint);

    const int32_t* order_setting_;
    // Cleared by the constructor without writing its pages (a filter that
    // never runs costs no page faults).
    float history_[2][kHistoryFloats];
    float unit_[kHistoryFloats];
};
