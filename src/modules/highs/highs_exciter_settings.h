// Settings record of the highs exciter, apart from its module class
// (highs_exciter.h).
#pragma once

#include <cstdint>

// Settings record (read every block, not owned). The chain reads on,
// difference and place; Process the rest.
struct HighsExciterSettings {
    uint8_t on = 0;                 // "Highs Exciter On"
    uint8_t difference = 0;         // "Difference"
    int32_t place = 0;              // "Place in chain": which highs stage runs it
    float startFrequency = 6000.0f; // Hz, "No effect below"
    float endFrequency = 12000.0f;  // Hz, "Full effect above"
    uint8_t invert = 0;             // subtract the generated highs
    uint8_t swapChannels = 0;       // add each channel's highs to the other channel
    float strength = 1.0f;          // linear gain, 0.25 .. 8
    float partOfPeak = 0.25f;       // 0.05 .. 0.75, "Roughness"
    float adjustmentSpeed = 0.01f;  // 0.001 .. 0.1, "Tightness"
    uint8_t climbingOffset = 0;     // "Use climbing offset"
    int32_t oversampling = 1;       // 2^value times, value limited to 0 .. 2
};
