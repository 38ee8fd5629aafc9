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

// The dequantizer's record under the module contract: its settings and the
// options of the block, which what the stages before it did with the block
// decides (so its stage row sets them at each block edge).
struct DequantizerParams {
    DequantizerSettings record;
    uint8_t channel_thread = 1;  // channel 1 may run on the channel thread
    uint8_t windowed_block = 0;  // the block under the alternative windows (16 for the weights, 10 in, 9 out)
    uint8_t edge_blend = 0;      // the weights blended toward the block's edge level
};
