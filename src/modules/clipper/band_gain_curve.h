// Band gain curve and spectral restore crossfade of the final clipper
// (ChannelClipper::BuildBandGainCurve and ChannelClipper::CrossfadeBuffers,
// declared in clip_objects.h).
//
// BuildBandGainCurve scales the limit envelopes of a block (short_limits,
// mid_limits, bin_limit) by three band gains: band_gain_low below 250 Hz,
// band_gain_mid from 500 to 4,000 Hz, band_gain_high from 6,000 Hz, with
// linear transitions between them. It does nothing when all three are 1.
//
// CrossfadeBuffers restores the low bins of a processed spectrum (target)
// from a reference spectrum and crossfades between the two up to `hi`.
#pragma once

#include <cstdint>

#include "modules/clipper/clip_objects.h"

namespace clip_pass {

// Gain of the band gain curve at f Hz for the low, middle and high gains.
float BandGainAt(float f, float low, float mid, float high);

}  // namespace clip_pass
