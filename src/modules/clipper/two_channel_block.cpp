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

// Element i goes into lane i mod 4, and the tail loop keeps to the same rule, so with n = 6 lane 0
// holds x[0] and x[4], lane 1 holds x[1] and x[5]. The lanes are then added in pairs; another
// order of adding would change the rounding of everything derived from these sums.
float sum_squares(const float* x, int32_t n) {
    float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int32_t l = 0; l < 4; l++) p[l] = std::fma(x[i + l], x[i + l], p[l]);
    for (; i < n; i++) p[i & 3] = std::fma(x[i], x[i], p[i & 3]);
    return (p[0] + p[1]) + (p[2] + p[3]);
}
// The added 1 keeps the norm of a silent block at 1, so a caller can divide by it.
float block_norm(const float* x, int32_t n) { return std::sqrt(1.0f + sum_squares(x, n)); }

// Holds x inside level x env: soft clipping when in force, else the box clamp.
void clamp_channel(ChannelClipper& ch, float* x, const float* env, float level) {
    // Soft clipping needs both the mode and the enable switch; with just one of them set the
    // channel gets the box clamp.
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
    // For t >= 0 at most one of the two terms is non-zero. With t = 100, x = 80 gives 0, x = 150
    // gives 2 x 50 = 100 and x = 250 comes back as 250; the pieces meet at 2t, so there is no
    // jump. With t = 0 the function returns x unchanged.
    return std::max(std::min(2.0f * (x - t), x), 0.0f) + std::min(std::max(2.0f * (x + t), x), 0.0f);
}

// Larger magnitude when both share a sign (zero counts as either), else 0.
inline float combine_same_sign(float a, float b) {
    // Zero has to count as either sign because the dead zone sets many samples to exactly 0: a = 0
    // with b = -5 gives -5, while a = 3 with b = -5 gives 0, and -3 with -5 gives -5.
    if (a < 0.0f) return b <= 0.0f ? std::min(a, b) : 0.0f;
    if (b < 0.0f) return a == 0.0f ? b : 0.0f;
    return std::max(a, b);
}

// Argument record of the shaping step. It lives on the stack of JointLowBand, so both channels
// must be done with it before that function goes on.
struct ShapeJob {
    Clip2Ch* self;
    float shift;
};
void shape_step(void* user, int32_t c) {
    auto* j = static_cast<ShapeJob*>(user);
    // Works on the block spectra in row 3. JointLowBand reads the low band straight after this
    // step without writing it first, so the shaping has to come before any use of that band.
    j->self->channel_clipper[c]->SpectralShapeBlock(j->self->channel_rows[3][c], j->shift);
}

struct ClampJob {
    Clip2Ch* self;
    bool reduce;
};
void clamp_step(void* user, int32_t c) {
    auto* j = static_cast<ClampJob*>(user);
    ChannelClipper* ch = j->self->channel_clipper[c];
    // The held spectrum and the FFT work area are the channel's own, so the two channels do not
    // share scratch memory when one of them runs on the channel thread.
    j->self->ClampChannelsSpectral(ch->high_block, ch->aux_block_a, ch, ch->fft_work, j->reduce);
}

void band_pass_step(void* user, int32_t c) {
    auto* self = static_cast<Clip2Ch*>(user);
    auto& r = self->channel_rows;
    // Reads rows 8, 9, 10 and 12 as JointRecombine leaves them, so it can run only after the
    // differences there are complete. The block is taken from row 0 and not from the pair held in
    // JointBlock; both must be the same buffers for the result to reach the caller.
    self->BandPassPair(r[3][c], c, r[0][c], r[12][c], r[10][c], self->highs_protection_reps, r[8][c], r[9][c]);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace clip_stereo {

// The floor follows the low band's peak: p = 8192 gives 0.75, and a peak at or above full scale
// gives 0. The level is full scale less the louder channel's sum per unit of envelope: a sum of
// 6,000,000 over e = 1000 takes off 6000 and leaves 26768. The floor is set even when the result
// is not valid, because the caller uses it in either case.
MidClampLevel MidClampLevelFor(float s0, float s1, float p, float e) {
    MidClampLevel r;
    r.floor = std::min(std::max(1.0f - p / kFull, 0.0f), 1.0f);
    // The comparison also rejects NaN, and the finite check rejects an envelope sum that has
    // overflowed.
    r.valid = e > 0.0f && std::isfinite(e);
    // Never below 0: a negative level would swap the clamp bounds.
    if (r.valid) r.level = std::max(kFull - std::max(s0, s1) / e, 0.0f);
    return r;
}

// Turns the sums into one quotient q, and q into three scales. With sum_m = 999, sum_c = 499,
// sum_r = 799 and no excess, rC = 0.5 and rR = 0.8, so q is about 0.5 / 0.2 = 2.5. Then d = -0.4,
// and an adaptive value of 2 becomes 1 + 0.6 x 1 = 1.6. The 1 added to each sum keeps silence from
// dividing by zero.
AdaptiveMid AdaptiveMidStep(double sum_m, double sum_c, double sum_r, double excess_c, double excess_r, bool bins,
                            float adaptive_value) {
    AdaptiveMid a;
    a.value = adaptive_value;
    const float rR = static_cast<float>((1.0 + sum_r) / (1.0 + sum_m));
    // Written as a negated comparison so that a NaN ratio also leaves the value alone. Silence
    // gives rR = 1 and ends here too.
    if (!bins || !(rR < 1.0f)) return a;
    const float rC = static_cast<float>((1.0 + sum_c) / (1.0 + sum_m));
    // 1 - rR > 0 here; q is checked for a finite value before use.
    const float q = static_cast<float>((1.0 + excess_r) / (1.0 + excess_c)) * (rC <= 1.0f ? 1.0f - rC : 0.0f) /
                    (1.0f - rR);
    // d reaches 0 at q = 1.5 and -1 at q = 4. Below 1.5 nothing is adapted; from 4 on the value
    // goes straight to 1. In between, its distance from 1 shrinks by the factor 1 + d, so this
    // step never moves it away from 1.
    const float d = (1.5f - q) * 0.4f;
    if (!std::isfinite(q) || !(d <= 0.0f)) return a;
    a.adapted = true;
    a.value = 1.0f + std::max(d + 1.0f, 0.0f) * (adaptive_value - 1.0f);
    // The scale for the next block starts to fall at q = 2.5 and reaches its floor of 0.5 at q =
    // 3.75. The scale for this block reacts much later: it stays 1 up to q = 6 and reaches 0.5 at
    // q = 9. For example, q = 7.5 gives w = -0.25 and dR = 0.75.
    const float t = (2.5f - q) * 0.4f;
    if (t <= 0.0f) {
        a.dS = std::max(t + 1.0f, 0.5f);
        const float w = (6.0f - q) / 6.0f;
        a.dR = w <= 0.0f ? std::max(w + 1.0f, 0.5f) : 1.0f;
    }
    return a;
}

// A ratio up to 0.1 resets the value to 1 and a ratio from 0.35 on keeps it. Between them the
// distance from 1 is scaled: ratio 0.225 gives the factor 0.5, so 3 becomes 2. A value that has
// reached 1 stays there. t must not be 0; JointRecombine starts its sums at a small positive
// number for this.
float HighEnergyStep(float h, float t, float value) {
    const float ratio = h / t;
    return 1.0f + std::min(std::max((ratio - 0.1f) * 4.0f, 0.0f), 1.0f) * (value - 1.0f);
}

}  // namespace clip_stereo

// ---------------------------------------------------------------------------

void Clip2Ch::ClampChannelsSpectral(float* block, float* reference, ChannelClipper* channel, float* work,
                                    bool reduce) {
    // Repeats clamp, transform, crossfade with the held spectrum, and inverse transform. The held
    // spectrum is taken once, before the first clamp, and serves every round, so `reference` must
    // not overlap `block`. Bringing held bins back can lift samples above the level again, which
    // is why JointHighBand runs a limit pass afterwards.
    if (!block || !reference || !channel) return;
    SpectralView v = MakeSpectralView(*channel);
    // A caller's work area replaces the one in the view, for this call only.
    if (work) v.fft_work = work;
    ForwardWorking(v, block, reference);
    const bool five = stereo_mode <= 3;
    const int32_t rounds = five ? 5 : 3;
    const float step_fall = five ? 0.25f : 1.0f / 3.0f;
    const float base_level = (reduce ? 0.95f : 1.0f) * kFull;
    for (int32_t i = 0; i < rounds; i++) {
        // With five rounds fall runs 1, 0.75, 0.5, 0.25, 0; with three it runs 1, 2/3, 1/3. Level
        // and both crossfade edges fall with it. When highs_gap_method is 0 it stays 0, and all
        // rounds use the same level and edges.
        const float fall = highs_gap_method != 0 ? 1.0f - static_cast<float>(i) * step_fall : 0.0f;
        const float level = (1.0f + highs_frequency_priority * fall) * highs_clip_level * base_level;
        const float lo = band_limits_hz[1] * fall + (band_limits_hz[6] + band_limits_hz[0]);
        const float hi = band_limits_hz[3] * fall + (band_limits_hz[6] + band_limits_hz[2]);
        clamp_channel(*channel, block, stereo_env, level);
        ForwardWorking(v, block, block);
        clip_spectral::CopyCrossfade(v, reference, block, lo, hi);
        // Back to samples at the end of each round, because the next clamp compares against the
        // envelope sample by sample, and the caller expects a time block.
        InverseWorking(v, block);
    }
}

// Splits each block into a band and a remainder, clips only the band, and adds it back, so what
// the split leaves in the remainder is not clipped here. `band` is scratch: its earlier content is
// lost, and at the end it holds the clipped band. `level` is a fraction of full scale.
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
        // Runs from 0 to 1 over the iterations: four of them give 0, 1/3, 2/3, 1. The lower limit
        // of 2 keeps a single iteration from dividing by zero; its progress is 0.
        const float progress = static_cast<float>(i) / static_cast<float>(std::max(iterations, 2) - 1);
        if (levels_reduced) {
            for (int32_t c = 0; c < 2; c++) {
                ChannelClipper& ch = *channel_clipper[c];
                float* y = band[c];
                if (ch.soft_clip_mode && ch.soft_clip_enable) {
                    clip_kernels::SoftClipToEnvelope(ch, y, stereo_env, 1, level);
                } else if (i == 0) {
                    // The first iteration uses the clamp without a push-back factor; later ones
                    // derive the factor from the progress.
                    if (use_optimized_kernels())
                        clip_kernels::ClampResidualF(y, stereo_env, 0, ch.size, ch.clip_residual, level, ch.clamp_upper,
                                                     ch.clamp_lower);
                    else
                        clip_kernels::ClampResidualJ(y, stereo_env, 0, ch.size, ch.clip_residual, level, ch.clamp_upper,
                                                     ch.clamp_lower);
                } else {
                    const float push_back = clip_kernels::PushBackFactor(progress);
                    if (use_optimized_kernels())
                        clip_kernels::ClampResidualE(y, stereo_env, 0, ch.size, ch.clip_residual, level, ch.clamp_upper,
                                                     ch.clamp_lower, push_back);
                    else
                        clip_kernels::ClampResidualI(y, stereo_env, 0, ch.size, ch.clip_residual, level, ch.clamp_upper,
                                                     ch.clamp_lower, push_back);
                }
            }
        } else {
            // Zero for the first three iterations, then a straight rise to 0.1 in the last. With
            // seven iterations i = 3 gives 0.1 x 1/4 = 0.025 and i = 6 gives 0.1. The lower limit
            // of 4 keeps the divisor at 1 or more.
            const float slope =
                0.1f * std::max(static_cast<float>(i - 2) / static_cast<float>(std::max(iterations, 4) - 3), 0.0f);
            RunClipPass(band, stereo_env, env_buf, i + 1, 0, level, progress, slope);
        }
        RunSpectralFadePair(band, tables, refs, n, !limit_dc);
    }
    // The fade after each clip changes the spectrum and can raise samples over the level again, so
    // a limit pass without a fade comes last. It also runs when `iterations` is 0.
    RunLimitPass(band, stereo_env, env_buf, levels_reduced, level);
    for (int32_t c = 0; c < 2; c++) {
        float* x = full[c];
        const float* y = band[c];
        for (int32_t i = 0; i < n; i++) x[i] += y[i];
    }
}

// Prepares the bass difference for one channel by one of two methods, then smooths the band
// difference against the joint envelope if possible, and mixes the outcome into the block. bass_a,
// bass_b and mix_block are working buffers whose input content is not kept in general.
void Clip2Ch::BandPassPair(float* spectrum, int32_t channel, float* block, float* bass_a, float* bass_b,
                           int32_t smooth, float* mix_source, float* mix_block) {
    ChannelClipper& ch = *channel_clipper[channel & 1];
    const SpectralView v = MakeSpectralView(ch);
    const int32_t n = ch.size;
    // In this branch `block` doubles as scratch. Its energy has to be measured before the next
    // band limit overwrites it with the low part of bass_a.
    if (bass_killer_legacy) {
        clip_spectral::BandLimitInPlace(v, block, 0.0f, 0.0f, 200.0f, 250.0f);
        const float e_block = 1.0f + sum_squares(block, n);
        const float e_bass = 1.0f + sum_squares(bass_a, n);
        clip_spectral::BandLimit(v, bass_a, block, 0.0f, 0.0f, 0.0f, 200.0f);
        const float ratio = std::sqrt(e_bass) / std::sqrt(e_block);
        const float low_norm = block_norm(block, n);
        // Lies above 1 and at most at 2, and is larger the more of the bass energy sits in the low
        // part. It widens both thresholds below.
        const float room = 1.0f + std::min(low_norm / std::max(std::sqrt(e_bass) - low_norm, 1.0f), 1.0f);
        float g_hi = 1.0f, g_lo = 1.0f;
        // The low part gets twice the allowance of the rest. With room = 2 the limits are 0.1 and
        // 0.2: a ratio of 0.4 gives g_hi = 0.25 and g_lo = 0.5, while a ratio of 0.15 gives g_hi =
        // 0.67 and leaves the low part at 1.
        if (ratio >= 0.05f * room) {
            g_hi = 0.05f * room / ratio;
            g_lo = ratio >= 0.1f * room ? 0.1f * room / ratio : 1.0f;
        }
        for (int32_t i = 0; i < n; i++) bass_a[i] = (bass_a[i] - block[i]) * g_hi + block[i] * g_lo;
    } else {
        clip_spectral::BandLimitInPlace(v, bass_a, 0.0f, 0.0f, bass_killer[2], 200.0f);
        clip_spectral::BandLimitInPlace(v, bass_b, 0.0f, 0.0f, mids_killer_start_hz, 200.0f);
        if (!(bass_killer[0] == 1.0f && bass_killer[3] == 1.0f)) {
            for (int32_t i = 0; i < n; i++) {
                bass_a[i] *= bass_killer[0];
                bass_b[i] *= bass_killer[3];
            }
        }
        // With both gains at 0 the two signals are already silent, so the dead zone, the
        // combination and the subtraction would have nothing to work on.
        if (!(bass_killer[0] <= 0.0f && bass_killer[3] <= 0.0f)) {
            // Thresholds of 0 make the dead zone return its input, so the loop can be left out.
            if (!(bass_killer[1] == 0.0f && bass_killer[4] == 0.0f)) {
                const float threshold_a = bass_killer[1] * kFull, threshold_b = bass_killer[4] * kFull;
                for (int32_t i = 0; i < n; i++) {
                    bass_a[i] = dead_zone(bass_a[i], threshold_a);
                    bass_b[i] = dead_zone(bass_b[i], threshold_b);
                }
            }
            for (int32_t i = 0; i < n; i++) bass_a[i] = combine_same_sign(bass_a[i], bass_b[i]);
            // The sample-wise choice between the two signals creates new content above the bass,
            // so the result is band-limited again. The subtraction after it works on bins, hence
            // the transforms around it.
            clip_spectral::BandLimitInPlace(v, bass_a, 0.0f, 0.0f, 200.0f, 300.0f);
            ForwardWorking(v, bass_a, bass_a);
            clip_spectral::PeakRelativeSubtract(v, spectrum, bass_a, bass_killer_subtract[0]);
            InverseWorking(v, bass_a);
        }
    }
    // Without the gap method the mix block is its own target. With it the target is the channel's
    // high band, and if the smoothing below is skipped the final mix takes that band as it stands.
    float* target = highs_gap_method != 0 ? ch.high_block : mix_block;
    if (smooth > 0 && n >= 64 && ch.segment_ref && stereo_env) {
        // Smoothing against the joint envelope (its inverse in segment_ref, free here).
        float* inv = ch.segment_ref;
        // A silent envelope sample gets the inverse 0 instead of a division by zero. The table is
        // refilled on each call because the joint envelope changes from block to block.
        for (int32_t i = 0; i < n; i++) inv[i] = stereo_env[i] > 0.0f ? 1.0f / stereo_env[i] : 0.0f;
        // The state keeps plain pointers to the envelope and to its inverse, so both buffers must
        // stay alive and unchanged while the smoothing step uses them.
        ch.smooth_state.smooth_envelope = stereo_env;
        ch.smooth_state.smooth_envelope_inverse = inv;
        ch.smooth_state.soft_clip_on = ch.soft_clip_mode;
        clip_spectral::SpectralSmoothStep(v, ch.smooth_state, spectrum, mix_source, mix_block, target, ch.level_copy);
    }
    ch.SpectralMix(spectrum, block, target);
}

// ---------------------------------------------------------------------------

// The low-band envelope's edges blended with the block's middle over the
// crossfade (the table is remade only when the crossfade changes).
void Clip2Ch::JointBlendEnvelopeEdges(const JointBlock& b) {
    // Moves both ends of the envelope towards its middle: the weight is 1 at the outermost sample,
    // so env[0] takes env[n/2] and env[n - 1] takes env[n/2 - 1]. Both loops work in place. The
    // second reads the `edge` samples below the middle, which the first has not touched as long as
    // edge <= n/4.
    const int32_t n = b.n;
    const bool ssb = feed_module && (feed_module->ssbOn & 1);
    const CrossfadeGeometry geo = CrossfadeGeometryFor(log2_size, ssb);
    // Limited by the size of the fade table and by half a block, so neither the table nor the read
    // at half + i goes out of range.
    const int32_t edge = std::min(geo.edge, std::min(SplitPassState::kMaxEdge, n / 2));
    if (edge != block_fade_length || geo.lead_in != block_fade_lead_in) {
        for (int32_t i = 0; i < edge; i++) {
            // Raised cosine after a flat lead-in. With a lead-in of 10 and a step of 0.01, samples
            // up to 10 weigh 1, sample 60 weighs 0.5, and those from 110 on weigh 0.
            const double f = std::min(std::max((i - geo.lead_in) * static_cast<double>(geo.fall_step), 0.0), 1.0);
            block_fade_table[i] = static_cast<float>((std::cos(f * 3.14159265358979323846) + 1.0) / 2.0);
        }
        block_fade_length = edge;
        block_fade_lead_in = geo.lead_in;
    }
    const float* fade = block_fade_table;
    float* env = alt_envelope;
    const int32_t half = n / 2;
    for (int32_t i = 0; i < edge; i++) env[i] = fade[i] * env[half + i] + (1.0f - fade[i]) * env[i];
    for (int32_t k = 0; k < edge; k++)
        env[n - 1 - k] = fade[k] * env[half - 1 - k] + (1.0f - fade[k]) * env[n - 1 - k];
}

// Where the unclipped low band is louder, bin by bin, it takes the clipped
// band's place.
void Clip2Ch::JointKeepUnclippedLow(const JointBlock& b) {
    // The comparison block is built from the clipped band and from the copy saved before clipping,
    // so the first two calls must run while the clipped band still holds samples. low_copy ends as
    // a spectrum and is no longer usable as a time block.
    const int32_t n = b.n;
    for (int32_t c = 0; c < 2; c++) {
        clip_spectral::BandLimit(b.v[c], b.low[c], b.low_copy[c], 0.0f, 0.0f, static_clip_stopfreq_1,
                                 static_clip_stopfreq_2);
        clip_spectral::HighPassSpectrum(b.v[c], b.saved_low[c], b.low_copy[c], static_clip_stopfreq_1,
                                        static_clip_stopfreq_2);
        float* clipped = b.low[c];
        float* unclipped = b.low_copy[c];
        ForwardWorking(b.v[c], clipped, clipped);
        ForwardWorking(b.v[c], unclipped, unclipped);
        for (int32_t k = 0; k <= n / 2; k++) {
            const float p_clipped = clipped[2 * k] * clipped[2 * k] + clipped[2 * k + 1] * clipped[2 * k + 1];
            const float p_unclipped =
                unclipped[2 * k] * unclipped[2 * k] + unclipped[2 * k + 1] * unclipped[2 * k + 1];
            // Compares squared magnitudes, so no root is needed, and replaces the whole complex
            // bin so that its phase comes along. A clipped bin (3, 4) has power 25 and gives way
            // to (6, 0) with 36; on a tie the clipped bin stays.
            if (p_clipped < p_unclipped) {
                clipped[2 * k] = unclipped[2 * k];
                clipped[2 * k + 1] = unclipped[2 * k + 1];
            }
        }
        InverseWorking(b.v[c], clipped);
    }
}

// Shapes the spectra, clips the resulting low band against the mean of both channels' envelopes,
// then takes the upper part of it as the split band and clips that against the joint envelope. It
// leaves low and split_band as two parts that JointRecombine adds again. The mid and high buffers
// are lent to the pair step here; the later band methods fill them anew.
void Clip2Ch::JointLowBand(JointBlock& b) {
    const int32_t n = b.n;
    ShapeJob shape{this, b.shift};
    if (channel_thread_on)
        RunChannelPair(clip_jobs::kShapeChannel, &shape_step, &shape);
    else
        for (int32_t c = 0; c < 2; c++) shape_step(&shape, c);
    const float* env_left = channel_rows[16][0];
    const float* env_right = channel_rows[16][1];
    for (int32_t i = 0; i < n; i++) mid_envelope[i] = (env_left[i] + env_right[i]) * 0.5f;
    // Copied so that the edge blend below changes only the second envelope and leaves the mean
    // intact.
    if (!b.clamp_residual) std::memcpy(alt_envelope, mid_envelope, sizeof(float) * n);
    JointBlendEnvelopeEdges(b);
    // Has to be taken before the first clip pass, because the clipping works in place.
    if (keep_unclipped_low)
        for (int32_t c = 0; c < 2; c++) std::memcpy(b.saved_low[c], b.low[c], sizeof(float) * n);
    auto pair_step = [&]() {
        for (int32_t c = 0; c < 2; c++) b.chs[c]->SpectralPairStep(b.low[c], b.low_copy[c], b.high[c], b.mid[c]);
    };
    const int32_t reps = bass_strict_reps;
    for (int32_t it = 0; it < reps; it++) {
        const float progress = static_cast<float>(it) / static_cast<float>(std::max(reps - 1, 1));
        // The pair step compares the band before and after clipping, so the copy is renewed ahead
        // of every clip.
        if (pair_step_on)
            for (int32_t c = 0; c < 2; c++) std::memcpy(b.low_copy[c], b.low[c], sizeof(float) * n);
        if (b.clamp_residual) {
            for (int32_t c = 0; c < 2; c++)
                clip_spectral::ClampResidualSpectrum(*b.chs[c], b.low[c], mid_envelope, it + 1, 0, kFull, progress);
        } else {
            RunClipPass(b.low, mid_envelope, alt_envelope, it + 1, 0, kFull, progress, 1.0f);
        }
        if (pair_step_on) pair_step();
        RunSpectralFadePair(b.low, b.tables, b.refs, n, b.keep_dc);
    }
    if (pair_step_on)
        for (int32_t c = 0; c < 2; c++) std::memcpy(b.low_copy[c], b.low[c], sizeof(float) * n);
    RunLimitPass(b.low, mid_envelope, alt_envelope, b.clamp_residual, kFull);
    if (pair_step_on) pair_step();
    if (band_mode != 1) {
        // The extra edge can only raise the limit: a stop frequency of 150 with an extra edge of
        // 300 gives a fade from 300 to 400 Hz.
        const float edge = std::max(static_clip_stopfreq_2, extra_low_edge_on ? extra_low_edge_hz : 0.0f);
        for (int32_t c = 0; c < 2; c++)
            clip_spectral::BandLimitInPlace(b.v[c], b.low[c], 0.0f, 0.0f, edge, edge + 100.0f);
    }
    // Comes after the last pair step because it overwrites low_copy.
    if (keep_unclipped_low) JointKeepUnclippedLow(b);
    for (int32_t c = 0; c < 2; c++)
        clip_spectral::HighPassSpectrum(b.v[c], b.low[c], b.split_band[c],
                                        std::max(static_clip_stopfreq_1 - 50.0f, 0.0f), static_clip_stopfreq_1);
    const float split_level = high_limit_scale * kFull;
    // At most two passes, with progress 0 and then 1, and none when bass_strict_reps is 0. The
    // limit pass after the loop runs in every case.
    for (int32_t m = 0; reps >= 1 && m < std::min(reps, 2); m++) {
        if (b.clamp_residual) {
            for (int32_t c = 0; c < 2; c++)
                clip_spectral::ClampResidualSpectrum(*b.chs[c], b.split_band[c], stereo_env, m + 1, 0, split_level,
                                                     static_cast<float>(m));
        } else {
            RunClipPass(b.split_band, stereo_env, env_buf, m + 1, 0, split_level, static_cast<float>(m), 1.0f);
        }
        RunSpectralFadePair(b.split_band, b.tables, b.refs, n, b.keep_dc);
    }
    RunLimitPass(b.split_band, stereo_env, env_buf, b.clamp_residual, split_level);
    for (int32_t c = 0; c < 2; c++) {
        // Adds the clipped split band to the low band, trims the split band, and takes the trimmed
        // part out again. The sum of the two is therefore the same before and after the trim,
        // apart from rounding.
        for (int32_t i = 0; i < n; i++) b.low[c][i] += b.split_band[c][i];
        clip_spectral::BandLimitInPlace(b.v[c], b.split_band[c], static_clip_stopfreq_1, static_clip_stopfreq_2,
                                        -1.0f, -1.0f);
        for (int32_t i = 0; i < n; i++) b.low[c][i] -= b.split_band[c][i];
    }
}

// The adaptive mid level: how much the clamped mid band and the clamped
// residual exceed the mid band between 1 and 3 kHz sets the next level.
void Clip2Ch::JointAdaptMidLevel(JointBlock& b) {
    // Measures on scratch: residual takes mid plus low, while high, band_diff and band_work hold
    // spectra that are overwritten later. It must therefore run before the high band is extracted.
    // The mid band itself is needed as samples afterwards.
    const int32_t n = b.n;
    ChannelClipper* c0 = b.chs[0];
    ChannelClipper* c1 = b.chs[1];
    float sum_left = 0.0f, sum_right = 0.0f, peak = 0.0f, env_sum = 0.0f;
    for (int32_t i = 0; i < n; i++) {
        const float left = std::fabs(b.low[0][i]), right = std::fabs(b.low[1][i]);
        sum_left += left;
        sum_right += right;
        peak = std::max(peak, std::max(left, right));
        env_sum += stereo_env[i];
    }
    const clip_stereo::MidClampLevel ml = clip_stereo::MidClampLevelFor(sum_left, sum_right, peak, env_sum);
    // Defaults hold when the envelope is silent: the adaptive value stays as it was and both
    // scales are 1.
    clip_stereo::AdaptiveMid am;
    am.value = c0->adaptive_value;
    if (ml.valid) {
        for (int32_t c = 0; c < 2; c++) {
            for (int32_t i = 0; i < n; i++) b.residual[c][i] = b.mid[c][i] + b.low[c][i];
            clip_kernels::ClampScaledPass(*b.chs[c], b.mid[c], b.clamped_mid[c], stereo_env, ml.level);
            clamp_channel(*b.chs[c], b.residual[c], stereo_env, ml.level);
            ForwardWorking(b.v[c], b.mid[c], b.high[c]);
            ForwardWorking(b.v[c], b.clamped_mid[c], b.band_diff[c]);
            ForwardWorking(b.v[c], b.residual[c], b.band_work[c]);
        }
        auto bin_of = [&](float f) {
            // Nearest bin, rounded up to a multiple of 8 and held at n/2. With n = 4096 at 48 kHz,
            // 1000 Hz gives 85 and then 88, and 3000 Hz gives 256, so bins 88 to 255 are summed.
            // At low rates both ends can meet at n/2, and the empty range is reported to
            // AdaptiveMidStep.
            int32_t k = std::min(static_cast<int32_t>(static_cast<float>(n) * f / b.rate + 0.5f), n / 2);
            return std::min((k + 7) & ~7, n / 2);
        };
        const int32_t bin_1k = bin_of(1000.0f), bin_3k = bin_of(3000.0f);
        double sum_mid = 0, sum_clamped = 0, sum_residual = 0, excess_clamped = 0, excess_residual = 0;
        for (int32_t c = 0; c < 2; c++) {
            // The same spectra as above: the mid band in high, the clamped
            // mid band in band_diff, the clamped residual in band_work.
            const float* mid_spec = b.high[c];
            const float* clamped_spec = b.band_diff[c];
            const float* residual_spec = b.band_work[c];
            for (int32_t k = bin_1k; k < bin_3k; k++) {
                const float m = std::hypot(mid_spec[2 * k], mid_spec[2 * k + 1]);
                const float cm = std::hypot(clamped_spec[2 * k], clamped_spec[2 * k + 1]);
                const float r = std::hypot(residual_spec[2 * k], residual_spec[2 * k + 1]);
                sum_mid += m;
                sum_clamped += cm;
                sum_residual += r;
                // Counts only bins that the clamp made louder: 13 against 10 adds 3, 7 against 10
                // adds nothing.
                excess_clamped += std::max(cm - m, 0.0f);
                excess_residual += std::max(r - m, 0.0f);
            }
        }
        am = clip_stereo::AdaptiveMidStep(sum_mid, sum_clamped, sum_residual, excess_clamped, excess_residual,
                                          bin_3k > bin_1k, c0->adaptive_value);
    }
    c0->adaptive_value = c1->adaptive_value = am.value;
    // The stored scale is read before it is replaced: this block uses the one its predecessor left
    // and leaves its own dS for the next.
    const float previous_scale = prev_adaptive_scale;
    prev_adaptive_scale = am.dS;
    // The larger of the two scales counts, so the level drops only if the last block and this one
    // both ask for it. With scales 0.6 and 0.75 and a clip level of 0.8 the result is 0.6; a floor
    // of 0.7 lifts it to 0.7, and 0.8 is the ceiling.
    if (adaptive_mid)
        b.mid_level =
            std::min(std::max(std::max(previous_scale, am.dR) * mids_clip_level, ml.floor), mids_clip_level);
}

void Clip2Ch::JointMidBand(JointBlock& b) {
    clip_spectral::ZeroBandsHzSet(b.v[0], b.spectra[0], b.spectra[1], b.mid, b.shift + 500.0f, 800.0f,
                                  b.mid_top_start_hz, b.mid_top_end_hz);
    // Also runs with the adaptive level switched off while the stored value is above 1, so that
    // the value can still come down. It measures the mid band before the split band is brought in.
    if (adaptive_mid || b.chs[0]->adaptive_value > 1.0f) JointAdaptMidLevel(b);
    for (int32_t c = 0; c < 2; c++)
        clip_spectral::HighPassSpectrum(b.v[c], b.split_band[c], b.mid[c], 400.0f - b.shift, 500.0f + b.shift);
    const int32_t passes = mids_strict_reps;
    if (passes < 1) return;
    const float level = b.mid_level * kFull;
    // One limit pass comes ahead of the loop and one closes each turn, with a spectral fade in
    // between from the second turn on. Three repetitions thus give four limit passes and two
    // fades, and the band always ends limited. The block counter follows the limit passes.
    RunLimitPass(b.mid, stereo_env, env_buf, b.clamp_residual, level);
    block_mid_limit_passes++;
    for (int32_t j = 1; j <= passes; j++) {
        if (j >= 2) RunSpectralFadePair(b.mid, b.tables, b.refs, b.n, b.keep_dc);
        RunLimitPass(b.mid, stereo_env, env_buf, b.clamp_residual, level);
        block_mid_limit_passes++;
    }
}

// The high band clipped in falling steps, each step's spectrum put back
// above a lower edge; with the band split, each step's band is also limited
// on its own and summed.
void Clip2Ch::JointHighBandSteps(JointBlock& b, float headroom) {
    // The first step is -1 when band_mode is 0, which adds a step with the fixed edges 14 and 15
    // kHz at half the priority. The unclipped spectrum held in aux_block_a is the source of every
    // crossfade, so it must be stored before the first limit pass.
    const int32_t n = b.n;
    const bool four = stereo_mode > 3;
    const int32_t steps = four ? 3 : 5;
    const float step_fall = four ? 1.0f / 3.0f : 0.25f;
    const int32_t first = band_mode == 0 ? -1 : 0;
    // The band edges of the last two steps.
    float last_lo = -1.0f, before_last_lo = -1.0f, last_hi = -1.0f, before_last_hi = -1.0f;
    const float base_level = headroom * kFull;
    for (int32_t c = 0; c < 2; c++) ForwardWorking(b.v[c], b.high[c], b.chs[c]->aux_block_a);
    for (int32_t r = first; r < steps; r++) {
        const float p = 1.0f - static_cast<float>(r) * step_fall;
        float priority = 1.0f + p * highs_frequency_priority;
        float lo = band_limits_hz[6] + band_limits_hz[0] + p * band_limits_hz[1];
        float hi = band_limits_hz[6] + band_limits_hz[2] + p * band_limits_hz[3];
        if (band_mode == 0) {
            if (r == -1) {
                priority = 1.0f + 0.5f * highs_frequency_priority;
                lo = 14000.0f;
                hi = 15000.0f;
            } else if (r == 0) {
                // Capped at 14 kHz so that this step does not reach above the lower edge of the
                // step before it.
                hi = std::min(hi, 14000.0f);
            } else if (r >= 2) {
                // The lower edge from two steps back: step 2 uses that of step 0, step 3 that of
                // step 1.
                hi = before_last_lo;
            }
        }
        RunLimitPass(b.high, stereo_env, env_buf, false, priority * highs_clip_level * base_level);
        if (high_band_split) {
            // With the split on, row 3 turns from the block's spectra into the running sum of time
            // blocks: the first step writes it and later steps add to it. The last step has no
            // lower edge, so it takes in everything that is left below.
            float* const* target = r == first ? b.spectra : b.band_work;
            const float from = r == steps - 1 ? 0.0f : lo, to = r == steps - 1 ? 0.0f : hi;
            for (int32_t c = 0; c < 2; c++) {
                clip_spectral::BandLimit(b.v[c], b.high[c], target[c], from, to, before_last_lo, before_last_hi);
            }
            RunLimitPass(target, stereo_env, env_buf, false, highs_clip_level * base_level);
            if (r > first) {
                for (int32_t c = 0; c < 2; c++) {
                    // Fades the step's band out over the previous step's lower edge, so that
                    // neighbouring bands overlap there instead of counting the same range twice.
                    clip_spectral::BandLimitInPlace(b.v[c], b.band_work[c], 0.0f, 0.0f, last_lo, last_hi);
                    for (int32_t i = 0; i < n; i++) b.spectra[c][i] += b.band_work[c][i];
                }
            }
        }
        for (int32_t c = 0; c < 2; c++) {
            ForwardWorking(b.v[c], b.high[c], b.high[c]);
            clip_spectral::CopyCrossfade(b.v[c], b.chs[c]->aux_block_a, b.high[c], lo, hi);
            InverseWorking(b.v[c], b.high[c]);
        }
        // The last step ends here: with the split on, the limited sum of bands replaces the
        // stepped result.
        if (r == steps - 1) {
            if (high_band_split) {
                RunLimitPass(b.spectra, stereo_env, env_buf, false, highs_clip_level * base_level);
                for (int32_t c = 0; c < 2; c++) std::memcpy(b.high[c], b.spectra[c], sizeof(float) * n);
            }
            break;
        }
        // Each older edge must be taken over before the newer one is replaced, otherwise both
        // would hold the current step's edge.
        before_last_hi = last_hi;
        last_hi = hi;
        before_last_lo = last_lo;
        last_lo = lo;
    }
}

// Gathers the high band from the block spectra and the mid band, applies the treatment chosen by
// high_band_mode (0 means none), then limits, fades and limits again. The limit passes on both
// sides of the fade are needed because each spectral step can lift samples over the level.
void Clip2Ch::JointHighBand(JointBlock& b, uint8_t headroom_flag) {
    const int32_t n = b.n;
    const float headroom = (headroom_flag & 1) ? 0.95f : 1.0f;
    const float high_level = highs_clip_level * kFull * headroom;
    const bool direct = stereo_mode > 2;
    clip_spectral::ZeroBandsHzSet(b.v[0], b.spectra[0], b.spectra[1], b.high, b.mid_top_start_hz, b.mid_top_end_hz,
                                  -1.0f, -1.0f);
    for (int32_t c = 0; c < 2; c++) {
        if (band_mode != 0)
            clip_spectral::HighPassSpectrum(b.v[c], b.mid[c], b.high[c], 3600.0f, 5000.0f);
        else
            clip_spectral::ShapeBand(b.v[c], b.mid[c], b.high[c], mids_band_low_hz, mids_band_high_hz);
    }
    if (high_band_mode == 2) {
        JointHighBandSteps(b, headroom);
    } else if (high_band_mode != 0) {
        // The spectral clamp of both channels; channel 1 on the channel thread
        // when it is in use, here otherwise (same result either way).
        ClampJob job{this, (headroom_flag & 1) != 0};
        if (channel_thread_on)
            RunChannelPair(clip_jobs::kClampChannel, &clamp_step, &job);
        else
            for (int32_t c = 0; c < 2; c++) clamp_step(&job, c);
    }
    RunLimitPass(b.high, stereo_env, env_buf, direct, high_level);
    for (int32_t c = 0; c < 2; c++) {
        float* h = b.high[c];
        ForwardWorking(b.v[c], h, h);
        if (band_mode == 1) {
            clip_spectral::SpectralFadeWindowedA(h, b.tables[c], b.refs[c], n, true);
            const int32_t fade_from = static_cast<int32_t>(std::floor((b.shift + 500.0f) * static_cast<float>(n) / b.rate));
            const int32_t fade_to = static_cast<int32_t>(std::floor(1000.0f * static_cast<float>(n) / b.rate));
            // Clears the bins below the fade and then ramps up to 1 kHz. With n = 4096 at 48 kHz
            // and no shift, bins 0 to 41 are zero, bin 42 starts at gain 0, bin 84 gets 42/44, and
            // bin 85 onwards is untouched. The bound n/2 + 1 keeps both loops inside the spectrum.
            for (int32_t k = 0; k < std::min(fade_from, n / 2 + 1); k++) h[2 * k] = h[2 * k + 1] = 0.0f;
            for (int32_t j = 0; fade_from + j < std::min(fade_to, n / 2 + 1); j++) {
                const float gain = static_cast<float>(j) / static_cast<float>(fade_to - fade_from + 1);
                h[2 * (fade_from + j)] *= gain;
                h[2 * (fade_from + j) + 1] *= gain;
            }
            h[n] = h[n + 1] = 0.0f;
        } else {
            // The tilt works in place, so it gets a copy; the limit table itself is also used by
            // the other bands' fades and must not change.
            if (b.tables[c]) std::memcpy(b.band_work[c], b.tables[c], sizeof(float) * (n + 2));
            clip_spectral::SpectralTilt(b.v[c], b.band_work[c], mids_band_low_hz, mids_band_high_hz);
            clip_spectral::SpectralFadeWindowedA(h, b.band_work[c], b.refs[c], n, true);
        }
        InverseWorking(b.v[c], h);
    }
    RunLimitPass(b.high, stereo_env, env_buf, direct, high_level);
}

// Builds clipped sums with and without single bands and takes their differences, which shows what
// each band still contributes after clipping. Those differences feed the band pass step, while the
// block itself is rebuilt from low, split and mid band. Many buffers are reused, so the order of
// the loops matters.
void Clip2Ch::JointRecombine(JointBlock& b) {
    const int32_t n = b.n;
    const bool direct = stereo_mode > 2;
    for (int32_t c = 0; c < 2; c++) {
        float* sb = b.split_band[c];
        float* lb = b.low[c];
        // Moves the crossover between the two parts to 100 to 200 Hz: they are summed, the low
        // part is cut out, and the rest stays in the split band. Their sum is unchanged.
        for (int32_t i = 0; i < n; i++) sb[i] += lb[i];
        clip_spectral::BandLimit(b.v[c], sb, lb, 0.0f, 0.0f, 100.0f, 200.0f);
        for (int32_t i = 0; i < n; i++) sb[i] -= lb[i];
    }
    // The small start values keep the ratio finite. Two silent bands give a ratio of 1, which
    // leaves the stored value as it is.
    float high_energy = 1e-5f, rest_energy = 1e-5f;
    for (int32_t c = 0; c < 2; c++) {
        const float* lb = b.low[c];
        const float* sb = b.split_band[c];
        const float* mb = b.mid[c];
        const float* hb = b.high[c];
        float* rp = b.residual[c];
        float* bw = b.band_work[c];
        for (int32_t i = 0; i < n; i++) {
            const float rest = lb[i] + sb[i] + mb[i];
            rp[i] = rest + hb[i];
            bw[i] = sb[i] + mb[i] + hb[i];
            high_energy = std::fma(hb[i], hb[i], high_energy);
            rest_energy = std::fma(rest, rest, rest_energy);
        }
    }
    ChannelClipper* c0 = b.chs[0];
    c0->high_energy_value = b.chs[1]->high_energy_value =
        clip_stereo::HighEnergyStep(high_energy, rest_energy, c0->high_energy_value);
    if (use_envelope_pass) {
        RunEnvelopePass(b.residual, stereo_env);
        RunEnvelopePass(b.band_work, stereo_env);
    } else {
        RunLimitPass(b.residual, stereo_env, env_buf, direct, kFull);
        RunLimitPass(b.band_work, stereo_env, env_buf, direct, kFull);
    }
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) {
            const float base = b.split_band[c][i] + b.low[c][i];
            b.sum_mid[c][i] = b.mid[c][i] + base;
            b.sum_high[c][i] = b.high[c][i] + base;
        }
    RunLimitPass(b.sum_mid, stereo_env, env_buf, direct, kFull);
    RunLimitPass(b.sum_high, stereo_env, env_buf, direct, kFull);
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) {
            // Each line uses up a buffer that a later one replaces: sum_mid must be read for the
            // difference before it receives mid plus split band.
            b.band_diff[c][i] = b.residual[c][i] - b.sum_mid[c][i];
            b.sum_high[c][i] = b.residual[c][i] - b.sum_high[c][i];
            b.sum_mid[c][i] = b.mid[c][i] + b.split_band[c][i];
        }
    RunLimitPass(b.sum_mid, stereo_env, env_buf, direct, kFull);
    // Clipped sum of split, mid and high band less the clipped sum of split and mid band: what the
    // high band adds when the low band is left out.
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) b.band_work[c][i] -= b.sum_mid[c][i];
    for (int32_t c = 0; c < 2; c++) {
        clip_spectral::BandLimit(b.v[c], b.band_diff[c], b.bass_band[c], 0.0f, 0.0f, 125.0f, 275.0f);
    }
    for (int32_t c = 0; c < 2; c++) {
        // Must read band_diff before the next loop strips its lower range in place.
        clip_spectral::BandLimit(b.v[c], b.band_diff[c], b.residual[c], 0.0f, 0.0f, 200.0f, 250.0f);
    }
    for (int32_t c = 0; c < 2; c++)
        clip_spectral::BandLimitInPlace(b.v[c], b.band_diff[c], 1200.0f, 3600.0f, -1.0f, -1.0f);
    for (int32_t c = 0; c < 2; c++)
        clip_spectral::BandLimitInPlace(b.v[c], b.band_work[c], 1200.0f, 3600.0f, -1.0f, -1.0f);
    // The high band is left out on purpose of this sum; the band pass step works with it through
    // the differences and the high buffer.
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < n; i++) b.block[c][i] = b.split_band[c][i] + b.low[c][i] + b.mid[c][i];
    RunLimitPass(b.block, stereo_env, env_buf, direct || b.clamp_residual, high_limit_scale * kFull);
    if (channel_thread_on)
        RunChannelPair(clip_jobs::kBandPassChannel, &band_pass_step, this);
    else
        for (int32_t c = 0; c < 2; c++) band_pass_step(this, c);
    // Runs last because it takes the split band as scratch and overwrites it.
    if (stage3_lowbass_on)
        ResidualPassTwoChannel(b.block, b.split_band, stage3_strict_reps, false, stage3_stopfreq_1, stage3_stopfreq_2,
                               stage3_clip_level);
}

// Runs the joint pass in place on both blocks: optional first residual pass, spectra, low and mid
// band, then high band and recombination. Without both channel clippers or without a pair it
// returns and leaves the blocks alone.
void Clip2Ch::ProcessBlockTwoChannel(float* const* pair, uint8_t headroom_flag) {
    if (!pair || !channel_clipper[0] || !channel_clipper[1]) return;
    ChannelClipper* c0 = channel_clipper[0];
    ChannelClipper* c1 = channel_clipper[1];
    auto& R = channel_rows;
    // Filled by position, so this list has to follow the member order of JointBlock. The shift is
    // 0 here and gets its value below, before the first band method reads it.
    JointBlock b{size,
                 rate,
                 {c0, c1},
                 {MakeSpectralView(*c0), MakeSpectralView(*c1)},
                 pair,
                 R[3],
                 R[5],
                 R[6],
                 R[7],
                 R[2],
                 R[8],
                 R[9],
                 R[10],
                 R[11],
                 R[12],
                 R[20],
                 R[21],
                 R[22],
                 R[4],
                 R[1],
                 {R[15][0], R[15][1]},
                 {R[17][0], R[17][1]},
                 !limit_dc,
                 levels_reduced,
                 prelimiter_flags[3] != 0,
                 0.0f,
                 band_mode != 0 ? 5000.0f : mids_band_high_hz,
                 band_mode != 0 ? 6000.0f : mids_band_high_hz + 1000.0f,
                 mids_clip_level};
    const int32_t n = b.n;
    block_mid_limit_passes = 0;

    // Copied before the first residual pass, which already changes the block.
    if (b.keep_dry)
        for (int32_t c = 0; c < 2; c++) std::memcpy(b.dry[c], b.block[c], sizeof(float) * n);
    if (stage1_lowbass_on)
        ResidualPassTwoChannel(b.block, b.residual, stage1_strict_reps, stage1_bol, stage1_stopfreq_1,
                               stage1_stopfreq_2, stage1_clip_level);
    // Taken after the first residual pass, so the bands are cut from its result.
    for (int32_t c = 0; c < 2; c++) ForwardWorking(b.v[c], b.block[c], b.spectra[c]);
    b.shift = clip_shaping::LowPassShift(log2_size);

    if (low_mid_enabled) {
        JointLowBand(b);
        JointMidBand(b);
    }
    if (high_enabled) {
        JointHighBand(b, headroom_flag);
        JointRecombine(b);
    }
    // With the dry copy kept, the caller receives the change made to the block instead of the
    // processed block.
    if (b.keep_dry)
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < n; i++) b.block[c][i] -= b.dry[c][i];
}
