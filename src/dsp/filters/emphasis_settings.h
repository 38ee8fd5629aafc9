// Settings record of the FM emphasis filters, apart from the filter classes
// (emphasis_filter.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/filters/response_curve.h"

// The emphasis record that the processing settings hold (the FM pre-emphasis
// settings, the per-stage records of the final clipper, ...).
struct EmphasisSettings {
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    // 50 us, curve off, the curve record at its emphasis defaults.
    void SetDefaults();

    int32_t emphasis = 0;   // 0: 50 us, 1: 75 us, anything else: no emphasis
    uint8_t curve_on = 0;   // 1: add the equalizer curve
    ResponseCurve curve;    // the equalizer curve record
};
