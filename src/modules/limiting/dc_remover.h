// DC remover after the Advanced Clipper.
//
// Clipping an asymmetric waveform leaves an offset: the clipper takes more off
// one polarity than off the other. With the switch on, each block's offset is
// taken off each channel, after the clipper and the output limiter. A block
// holds the programme times the block body's input window b, so the block's
// offset is D = sum(x) / sum(b), and what comes off is D b: the part of the
// block that a constant D would have been. The blocks overlap and reach the
// output through overlap-add windows whose products with b sum to one, so the
// output loses a moving average of itself over about one block: the offset and
// the lowest frequencies (a few hertz at the usual block sizes). Taking the
// offset off may move a clipped peak past the ceiling by as much as the offset
// was - the reason the page says it reduces quality. No state, no buffers: one
// module serves every thread.
#pragma once

#include <cstdint>

#include "modules/limiting/dc_remover_settings.h"

class DcRemover {
public:
    static constexpr int32_t kChannelStride = 4224;  // floats between channel buffers

    // Takes the offset off each of `channel_count` (1 or 2) channel buffers of
    // `length` samples, kChannelStride apart. `window` is the block's input
    // window b (`length` values; null: a flat window). Nothing for length < 1
    // or a window that sums to zero.
    static void Process(float* channels, int32_t channel_count, int32_t length, const float* window);
};
