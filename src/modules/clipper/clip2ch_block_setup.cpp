// Per-block set-up of the chain's own two-channel clipper and the RF-mask
// pre-gain (Clip2Ch::PrepareBlock).
//
// The pre-gain lowers the stereo block, before the clipping stages, wherever
// the FM signal of its composite would exceed the RF mask: the 4x composite of
// the block is overlap-added into a 65,536-sample ring, read back with its end
// blended into the samples before its start (so that the block is periodic for
// the transform), raised to 16x and measured by the mask analysis. The level
// array becomes a gain envelope (fourth root, at least 1, falling by at most
// 0.00005 per sample on both sides of a peak) by which both channels are
// divided, raised per sample to min(1 / (wA wS), 50) so that the windowed
// overlap-add of the chain sees the intended gain.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/analysis/spectral_workspace.h"
#include "dsp/core/numeric_estimates.h"
#include "modules/clipper/estimate_fast.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/mpx/nimbrel_feed.h"

void Clip2Ch::QuarticRootTable(int32_t count, const float* in, float* out) {
    for (int32_t i = 0; i < count; i++) {
        const float x = in[i];
        const double v = x > 1.0f ? static_cast<double>(x) : 1.0;  // NaN counts as below 1
        out[i] = static_cast<float>(std::sqrt(std::sqrt(v)));
    }
}

void Clip2Ch::QuarticRootTableVec(int32_t count, const float* in, float* out) {
    const int32_t whole = count / 4 * 4;
    for (int32_t i = 0; i < whole; i += 4) {
        for (int32_t lane = 0; lane < 4; lane++) {
            const float x = max_num(in[i + lane], 1.0f);
            out[i + lane] = clip_estimates::rsqrt(clip_estimates::rsqrt(x));
        }
    }
}

void Clip2Ch::PrepareBlock(const MaskBlockInfo& info, const FftBufferPair* buffers, ChannelJobs* job_channel,
                           float* block, NimbrelFeedModule* feed, uint8_t quadrature_flag) {
    if (!FrameMaskBlock(info, buffers, job_channel, feed)) return;
    if (!block || !feed) {
        channel_fft_work = nullptr;
        return;
    }
    const int32_t n = size;
    const int32_t length = std::min(std::max(info.length, 0), n);
    CompositeIntoRing(info, block, length, quadrature_flag);
    MeasureMask();
    ApplyMaskGain(info, block, length);
    channel_fft_work = nullptr;
}

// Steps 1 to 3: the framing, the first block's mask gains of 1.0 and the
// block's FFT buffers; false (nothing set up) for an order outside 6 .. 12 or
// without the mask state.
bool Clip2Ch::FrameMaskBlock(const MaskBlockInfo& info, const FftBufferPair* buffers, ChannelJobs* job_channel,
                             NimbrelFeedModule* feed) {
    const int32_t order = info.order;
    if (order < 6 || order > kClipMaxOrder || !vardek) return false;
    SetSizeFields(order);
    rate = info.rate;
    feed_module = feed;
    channel_thread = job_channel;
    VardekState& v = *vardek;
    if (spectral_workspace) {
        spectral_workspace->rate = 4.0f * info.rate;
        if (spectral_workspace->log2_size != order) spectral_workspace->SetFftSize(order);
    }
    v.analyser.sample_rate = 4.0f * info.rate;
    v.analyser.fft_size = size;

    if (v.mask_reset_request & 1) {
        v.mask_reset_request &= static_cast<uint8_t>(~1u);
        std::fill(v.vardek_mask, v.vardek_mask + VardekState::kRingFloats, 1.0f);
    }

    if (buffers) {
        AttachFftBuffers(buffers);
        channel_fft_work = buffers->fft_work;
    }
    return true;
}

// Steps 4 to 8: the block's 4x composite overlap-added into the ring (every
// index modulo 65,536) and read back as the block's composite, its end faded
// into the ring samples before the block's start.
void Clip2Ch::CompositeIntoRing(const MaskBlockInfo& info, float* block, int32_t length, uint8_t quadrature_flag) {
    VardekState& v = *vardek;
    const int32_t n = size;
    const int32_t V = std::min(std::max(info.overlap, 0), length);
    const int32_t H = std::max(info.hop, 0);
    const float* wS = info.synthesis_window;
    UpsampleHalf(3, block, block + kBlockChannelStride, ring_a, ring_b);
    feed_module->EncodeComposite(3, ring_a, ring_b, n, quadrature_flag);

    constexpr int32_t kMask = VardekState::kRingFloats - 1;
    float* ring = v.composite_ring;
    const int32_t p = v.composite_ring_pos;
    const int32_t N4 = 4 * length;
    const int32_t O = 4 * V;
    for (int32_t j = 0; j < N4; j++) {
        const float w = wS ? wS[j / 4] : 1.0f;
        float& r = ring[(p + j) & kMask];
        r = j < O ? r + ring_a[j] * w : ring_a[j] * w;
    }
    v.composite_ring_pos = (p + 4 * H) & kMask;

    // The rest of the 4n samples (a block shorter than n) is zero.
    float* cb = v.composite_block;
    for (int32_t j = 0; j < N4; j++) cb[j] = ring[(p + j) & kMask];
    std::fill(cb + N4, cb + 4 * n, 0.0f);

    // A block shorter than 128 samples blends over its whole length.
    const int32_t blend = std::min(512, N4);
    const float step = 1.0f / static_cast<float>(blend > 0 ? blend : 1);
    for (int32_t k = 0; k < blend; k++) {
        const float f = static_cast<float>(k) * step;
        const int32_t j = N4 - blend + k;
        cb[j] = f * ring[(p - blend + k) & kMask] + (1.0f - f) * cb[j];
    }
}

// Steps 9 and 10: the composite at 16x and the mask measured over the whole
// block.
void Clip2Ch::MeasureMask() {
    VardekState& v = *vardek;
    UpsampleCompositeHalf(3, v.composite_block, v.composite_x16);
    const ClipperValues* s = settings;
    VardekMaskAnalyser& an = v.analyser;
    an.outer_level = s ? s->vardek_sides_level : 40.0f;
    const float offset = s ? s->vardek_move_mask_up : 0.0f;
    an.mask_offset = (v.vardek_compact_mode & 1) ? offset - 1.0f : offset;
    an.MaskSpectrum(3, v.composite_x16, v.vardek_mask, v.mask_levels, -100, 1, 0, 1.0f, 1.0f);
}

// Steps 11 and 12: the gain envelope (the fourth root of the mask levels,
// falling at most 0.00005 a sample either way) and the block divided by it in
// the time domain, both channels alike.
void Clip2Ch::ApplyMaskGain(const MaskBlockInfo& info, float* block, int32_t length) {
    VardekState& v = *vardek;
    const int32_t n = size;
    const int32_t G = length - 48;
    if (G < 1) return;
    float* ch0 = block;
    float* ch1 = block + kBlockChannelStride;
    const float* wS = info.synthesis_window;
    const float* wA = info.analysis_window;
    float* e = v.mask_gain_envelope;
    if (use_optimized_kernels()) {
        QuarticRootTableVec(G, v.mask_levels, e);
        // The four-lane table leaves a remainder of fewer than four entries.
        const int32_t whole = G / 4 * 4;
        QuarticRootTable(G - whole, v.mask_levels + whole, e + whole);
    } else {
        QuarticRootTable(G, v.mask_levels, e);
    }
    e[0] = std::max(0.99995f, e[0]);
    for (int32_t i = 1; i < G; i++) e[i] = std::max(e[i - 1] - 0.00005f, e[i]);
    for (int32_t i = G - 2; i >= 0; i--) e[i] = std::max(e[i + 1] - 0.00005f, e[i]);

    for (int32_t k = 0; k < n; k++) {
        const float wa = wA ? wA[k] : 1.0f;
        const float ws = wS ? wS[k] : 1.0f;
        const float x = std::min(1.0f / (wa * ws), 50.0f);
        const float g = std::pow(e[std::min(k, G - 1)], x);
        const float inv = 1.0f / g;
        ch0[k] *= inv;
        ch1[k] *= inv;
    }
}
