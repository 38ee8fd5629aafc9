// Settings record of the AM stereo (C-QUAM) bound, apart from its module class
// (cquam_clipper.h).
#pragma once

#include <cstdint>

// The chain derives it from the AM transmitter page: "AM Stereo C-QUAM" with
// the AM transmitter on and "AM mono output" off, and the clamp factors of the
// final clip (the asymmetry: "Asymmetry Strength" on the side "Asymmetry
// Direction" names, 1 on the other).
struct CquamClipperSettings {
    uint8_t on = 0;
    float upper = 1.0f;  // positive peaks of the sum may reach upper x full scale
    float lower = 1.0f;  // negative peaks of the sum may reach -lower x full scale
};
