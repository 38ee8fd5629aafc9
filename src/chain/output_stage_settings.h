// Settings of the output stages that no module record holds: the output
// delay, the final clipper's second pass and the hard limiter's second run.
#pragma once

#include <cstdint>

struct OutputStageSettings {
    // The output delay (first alternative-edge output only).
    uint8_t delay_enabled = 0;
    float delay_seconds = 0.0f;          // |value| is used
    // The final clip runs in two passes (the context's stage after the block's).
    uint8_t two_pass_clip = 0;
    // The hard limiter runs twice, with a band filter between the runs, when
    // this frequency (Hz) is below 100.
    float limiter_frequency = 20000.0f;
    // The codec feed's quadrature low-pass between the two limiter runs.
    uint8_t limiter_feed = 0;
};
