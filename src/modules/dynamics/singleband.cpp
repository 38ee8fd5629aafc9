/*
 * Gives the module object its starting state; a later Reset clears the flag but keeps factors and
 * table.
 */
#include "modules/dynamics/singleband.h"

#include <algorithm>
#include <iterator>

Singleband::Singleband(const SinglebandSettings* settings_)
    : settings(settings_), factors{1.0f, 1.0f}, state_flag(0) {
    std::fill(std::begin(table), std::end(table), 0.0f);
    Singleband::Reset();
}

Singleband::~Singleband() = default;

void Singleband::Reset() {
    DspModule::Reset();
    state_flag = 0;
}
