// Settings record of the AM transmitter's mono downmix, apart from its module
// class (mono_downmix.h).
#pragma once

#include <cstdint>

// "AM mono output" with the AM transmitter on; the chain derives it from the
// broadcasting page.
struct MonoDownmixSettings {
    uint8_t on = 0;
};
