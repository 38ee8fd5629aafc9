// Rate and block arithmetic of the rate set-up (ParSet::ConfigureRates).
//
// Input rates below 63 kHz are processed as they are, from 63 kHz to below
// 126 kHz decimated by 2 and from 126 kHz by 4. The multiplex path is
// oversampled by the smallest power of two that reaches 120 kHz, at most 4.
// With the reduced base rate switched on, the FFT-domain processing runs its
// 2^e-sample blocks at the lowest rate r from the target upwards for which the
// decimated block of trunc(decimated rate) x 2^e / r samples has a length the
// FFT supports.
#pragma once

#include <cstdint>

// Supported block exponents (128 to 4,096 samples at the base rate).
constexpr int32_t kMinBlockExponent = 7;
constexpr int32_t kMaxBlockExponent = 12;
// Supported overlap factors.
constexpr float kMinOverlapFactor = 0.2f;
constexpr float kMaxOverlapFactor = 1.5f;

// Block lengths at the decimated rate that the reduced-rate search accepts.
extern const int32_t kReducedRateBlockLengths[45];

// 1, 2 or 4; 1 for a rate of 0 or less.
int32_t decimation_for_rate(float rate);

// Oversampling of the multiplex path at this input rate: 1, 2 or 4 (1 when
// doubling would need a factor above 4, and for rates of 0 or less).
int32_t mpx_oversampling_for_rate(float rate);

// The reduced-rate search. Returns true when a rate r was found; then
// *base_rate = min(r, decimated_rate) and *block_length = trunc(2^e x
// decimated_rate / base_rate + 0.5). Otherwise *base_rate = decimated_rate and
// *block_length = 2^e. With codec_rates_only only 38,400, 44,100 and 48,000 Hz
// are candidates.
bool find_reduced_base_rate(float decimated_rate, int32_t exponent, float target_rate, bool codec_rates_only,
                            float* base_rate, int32_t* block_length);

// Overlap at the base rate before alignment: 16 x trunc(trunc(base_block / 32) x q).
int32_t base_overlap_for(int32_t base_block, float q);

// Raises o in steps of 16 until o x block_length is a multiple of 8 x 2^e
// (never beyond the base block).
int32_t align_overlap(int32_t o, int32_t block_length, int32_t exponent);
