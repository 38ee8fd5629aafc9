/*
 * Multiplies interleaved complex bins by one gain per bin, for one spectrum or for two that share
 * a gain table. The four-lane functions let scale_four_bins do the full groups and hand the first
 * bin left over to scale_pairs; the generic functions use scale_pairs for the whole range. No
 * state is kept between calls.
 */
#include "dsp/filters/spectrum_gains.h"

#include "runtime/simd4.h"

namespace {

// Bins [first, first + 4m) four at a time: the four gains are spread to
// (g0 g0 g1 g1) and (g2 g2 g3 g3) so that each multiplies one complex pair.
// Returns the first bin not handled.
template <class Ops>
int32_t scale_four_bins(int32_t first, int32_t end, const float* gains, const float* src, float* dst) {
    using V = typename Ops::V;
    int32_t k = first;
    // With first = 3 and end = 12 the steps start at bins 3 and 7, and 11 is returned, leaving one
    // bin for the scalar tail. A group may start at any bin, hence the unaligned loads.
    for (; end - k >= 4; k += 4) {
        const V g = Ops::loadu(gains + k);
        V lo, hi;
        Ops::interleave(g, g, lo, hi);
        const V x0 = Ops::loadu(src + 2 * k);
        const V x1 = Ops::loadu(src + 2 * k + 4);
        Ops::storeu(dst + 2 * k, x0 * lo);
        Ops::storeu(dst + 2 * k + 4, x1 * hi);
    }
    return k;
}

inline void scale_pairs(int32_t first, int32_t end, const float* gains, const float* src, float* dst) {
    for (int32_t k = first; k < end; k++) {
        const float g = gains[k];
        dst[2 * k] = src[2 * k] * g;
        dst[2 * k + 1] = src[2 * k + 1] * g;
    }
}

}  // namespace

void spectrum_apply_gains(int32_t first, int32_t end, const float* gains, const float* src_a,
                          const float* src_b, float* dst_a, float* dst_b) {
    if (first >= end) return;
    const int32_t tail_a = scale_four_bins<Simd4Native>(first, end, gains, src_a, dst_a);
    // The returned index is not needed: it depends on first and end alone, so tail_a holds for
    // both spectra.
    scale_four_bins<Simd4Native>(first, end, gains, src_b, dst_b);
    scale_pairs(tail_a, end, gains, src_a, dst_a);
    scale_pairs(tail_a, end, gains, src_b, dst_b);
}

void spectrum_apply_gains_pairs(int32_t first, int32_t end, const float* gains, const float* src_a,
                                const float* src_b, float* dst_a, float* dst_b) {
    if (first >= end) return;
    scale_pairs(first, end, gains, src_a, dst_a);
    scale_pairs(first, end, gains, src_b, dst_b);
}

void spectrum_scale_bins(int32_t first, int32_t end, const float* gains, const float* src, float* dst) {
    if (first >= end) return;
    const int32_t tail = scale_four_bins<Simd4Native>(first, end, gains, src, dst);
    scale_pairs(tail, end, gains, src, dst);
}

void spectrum_scale_bins_pairs(int32_t first, int32_t end, const float* gains, const float* src,
                               float* dst) {
    // An empty range needs no check of its own, as the loop then makes no pass.
    scale_pairs(first, end, gains, src, dst);
}
