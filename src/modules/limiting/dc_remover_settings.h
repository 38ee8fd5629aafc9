// Settings record of the DC remover after the Advanced Clipper, apart from
// its module class (dc_remover.h).
#pragma once

#include <cstdint>

// "Extra loudness - Forcibly remove DC component caused by Loudness"; the
// chain derives it from the page with the Advanced Clipper's switch.
struct DcRemoverSettings {
    uint8_t on = 0;
};
