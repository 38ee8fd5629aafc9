// Parameters of the old wideband compressor page that the processing settings
// record does not hold: its block-FFT form's switch ("RMS style", derived into
// the FFT-AGC switch) and that form's values, whose units differ from the
// block-FFT engine's record and which nothing reads yet. (The side-chain page
// and the old compressor's switch, difference, maximum volume and speeds are
// bound to DspSettings::envelope_2_level and DspSettings::singleband.)
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

struct WidebandFields {
    uint8_t old_on = 0;
    uint8_t old_diff = 0;
    uint8_t old_agc_style = 0;
};
