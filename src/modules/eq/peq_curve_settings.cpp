/*
 * Fills a curve record with defaults; the curve is zeroed after Init, so it ends flat whatever
 * Init leaves there.
 */
#include "modules/eq/peq_curve_settings.h"

#include <algorithm>
#include <iterator>

void PeqCurveSettings::SetDefaults() {
    state.Init();
    std::fill(std::begin(state.curve), std::end(state.curve), 0.0f);
    curve_flags[0] = 1;
    curve_flags[1] = 1;
    gain = 1.0f;
    step = 0.0078125f;
}
