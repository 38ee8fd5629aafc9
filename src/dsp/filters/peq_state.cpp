/*
 * Puts a curve record into a flat state whose cached parameters agree with the disabled defaults,
 * so the next Update computes no curve but still writes its table, as no slot matches.
 */
#include "dsp/filters/peq_state.h"

#include <algorithm>
#include <iterator>

void PeqState::Init() {
    std::fill(std::begin(curve), std::end(curve), 0.0f);
    version = 0;
    extra_key = 0.0f;
    owner_value = 9;  // band count
    owner_flag = 0;
    lookup_points = kCurvePoints;
    clamp_floor = 0.0f;  // linked value
    combine = -2;
    cached_enabled = 0;
    cached_version = 0;
    std::fill(std::begin(cached_params), std::end(cached_params), 0.0f);
    cached_mode = 0;
    std::fill(std::begin(slot_points), std::end(slot_points), -1);
    std::fill(std::begin(slot_rate), std::end(slot_rate), -1.0f);
    std::fill(std::begin(slot_version), std::end(slot_version), 0u);
    std::fill(std::begin(slot_owner), std::end(slot_owner), nullptr);
    std::fill(std::begin(slot_extra), std::end(slot_extra), 0.0f);
    own_params = CurveParams();
    // Any outside parameter block used before is let go.
    params = &own_params;
}
