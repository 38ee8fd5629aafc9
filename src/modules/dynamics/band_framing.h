// The framing of a band engine's stand-alone blocks, as the engines' block
// steps take it.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/module.h"

// The block format of `spec` (no pool: a block brings its own).
inline BlockFormat band_block_format(const BlockSpec& spec) {
    BlockFormat f;
    f.length = spec.length;
    f.overlap = spec.overlap;
    f.log2_size = spec.log2_size;
    f.rate = spec.rate;
    f.half_overlapped = 2 * spec.overlap > spec.length ? 1 : 0;
    return f;
}

// Whether a band engine can run blocks of `spec`: FFT sizes 2^lowest_log2 to
// 4,096 (a channel row's), a rate, and a length that fits the FFT size.
inline bool band_framing_fits(const BlockSpec& spec, int32_t lowest_log2) {
    return spec.log2_size >= lowest_log2 && spec.log2_size <= 12 && spec.rate > 0.0f && spec.length > 0 &&
           spec.length <= (1 << spec.log2_size);
}
