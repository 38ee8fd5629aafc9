// Copy of one response curve's cached points and header into another.
#pragma once

#include "dsp/filters/response_curve.h"

// Moves L floats of cached curve from `source` to `destination`, where L is the
// destination's `lookup_points` before the copy, limited to the 256 points a
// curve holds (nothing for L <= 0; the two curves may overlap). Then copies the
// header: version, extra_key, owner_value, owner_flag, lookup_points,
// clamp_floor and combine.
//
// The band parameters are copied by value: the destination takes the values
// of the source's parameter block into its own block (`own_params`) and reads
// that one from then on, so a later change to the source's parameters does not
// reach the copy. The table-slot caches of the destination are left alone.
// Null arguments and a copy onto itself do nothing.
void curve_points_copy(ResponseCurve* destination, const ResponseCurve* source);
