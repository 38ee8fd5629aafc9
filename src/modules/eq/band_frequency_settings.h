// Band tables of the equalisers: band frequencies with a limit, gains and
// widths, and the record of band frequencies chosen by two flags.
#pragma once

#include <cstdint>

// Ten band frequencies with a limit, gains and widths.
struct TenBandFrequencies {
    float frequencies[10] = {};  // Hz
    float limit = 0.0f;          // Hz
    float gains[10] = {};
    float widths[10] = {};

    void SetDefaults();
};

// Seven band frequencies with a limit, gains and widths.
struct SevenBandFrequencies {
    float frequencies[7] = {};  // Hz
    float limit = 0.0f;         // Hz
    float gains[7] = {};
    float widths[7] = {};

    void SetDefaults();
};

// A record of band frequencies chosen by two flags.
struct NineFrequencySettings {
    uint8_t first_flag = 0;   // selector
    uint8_t second_flag = 0;  // selector
    int32_t counts[3] = {};
    float frequencies[10] = {};
    float factors[2] = {};
    float further[2] = {};

    // counts 32, 1, 2; frequencies 200, 150, 400, 250, 4,500, 300, 5,000, 300,
    // 9,000, 6,000; factors 0.5 and 1.0 (first flag set: 0.25 and 1.41);
    // further values 11,025 and 9,200 (first flag set: 800 and 600), both 0
    // with the second flag set.
    void SetDefaults();
};
