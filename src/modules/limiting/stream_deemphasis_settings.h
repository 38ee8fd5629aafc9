// Settings record of the streaming outputs' de-emphasis, apart from its
// module class (stream_deemphasis.h).
#pragma once

#include <cstdint>

// Two first-order de-emphasis steps on the written output: the one of the
// limiting page ("Reduce highs on streaming outputs") and the one of the HD
// page. The chain copies the page values in before each block.
struct StreamDeemphasisSettings {
    static constexpr float kTimeMax = 25.0f;  // us

    uint8_t on[2] = {0, 0};             // "De-emhpasize stream"
    float time_us[2] = {0.0f, 0.0f};    // "De-emhpasize stream time", 0 .. 25 us
};
