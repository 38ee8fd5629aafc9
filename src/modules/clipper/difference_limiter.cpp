// Stereo difference limiter (see difference_limiter.h).
#include "modules/clipper/difference_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/filters/fft_resample.h"
#include "dsp/filters/windows.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/spectral_limit.h"
#include "modules/clipper/spectral_toolkit.h"
#include "runtime/scratch_pool.h"

namespace clip_difference {

namespace {

// The ceiling falls as the sum grows. The straight line replaces the root below m = 0.3535, where
// both give about 0.592. With s = 1 the result runs from about 1.33 for a zero sum to 0.17 at the
// cap of 2, which keeps it above zero for the divisions by it.
inline float ceiling_of(float l, float r, float g, float s) {
    const float m = std::min(std::fabs(l + r) * g, 2.0f) * s;
    const float f = m < 0.3535f ? m * 0.990099f * 0.70710677f + 0.34412062f : std::sqrt(m * 0.990099f);
    return (2.0f - 1.277f * f) * 0.85f;
}

inline float difference_of(float l, float r, float g, float s) {
    return std::fabs((l - r) * s * 0.98039216f * g);
}

// Oversampled buffer (4N samples) back to N samples in place.
void to_block_rate(int32_t order, float* work, float* x) {
    // x needs room for 4n + 2 floats, since the top bin is unpacked into slots m and m + 1. Slot n
    // then supplies the top bin of the n-point inverse.
    const int32_t n = 1 << order, m = 4 * n;
    RealFftSetup::Forward(fft_setups[order + 2], x, x, work);
    x[m] = x[1];
    x[1] = 0.0f;
    x[m + 1] = 0.0f;
    x[1] = x[n];
    RealFftSetup::Inverse(fft_setups[order], x, x, work);
    const float s = 1.0f / static_cast<float>(n);
    for (int32_t i = 0; i < n; i++) x[i] *= s;
}

clip_spectral::SpectralLimitView limit_view(ChannelClipper& c) {
    clip_spectral::SpectralLimitView v;
    v.fft_size = c.size;
    v.fft_order = c.log2_size;
    v.fft_work = c.fft_work;
    // The view only borrows the clipper's memory: the rows must have been readied and the window
    // table built before it is used.
    v.limit_tables = &c.short_limits[0][0];
    v.limit_table_rows = kClipShortLimitRows;
    v.overlap_window = c.window_table;
    v.limit_output = c.alt_block;  // the road is done with its working blocks
    return v;
}

}  // namespace

float DifferenceCeiling(float sum_measure, float scale) {
    // |l + r| g = sum_measure with g = 1, l + r >= 0.
    return ceiling_of(sum_measure, 0.0f, 1.0f, scale);
}

void LimitDifference(float* L, float* R, int32_t count, const float* level_gain, const float* env, float s,
                     int32_t pass) {
    for (int32_t i = 0; i < count; i++) {
        // Four oversampled samples share one gain and envelope entry, so count = 4n reads n
        // entries.
        const int32_t k = i >> 2;
        const float g = level_gain[k] / 8192.0f;
        const float c = env[k] * 8192.0f;
        float l = L[i], r = R[i];
        const float t = ceiling_of(l, r, g, s);
        const float d = difference_of(l, r, g, s);
        if (d > t) {
            float q = t / d;
            // Later passes pull harder than the ceiling asks: for q = 0.9, pass 3 applies 0.81 and
            // pass 5 about 0.656.
            if (pass >= 3) q = std::pow(q, static_cast<float>(pass - 1));
            const float sum = l + r, diff = l - r;
            // Scales the difference and keeps the sum, so the ceiling itself stays put. With g = s
            // = 1, l = 1 and r = -1 give t = 1.327, d = 1.961 and q = 0.677, hence l = 0.677 and r
            // = -0.677. The envelope clamp below may still change the sum.
            l = (sum + q * diff) * 0.5f;
            r = (sum - q * diff) * 0.5f;
        }
        L[i] = std::max(std::min(l, c), -c);
        R[i] = std::max(std::min(r, c), -c);
    }
}

float MeasureExcess(const float* L, const float* R, int32_t count, const float* level_gain, float s) {
    float e = 0.0f;
    for (int32_t i = 0; i < count; i++) {
        const float g = level_gain[i >> 2] / 8192.0f;
        const float t = ceiling_of(L[i], R[i], g, s);
        const float d = difference_of(L[i], R[i], g, s);
        // Above 1 means over the ceiling. An empty range gives 0, and a NaN ratio leaves e as it
        // was.
        e = std::max(e, d / t);
    }
    return e;
}

bool Run(Clip2ChStage& st, const ClipCall& call) {
    ClipBlock* block = call.block;
    if (!block || !block->pool || !block->buffers || !block->buffers->level_gain || !block->buffers->env_buf ||
        !st.scratch_out || !call.spectrum) {
        return false;
    }
    ChannelClipper* ch[2] = {st.channel_clipper[0], st.channel_clipper[1]};
    if (!ch[0] || !ch[1]) return false;
    // Claimed after the other checks, so no early return has a buffer to give back.
    st.keep = claim_ss(block->pool);
    if (!st.keep) return false;

    const int32_t n = st.framing().size, order = st.framing().log2_size;
    const float* gain = block->buffers->level_gain;
    const float* env = block->buffers->env_buf;
    const float s = st.params().difference_scale;
    const int32_t shift = st.params().settings.clipper_filter_n7_reps20 ? 7 : 8;
    const int32_t W = 1 << shift, H = W / 2;

    // 1. Windows, rebuilt only when their length or hop changes.
    if (W != st.window_cache_length || H != st.window_cache_hop) {
        st.window_cache_length = W;
        st.window_cache_hop = H;
        make_overlap_window(ch[0]->window_table, W, H);
        for (int32_t i = 0; i < W; i++) {
            // The root is taken once, of a freshly made window, and copied so both channels share
            // it. The cache sees only length and hop, so other writes to window_table would go
            // unnoticed.
            const float x = std::sqrt(ch[0]->window_table[i]);
            ch[0]->window_table[i] = x;
            ch[1]->window_table[i] = x;
        }
    }
    // 2. Keep the clipped pair.
    float* out[2] = {st.scratch_out, st.scratch_out + kBlockChannelStride};
    // The output stays untouched until step 7; the passes work on the oversampling buffers.
    float* keep[2] = {st.keep, st.keep + kBlockChannelStride};
    float* os[2] = {st.os_left, st.os_right};
    for (int32_t c = 0; c < 2; c++) {
        std::memcpy(keep[c], out[c], sizeof(float) * n);
        std::memcpy(os[c], out[c], sizeof(float) * n);
    }
    auto references = [&]() {
        // Refreshed before each pass, so the reference is the clipped pair and not the previous
        // pass's result.
        for (int32_t c = 0; c < 2; c++) std::memcpy(ch[c]->level_copy, keep[c], sizeof(float) * n);
    };
    auto oversample = [&]() {
        for (int32_t c = 0; c < 2; c++) fft_resample_in_place(ch[c]->log2_size, ch[c]->fft_work, os[c], 4);
    };
    auto back = [&](bool first) {
        for (int32_t c = 0; c < 2; c++) {
            to_block_rate(order, ch[c]->fft_work, os[c]);
            // The windows of W samples at a hop of H that the pass reads rows for.
            const int32_t B = ch[c]->size;
            // Must come before the limit pass that uses the rows. A block of 4096 with W = 256 and
            // H = 128 has 31 windows; one shorter than W has none.
            ch[c]->ReadyShortRows(B >= W ? (B - W) / H + 1 : 0);
            clip_spectral::SpectralLimit(limit_view(*ch[c]), call.spectrum, shift, W, W - H, os[c],
                                         ch[c]->level_copy, first ? 1u : 0u);
        }
    };
    // 3. Six passes.
    for (int32_t p = 0; p < 6; p++) {
        references();
        oversample();
        LimitDifference(os[0], os[1], 4 * n, gain, env, s, p);
        back(p == 0);
    }
    // 4.-6. The last measure.
    references();
    oversample();
    // Measured at 4x before the last spectral limit. The call after it is still needed, as step 7
    // mixes at block rate.
    const float e = MeasureExcess(os[0], os[1], 4 * n, gain, s);
    back(false);
    // 7. Replace the output only when the difference still stands out.
    if (e > kExcessLimit && n >= 1) {
        // a is below 1 here: at twice the limit it is 0.5, turning 1 and 0 into 0.75 and 0.25. The
        // sum is kept and neither channel exceeds the larger input. Otherwise the passes' result
        // is dropped and the clipped pair stands.
        const float a = kExcessLimit / e;
        for (int32_t j = 0; j < n; j++) {
            const float l = os[0][j], r = os[1][j];
            out[0][j] = ((l + r) + a * (l - r)) * 0.5f;
            out[1][j] = ((l + r) - a * (l - r)) * 0.5f;
        }
    }
    // 8.
    release_ss(block->pool, st.keep);
    st.keep = nullptr;
    return true;
}

}  // namespace clip_difference
