// The Natural Dynamics' multiband set: the records the natural-dynamics
// compressor (run at ND) reads every block, and the records the Natural
// Dynamics pages bind to.
//
// Nine band records, each with its band-envelope record in look-ahead mode:
// every band runs the envelope engine's own look-ahead gain computer, which
// boosts the band where its level stands above its long-term mean. No
// band-gain records. The page values land as follows:
//   compressor record   band count, global strength (`Expander_Multiplier_total`),
//                       speech reduction, band coupling and the two band
//                       freedoms, flat response and flat tops, monitors, the
//                       band layout (centres, slopes, flat-top values)
//   band-envelope       strength (`boostDepth`), dynamics detection
//                       (`dynamicsBias`), follow speed (`meanSpeed`), the
//                       initial boost's multiply / subtract / maximum
//                       (`levelBoostSlope`, `levelBoostOffset`, `maxBoost`),
//                       the punch filter (`transientGate`, `transientScale`,
//                       `transientOffset`, `lookaheadTime` in s, `holdFactor`,
//                       `transientLimit`), the smoothing speeds in dB/ms
//                       (`preRampRate` before a boost, `releaseRampRate` after
//                       it), the hold (`lookahead`, ms) and the detector's RMS
//                       block and peak values
//   level-control       channel separation and detection type
#pragma once

#include <cstdint>

#include "modules/dynamics/multiband_settings.h"

// The Natural Dynamics' band count when the set is made (the page's default).
constexpr int32_t kNaturalDynamicsDefaultBands = 5;

// Allocates the set (nine bands with band-envelope records, band count 5) and
// writes the Natural Dynamics' defaults. Throws std::bad_alloc as
// MultibandSettingsSet::Alloc does (what was made is freed again).
void natural_dynamics_set_alloc(MultibandSettingsSet& set);

// Writes the Natural Dynamics' defaults into an allocated set: the set's own
// defaults (MultibandSettingsSet::SetDefaults), then the page defaults: switch
// off (DynamicsStageSettings holds it), five bands at 100, 250, 600, 1,500,
// 4,000, 6,000, 9,000, 12,000 and 16,000 Hz with 12 dB/oct slopes and flat
// tops 1.0, strength x1 overall and per band, no speech reduction, no
// coupling, no monitor; per band look-ahead mode with dynamics detection 0,
// follow speed 0.00001, multiply x1, subtract 0, maximum boost 100 %, punch
// filter off (x1, -0, 5 ms rise, x2 spread, 2 big-spike limit), rise speed
// 1 dB/ms, fadeout speed 0.1 dB/ms, no hold, RMS block 10 ms, peak smoothing
// 1 ms, peak bass detection 100 Hz, bass power 0, channel separation 0 and
// peak detection. A set without its records is left alone.
void natural_dynamics_set_defaults(MultibandSettingsSet& set);
