// Parameters of the post-AGC compressor and of the first multiband compressor's
// main page that the processing settings record does not hold yet. The values
// are the processing defaults; the pages start from them.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

// The post-AGC compressor's values that have no field in its records: the
// digital set's switch, difference, level, detection, envelope values and
// side-chain curve are bound to DspSettings::envelope_1_level and
// DspSettings::envelope_1 (the records AG-C's derivation copies), the analog set's
// to its band-gain record DspSettings::gain_1 (the one AG-C2's derivation copies) and its
// level record DspSettings::gain_1_level (window, limit before compress); what
// stays here is the type choice (derived into the stage switches), the
// relative threshold (derived into the records of AG-C and AG-C2) and the
// shape display factors.
struct PostAgcCompressorFields {
    uint8_t hear = 0;
    int32_t type = 1;  // 1 "Old" (Digital), 2 "New" (Analog)
    float threshold = 1.0f;
    float attack_shape_factor = 1.0f;  // compensation shown while the auto fix is on
    float release_shape_factor = 1.0f;
};
