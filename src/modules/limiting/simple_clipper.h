// Simple Clipper: the plain final clipper offered instead of the Advanced
// Clipper.
//
// For one block it multiplies the channels by the drive ("Pre-amp"), then,
// with the pre-limiter on, lowers the block smoothly wherever the louder
// channel passes the pre-limiter's ceiling (the clipper's ceiling times
// "Pre-limiter relative volume"): a gain curve that reaches each peak's
// reduction over a ramp of about 1 ms on either side, the same for both
// channels. Last it clips every sample to the ceiling (full scale) and,
// unless "Reduced CPU processing" is set, also the peaks between samples
// (estimated at the half-sample points by cubic interpolation) by lowering
// the two samples beside such a peak.
//
// A block holds the programme times the block body's input window b, and the
// blocks' output windows times b sum to one over the overlap. The ceiling of
// sample i is therefore full scale times b[i]: a block held inside it keeps
// the overlap-added output inside full scale. The gain curve lives in the module
// (one per processing thread); a block allocates nothing.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/limiting/simple_clipper_settings.h"

class SimpleClipper final : public Module<SimpleClipperSettings> {
public:
    static constexpr int32_t kMaxLength = 4096;      // samples per block at most
    static constexpr float kFullScale = 32768.0f;    // the clip level in sample units
    static constexpr float kRampSeconds = 0.001f;    // the pre-limiter's ramp on either side

    // Takes the framing's rate and input window b (null: a flat window) and
    // the pre-limiter's ramp at that rate; false for a length outside
    // 1 .. kMaxLength.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // Processes the block (as long as the framing) in place.
    void Process(StereoBlock& block) override;
    // No state between blocks: the gain curve is made afresh for each.
    void Reset() override {}

    // The drive, the pre-limiter's ceiling factor, as Process uses them (the
    // settings clamped to their ranges; a value that is not a number counts as
    // the range's low end).
    static float Drive(float pre_amp);
    static float PreLimitVolume(float volume);

private:
    void PreLimit(StereoBlock& block, int32_t length, float ceiling);

    // The curve in time linear in the block, bit-identical to the direct form
    // for reductions in [kSlidingFloor, 1] and averages of at most
    // kSlidingMaxWidth samples; DirectCurve takes every other block.
    static constexpr float kSlidingFloor = 1.0f / 65536.0f;
    static constexpr int32_t kSlidingMaxWidth = 1024;
    void DirectCurve(int32_t length, int32_t r);
    void SlidingCurve(int32_t length, int32_t r);

    Params params_;
    float rate_ = 48000.0f;
    const float* window_ = nullptr;
    int32_t length_ = 0;
    int32_t ramp_ = 1;  // the pre-limiter's ramp in samples at the framing's rate

    float gain_[kMaxLength] = {};
    float work_[kMaxLength] = {};
    float span_[kMaxLength] = {};
};
