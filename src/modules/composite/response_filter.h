// The response filter of the composite output's analysis plane: the response
// points as the filter applies them and the shaping of a block's spectrum.
#pragma once

#include <cstdint>

#include "modules/composite/composite_settings.h"

// The response filter: the 20 response points (gains and phases in units of
// pi) as the filter applies them - entry 19 takes entry 18's values, and the
// tone mode changes some of them (mode 3 turns the pilot's phase by a quarter
// period and clears the phases from 33 to 48 kHz; mode 4 doubles the lower
// sideband and clears the upper one, mode 5 the other way round; mode -1 does
// what mode 4 does for tone index -2 and what mode 5 does for -3). Entry j is
// the response at table frequency j + 1 (entry 0 also at 0 Hz).
void response_filter_points(const ResponseTestSettings& settings, float gains[kResponsePoints],
                            float phases[kResponsePoints]);

// Whether the response filter would change anything: some gain other than 1,
// some phase other than 0, or a tone mode that changes the points.
bool response_filter_shapes(const ResponseTestSettings& settings);

// Shapes the spectrum of an N-point block at `rate` (`spectrum`: N + 2 floats,
// bins 0 .. N/2 as (re, im) pairs, the Nyquist bin at N) with the response:
// between two table frequencies gain and phase run linearly from one point
// to the next, from 57 kHz up to 192 kHz (or N/2) entry 18 holds, higher bins
// keep their values and the Nyquist bin is cleared. A bin is multiplied by
// g e^(i pi phase), so that a phase of 0 leaves the signal where it is in
// time and a positive phase advances the sine at that frequency.
void shape_response_spectrum(const ResponseTestSettings& settings, float* spectrum, int32_t n, float rate);

// The response filter on one channel of 2^log2n samples at `rate`: `in` into
// `out` (may be the same array), with the caller's `spectrum` (N + 2 floats)
// and FFT `work` area. Sizes without a shared FFT set-up copy `in`.
void apply_response_filter(const ResponseTestSettings& settings, const float* in, float* out, int32_t log2n,
                           float rate, float* spectrum, float* work);
