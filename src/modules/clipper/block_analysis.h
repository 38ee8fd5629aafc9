// Block analysis of the final clipper: the first step of every block and
// channel (ChannelClipper::AnalyseBlock, declared in clip_objects.h).
//
// AnalyseBlock(spectrum, block, level_block, &mid_overlap, &short_overlap,
//              &pass_count, &pass_level, &block_energy):
//  - copies block -> block_copy and level_block -> level_copy, energy
//    0.1 + sum level_block^2;
//  - geometry: mid_overlap 512, short_overlap S/2 (64/32 at orders 10, 12/11
//    with small_overlap_lq), pass_count max(clip_quality, 0) + 2, pass_level
//    from pass_count (0 with deep_passes at clip_quality >= 6);
//  - keeps short_window, long_window, mid_window, the three allowance curves
//    and the three distortion-gain tables current (rebuilt only when their
//    keys change);
//  - spectrum <- forward transform of block (working layout), the tonal
//    weighting of distortion_gain, the upper-band density, the highs excess;
//  - builds bin_limit, short_limits and mid_limits (limit_envelopes.h); when
//    sub-blocks are analysed `spectrum` serves as their scratch, so only its
//    floats from S + 2 (or 1026) on still hold the long spectrum;
//  - records the five outputs in last_mid_overlap .. last_energy;
//  - on the light call road without bass clipping (KeepsAnalysisSpectrum)
//    also keeps the whole long spectrum in peak_spectrum, which that road
//    does not otherwise use: the road transforms the unchanged block again.
// N must be 32 .. 4,096 (set with SetSizeFields); other sizes only set the
// geometry outputs and the energy 0.1 and leave every table as it is.
// Needs the shared FFT set-ups (fft_setups_acquire) and, for the bass-shape
// model, bassshape_buf (at least max(9N/4 - 89, 4618) floats; without it the
// plain model is used). Allocates nothing.
#pragma once

#include <cstdint>

#include "modules/clipper/allowance_curve.h"
#include "modules/clipper/limit_envelopes.h"

class ChannelClipper;

namespace clip_analysis {

// pass_level of a pass count below 8 (table 2..7 -> 1, 2, 3, 3, 4, 4).
int32_t PassLevelOf(int32_t pass_count);

// Short overlap for the clipper's settings and block order.
int32_t ShortOverlapOf(int32_t short_size, bool small_overlap_lq, int32_t fft_order);

// The block measures of the long spectrum (working layout) that steer the
// envelopes: spread and smoothing factors, sparkling share, highs excess,
// bin spacing. Reads the clipper's settings only.
EnvelopeInputs MeasureBlock(const ChannelClipper& c, const float* spectrum);

// True when the block's road transforms block_copy again exactly as the
// analysis left it: the light call road (direct_short) without bass clipping,
// with the density measure on and a block size the analysis transforms. The
// road then takes the analysis spectrum that AnalyseBlock kept in
// peak_spectrum instead of a second, identical transform.
bool KeepsAnalysisSpectrum(const ChannelClipper& c);

// Upper-band density a_x of a working-layout spectrum of n points from bin
// k5 to n/2 - 1 (1 when there is nothing to measure).
float UpperBandDensity(const float* spectrum, int32_t n, int32_t k5);

// Per-bin tonality ratio of a working-layout spectrum (n/2 + 1 values) with
// half width h and inner half width c (sliding sums).
void TonalityRatio(const float* spectrum, int32_t n, int32_t h, int32_t c, float* tonality);

}  // namespace clip_analysis
