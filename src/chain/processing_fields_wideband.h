// Parameters of the wideband compressor's side-chain page and of the old
// wideband compressor page that the processing settings record does not hold
// yet: the side-chain equalizer switch and curve, and the old compressor's
// switches, speeds and RMS-style values.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

struct WidebandFields {
    uint8_t peq_on = 0;
    PeqState sidechain_peq{};
    uint8_t old_on = 0;
    uint8_t old_diff = 0;
    uint8_t old_agc_style = 0;
    float old_maxvol = 1.0f;
    float old_upspeed = 0.0001f;
    float old_downspeed = 0.001f;
    float old_limiter = 0.0f;
    float old_agc_target_level = 87100.0f;  // 0 dB
    float old_agc_upspeed = 0.0001f;
    float old_agc_downspeed = 0.001f;
    float old_agc_remove_peaks_above = 1.5f;
};
