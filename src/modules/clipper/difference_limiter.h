// Stereo difference limiter of the final clipper stage.
//
// After both channels were clipped one by one, the pair is taken to four times
// the rate, its difference l - r is let through only up to a ceiling that
// falls as the sum l + r rises, the result is held to the envelope and the
// spectrum of each channel is kept from growing above that of its clipped
// input (six passes). When the last measure still finds the difference above
// its ceiling (by more than 1/0.985), the per-channel output is replaced by
// the limited pair with its difference scaled down; otherwise it stays.
#pragma once

#include <cstdint>

class Clip2ChStage;
struct ClipCall;

namespace clip_difference {

constexpr float kExcessLimit = 1.0152284f;  // 1 / 0.985

// Ceiling t of the difference for a sum measure m (|l + r| g, before the cap
// and the scale): t = (2 - 1.277 f) 0.85 with f of min(m, 2) s.
float DifferenceCeiling(float sum_measure, float scale);

// One limiting pass over `count` oversampled samples (four per envelope
// value): pass 0 .. 2 use the ratio t/d, passes 3 .. 5 its power p - 1.
// g[k] = level_gain[k] / 8,192, ceiling c(k) = env[k] x 8,192.
void LimitDifference(float* left, float* right, int32_t count, const float* level_gain, const float* env,
                     float scale, int32_t pass);
// Largest d / t over the samples (0 when nothing exceeds 0).
float MeasureExcess(const float* left, const float* right, int32_t count, const float* level_gain,
                    float scale);

// The whole step on the stage's scratch_out (claims and releases one set).
// Returns false when it could not run (no scratch set, no block rate transforms).
bool Run(Clip2ChStage& stage, const ClipCall& call);

}  // namespace clip_difference
