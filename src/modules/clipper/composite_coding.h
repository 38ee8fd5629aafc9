// Half-block resampling of the final clipper's composite passes.
//
// A composite pass takes one half of the block (part 1 = [0, n/2), part 2 =
// [n/2, n)) or the whole block (part 3) of both channels to four times the
// block rate (Clip2Ch::UpsampleHalf), codes them into the FM stereo composite
// (NimbrelFeedModule::EncodeComposite), clips it, decodes it
// (NimbrelFeedModule::DecodeComposite) and brings both channels back to the
// block rate (Clip2Ch::DownsampleHalf). UpsampleCompositeHalf and
// DownsampleCompositeHalf take one 4x signal to 16x and back.
//
// Ranges (n = the clipper's size):
//   part | block rate  | 4x        | 16x
//   1    | [0, n/2)    | [0, 2n)   | [0, 8n)
//   2    | [n/2, n)    | [2n, 4n)  | [8n, 16n)
//   3    | [0, n)      | [0, 4n)   | [0, 16n)
// The upsamplers treat every part other than 1 and 2 as 3; the downsamplers
// have no whole-block form and treat every part other than 1 as 2.
//
// Scale: interpolations divide by their inverse size, so a 4x signal carries a
// quarter and a 16x signal a sixteenth of the block-rate amplitude; the
// decimations restore it (the round trip is unity in the pass band).
//
// The two halves may run at the same time on two threads: each part has its
// own spectrum scratch, zero-padding memory and FFT work area (part 1 the
// clipper's fft_work, part 2 and the whole block channel_fft_work; an area of
// the state below when those are null). The methods are declared on Clip2Ch
// (clip_objects.h) and defined in composite_coding.cpp.
#pragma once

#include <cstdint>

// Spectrum scratch and zero-padding memory of the four resampling methods.
// Lives inside the clipper; nothing is allocated after construction.
struct CompositeResampleState {
    static constexpr int32_t kMaxBlock = 4096;
    // 4x interpolation: whole block (and part 1) 4n + 2, part 2 2n + 2 floats per channel.
    static constexpr int32_t kUpWholeFloats = 4 * kMaxBlock + 16;
    static constexpr int32_t kUpHalfFloats = 2 * kMaxBlock + 16;
    // 16x interpolation of one signal: whole 16n + 2, part 2 8n + 2.
    static constexpr int32_t kCompWholeFloats = 16 * kMaxBlock + 16;
    static constexpr int32_t kCompHalfFloats = 8 * kMaxBlock + 16;
    // FFT work area of the largest transform (16n points).
    static constexpr int32_t kWorkFloats = 16 * kMaxBlock;

    // Zero padding last written into one part's scratch: slots [first, last].
    // The whole-block form shares part 1's scratch; its padding range always
    // differs from part 1's, so a switch between the two rewrites the padding.
    struct Padding {
        int32_t first = -1;
        int32_t last = -1;
    };

    alignas(64) float up_part1[2][kUpWholeFloats];  // part 1 and the whole block
    alignas(64) float up_part2[2][kUpHalfFloats];
    Padding up_padding[2];

    alignas(64) float comp_part1[kCompWholeFloats];  // part 1 and the whole block
    alignas(64) float comp_part2[kCompHalfFloats];
    Padding comp_padding[2];

    alignas(64) float down_scratch[2][kUpHalfFloats];        // per part, 2n + 2
    alignas(64) float down_comp_scratch[2][kCompHalfFloats]; // per part, 8n + 2

    alignas(64) float own_work[2][kWorkFloats];  // used when the clipper's work areas are null
};
