// One emphasis filter's response on each channel of a block, inside the
// block's FFT (the output modules' emphasis steps share it).
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "dsp/filters/emphasis_filter.h"
#include "runtime/scratch_pool.h"

// `filter` is the module's own, designed for 2^log2_size points; the spectrum
// and the FFT work area come from the thread's pool (one set holds both),
// the filter's own areas only without a pool. The channel order flips.
inline void emphasis_pass(EmphasisFilter& filter, int32_t log2_size, StereoBlock& block, const char* label) {
    const int32_t n = int32_t{1} << log2_size;
    ScratchPool* pool = block.services().pool;
    float* set = pool ? claim_ss(pool, label) : nullptr;
    for (int32_t i = 0; i < block.channels(); i++) {
        const int32_t channel = block.first_channel() ? block.channels() - 1 - i : i;
        if (set)
            filter.ApplyToChannel(block.channel(channel), set, set + n + 64);
        else
            filter.ApplyToChannel(block.channel(channel));
    }
    if (set) release_ss(pool, set);
    block.FlipOrder();
}
