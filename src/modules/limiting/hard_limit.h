// Output hard limiter: removes the peaks that remain after the final clippers.
//
// For one block it computes a per-sample gain curve that brings every sample
// inside a positive and a negative ceiling, lets the gain rise again no faster
// than a rate-dependent ramp (in both directions of time, so every dip also
// covers its neighbours), and multiplies the channels by that curve. The gain
// curve does not carry over between blocks.
//
// Two modes, chosen per call by the chain:
//   normal     each channel gets its own curve from its own samples, measured
//              at the block rate or (oversampled_detection) at 4x the rate;
//   composite  both channels are turned into the multiplex composite by the
//              block's composite feed (dsp/core/composite_feed.h), measured at
//              16x the rate, and one
//              common curve, at most b < 1, goes on both channels and on the
//              feed's 4x-rate block buffer.
//
// Levels are in sample units: full scale is 32,768. Samples are measured
// weighted by the block's output window (window 12 of the block analysis) so
// that the ceiling holds for what the block contributes to the output; the
// ramp is scaled by window 12 / window 5.
//
// Everything the process touches lives in the module (the oversampling area
// and the ramp tables, built by Prepare) or in one scratch set of the block's
// pool; a block allocates nothing.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"

// The per-block inputs of the limiter, which the chain works out from its
// switches for every call.
struct HardLimitParams {
    float positive_ceiling = 1.0f;      // fraction of full scale for positive values
    float negative_ceiling = 1.0f;      // the same for negative values
    uint8_t oversampled_detection = 0;  // normal mode: measure peaks at 4x the rate
    uint8_t composite = 0;              // bit 0: composite mode (needs the block's composite feed)
    uint8_t keep_composite = 0;         // composite mode: pass the feed's keep byte on
};

class HardLimit final : public Module<HardLimitParams> {
public:
    static constexpr int32_t kMaxLength = 4096;          // samples per block at most
    static constexpr int32_t kAreaFloats = 65568;        // oversampling area
    static constexpr int32_t kSecondChannelArea = 16896; // channel 1 at 4x: 4 x 4,224
    static constexpr int32_t kRampFloats = 4128;
    static constexpr float kFullScale = 32768.0f;
    static constexpr float kCeilingFloor = 0.5f;         // ceilings below this act as this
    static constexpr float kRampRate = 17.64f;           // full rise from 0 to 1 in 1/17.64 s
    static constexpr int32_t kCompositeType = 3;

    // The ramp tables unset and the oversampling area at -1.0 (filled when a
    // block or a caller first uses it: most limiters never oversample, and the
    // area is a quarter of a megabyte).
    HardLimit();
    ~HardLimit() override;
    HardLimit(const HardLimit&) = delete;
    HardLimit& operator=(const HardLimit&) = delete;

    // Builds the ramp tables of the framing (normal and composite mode) from
    // windows 5 and 12 of the services' block analysis (unit weights without
    // it); false for lengths outside 1 .. kMaxLength.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // Limits one block in place. The block's services bring the scratch pool,
    // the FFT buffers, the block analysis (its window 12 weights the samples),
    // the resampler (its band_count gates every resampling step; none: no
    // resampling) and, for the composite mode, the composite feed. Each pass
    // over the channels starts at the block's first channel and flips the
    // order; the order does not change the result. Without a scratch set (a
    // failed claim, reported, or no pool) the block is clipped to the ceilings
    // sample by sample instead.
    void Process(StereoBlock& block) override;
    // Nothing runs on from block to block: the gain curve is the block's own.
    void Reset() override {}

    // b of the composite mode for blocks of 2^log2n: 0.9993^sqrt(max(13 - log2n, 1)).
    static float CompositeHeadroom(int32_t log2n);

    const Params& params() const { return params_; }
    // Largest rise of the gain allowed at each block sample, in normal mode.
    const float* ramp() const { return ramp_; }
    // Channel 0 at 4x the rate from float 0, channel 1 from kSecondChannelArea;
    // in composite mode the composite (4x, then 16x) from float 0.
    float* oversampled() { return Area(); }

private:
    bool ComposeGains(const ModuleServices& services, const float* channels, int32_t channel_count,
                      const float* w12, float a_pos, float a_neg, float* rows, bool* ready);
    void ChannelGains(const ModuleServices& services, const float* x, int32_t c, bool oversample,
                      const float* w12, float a_pos, float a_neg, float* g);
    const float* Weights(const ModuleServices& services, int32_t window) const;
    // The oversampling area, -1.0 throughout before its first use.
    float* Area() {
        if (!area_ready_) ReadyArea();
        return oversampled_;
    }
    void ReadyArea();

    Params params_;
    float rate_ = 0.0f;
    int32_t length_ = 0;
    int32_t log2_size_ = 0;
    // The tables start on cache lines (the FFT resampling writes the area
    // four lanes at a time).
    alignas(64) float oversampled_[kAreaFloats];
    bool area_ready_ = false;  // oversampled_ holds its -1.0 fill (or what blocks wrote)
    // Largest rise of the gain allowed at each block sample: normal mode, and
    // composite mode (whose curve rises more slowly on long blocks).
    alignas(64) float ramp_[kRampFloats];
    alignas(64) float composite_ramp_[kRampFloats];
    // Weights used when the block has no analysis windows.
    alignas(64) float unit_weights_[kRampFloats];
};

// The smoothing of one gain row of n values (the forward pass from 1, then the
// backward pass from the forward pass's last value): afterwards the row never
// rises faster than ramp[j] per sample in either direction of time and is
// nowhere above its value before. A ramp value that is infinite or not a number
// puts no limit on the rise at that sample.
void hard_limit_smooth(float* g, const float* ramp, int32_t n);
// The same smoothing of two separate rows at once (the two recursions
// interleaved, each with the operations of hard_limit_smooth).
void hard_limit_smooth_pair(float* g0, float* g1, const float* ramp, int32_t n);

// Raw gains of one channel at the block rate: g[j] = 32,768 / (max(P, 32,768) +
// max(0, -32,768 - M)) with P = a_pos W12[j] x[j], M = a_neg W12[j] x[j].
// Four-lane and lane-by-lane forms, bit-identical.
void hard_limit_gains(const float* x, const float* w12, float a_pos, float a_neg, float* g,
                      int32_t n);
void hard_limit_gains_vec(const float* x, const float* w12, float a_pos, float a_neg, float* g,
                          int32_t n);
