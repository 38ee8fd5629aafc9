// Settings record of the Simple Clipper, apart from its module class
// (simple_clipper.h).
#pragma once

#include <cstdint>

// The plain final clipper offered instead of the Advanced Clipper. The pages
// write it; the module reads it once per block.
struct SimpleClipperSettings {
    static constexpr float kPreAmpMin = 0.1f;
    static constexpr float kPreAmpMax = 1.5f;
    static constexpr float kPreLimitVolumeMin = 1.0f;
    static constexpr float kPreLimitVolumeMax = 3.0f;

    uint8_t enabled = 0;            // "Enabled"
    uint8_t difference = 0;         // "Difference": hear what the clipper takes away
    float pre_amp = 1.0f;           // "Pre-amp": drive into the clipper, factor 0.1 .. 1.5
    uint8_t low_cpu = 0;            // "Reduced CPU processing": sample peaks only
    uint8_t pre_limit = 0;          // "Pre-limiter enabled"
    float pre_limit_volume = 1.0f;  // "Pre-limiter relative volume": its ceiling, factor 1 .. 3
};
