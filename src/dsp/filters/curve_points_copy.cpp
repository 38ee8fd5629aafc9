// Copy of one response curve's cached points and header (see curve_points_copy.h).
#include "dsp/filters/curve_points_copy.h"

#include <cstring>

void curve_points_copy(ResponseCurve* destination, const ResponseCurve* source) {
    if (destination == nullptr || source == nullptr || destination == source) return;

    int32_t points = destination->lookup_points;
    if (points > kCurvePoints) points = kCurvePoints;
    if (points > 0) {
        std::memmove(destination->curve, source->curve, sizeof(float) * static_cast<size_t>(points));
    }

    destination->version = source->version;
    destination->extra_key = source->extra_key;
    destination->owner_value = source->owner_value;
    destination->owner_flag = source->owner_flag;
    destination->lookup_points = source->lookup_points;
    destination->clamp_floor = source->clamp_floor;
    destination->combine = source->combine;

    // Through a temporary: the source's block may be the destination's own.
    if (source->params != nullptr) {
        const CurveParams values = *source->params;
        destination->own_params = values;
    }
    destination->params = &destination->own_params;
}
