// A block as interleaved (left, right) pairs in one scratch set, with a second
// set that a module writes its result into. For a module whose input the
// chain keeps beside its result, because a later stage reads both.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"

class PairedBlock {
public:
    // Floats of one set: as many as the two channel buffers of a block.
    static constexpr int32_t kSetFloats = 2 * StereoBlock::kStride;

    PairedBlock(float* input, float* output, int32_t length, const ModuleServices* services = nullptr)
        : input_(input), output_(output), length_(length), services_(services) {}

    // `length` pairs in, and as many pairs of the result out (a set apart
    // from the input).
    float* input() const { return input_; }
    float* output() const { return output_; }
    int32_t length() const { return length_; }
    // The services of the thread that runs the block (all null when none).
    const ModuleServices& services() const { return services_ ? *services_ : kNone; }

private:
    static constexpr ModuleServices kNone{};
    float* input_;
    float* output_;
    int32_t length_;
    const ModuleServices* services_;
};
