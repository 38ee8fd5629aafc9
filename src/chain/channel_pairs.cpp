// Block channels to interleaved frames and back, with the four-lane forms of
// the transform packing where the length allows.
#include "chain/channel_pairs.h"

#include "dsp/core/dsp_module.h"
#include "runtime/simd4.h"

namespace {
constexpr int32_t kStride = 4224;
}  // namespace

void chain_interleave(const float* block, int32_t channels, float* set, int32_t n) {
    const float* left = block;
    const float* right = channels > 1 ? block + kStride : block;
    if (optimised_path() && (n & 3) == 0)
        fft_unpack_output_vec(left, right, set, n);
    else
        fft_unpack_output(left, right, set, n);
}

void chain_deinterleave(const float* set, int32_t channels, float* block, int32_t n) {
    if (channels > 1) {
        if (optimised_path() && (n & 3) == 0)
            fft_pack_input_vec(block, block + kStride, set, n);
        else
            fft_pack_input(block, block + kStride, set, n);
        return;
    }
    for (int32_t i = 0; i < n; i++) block[i] = (set[2 * i] + set[2 * i + 1]) * 0.5f;
}
