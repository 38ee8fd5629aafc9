// Joint band-split block pass of the two-channel clipper's bass protection
// (Clip2Ch::ProcessBlockTwoChannel) and its three steps: the per-channel
// spectral clamp of the high band (ClampChannelsSpectral), the low-band
// residual pass (ResidualPassTwoChannel) and the bass pair step (BandPassPair).
//
// Buffers (row numbers of channel_rows, see two_channel_road.cpp):
//   block 0 (in and out)      spectra of the block 3 (work_a / work_b)
//   low band 5 (low_block)    split band 6 (mid_block)  mid band 7 (presence_block)
//   high band 2 (high_block)  band work 8 (aux_block_b) band difference 9 (aux_spectrum_a)
//   high sum 10 (aux_spectrum_b)  mid sum 11 (aux_block_c)  residual 12 (aux_block_a)
//   clamped mid 20, bass band 21, low copy 22, saved low 4 (spare_block),
//   dry copy 1 (alt_block); limit tables 15 (bin_limit), references 17 (none);
//   envelope sources 16 (clip_env). The held spectrum of the band loop is the
//   channel's aux_block_a (as for ClampChannelsSpectral).
// Nothing here allocates; every buffer belongs to the clipper objects.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/soft_clip.h"
#include "modules/clipper/spectral_measures.h"
#include "modules/clipper/spectral_shaping.h"
#include "modules/clipper/spectral_toolkit.h"
#include "modules/clipper/stereo_passes.h"
#include "modules/mpx/nimbrel_feed.h"

using clip_spectral::ForwardWorking;
using clip_spectral::InverseWorking;
using clip_spectral::MakeSpectralView;
using clip_spectral::SpectralView;

namespace {

constexpr float kFull = 32768.0f;

float sum_squares(const float* x, int32_t n) {
    float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int32_t l = 0; l < 4; l++) p[l] = std::fma(x[i + l], x[i + l], p[l]);
    for (; i < n; i++) p[i & 3] = std::fma(x[i], x[i], p[i & 3]);
    return (p[0] + p[1]) + (p[2] + p[3]);
}
float block_norm(const float* x, int32_t n) { return std::sqrt(1.0f + sum_squares(x, n)); }

// Holds x inside level x env: soft clipping when in force, else the box clamp.
void clamp_channel(ChannelClipper& ch, float* x, const float* env, float level) {
    if (ch.soft_clip_mode && ch.soft_clip_enable) {
        clip_kernels::SoftClipToEnvelope(ch, x, env, 1, level);
    } else if (use_optimized_kernels()) {
        clip_kernels::ClampToEnvelopeVec(ch.size, x, env, level, ch.clamp_upper, ch.clamp_lower);
    } else {
        clip_kernels::ClampToEnvelope(ch.size, x, env, level, ch.clamp_upper, ch.clamp_lower);
    }
}

// Dead zone of the bass killer: 0 inside +-t, slope 2 up to 2t, x beyond.
inline float dead_zone(float x, float t) {
    return std::max(std::min(2.0f * (x - t), x), 0.0f) + std::min(std::max(2.0f * (x + t), x), 0.0f);
}

// Larger magnitude when both share a sign (zero counts as either), else 0.
inline float combine_same_sign(float a, float b) {
    if (a < 0.0f) return b <= 0.0f ? std::min(a, b) : 0.0f;
    if (b < 0.0f) return a == 0.0f ? b : 0.0f;
    return std::max(a, b);
}

struct ShapeJob {
    Clip2Ch* self;
    float shift;
};
void shape_step(void* user, int32_t c) {
    auto* j = static_cast<ShapeJob*>(user);
    j->self->channel_clipper[c]->SpectralShapeBlock(j->self->channel_rows[3][c], j->shift);
}

struct ClampJob {
    Clip2Ch* self;
    bool reduce;
};
void clamp_step(void* user, int32_t c) {
    auto* j = static_cast<ClampJob*>(user);
    ChannelClipper* ch = j->self->channel_clipper[c];
    j->self->ClampChannelsSpectral(ch->high_block, ch->aux_block_a, ch, ch->fft_work, j->reduce);
}

void band_pass_step(void* user, int32_t c) {
    auto* self = static_cast<Clip2Ch*>(user);
    auto& r = self->channel_rows;
    self->BandPassPair(r[3][c], c, r[0][c], r[12][c], r[10][c], self->highs_protection_reps, r[8][c], r[9][c]);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace clip_stereo {

MidClampLevel MidClampLevelFor(float s0, float s1, float p, float e) {
    MidClampLevel r;
    r.floor = std::min(std::max(1.0f - p / kFull, 0.0f), 1.0f);
    r.valid = e > 0.0f && std::isfinite(e);
    // Never below 0: a negative level would swap the clamp bounds.
    if (r.valid) r.level = std::max(kFull - std::max(s0, s1) / e, 0.0f);
    return r;
}

AdaptiveMid AdaptiveMidStep(double sum_m, double sum_c, double sum_r, double excess_c, double excess_r, bool bins,
                            float adaptive_value) {
    AdaptiveMid a;
    a.value = adaptive_value;
    const float rR = static_cast<float>((1.0 + sum_r) / (1.0 + sum_m));
    if (!bins || !(rR < 1.0f)) return a;
    const float rC = static_cast<float>((1.0 + sum_c) / (1.0 + sum_m));
    // 1 - rR > 0 here; q is checked for a finite value before use.
    const float q = static_cast<float>((1.0 + excess_r) / (1.0 + excess_c)) * (rC <= 1.0f ? 1.0f - rC : 0.0f) /
                    (1.0f - rR);
    const float d = (1.5f - q) * 0.4f;
    if (!std::isfinite(q) || !(d <= 0.0f)) return a;
    a.adapted = true;
    a.value = 1.0f + std::max(d + 1.0f, 0.0f) * (adaptive_value - 1.0f);
    const float t = (2.5f - q) * 0.4f;
    if (t <= 0.0f) {
        a.dS = std::max(t + 1.0f, 0.5f);
        const float w = (6.0f - q) / 6.0f;
        a.dR = w <= 0.0f ? std::max(w + 1.0f, 0.5f) : 1.0f;
    }
    return a;
}

float HighEnergyStep(float h, float t, float value) {
    const float ratio = h / t;
    return 1.0f + std::min(std::max((ratio - 0.1f) * 4.0f, 0.0f), 1.0f) * (value - 1.0f);
}

}  // namespace clip_stereo

// ---------------------------------------------------------------------------

void Clip2Ch::ClampChannelsSpectral(float* block, float* reference, ChannelClipper* channel, float* work,
                                    bool reduce) {
    if (!block || !reference || !channel) return;
    SpectralView v = MakeSpectralView(*channel);
    if (work) v.fft_work = work;
    ForwardWorking(v, block, reference);
    const bool five = stereo_mode <= 3;
    const int32_t K = five ? 5 : 3;
    const float d = five ? 0.25f : 1.0f / 3.0f;
    const float g0 = (reduce ? 0.95f : 1.0f) * kFull;
    for (int32_t i = 0; i < K; i++) {
        const float F = highs_gap_method != 0 ? 1.0f - static_cast<float>(i) * d : 0.0f;
        const float G = (1.0f + highs_frequency_priority * F) * highs_clip_level * g0;
        const float lo = band_limits_hz[1] * F + (band_limits_hz[6] + band_limits_hz[0]);
        const float hi = band_limits_hz[3] * F + (band_limits_hz[6] + band_limits_hz[2]);
        clamp_channel(*channel, block, stereo_env, G);
        ForwardWorking(v, block, block);
        clip_spectral::CopyCrossfade(v, reference, block, lo, hi);
        InverseWorking(v, block);
    }
}

void Clip2Ch::ResidualPassTwoChannel(float* const* full, float* const* band, int32_t iterations, bool fade, float lo,
                                     float hi, float level) {
    const int32_t n = size;
    for (int32_t c = 0; c < 2; c++) {
        const SpectralView v = MakeSpectralView(*channel_clipper[c]);
        float* x = full[c];
        float* y = band[c];
        if (fade) {
            clip_spectral::SpectralFadeBand(v, x, y, lo, hi);
        } else {
            clip_spectral::BandLimit(v, x, y, 0.0f, 0.0f, lo, hi);
        }
        for (int32_t i = 0; i < n; i++) x[i] -= y[i];
    }
    level *= kFull;
    const float* tables[2] = {channel_rows[15][0], channel_rows[15][1]};
    const float* refs[2] = {channel_rows[17][0], channel_rows[17][1]};
    for (int32_t i = 0; i < iterations; i++) {
        const float e = static_cast<float>(i) / static_cast<float>(std::max(iterations, 2) - 1);
        if (levels_reduced) {
            for (int32_t c = 0; c < 2; c++) {
                ChannelClipper& ch = *channel_clipper[c];
                float* y = band[c];
                if (ch.soft_clip_mode && ch.soft_clip_enable) {
                    clip_kernels::SoftClipToEnvelope(ch, y, stereo_env, 1, level);
                } else if (i == 0) {
                    if (use_optimized_kernels())
                        clip_kernels::ClampResidualF(y, stereo_env, 0, ch.size, ch.clip_residual, level, ch.clamp_upper,
                                                     ch.clamp_lower);
                    else
                        clip_kernels::ClampResidualJ(y, stereo_env, 0, ch.size, ch.clip_residual, level, ch.clamp_upper,
                                                     ch.clamp_lower);
                } else {
                    const float m = clip_kernels::PushBackFactor(e);
                    if (use_optimized_kernels())
                        clip_kernels::ClampResidualE(y, stereo_env, 0, ch.size, ch.clip_residual, level, ch.clamp_upper,
                                                     ch.clamp_lower, m);
                    else
                        clip_kernels::ClampResidualI(y, stereo_env, 0, ch.size, ch.clip_residual, level, ch.clamp_upper,
                                                     ch.clamp_lower, m);
                }
            }
        } else {
            const float slope =
                0.1f * std::max(static_cast<float>(i - 2) / static_cast<float>(std::max(iterations, 4) - 3), 0.0f);
            RunClipPass(band, stereo_env, env_buf, i + 1, 0, level, e, slope);
        }
        RunSpectralFadePair(band, tables, refs, n, !limit_dc);
    }
    RunLimitPass(band, stereo_env, env_buf, levels_reduced, level);
    for (int32_t c = 0; c < 2; c++) {
        float* x = full[c];
        const float* y = band[c];
        for (int32_t i = 0; i < n; i++) x[i] += y[i];
    }
}

void Clip2Ch::BandPassPair(float* spectrum, int32_t channel, float* block, float* bass_a, float* bass_b,
                           int32_t smooth, float* mix_source, float* mix_block) {
    ChannelClipper& ch = *channel_clipper[channel & 1];
    const SpectralView v = MakeSpectralView(ch);
    const int32_t n = ch.size;
    float* A = bass_a;
    float* B = bass_b;
    if (bass_killer_legacy) {
        clip_spectral::BandLimitInPlace(v, block, 0.0f, 0.0f, 200.0f, 250.0f);
        const float e_blk = 1.0f + sum_squares(block, n);
        const float e_a = 1.0f + sum_squares(A, n);
        clip_spectral::BandLimit(v, A, block, 0.0f, 0.0f, 0.0f, 200.0f);
        const float R = std::sqrt(e_a) / std::sqrt(e_blk);
        const float n_lp = block_norm(block, n);
        const float k = 1.0f + std::min(n_lp / std::max(std::sqrt(e_a) - n_lp, 1.0f), 1.0f);
        float g_hi = 1.0f, g_lo = 1.0f;
        if (R >= 0.05f * k) {
            g_hi = 0.05f * k / R;
            g_lo = R >= 0.1f * k ? 0.1f * k / R : 1.0f;
        }
        for (int32_t i = 0; i < n; i++) A[i] = (A[i] - block[i]) * g_hi + block[i] * g_lo;
    } else {
        clip_spectral::BandLimitInPlace(v, A, 0.0f, 0.0f, bass_killer[2], 200.0f);
        clip_spectral::BandLimitInPlace(v, B, 0.0f, 0.0f, mids_killer_start_hz, 200.0f);
        if (!(bass_killer[0] == 1.0f && bass_killer[3] == 1.0f)) {
            for (int32_t i = 0; i < n; i++) {
                A[i] *= bass_killer[0];
                B[i] *= bass_killer[3];
            }
        }
        if (!(bass_killer[0] <= 0.0f && bass_killer[3] <= 0.0f)) {
            if (!(bass_killer[1] == 0.0f && bass_killer[4] == 0.0f)) {
                const float ta = bass_killer[1] * kFull, tb = bass_killer[4] * kFull;
                for (int32_t i = 0; i < n; i++) {
                    A[i] = dead_zone(A[i], ta);
                    B[i] = dead_zone(B[i], tb);
                }
            }
            for (int32_t i = 0; i < n; i++) A[i] = combine_same_sign(A[i], B[i]);
            clip_spectral::BandLimitInPlace(v, A, 0.0f, 0.0f, 200.0f, 300.0f);
            ForwardWorking(v, A, A);
            clip_spectral::PeakRelativeSubtract(v, spectrum, A, bass_killer_subtract[0]);
            InverseWorking(v, A);
        }
    }
    float* target = highs_gap_method != 0 ? ch.high_block : mix_block;
    if (smooth > 0 && n >= 64 && ch.segment_ref && stereo_env) {
        // Smoothing against the joint envelope (its inverse in segment_ref, free here).
        float* inv = ch.segment_ref;
        for (int32_t i = 0; i < n; i++) inv[i] = stereo_env[i] > 0.0f ? 1.0f / stereo_env[i] : 0.0f;
        ch.smooth_state.smooth_envelope = stereo_env;
        ch.smooth_state.smooth_envelope_inverse = inv;
        ch.smooth_state.soft_clip_on = ch.soft_clip_mode;
        clip_spectral::SpectralSmoothStep(v, ch.smooth_state, spectrum, mix_source, mix_block, target, ch.level_copy);
    }
    ch.SpectralMix(spectrum, block, target);
}

// ---------------------------------------------------------------------------

void Clip2Ch::ProcessBlockTwoChannel(float* const* pair, uint8_t headroom_flag) {
    if (!pair || !channel_clipper[0] || !channel_clipper[1]) return;
    const int32_t n = size;
    const float fs = rate;
    ChannelClipper* c0 = channel_clipper[0];
    ChannelClipper* c1 = channel_clipper[1];
    ChannelClipper* chs[2] = {c0, c1};
    const SpectralView v[2] = {MakeSpectralView(*c0), MakeSpectralView(*c1)};
    auto& R = channel_rows;
    float* const* block = pair;
    float* const* spec = R[3];
    float* const* low = R[5];
    float* const* split_band = R[6];
    float* const* mid = R[7];
    float* const* high = R[2];
    float* const* band_work = R[8];
    float* const* band_diff = R[9];
    float* const* sum_high = R[10];
    float* const* sum_mid = R[11];
    float* const* residual = R[12];
    float* const* clamped_mid = R[20];
    float* const* bass_band = R[21];
    float* const* low_copy = R[22];
    float* const* saved_low = R[4];
    float* const* dry = R[1];
    const float* tables[2] = {R[15][0], R[15][1]};
    const float* refs[2] = {R[17][0], R[17][1]};
    const bool keep_dc = !limit_dc;
    const bool clamp_residual = levels_reduced;
    const bool keep_dry = prelimiter_flags[3];
    block_mid_limit_passes = 0;

    // Section A.
    if (keep_dry)
        for (int32_t c = 0; c < 2; c++) std::memcpy(dry[c], block[c], sizeof(float) * n);
    if (stage1_lowbass_on)
        ResidualPassTwoChannel(block, residual, stage1_strict_reps, stage1_bol, stage1_stopfreq_1, stage1_stopfreq_2,
                               stage1_clip_level);
    for (int32_t c = 0; c < 2; c++) ForwardWorking(v[c], block[c], spec[c]);
    const float s = clip_shaping::LowPassShift(log2_size);
    const float u1 = band_mode != 0 ? 5000.0f : mids_band_high_hz;
    const float u2 = band_mode != 0 ? 6000.0f : mids_band_high_hz + 1000.0f;
    float mQ = mids_clip_level;

    if (low_mid_enabled) {
        // Section B: the low band.
        ShapeJob shape{this, s};
        if (channel_thread_on)
            RunChannelPair(clip_jobs::kShapeChannel, &shape_step, &shape);
        else
            for (int32_t c = 0; c < 2; c++) shape_step(&shape, c);
        const float* src0 = R[16][0];
        const float* src1 = R[16][1];
        for (int32_t i = 0; i < n; i++) mid_envelope[i] = (src0[i] + src1[i]) * 0.5f;
        if (!clamp_residual) std::memcpy(alt_envelope, mid_envelope, sizeof(float) * n);
        {
            const bool ssb = feed_module && (feed_module->ssbOn & 1);
            const CrossfadeGeometry geo = CrossfadeGeometryFor(log2_size, ssb);
            const int32_t T = std::min(geo.edge, std::min(SplitPassState::kMaxEdge, n / 2));
            if (T != block_fade_length || geo.lead_in != block_fade_lead_in) {
                for (int32_t i = 0; i < T; i++) {
                    const double f =
                        std::min(std::max((i - geo.lead_in) * static_cast<double>(geo.fall_step), 0.0), 1.0);
                    block_fade_table[i] = static_cast<float>((std::cos(f * 3.14159265358979323846) + 1.0) / 2.0);
                }
                block_fade_length = T;
                block_fade_lead_in = geo.lead_in;
            }
            const float* W = block_fade_table;
            float* a = alt_envelope;
            const int32_t h = n / 2;
            for (int32_t i = 0; i < T; i++) a[i] = W[i] * a[h + i] + (1.0f - W[i]) * a[i];
            for (int32_t k = 0; k < T; k++) a[n - 1 - k] = W[k] * a[h - 1 - k] + (1.0f - W[k]) * a[n - 1 - k];
        }
        if (keep_unclipped_low)
            for (int32_t c = 0; c < 2; c++) std::memcpy(saved_low[c], low[c], sizeof(float) * n);
        auto pair_step = [&]() {
            for (int32_t c = 0; c < 2; c++)
                chs[c]->SpectralPairStep(low[c], low_copy[c], high[c], mid[c]);
        };
        const int32_t N = bass_strict_reps;
        for (int32_t it = 0; it < N; it++) {
            const float g = static_cast<float>(it) / static_cast<float>(std::max(N - 1, 1));
            if (pair_step_on)
                for (int32_t c = 0; c < 2; c++) std::memcpy(low_copy[c], low[c], sizeof(float) * n);
            if (clamp_residual) {
                for (int32_t c = 0; c < 2; c++)
                    clip_spectral::ClampResidualSpectrum(*chs[c], low[c], mid_envelope, it + 1, 0, kFull, g);
            } else {
                RunClipPass(low, mid_envelope, alt_envelope, it + 1, 0, kFull, g, 1.0f);
            }
            if (pair_step_on) pair_step();
            RunSpectralFadePair(low, tables, refs, n, keep_dc);
        }
        if (pair_step_on)
            for (int32_t c = 0; c < 2; c++) std::memcpy(low_copy[c], low[c], sizeof(float) * n);
        RunLimitPass(low, mid_envelope, alt_envelope, clamp_residual, kFull);
        if (pair_step_on) pair_step();
        if (band_mode != 1) {
            const float e = std::max(static_clip_stopfreq_2, extra_low_edge_on ? extra_low_edge_hz : 0.0f);
            for (int32_t c = 0; c < 2; c++) clip_spectral::BandLimitInPlace(v[c], low[c], 0.0f, 0.0f, e, e + 100.0f);
        }
        if (keep_unclipped_low) {
            for (int32_t c = 0; c < 2; c++) {
                clip_spectral::BandLimit(v[c], low[c], low_copy[c], 0.0f, 0.0f, static_clip_stopfreq_1,
                                         static_clip_stopfreq_2);
                clip_spectral::HighPassSpectrum(v[c], saved_low[c], low_copy[c], static_clip_stopfreq_1,
                                                static_clip_stopfreq_2);
                float* a = low[c];
                float* b = low_copy[c];
                ForwardWorking(v[c], a, a);
                ForwardWorking(v[c], b, b);
                for (int32_t k = 0; k <= n / 2; k++) {
                    const float pa = a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1];
                    const float pb = b[2 * k] * b[2 * k] + b[2 * k + 1] * b[2 * k + 1];
                    if (pa < pb) {
                        a[2 * k] = b[2 * k];
                        a[2 * k + 1] = b[2 * k + 1];
                    }
                }
                InverseWorking(v[c], a);
            }
        }
        for (int32_t c = 0; c < 2; c++)
            clip_spectral::HighPassSpectrum(v[c], low[c], split_band[c], std::max(static_clip_stopfreq_1 - 50.0f, 0.0f),
                                            static_clip_stopfreq_1);
        const float Lh = high_limit_scale * kFull;
        for (int32_t m = 0; N >= 1 && m < std::min(N, 2); m++) {
            if (clamp_residual) {
                for (int32_t c = 0; c < 2; c++)
                    clip_spectral::ClampResidualSpectrum(*chs[c], split_band[c], stereo_env, m + 1, 0, Lh,
                                                         static_cast<float>(m));
            } else {
                RunClipPass(split_band, stereo_env, env_buf, m + 1, 0, Lh, static_cast<float>(m), 1.0f);
            }
            RunSpectralFadePair(split_band, tables, refs, n, keep_dc);
        }
        RunLimitPass(split_band, stereo_env, env_buf, clamp_residual, Lh);
        for (int32_t c = 0; c < 2; c++) {
            for (int32_t i = 0; i < n; i++) low[c][i] += split_band[c][i];
            clip_spectral::BandLimitInPlace(v[c], split_band[c], static_clip_stopfreq_1, static_clip_stopfreq_2, -1.0f,
                                            -1.0f);
            for (int32_t i = 0; i < n; i++) low[c][i] -= split_band[c][i];
        }

        // Section C: the mid band.
        clip_spectral::ZeroBandsHzSet(v[0], spec[0], spec[1], mid, s + 500.0f, 800.0f, u1, u2);
        if (adaptive_mid || c0->adaptive_value > 1.0f) {
            float S0 = 0.0f, S1 = 0.0f, P = 0.0f, E = 0.0f;
            for (int32_t i = 0; i < n; i++) {
                const float a = std::fabs(low[0][i]), b = std::fabs(low[1][i]);
                S0 += a;
                S1 += b;
                P = std::max(P, std::max(a, b));
                E += stereo_env[i];
            }
            const clip_stereo::MidClampLevel ml = clip_stereo::MidClampLevelFor(S0, S1, P, E);
            const float A = ml.level;
            const float Fl = ml.floor;
            clip_stereo::AdaptiveMid am;
            am.value = c0->adaptive_value;
            if (ml.valid) {
                for (int32_t c = 0; c < 2; c++) {
                    for (int32_t i = 0; i < n; i++) residual[c][i] = mid[c][i] + low[c][i];
                    clip_kernels::ClampScaledPass(*chs[c], mid[c], clamped_mid[c], stereo_env, A);
                    clamp_channel(*chs[c], residual[c], stereo_env, A);
                    ForwardWorking(v[c], mid[c], high[c]);
                    ForwardWorking(v[c], clamped_mid[c], band_diff[c]);
                    ForwardWorking(v[c], residual[c], band_work[c]);
                }
                auto bin_of = [&](float f) {
                    int32_t k = std::min(static_cast<int32_t>(static_cast<float>(n) * f / fs + 0.5f), n / 2);
                    return std::min((k + 7) & ~7, n / 2);
                };
                const int32_t k1 = bin_of(1000.0f), k3 = bin_of(3000.0f);
                double sM = 0, sC = 0, sR = 0, xC = 0, xR = 0;
                for (int32_t c = 0; c < 2; c++) {
                    for (int32_t k = k1; k < k3; k++) {
                        const float m = std::hypot(high[c][2 * k], high[c][2 * k + 1]);
                        const float cc = std::hypot(band_diff[c][2 * k], band_diff[c][2 * k + 1]);
                        const float r = std::hypot(band_work[c][2 * k], band_work[c][2 * k + 1]);
                        sM += m;
                        sC += cc;
                        sR += r;
                        xC += std::max(cc - m, 0.0f);
                        xR += std::max(r - m, 0.0f);
                    }
                }
                am = clip_stereo::AdaptiveMidStep(sM, sC, sR, xC, xR, k3 > k1, c0->adaptive_value);
            }
            c0->adaptive_value = c1->adaptive_value = am.value;
            const float dS = am.dS, dR = am.dR;
            const float prev = prev_adaptive_scale;
            prev_adaptive_scale = dS;
            if (adaptive_mid) mQ = std::min(std::max(std::max(prev, dR) * mids_clip_level, Fl), mids_clip_level);
        }
        for (int32_t c = 0; c < 2; c++)
            clip_spectral::HighPassSpectrum(v[c], split_band[c], mid[c], 400.0f - s, 500.0f + s);
        const int32_t K = mids_strict_reps;
        if (K >= 1) {
            const float Lm = mQ * kFull;
            RunLimitPass(mid, stereo_env, env_buf, clamp_residual, Lm);
            block_mid_limit_passes++;
            for (int32_t j = 1; j <= K; j++) {
                if (j >= 2) RunSpectralFadePair(mid, tables, refs, n, keep_dc);
                RunLimitPass(mid, stereo_env, env_buf, clamp_residual, Lm);
                block_mid_limit_passes++;
            }
        }
    }

    if (!high_enabled) {
        if (keep_dry)
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < n; i++) block[c][i] -= dry[c][i];
        return;
    }

    // Section D: the high band.
    const float hr = (headroom_flag & 1) ? 0.95f : 1.0f;
    const float Hl = highs_clip_level * kFull * hr;
    const bool direct = stereo_mode > 2;
    clip_spectral::ZeroBandsHzSet(v[0], spec[0], spec[1], high, u1, u2, -1.0f, -1.0f);
    for (int32_t c = 0; c < 2; c++) {
        if (band_mode != 0)
            clip_spectral::HighPassSpectrum(v[c], mid[c], high[c], 3600.0f, 5000.0f);
        else
            clip_spectral::ShapeBand(v[c], mid[c], high[c], mids_band_low_hz, mids_band_high_hz);
    }
    if (high_band_mode == 2) {
        const bool four = stereo_mode > 3;
        const int32_t K = four ? 3 : 5;
        const float sigma = four ? 1.0f / 3.0f : 0.25f;
        const int32_t r0 = band_mode == 0 ? -1 : 0;
        float w1 = -1.0f, w2 = -1.0f, w3 = -1.0f, w4 = -1.0f;
        const float Lb = hr * kFull;
        for (int32_t c = 0; c < 2; c++) ForwardWorking(v[c], high[c], chs[c]->aux_block_a);
        for (int32_t r = r0; r < K; r++) {
            const float p = 1.0f - static_cast<float>(r) * sigma;
            float F = 1.0f + p * highs_frequency_priority;
            float A = band_limits_hz[6] + band_limits_hz[0] + p * band_limits_hz[1];
            float B = band_limits_hz[6] + band_limits_hz[2] + p * band_limits_hz[3];
            if (band_mode == 0) {
                if (r == -1) {
                    F = 1.0f + 0.5f * highs_frequency_priority;
                    A = 14000.0f;
                    B = 15000.0f;
                } else if (r == 0) {
                    B = std::min(B, 14000.0f);
                } else if (r >= 2) {
                    B = w2;
                }
            }
            RunLimitPass(high, stereo_env, env_buf, false, F * highs_clip_level * Lb);
            if (high_band_split) {
                float* const* T = r == r0 ? spec : band_work;
                const float fa = r == K - 1 ? 0.0f : A, fb = r == K - 1 ? 0.0f : B;
                for (int32_t c = 0; c < 2; c++) {
                    clip_spectral::BandLimit(v[c], high[c], T[c], fa, fb, w2, w4);
                }
                RunLimitPass(T, stereo_env, env_buf, false, highs_clip_level * Lb);
                if (r > r0) {
                    for (int32_t c = 0; c < 2; c++) {
                        clip_spectral::BandLimitInPlace(v[c], band_work[c], 0.0f, 0.0f, w1, w3);
                        for (int32_t i = 0; i < n; i++) spec[c][i] += band_work[c][i];
                    }
                }
            }
            w2 = B;
            for (int32_t c = 0; c < 2; c++) {
                ForwardWorking(v[c], high[c], high[c]);
                clip_spectral::CopyCrossfade(v[c], chs[c]->aux_block_a, high[c], A, w2);
                InverseWorking(v[c], high[c]);
            }
            if (r == K - 1) {
                if (high_band_split) {
                    RunLimitPass(spec, stereo_env, env_buf, false, highs_clip_level * Lb);
                    for (int32_t c = 0; c < 2; c++) std::memcpy(high[c], spec[c], sizeof(float) * n);
                }
                break;
            }
            w4 = w3;
            w3 = w2;
            w2 = w1;
            w1 = A;
        }
    } else if (high_band_mode != 0) {
        // The spectral clamp of both channels; channel 1 on the channel thread
        // when it is in use, here otherwise (same result either way).
        ClampJob job{this, (headroom_flag & 1) != 0};
        if (channel_thread_on)
            RunChannelPair(clip_jobs::kClampChannel, &clamp_step, &job);
        else
            for (int32_t c = 0; c < 2; c++) clamp_step(&job, c);
    }
    RunLimitPass(high, stereo_env, env_buf, direct, Hl);
    for (int32_t c = 0; c < 2; c++) {
        float* h = high[c];
        ForwardWorking(v[c], h, h);
        if (band_mode == 1) {
            clip_spectral::SpectralFadeWindowedA(h, tables[c], refs[c], n, true);
            const int32_t b3 = static_cast<int32_t>(std::floor((s + 500.0f) * static_cast<float>(n) / fs));
            const int32_t b4 = static_cast<int32_t>(std::floor(1000.0f * static_cast<float>(n) / fs));
            for (int32_t k = 0; k < std::min(b3, n / 2 + 1); k++) h[2 * k] = h[2 * k + 1] = 0.0f;
            for (int32_t j = 0; b3 + j < std::min(b4, n / 2 + 1); j++) {
                const float gj = static_cast<float>(j) / static_cast<float>(b4 - b3 + 1);
                h[2 * (b3 + j)] *= gj;
                h[2 * (b3 + j) + 1] *= gj;
            }
            h[n] = h[n + 1] = 0.0f;
        } else {
            if (tables[c]) std::memcpy(band_work[c], tables[c], sizeof(float) * (n + 2));
            clip_spectral::SpectralTilt(v[c], band_work[c], mids_band_low_hz, mids_band_high_hz);
            clip_spectral::SpectralFadeWindowedA(h, band_work[c], refs[c], n, true);
        }
        InverseWorking(v[c], h);
    }
    RunLimitPass(high, stereo_env, env_buf, direct, Hl);

    // Section E: recombination.
    for (int32_t c = 0; c < 2; c++) {
        float* sb = split_band[c];
        float* lb = low[c];
        for (int32_t i = 0; i < n; i++) sb[i] += lb[i];
        clip_spectral::BandLimit(v[c], sb, lb, 0.0f, 0.0f, 100.0f, 200.0f);
        for (int32_t i = 0; i < n; i++) sb[i] -= lb[i];
    }
    float H = 1e-5f, T = 1e-5f;
    for (int32_t c = 0; c < 2; c++) {
        const float* lb = low[c];
        const float* sb = split_band[c];
        const float* mb = mid[c];
        const float* hb = high[c];
        float* rp = residual[c];
        float* bw = band_work[c];
        for (int32_t i = 0; i < n; i++) {
            const float rest = lb[i] + sb[i] + mb[i];
            rp[i] = rest + hb[i];
            bw[i] = sb[i] + mb[i] + hb[i];
            H = std::fma(hb[i], hb[i], H);
            T = std::fma(rest, rest, T);
        }
    }
    c0->high_energy_value = c1->high_energy_value = clip_stereo::HighEnergyStep(H, T, c0->high_energy_value);
    if (use_envelope_pass) {
        RunEnvelopePass(residual, stereo_env);
        RunEnvelopePass(band_work, stereo_env);
    } else {
        RunLimitPass(residual, stereo_env, env_buf, direct, kFull);
        RunLimitPass(band_work, stereo_env, env_buf, direct, kFull);
    }
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) {
            const float base = split_band[c][i] + low[c][i];
            sum_mid[c][i] = mid[c][i] + base;
            sum_high[c][i] = high[c][i] + base;
        }
    RunLimitPass(sum_mid, stereo_env, env_buf, direct, kFull);
    RunLimitPass(sum_high, stereo_env, env_buf, direct, kFull);
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) {
            band_diff[c][i] = residual[c][i] - sum_mid[c][i];
            sum_high[c][i] = residual[c][i] - sum_high[c][i];
            sum_mid[c][i] = mid[c][i] + split_band[c][i];
        }
    RunLimitPass(sum_mid, stereo_env, env_buf, direct, kFull);
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) band_work[c][i] -= sum_mid[c][i];
    for (int32_t c = 0; c < 2; c++) {
        clip_spectral::BandLimit(v[c], band_diff[c], bass_band[c], 0.0f, 0.0f, 125.0f, 275.0f);
    }
    for (int32_t c = 0; c < 2; c++) {
        clip_spectral::BandLimit(v[c], band_diff[c], residual[c], 0.0f, 0.0f, 200.0f, 250.0f);
    }
    for (int32_t c = 0; c < 2; c++) clip_spectral::BandLimitInPlace(v[c], band_diff[c], 1200.0f, 3600.0f, -1.0f, -1.0f);
    for (int32_t c = 0; c < 2; c++) clip_spectral::BandLimitInPlace(v[c], band_work[c], 1200.0f, 3600.0f, -1.0f, -1.0f);
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) block[c][i] = split_band[c][i] + low[c][i] + mid[c][i];
    RunLimitPass(block, stereo_env, env_buf, direct || clamp_residual, high_limit_scale * kFull);
    if (channel_thread_on)
        RunChannelPair(clip_jobs::kBandPassChannel, &band_pass_step, this);
    else
        for (int32_t c = 0; c < 2; c++) band_pass_step(this, c);
    if (stage3_lowbass_on)
        ResidualPassTwoChannel(block, split_band, stage3_strict_reps, false, stage3_stopfreq_1, stage3_stopfreq_2,
                               stage3_clip_level);
    if (keep_dry)
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < n; i++) block[c][i] -= dry[c][i];
}
