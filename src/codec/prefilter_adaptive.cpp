/*
 * Smooths a block of samples in place, each output depending on state carried over from earlier
 * samples, so consecutive blocks of a stream need the same state in order. Both level detectors
 * read the unfiltered input, and the levels they leave steer the smoother at the next sample. The
 * levels and smoother output are held in locals and written back after the loop.
 */
#include "codec/prefilter_adaptive.h"

#include <cmath>
#include <initializer_list>

namespace nimbrel {

namespace {

template <typename T>
void repair(T& v) {
    // The negated test also catches NaN, which fails both comparisons.
    if (!(v > T(-4e27) && v < T(4e27))) {
        v = T(0);
    } else if (v < T(-3.9e27)) {
        v = T(-3.9e27);
    }
}

}  // namespace

void nimbrel_adaptive_filter(PrefilterState* state, float* samples, uint64_t count) {
    PrefilterState& st = *state;
    for (float* v : {&st.y, &st.F, &st.u, &st.d}) repair(*v);
    for (double* v : {&st.h[0], &st.h[1], &st.g[0], &st.g[1]}) repair(*v);
    for (int i = 0; i < 4; ++i) {
        repair(st.s[i]);
        repair(st.yb[i]);
    }
    st.pos &= 3u;

    float u = st.u;
    float d = st.d;
    float F = st.F;
    // The floor on d keeps the reciprocal at or below 1000 when the band-pass is silent.
    float e = 1.0f / (d > 0.001f ? d : 0.001f);
    for (uint64_t i = 0; i < count; ++i) {
        const float x = samples[i];
        // Smoother coefficient from the levels of the previous sample.
        const float v = e * u;
        float k = 1.0f;
        if (!(v < 0.55f)) {
            // Rescales so that w = 1 at the threshold, where q = 20/20 and k = 1, so the
            // coefficient leaves 1 without a jump. For v = 1.1, w is about 2, q about 0.71 and k
            // about 0.92.
            const float w = v * 1.8181818f;
            const float q = (2.0f * w + 18.0f) / (11.0f * w + 9.0f);
            k = (2.0f - q) * q;
        }
        // First-order high-pass and its level.
        const double h = static_cast<double>(x) * 0.6079896496231161;
        const double g = h + (0.2159792992 * st.g[0] - st.h[0]);
        st.h[1] = st.h[0];
        st.h[0] = h;
        st.g[1] = st.g[0];
        st.g[0] = g;
        const float ul = 0.99f * u + 0.00999999f * std::fabs(static_cast<float>(g));
        u = ul < 1.0f ? ul : 1.0f;
        // The smoother, one fused multiply-add.
        F = std::fma(x - F, k, F);
        // Fourth-order band-pass over the rings and its level.
        const uint32_t p = st.pos;
        const double s = static_cast<double>(x) * 0.034835352545500305;
        // Slot p holds the oldest entry and p + 3 the newest; slot p must be read here before the
        // new values overwrite it.
        const double y = s - 2.0 * st.s[(p + 2) & 3] + st.s[p] + 3.3547207868 * st.yb[(p + 3) & 3] -
                         4.2731170649 * st.yb[(p + 2) & 3] + 2.465807258 * st.yb[(p + 1) & 3] -
                         0.548193795 * st.yb[p];
        st.s[p] = s;
        st.yb[p] = y;
        st.pos = (p + 1) & 3;
        st.y = static_cast<float>(y);
        const float dl = 0.99f * d + 0.00999999f * std::fabs(st.y);
        d = dl < 1.0f ? dl : 1.0f;
        e = 1.0f / (d > 0.001f ? d : 0.001f);
        samples[i] = F;
    }
    st.u = u;
    st.d = d;
    st.F = F;
}

}  // namespace nimbrel
