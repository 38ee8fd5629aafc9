// Block channels to interleaved frames and back, with the four-lane forms of
// the transform packing where the length allows.
#include "chain/channel_pairs.h"

#include "dsp/core/module.h"

void chain_interleave(const float* block, int32_t channels, float* set, int32_t n) {
    StereoBlock(const_cast<float*>(block), channels, n).ToPairs(set, n);
}

void chain_deinterleave(const float* set, int32_t channels, float* block, int32_t n) {
    StereoBlock(block, channels, n).FromPairs(set, n);
}
