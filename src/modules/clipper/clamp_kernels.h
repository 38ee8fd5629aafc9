// Clamp kernels of the final clipper: every way to hold a block of samples
// inside a band whose width follows an envelope.
//
// All kernels are free functions over pointers and counts; they touch no
// object state and never allocate. Each exists twice:
//  - a generic form (plain loops) that works on every position it is given
//    and uses IEEE minNum/maxNum, so a NaN sample comes out as a bound;
//  - a four-lane form (runtime/simd4.h) that works on whole groups of four
//    only and uses minimum/maximum operations that propagate a NaN.
// For finite data and counts that are multiples of four the twins agree bit
// for bit, except the residual kernels with a push-back factor, whose four-lane
// forms use the 8-bit reciprocal estimate (relative error below 2^-8) where
// the generic forms divide exactly.
//
// Notation: s samples per envelope value means samples s*i .. s*i + s - 1 use
// g[i]; counts are counts of envelope positions (not samples) unless stated.
#pragma once

#include <cstdint>

#include "runtime/simd4.h"

namespace clip_kernels {

// The callers pick the form with use_optimized_kernels() (clip_objects.h),
// which is runtime/simd4.h's program-wide optimised_path(), read per call.

// ---- Box clamp: hi = (a*b)*g, lo = -((a*c)*g), x -> max(lo, min(hi, x)) ----

// 1 sample per value, result to y (x untouched). The four-lane form leaves
// the outputs past the last whole group of four unwritten.
void ClampToScaled(int32_t n, const float* x, const float* g, float* y, float a, float b, float c);
void ClampToScaledVec(int32_t n, const float* x, const float* g, float* y, float a, float b, float c);
// 1 sample per value, in place.
void ClampToEnvelope(int32_t n, float* x, const float* g, float a, float b, float c);
void ClampToEnvelopeVec(int32_t n, float* x, const float* g, float a, float b, float c);
// The same two, telling whether any sample's bits changed (false: the block
// is exactly as it was, so a transform taken before the clamp still holds).
bool ClampToEnvelopeTell(int32_t n, float* x, const float* g, float a, float b, float c);
bool ClampToEnvelopeVecTell(int32_t n, float* x, const float* g, float a, float b, float c);
// 2 samples per value (2n samples), in place.
void ClampTrack(int32_t n, float* x, const float* g, float a, float b, float c);
void ClampEnvelopePairs(int32_t n, float* x, const float* g, float a, float b, float c);
// 4 samples per value (4n samples), in place.
void ClampMinMax(int32_t n, float* x, const float* g, float a, float b, float c);
void ClampMinMaxVec(int32_t n, float* x, const float* g, float a, float b, float c);

// ---- Symmetric box clamp, 4 samples per value, positions [start, end) ----
// t = a*g[i]; samples 4i .. 4i + 3 -> max(-t, min(t, x)). Both forms work on
// every position of the range; an end not above start does nothing.
void ClampTrackHalf(float* x, const float* g, int32_t start, int32_t end, float a);
void ClampTrackHalfVec(float* x, const float* g, int32_t start, int32_t end, float a);

// ---- Reflecting clamp: T = a*g, B = b*g, A = (2a)*g ----
// y = min(x, max(A - x, B)); result max(y, -max(B, y + A)): a sample beyond
// +-T is mirrored about the threshold, its magnitude not below the floor B.
// 1 sample per value.
void ClampReflect(int32_t n, float* x, const float* g, float a, float b);
void ClampReflectVec(int32_t n, float* x, const float* g, float a, float b);
// 2 samples per value.
void ClampReflectFast(int32_t n, float* x, const float* g, float a, float b);
void ClampReflectFma(int32_t n, float* x, const float* g, float a, float b);
// 4 samples per value (these keep no residual despite the family name).
void ClampResidualA(int32_t n, float* x, const float* g, float a, float b);
void ClampResidualB(int32_t n, float* x, const float* g, float a, float b);

// ---- Clamp with residual ----
// hi = (level*u)*e, lo = (level*l)*e; c = x clamped to [-lo, hi], M = x - c.
// Without factor: x = c, res = |M|.
// With factor phi: q = min(|M| / (res + 1), phi), k = 1/(1 - q) - 1 (floored
// at 0), D = k*M limited to [-|c|, |c|], x = c - D, res = |M + D|.
// A NaN sample: the generic forms leave the bound with residual 0 (no
// push-back), the four-lane forms leave NaN.
// Ranges are sample ranges [start, end).
//
// Block rate (e = env[i]).
//   E (4-lane, estimates, factor) / I (generic, factor)
//   F (4-lane, no factor)         / J (generic, no factor)
// The four-lane forms cover groups start/4 .. end/4 - 1 of four samples, the
// generic forms every sample of [start, end).
void ClampResidualE(float* x, const float* env, int32_t start, int32_t end, float* res, float level, float u,
                    float l, float phi);
void ClampResidualI(float* x, const float* env, int32_t start, int32_t end, float* res, float level, float u,
                    float l, float phi);
void ClampResidualF(float* x, const float* env, int32_t start, int32_t end, float* res, float level, float u,
                    float l);
void ClampResidualJ(float* x, const float* env, int32_t start, int32_t end, float* res, float level, float u,
                    float l);
// Quarter-rate envelope (e = env[i / 4]).
//   C (4-lane, estimates, factor) / G (generic, factor)
//   D (4-lane, no factor)         / H (generic, no factor)
// The four-lane forms cover groups start/4 .. end/4 - 1, the generic forms
// (end - start)/4 whole groups of four samples from start.
void ClampResidualC(float* x, const float* env, float* res, int32_t start, int32_t end, float level, float u,
                    float l, float phi);
void ClampResidualG(float* x, const float* env, float* res, int32_t start, int32_t end, float level, float u,
                    float l, float phi);
void ClampResidualD(float* x, const float* env, float* res, int32_t start, int32_t end, float level, float u,
                    float l);
void ClampResidualH(float* x, const float* env, float* res, int32_t start, int32_t end, float level, float u,
                    float l);

// ---- Bass split clamp: sample x[i] with its bass part low[i], envelope e[i] ----
// The part above the bass (x - low) is clamped at +-30,000 e and the bass at
// +-24,000 e; a clamped sample never goes below the ceiling of the part that
// was clamped (30,000 e when only the upper part was, else 24,000 e), and a
// sample within that ceiling stays as it is. n samples in place. Unlike the
// kernels above, the twins agree bit for bit on every input (NaN included)
// and every count: the four-lane form does the rest after the last whole
// group of four sample by sample. Both return whether any sample's bits
// changed.
float SplitClampSample(float x, float low, float e);
bool SplitClamp(int32_t n, float* x, const float* low, const float* env);
bool SplitClampVec(int32_t n, float* x, const float* low, const float* env);
// Whether every sample is within the lower of the two ceilings (|x[i]| <=
// 24,000 e[i]): then the split clamp returns each sample as it is, whatever
// its bass part, and that bass part need not be made. A NaN sample or
// envelope value answers false.
bool SplitClampLeavesBlock(int32_t n, const float* x, const float* env);
// Whether every sample is within `level` times its envelope value (|x[i]| <=
// level e[i]); a NaN sample or envelope value answers false.
bool WithinEnvelope(int32_t n, const float* x, const float* env, float level);

// Push-back factor of the passes after the first: strength + 0.5 up to a
// strength of 0.375, else 0.875 (never above 0.875; a NaN strength gives 0.875).
inline float PushBackFactor(float strength) { return strength <= 0.375f ? strength + 0.5f : 0.875f; }

}  // namespace clip_kernels
