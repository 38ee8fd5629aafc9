// Clip kernels of the composite clip passes and the state of the 8x clip pass.
//
// The kernels clip a composite signal sampled k times per envelope entry
// (k = 4 for the 4x clip pass, 8 for the 8x pass, 16 for the RF-mask pass):
// entry i governs samples [k i, k i + k) and their threshold t = level x
// envelope[i]. Every kernel works in place over the entries [start, end).
//
//  - Mode kernel (amount a): e = x - clamp(x, -t, t); y = x - a e, kept on
//    the side of zero it started on; a = 1 is exactly the hard clip.
//  - Type-1 kernel: y = clamp(x, -t, t); the side buffer gets |x - y|.
//  - Smart-reflected kernel (cap c in [0.5, 0.875]): the excess e is
//    reflected back below the threshold by e r / (1 - r), r = the excess
//    relative to the side value this position kept from the previous call
//    (capped at c), never more than |y|; the side value becomes the total
//    amount removed.
//
// Each kernel has a generic form (every entry of the range, exact
// divisions) and a four-lane form (runtime/simd4.h) over whole groups of
// four entries, start and end rounded down to multiples of 4. The mode and
// type-1 twins agree bit for bit on finite data; the four-lane smart-reflected
// kernel floors the side value at 1e-11 and forms both divisions with the 8-bit
// reciprocal estimate. The generic smart-reflected kernel writes
// "Clip2Ch::clip_hard_smartreflected_upsampledX_1ch not optimized\n" to
// standard error once per process.
#pragma once

#include <cstdint>

// Spectrum scratch and zero-padding memory of the 8x clip pass (inside the
// clipper; nothing is allocated per block). Part 1 uses index 0, part 2 index 1.
struct UpsampledClipState {
    static constexpr int32_t kMaxBlock = 4096;
    static constexpr int32_t kSpectrumFloats = 4 * kMaxBlock + 16;  // 4n + 2 and spare
    alignas(64) float up_spectrum[2][kSpectrumFloats];
    alignas(64) float down_spectrum[2][kSpectrumFloats];
    int32_t padded_first[2] = {-1, -1};  // zero slots last written into up_spectrum
    int32_t padded_last[2] = {-1, -1};
};

namespace clip_kernels {

void ClipKernelModeGeneric(float* signal, const float* envelope, int32_t start, int32_t end, int32_t k,
                           float amount, float level);
void ClipKernelModeVec(float* signal, const float* envelope, int32_t start, int32_t end, int32_t k, float amount,
                       float level);

void ClipKernelType1Generic(float* signal, float* side, const float* envelope, int32_t start, int32_t end,
                            int32_t k, float level);
void ClipKernelType1Vec(float* signal, float* side, const float* envelope, int32_t start, int32_t end, int32_t k,
                        float level);

void clip_hard_smartreflected_upsampledX_1ch(float* signal, float* side, const float* envelope, int32_t start,
                                             int32_t end, int32_t k, float level, float cap);
void clip_hard_smartreflected_upsampledX_1ch_vec(float* signal, float* side, const float* envelope,
                                                 int32_t start, int32_t end, int32_t k, float level, float cap);

// Whether the generic smart-reflected kernel has announced itself.
bool smartreflected_notice_printed();

// Envelope kernel: the 16 samples of each entry i in [first, end) become
// clamp(x, -t, t), t = h x g[i]. The four-lane form covers entries
// 4 trunc(first/4) .. 4 trunc(end/4).
void EnvelopeKernel(float* signal, const float* g, int32_t first, int32_t end, float h);
void EnvelopeKernelVec(float* signal, const float* g, int32_t first, int32_t end, float h);

// Picks and runs one clip kernel the way every composite clip pass does:
// mode_kernel -> the mode kernel with `amount`; else clip_type 1 -> type-1;
// else the smart-reflected kernel with cap PushBackFactor(reflect). The
// four-lane form runs when use_vector is set.
void RunClipKernel(bool use_vector, bool mode_kernel, int32_t clip_type, float* signal, float* side,
                   const float* envelope, int32_t start, int32_t end, int32_t k, float level, float reflect,
                   float amount);

}  // namespace clip_kernels
