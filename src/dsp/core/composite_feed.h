// The multiplex composite of a block, as a module that measures it sees the
// coder: a service of the block (ModuleServices::composite) that the chain
// provides where the block has carrier tables to code with.
#pragma once

#include <cstdint>

class CompositeFeed {
public:
    // Set by the feed when block_4x holds the current block's composite at 4x
    // the rate; a module that measures no composite for the block clears it.
    uint8_t composite_ready = 0;
    // The feed's own keep byte, passed on to HalfSpectrumForward when the
    // module asks the feed to keep the composite.
    uint8_t keep = 0;
    // The feed's 4x-rate block buffer: 4 L values for a block of L (null: none).
    float* block_4x = nullptr;

    // Turns channel 0 and channel 1 at 4x the rate (4 L values each, a quarter
    // of their amplitude) into the composite signal at 4x the rate, written over
    // `first`. May set composite_ready.
    virtual void HalfSpectrumForward(int32_t type, float* first, float* second, int32_t length,
                                     uint8_t keep_byte) = 0;

protected:
    ~CompositeFeed() = default;
};
