// Settings record of the ten-band limiter ("Old Multiband"), apart from its
// module class (multiband_module.h), so that the settings record of the
// processing can hold it without the class.
#pragma once

#include <cstdint>

#include "dsp/filters/band_engine_state.h"

constexpr int32_t kMultibandLimiterSlots = 11;  // slot 0 unused, bands 1 .. 10

// Settings of the multiband limiter (keys beginning "Mb"): the band-engine
// record with eleven slots.
struct MultibandLimiterSettings : BandLimiterRecord<kMultibandLimiterSlots> {
    // The defaults of the ten bands (ceilings 6,270 .. 1,190, upspeed 0.00005,
    // downspeed 0.0004, clip positions 3.0 .. 2.0, centre frequencies
    // 43.07 Hz .. 15 kHz, equaliser positions 1.0) and of the switches
    // (clipping, flat response and steepness protection on, final limit 1.0,
    // final clip 2.5, final decay 0.0007, steepness 0.3, stereo strength 1.0,
    // maximum increase 3.0, multiply 1.0, not below original on, voice
    // protection 1.0 over bands 4 .. 7).
    void SetDefaults();
};
