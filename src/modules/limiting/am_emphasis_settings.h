// Settings record of the AM transmitter's NRSC emphasis, apart from its module
// classes (am_emphasis.h).
#pragma once

#include <cstdint>

// The chain derives the switch of each step from the AM transmitter page:
// the pre-emphasis runs with "AM modified 75us Pre-emphasis" (AM on), the
// de-emphasis after the clippers only while "Pre-emphasized AM output" is off.
struct AmEmphasisSettings {
    uint8_t on = 0;
};
