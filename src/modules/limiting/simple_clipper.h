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

#include "modules/limiting/simple_clipper_settings.h"

class SimpleClipper {
public:
    static constexpr int32_t kMaxLength = 4096;      // samples per block at most
    static constexpr int32_t kChannelStride = 4224;  // floats between channel buffers
    static constexpr float kFullScale = 32768.0f;    // the clip level in sample units
    static constexpr float kRampSeconds = 0.001f;    // the pre-limiter's ramp on either side

    explicit SimpleClipper(const SimpleClipperSettings* settings) : settings(settings) {}

    // Processes `channel_count` (1 or 2) channel buffers of `length` samples,
    // kChannelStride apart, in place at `rate` Hz; `window` is the block's
    // input window b (`length` values; null: a flat window). Does nothing
    // without settings or for a length outside 1 .. kMaxLength.
    void Process(float* channels, int32_t channel_count, int32_t length, float rate, const float* window);

    // The drive, the pre-limiter's ceiling factor, as Process uses them (the
    // settings clamped to their ranges; a value that is not a number counts as
    // the range's low end).
    static float Drive(float pre_amp);
    static float PreLimitVolume(float volume);

    // The pre-limiter's two smoothing steps over n values (1 .. kMaxLength):
    // out[i] = the lowest of 1 and in[lo .. hi], with lo = max(0, i - r) and
    // hi = min(n - 1, i + r); and out[i] = the mean of in[lo .. hi] with
    // half-width `half`, summed in double and rounded to float. `direct`
    // takes every window on its own; otherwise the same bits come in time
    // that does not grow with the width (the minimum from doubling windows,
    // the mean from a running sum wherever that sum is exact).
    static void WindowMinimum(const float* in, float* out, int32_t n, int32_t r, bool direct);
    static void WindowMean(const float* in, float* out, int32_t n, int32_t half, bool direct);

    const SimpleClipperSettings* settings;

private:
    void PreLimit(float* channels, int32_t channel_count, int32_t length, float rate, float ceiling,
                  const float* window);

    float gain_[kMaxLength] = {};
    float work_[kMaxLength] = {};
};
