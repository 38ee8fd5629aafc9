// Channel limit pass of the per-channel clipper
// (ChannelClipper::LimitPassSpectrum, declared in clip_objects.h).
//
// A call runs optional pre-passes p0 .. -1 (highs and bass gap protection:
// a drive D >= 1 measured from the input spectrum, a ramp value g per pass,
// band steps, and a crossfade back to the input spectrum below a moving edge,
// or the blend pass -1 with prioritize_mids) and then main passes
// max(p0, 0) .. P - 1. Every pass clamps working block r against env_buf
// (at the block rate, or at 2x / 4x the rate with the oversampling flag) and
// hands it to PeakLimitPass, which returns the block holding the result.
//
// The choices are pure functions here so that the tests can read the
// schedule; the pass trace (null unless a test sets it) records every clamp
// that actually ran.
#pragma once

#include <cstdint>

class ChannelClipper;

namespace clip_road {

enum class ClampKind : uint8_t {
    kSoftClip,      // soft clipping against the envelope
    kPlain,         // box clamp
    kReflect,       // reflecting clamp with floor (1 - s) L
    kResidualFirst, // clamp with residual, no push-back (F/J)
    kResidualPush,  // clamp with residual and push-back (E/I)
    kResidual4x,    // the four-times residual pass
};

// One clamp: rate factor (1, 2 or 4), kernel, level L (x 32,768 x drive,
// already divided by the rate factor), floor and push-back factor / strength.
struct PassClamp {
    int32_t rate = 1;
    ClampKind kind = ClampKind::kPlain;
    float level = 0.0f;
    float floor = 0.0f;
    float strength = 0.0f;  // E/I: push-back factor; 4x: strength t
    int32_t mode = 0;       // 4x residual pass mode (its counter)
};

// Counters of the residual steps of one call.
struct ResidualCounters {
    int32_t c = 0;
    int32_t c4 = 0;
};

// Inputs of the clamp choice of one pass.
struct ClampInputs {
    int32_t pass = 0;        // p (negative for a pre-pass)
    int32_t passes = 3;      // P (after the soft-clip override)
    bool oversample = false;
    int32_t twice_rate_passes = 0;  // K2
    bool soft_clip = false;  // soft_clip_mode and soft_clip_enable
    bool deep_passes = false;
    float reflection_strength = 0.1f;
    float clamp_upper = 1.0f;
    float clamp_lower = 1.0f;
    float drive = 1.0f;      // a (1 for a main pass)
};

// The clamp of a pass by the clamp table; advances the counters as the
// residual steps do.
PassClamp ChooseClamp(const ClampInputs& in, ResidualCounters& counters);

// Pass position t, reflection depth s.
float PassPosition(int32_t pass, int32_t passes);
float ReflectionDepth(float reflection_strength, int32_t pass, int32_t passes);

// The pre-pass plan of one call.
struct PrePass {
    int32_t pass = 0;         // p
    bool blend = false;       // the blend pass -1 (prioritize_mids)
    float g = 0.0f;           // ramp value (-1 for the blend pass)
    float drive = 1.0f;       // a
    bool band_steps = false;  // bass correction / low re-clamp may run
    bool keep = false;        // crossfade arguments
    float ramp_lo = 0.0f;
    float ramp_hi = 0.0f;
    float lo = 0.0f;
    float hi = 0.0f;
};
// First pass p0 (0 without pre-passes).
int32_t FirstPass(const ChannelClipper& c);
// Pre-pass p (q pre-passes already done) at drive D.
PrePass PlanPrePass(const ChannelClipper& c, int32_t p, int32_t q, float drive);
// Drive D from the input spectrum (input_spectrum must hold it) or 1.1.
float MeasureDrive(const ChannelClipper& c);

// Record of the clamps a call ran (tests).
struct PassTrace {
    static constexpr int32_t kMax = 64;
    int32_t count = 0;
    int32_t pass[kMax] = {};
    PassClamp clamp[kMax] = {};
    int32_t result[kMax] = {};  // working block after the pass
};
// Set by a test on its own thread; null otherwise.
extern thread_local PassTrace* pass_trace;
// Set by a test on its own thread: the direct short road makes the bass part
// of every block, also of one its split clamp leaves as it is, and its passes
// transform the block again instead of taking the analysis's transform.
extern thread_local bool always_split_bass;

// Applies a chosen clamp to a block (already upsampled to its rate).
void ApplyClamp(ChannelClipper& c, const PassClamp& clamp, float* block);
// ApplyClamp of a plain clamp at the block rate, returning whether any
// sample's bits changed.
bool ClampPlainTelling(ChannelClipper& c, const PassClamp& clamp, float* block);

// Clamps N samples to +-env_buf[i] x the group gains that the smoothing step
// of the spectral clipping pass left in smooth_state.group_clip_level (one
// gain per group of 25 samples from sample 12 on, interpolated linearly, over
// the groups that step measured; samples 0 .. 11 take the first). A NaN
// sample becomes a bound.
void ClampSegmentGains(ChannelClipper& c, float* block);

// Highs gap iterations of the road: <= 0 none, mode 2 gives full_quality + 2.
int32_t GapIterations(int32_t gap_protection_mode, int32_t gap_full_quality);
// Blend value c5 of the first iteration for the low-band level ratio g:
// 0 below 11/12, 1 from 1 - 0.25/15 on, linear between. The final pass gets 1 - c5.
float GapBlend(float g);
// Segments of the sub-block pre-limiter (length L at hop H over N samples).
int32_t LookaheadSegments(int32_t n, int32_t length, int32_t hop);

}  // namespace clip_road
