// Settings record of the dequantizer, apart from its module class
// (dequantizer.h).
#pragma once

#include <cstdint>

// The dequantizer section of the settings record (read every block, no lock).
struct DequantizerSettings {
    uint8_t on = 0;                    // "DqEnable"; evaluated by the chain
    float quality = 0.8f;              // "DqQual": sets the number of iterations
    float step_reduction = 0.71f;      // "DqStepRd": ratio v of consecutive thresholds
    float bits = 16.0f;                // "DqBits": word length of the input
    float maximum_reduction = 2.0f;    // "DqMxRed": largest reduction of a bin, x expected noise
    float reduction_start = 1.0f;      // "DqRdStar": sum of all thresholds, x largest reduction
    int32_t sizes = 2;                 // "DqSizes": 0 whole block; 1 + 512; 2+ + 1,024, 512, 256
    uint8_t hear = 0;                  // "DqHear"; handled by the chain
};
