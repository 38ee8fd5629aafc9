// Low-band shaping of one channel block of the final clipper
// (ChannelClipper::SpectralShapeBlock, declared in clip_objects.h).
//
// From the block's spectrum: a frequency-weighted level measure, the clip level
// and per-chunk blend factors, the low band (flat to 500 Hz + shift, gone at
// 800 Hz), the bass clip of that band against a released and delayed envelope
// of earlier clip corrections, the sub-bass split, and the clip envelope
// clip_env from two envelope steps (at the drive level and at the clip level).
// The overshoot watch then raises clip_env where the sub-bass outgrows a
// released envelope of its earlier excess while the sub-bass level rises.
//
// Block order: the bass clip and the overshoot watch update the channel's
// OvershootRings, which the stages processing the same channel share. They run
// inside a section opened with StageHandOff::WaitAndPass(handoff_stage) and
// closed with Pass(handoff_stage_after) on the clipper's lane; without a
// hand-off record there is neither wait nor pass.
//
// Nothing is allocated: the work blocks are the clipper's own and its scratch
// slots (subbass_block, clip_env, env_at_drive, env_at_level).
#pragma once

#include <cstdint>

class ChannelClipper;

namespace clip_shaping {

// Shift of the low band's upper edge in Hz for a block of 2^order samples:
// min(max((13 - order) x 30, 0), 150): 30 at 4,096, 60 at 2,048, 90 at 1,024,
// 150 at 256 and below.
float LowPassShift(int32_t fft_order);

// Bass clip of the low band in mid_block at clip level `level` (the step of
// SpectralShapeBlock; runs inside the ordered section). Extracts the bass with
// a crossover that follows level x bass_drive, clips it in new_900_bass_steps
// passes (each correction limited by the delayed bass ring when the ring delay
// is above one sample; the spectrum held within its magnitudes before
// clipping between passes) and limits the rebuilt band to bin_limit. Does
// nothing when level x bass_drive is not in (0, 1). Leaves the clipped bass in
// low_block, the last correction in high_block and the bass reference
// spectrum in presence_block.
void BassClip(ChannelClipper& c, float level);

// Overshoot watch over the sub-bass in low_block against clip_env (runs inside
// the ordered section, only when the ring delay is above one sample): writes
// the excess to the watch ring, stores the sub-bass RMS in the history and,
// when the rise test fires, raises clip_env where the excess outgrows the
// delayed ring. Returns the largest raise weighted by min(chunk_weight, 4)
// (0 when nothing was raised). Uses high_block as work space.
float OvershootWatch(ChannelClipper& c);

}  // namespace clip_shaping
