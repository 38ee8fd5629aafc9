// The spectral clipping pass of one channel of the final clipper
// (ChannelClipper::ProcessSpectrumA, declared in clip_objects.h) and the small
// rules it is made of, exposed for the tests and for the two-channel road.
//
// The pass clips a block band by band: the sub-bass against clip_env in
// passes with the per-bin limit bin_limit between them, then the low mid, the
// presence band and the high band against env_buf, each with its own ceiling.
// It attributes what a clip of the band sum would remove to the high and the
// presence band, turns those excess signals into a bass compensation, runs
// the optional segment stage and the smoothing step, and rebuilds the block
// with ChannelClipper::SpectralMix.
//
// Member operations (clip_objects.h):
//   void ChannelClipper::ProcessSpectrumA(float* spectrum, float* block, uint8_t reduced_ceiling);
//     spectrum: N + 2 floats of scratch; block: N samples, clipped in place;
//     bit 0 of reduced_ceiling: high band at 0.95 of its ceiling or clipped
//     four times upsampled. A non-finite input sample is taken as 0. The
//     bands are each held to their own ceiling; their sum can exceed env_buf
//     until the limit passes of the channel road that follow.
//   void ChannelClipper::SpectralPairStep(float* clipped, const float* unclipped, float* difference,
//                                         float* scratch);                       (pair_step.h)
//   void ChannelClipper::BuildBandGainCurve(int32_t short_overlap, int32_t mid_overlap);
//   void ChannelClipper::CrossfadeBuffers(float* reference, float* target, bool keep, float lo,
//                                         float hi, float ramp_lo, float ramp_hi);  (band_gain_curve.h)
//   void ChannelClipper::SpectralMix(float* p, float* out, float* mix);          (spectral_mix.h)
//
// Buffers the pass needs besides the object's own arrays (scratch slots set by
// the stage): input_copy (with keep_input), preclip_copy, clip_scratch,
// clip_env, env_buf, presence_clamped, aux_spectrum_a, aux_spectrum_b,
// aux_block_c, chunk_weight, segment_ref, segment_src, segment_total, and
// scratch_spectrum (the band filters' scratch); the smoothing step keeps its
// state in smooth_state. Nothing is allocated.
#pragma once

#include <cstdint>

#include "modules/clipper/clip_objects.h"

namespace clip_pass {

// Position of clipping pass i of n in the bass loop: i x (1 / (max(n, 2) - 1))
// in single precision (0 .. 1).
float BassPassPosition(int32_t i, int32_t n);

// Number of passes of the bass clipping loop: bass_strict_reps, plus one when
// density_off is set and soft_clip_mode clear.
int32_t BassPassCount(const ChannelClipper& c);

// Number of low-mid passes for a bass pass count n.
int32_t MidPassCount(const ChannelClipper& c, int32_t n);

// One pass of the high-band schedule.
struct HighBandPass {
    int32_t index = 0;     // pass number j (-1 for the extra top pass)
    float lower = 0.0f;    // lower edge w_j, Hz
    float upper = 0.0f;    // upper edge e_j, Hz (-1: none)
    float factor = 1.0f;   // ceiling factor D_j
};
constexpr int32_t kMaxHighBandPasses = 8;

// The high-band schedule in the order the passes run (first pass K, then
// K + 1 .. n_h - 1). A start K past n_h - 2 (high_start_pass >= n_h) is taken
// as n_h - 2, so the schedule always ends with its last pass. Returns the
// number of passes written to `out` (at most kMaxHighBandPasses).
int32_t HighBandSchedule(const ChannelClipper& c, HighBandPass* out);

// band_gain_high after a block whose high band has energy e_s and the other
// bands e_l (both already offset by 1e-5).
float UpdateBandGainHigh(float gain, float e_s, float e_l);

// Dead zone: 0 for |x| <= t, 2(|x| - t) with the sign of x up to 2t, x beyond.
float DeadZone(float x, float t);

// Combination of the bass compensation q with the presence excess v:
// the larger when both are >= 0, the more negative when both are <= 0 (q = 0
// with v < 0 gives v), 0 when the signs are strictly opposite.
float CombineExcess(float q, float v);

// Segment stage of the pass (runs only for N >= 288 and a non-zero
// segment_mode). Returns the number of passes it ran per band (0 when
// skipped); `gains`, when given, receives the gain factor L of each pass
// (room for 10 values).
int32_t SegmentStage(ChannelClipper& c, float* gains = nullptr);

}  // namespace clip_pass
