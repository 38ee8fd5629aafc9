// Distortion allowance curve, highs excess and the airy-highs smoothing of the
// final clipper's limit envelopes.
//
// The three ChannelClipper operations (BuildAllowanceCurve, HighBandExcess,
// SmoothTable) are declared in clip_objects.h; this header holds the free
// forms they are built on, which the block analysis and the tests call
// directly.
#pragma once

#include <cstdint>
#include <utility>

class ChannelClipper;

namespace clip_analysis {

// Strengths of the airy-highs smoothing: the clipper keeps them as the hiss
// multipliers (local = short transforms, long-term = long transforms).
float airy_highs_short(const ChannelClipper& c);
float airy_highs_long(const ChannelClipper& c);

// Allowance curve for a transform of `size` points at `rate`: size/2 + 1
// entries, 1 + low below 150 Hz, a blend to 1 + mid up to 350 Hz, 1 + mid up to
// the upper transition (3-5 kHz with `legacy`, else 2.8-6 kHz with a square-root
// blend when mid < high), 1 + high above it. Returns rate / size.
float BuildAllowance(float* table, int32_t size, float rate, float low, float mid, float high, bool legacy);

// Highs excess of a working-layout spectrum of n points: with A the power below
// 4 kHz and B the power from 5 kHz to n/2 - 1 (both + 1), returns
// (min(max(sqrt(B) - sqrt(A), 0) / sqrt(A), 1), sqrt(B) - sqrt(A)).
// The four-lane form adds two bins per vector and the lane sums at the end;
// the generic form adds in the same lane order, so both give the same sums.
std::pair<float, float> HighBandExcessGeneric(const float* spectrum, int32_t n, float rate);
std::pair<float, float> HighBandExcessVec(const float* spectrum, int32_t n, float rate);

// Strength and raise limit of the airy-highs smoothing for an envelope of
// `bins` bins and gain h. Returns false when the size has no rule (the
// envelope is then left alone).
bool SmoothStrength(const ChannelClipper& c, int32_t bins, float h, float* strength, float* raise_limit);

// Airy-highs smoothing of the short transforms: per-band noise floors of the
// envelope (first slots of bins + 1 bin pairs), and each bin raised towards
// the floor and its nearest neighbours (weight 1/sqrt(2)) within
// (1 + raise_limit * ramp). Uses the clipper's band_floor and floor_hist.
void SmoothEnvelope(ChannelClipper& c, int32_t first_band, int32_t bins, float* envelope, float ramp_step, float gain);

// Long-transform smoothing (whole block: first band N/32, N/2 bins; 1024-point
// sub-blocks: 16, 512): clip_spectral::SmoothTableB on the clipper's smoothing
// state, with the airy-highs strengths, tone sensitivity (spread weight) and
// safety limiter (rise limit) of the clipper, ramp correction in legacy modes.
void SmoothTableLong(ChannelClipper& c, int32_t first_band, int32_t bins, float* envelope, float gain);

// Band centres of the floor estimate for first band b0 and `bins` bins: writes
// up to `capacity` centres and returns their count.
int32_t SmoothBandCentres(int32_t first_band, int32_t bins, int32_t* centres, int32_t capacity);

}  // namespace clip_analysis
