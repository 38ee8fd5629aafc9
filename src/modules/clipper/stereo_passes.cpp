// Joint passes of the two-channel road: ProcessStereoA (the final pass),
// ProcessStereoB (the trial pass of the pass pairs) and BandShapeRamps.
// See stereo_passes.h.
#include "modules/clipper/stereo_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/stereo_pass_steps.h"
#include "modules/clipper/spectral_measures.h"
#include "modules/clipper/spectral_toolkit.h"

namespace clip_stereo {

void PassBoostTable(int32_t P, float* t) {
    for (int32_t i = 0; i < kPassBoostEntries; i++) t[i] = 1.0f;
    auto set = [&](int32_t first, std::initializer_list<float> values) {
        int32_t i = first;
        for (float v : values) {
            if (i >= 0 && i < kPassBoostEntries) t[i] = v;
            i++;
        }
    };
    switch (P) {
        case 3: set(2, {4.5f}); break;
        case 4: set(2, {3.0f, 4.5f}); break;
        case 5: set(2, {1.75f, 3.0f, 5.0f}); break;
        case 6: set(2, {1.75f, 2.5f, 4.0f, 6.0f}); break;
        case 7: set(2, {1.75f, 2.5f, 3.5f, 4.0f, 5.0f}); break;
        case 8:
        case 9: set(P - 6, {1.75f, 2.25f, 2.75f, 3.25f, 3.75f, 4.0f}); break;
        default:
            if (P >= 10 && P <= 22) set(P - 8, {1.25f, 1.5f, 1.75f, 2.0f, 2.25f, 3.25f, 3.75f, 4.0f});
            break;
    }
}

int32_t PlainPassLimit(int32_t P, int32_t stereo_mode) {
    if (stereo_mode > 3) return P - 1;
    return (P / 6 + 1 < P / 2) ? std::max(P / 6 + 2, 2) : std::max(P / 2, 2);
}

int32_t PairSchedule(int32_t mode, bool full_quality, int32_t* counts, int32_t max_out) {
    int32_t P = 0;
    if (mode == 2) {
        P = static_cast<int32_t>(full_quality) + 2;
    } else if (mode >= 1) {
        P = mode;
    }
    for (int32_t t = 0; t < std::min(P, max_out); t++) counts[t] = (t == 2) ? 1 : 3;
    return P;
}

float PairWeight(float g) {
    if (!(g >= 0.9166667f)) return 0.0f;  // also NaN
    return 1.0f - std::max(15.0f * (1.0f - g) - 0.25f, 0.0f);
}

namespace {
inline float clampf(float v, float m) { return std::max(std::min(m, v), -m); }

// Weight pairs of the 25 steps inside a group: (25 - k)/25 and k/25.
struct RampWeights {
    float a[25];
    float b[25];
    RampWeights() {
        for (int32_t k = 0; k < 25; k++) {
            a[k] = 1.0f - 0.04f * static_cast<float>(k);
            b[k] = 0.04f * static_cast<float>(k);
        }
    }
};
const RampWeights kRamp;

template <bool kScalar>
void clamp_upper_band(float* u, const float* e, const float* g, int32_t n) {
    const int32_t head = std::min<int32_t>(12, n);
    for (int32_t i = 0; i < head; i++) u[i] = clampf(u[i], e[i] * g[0]);
    const int32_t groups = n / 25;
    // Groups j = 0 .. groups - 3 cover samples 12 .. 25 (groups - 2) + 11;
    // group 0 closes the gap after the first 12 samples.
    int32_t last_group = groups - 3;
    int32_t next = 12;
    for (int32_t j = 0; j <= last_group; j++) {
        const float gj = g[j];
        const float gn = g[j + 1];
        float* uj = u + 25 * j + 12;
        const float* ej = e + 25 * j + 12;
        if (kScalar) {
            for (int32_t k = 0; k < 25; k++) uj[k] = clampf(uj[k], ej[k] * (kRamp.a[k] * gj + kRamp.b[k] * gn));
        } else {
            // Four samples per step with the constant weight pairs; the last
            // sample of the group on its own.
            for (int32_t k = 0; k < 24; k += 4) {
                float lim[4];
                for (int32_t l = 0; l < 4; l++) lim[l] = ej[k + l] * std::fma(kRamp.a[k + l], gj, kRamp.b[k + l] * gn);
                for (int32_t l = 0; l < 4; l++) uj[k + l] = std::max(std::min(lim[l], uj[k + l]), -lim[l]);
            }
            uj[24] = clampf(uj[24], ej[24] * std::fma(kRamp.a[24], gj, kRamp.b[24] * gn));
        }
        next = 25 * j + 37;
    }
    // Tail after the last full group: held at the last factor reached.
    const float tail = g[std::max(last_group + 1, 0)];
    for (int32_t i = std::max(next, head); i < n; i++) u[i] = clampf(u[i], e[i] * tail);
}
}  // namespace

void ClampUpperBand(float* u, const float* e, const float* g, int32_t n) { clamp_upper_band<false>(u, e, g, n); }
void ClampUpperBandScalar(float* u, const float* e, const float* g, int32_t n) {
    clamp_upper_band<true>(u, e, g, n);
}

}  // namespace clip_stereo

using clip_spectral::ForwardWorking;
using clip_spectral::InverseWorking;
using clip_spectral::MakeSpectralView;
using clip_spectral::SpectralView;

// ---------------------------------------------------------------------------
void Clip2Ch::BandShapeRamps(float* const* work_pair, float* const* x) {
    const int32_t n = size;
    float* u[2] = {channel_rows[2][0], channel_rows[2][1]};
    if (legacy_mode == 0) {
        for (int32_t c = 0; c < 2; c++) {
            const SpectralView v = MakeSpectralView(*channel_clipper[c]);
            ForwardWorking(v, x[c], u[c]);
            clip_spectral::SpectralTilt(v, u[c], mids_band_low_hz, mids_band_high_hz);
            InverseWorking(v, u[c]);
        }
    } else {
        const SpectralView v0 = MakeSpectralView(*channel_clipper[0]);
        const SpectralView v1 = MakeSpectralView(*channel_clipper[1]);
        ForwardWorking(v0, x[0], work_pair[0]);
        ForwardWorking(v1, x[1], work_pair[1]);
        clip_spectral::ZeroBandsHzSet(v0, work_pair[0], work_pair[1], u, 5000.0f, 6000.0f, -1.0f, -1.0f);
    }
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t i = 0; i < n; i++) x[c][i] -= u[c][i];
    }
    for (int32_t c = 0; c < 2; c++) {
        const float* g = channel_clipper[c]->spare_block;
        if (use_optimized_kernels()) {
            clip_stereo::ClampUpperBand(u[c], stereo_env, g, n);
        } else {
            clip_stereo::ClampUpperBandScalar(u[c], stereo_env, g, n);
        }
    }
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t i = 0; i < n; i++) x[c][i] += u[c][i];
    }
}

// ---------------------------------------------------------------------------
namespace {

// Arguments of the peak limit pass that ends every joint pass: channel 0 runs
// here, channel 1 as job 96 on the channel thread (or here after channel 0
// when the thread is off, so the job is never waited for without running).
struct PeakEnd {
    Clip2Ch* self;
    int32_t pass;
    int32_t slot;
    int32_t passes;
    int32_t mid_overlap;
    int32_t short_overlap;
    int32_t pass_bound;
    float scale[2];
    bool transform;
    bool no_aux;
    int32_t result[2];
};

void peak_end_step(void* user, int32_t c) {
    auto* p = static_cast<PeakEnd*>(user);
    Clip2Ch* s = p->self;
    ChannelClipper* ch = s->channel_clipper[c];
    if (p->transform) {
        float* x = s->channel_rows[p->slot][c];
        ForwardWorking(MakeSpectralView(*ch), x, x);
    }
    float* work = c == 0 ? s->work_a : s->work_b;
    p->result[c] = ch->PeakLimitPass(work, p->pass, p->slot, p->passes, p->mid_overlap, p->short_overlap,
                                     p->pass_bound, p->scale[c], p->transform, p->no_aux);
}

int32_t pass_end(Clip2Ch& s, PeakEnd& e) {
    e.self = &s;
    s.RunChannelPair(clip_jobs::kPeakLimitChannel, &peak_end_step, &e);
    return e.result[0] & 1;
}

inline float* const* slot_pair(Clip2Ch& s, int32_t slot) { return s.channel_rows[slot & 1]; }

// Dry blend of main pass 0 (prioritize_mids): the copy of both blocks taken
// at the start of the pass (after the magnitude pre-limit), slots 0 .. N with
// slot N + 1 cleared so that it transforms like a working-layout block.
void save_dry(const Clip2Ch& s, float* const* pair, float* const saved[2]) {
    const int32_t n = s.size;
    for (int32_t c = 0; c < 2; c++) {
        std::memcpy(saved[c], pair[c], sizeof(float) * static_cast<size_t>(n + 1));
        saved[c][n + 1] = 0.0f;
    }
}

// After main pass 0 with prioritize_mids: blend each block towards the copy
// taken at the start of the pass, bin by bin with the emphasis weights
// (S = (1 - w) S + w D; no weights: w = 0, the pass result is kept).
void blend_saved(Clip2Ch& s, int32_t slot, float* const saved[2]) {
    const int32_t h = s.size / 2;
    for (int32_t c = 0; c < 2; c++) {
        const SpectralView v = MakeSpectralView(*s.channel_clipper[c]);
        float* x = slot_pair(s, slot)[c];
        ForwardWorking(v, saved[c], saved[c]);
        ForwardWorking(v, x, x);
        for (int32_t k = 0; k <= h; k++) {
            const float w = s.emphasis_curve ? s.emphasis_curve[k] : 0.0f;
            x[2 * k] = w * saved[c][2 * k] + (1.0f - w) * x[2 * k];
            x[2 * k + 1] = w * saved[c][2 * k + 1] + (1.0f - w) * x[2 * k + 1];
        }
        InverseWorking(v, x);
    }
}

// The mask pass keeps its own copies of Q and of the pass-level table switch
// (mirror_trick: measurement schedule form A when set, form B when clear);
// both are brought in step at the entry of every joint pass, so that a
// switch changed after the stage's set-up still reaches the mask pass.
void sync_mask_schedule(Clip2Ch& s, int32_t Q) {
    if (!s.vardek) return;
    s.vardek->plain_pass_limit = Q;
    s.vardek->use_pass_level_table = s.mirror_trick ? 1 : 0;
}

void ensure_boost(Clip2Ch& s, int32_t P) {
    if (P != s.pass_boost_count) {
        s.pass_boost_count = P;
        clip_stereo::PassBoostTable(P, s.pass_boost);
    }
}

// Band magnitude sums of both channels' spectra (working layout).
void band_sums(const float* s0, const float* s1, int32_t a, int32_t b, int32_t c, float* lo, float* hi) {
    float l = 1.0f;
    for (int32_t i = 0; i < a; i++) {
        l += std::sqrt(s0[2 * i] * s0[2 * i] + s0[2 * i + 1] * s0[2 * i + 1]);
        l += std::sqrt(s1[2 * i] * s1[2 * i] + s1[2 * i + 1] * s1[2 * i + 1]);
    }
    float h = *hi;
    for (int32_t i = b; i < c; i++) {
        h += std::sqrt(s0[2 * i] * s0[2 * i] + s0[2 * i + 1] * s0[2 * i + 1]);
        h += std::sqrt(s1[2 * i] * s1[2 * i] + s1[2 * i + 1] * s1[2 * i + 1]);
    }
    *lo = l;
    *hi = h;
}

// Entry spectra of the gap-protection (soft) passes: both blocks of slot 0
// transformed into the two scratch spectra of scratch_aux (channel 1
// kBlockChannelStride floats on). They are made whenever such a pass runs, so
// that its crossfade never reads the spectra of an earlier block. Returns the
// gap level max(threshold x lo / hi, 1) from their band sums when `level` is
// asked for, else 1.
float entry_spectra(Clip2Ch& s, float* const ref[2], bool level) {
    const int32_t n = s.size;
    for (int32_t c = 0; c < 2; c++) {
        const SpectralView v = MakeSpectralView(*s.channel_clipper[c]);
        ForwardWorking(v, s.channel_rows[0][c], ref[c]);
    }
    if (!level || !(s.rate > 0.0f)) return 1.0f;
    const float bin = static_cast<float>(n) / s.rate;
    const int32_t a2 = std::min(n / 2, static_cast<int32_t>(bin * 2000.0f + 0.5f));
    const int32_t a5 = std::min(n / 2, static_cast<int32_t>(bin * 5000.0f + 0.5f));
    float lo = 1.0f, hi = 1.0f;
    band_sums(ref[0], ref[1], a2, a5, n / 2, &lo, &hi);
    return std::max(s.highs_gap_threshold * lo / hi, 1.0f);
}

// Crossfade of gap-protection (soft) pass j (k-th of them, progress t) towards
// the entry spectra, on the blocks of `slot`.
void gap_crossfade(Clip2Ch& s, int32_t slot, int32_t j, int32_t k, float t, float* const ref[2]) {
    const int32_t total = s.bass_gap_total_stages;
    const bool last = (k == total - 1);
    float f_bass = 0.0f;
    if (k < total) {
        const float F = s.bass_gap_freq;
        const float r = (total == 1 || s.highs_gap_method == 0)
                            ? 0.0f
                            : 1.0f - static_cast<float>(k) / static_cast<float>(total - 1);
        f_bass = F >= 30.0f ? std::max(F - r * (F - 30.0f), 0.0f) : std::max(F, 0.0f);
    }
    const float* e = s.band_limits_hz;
    float f_lo = 2400.0f, f_hi = 4800.0f;
    if (s.highs_gap_method != 0) {
        if (t > 1.0f) {
            f_lo = 24000.0f;
            f_hi = 48000.0f;
        } else if (j == -1) {
            f_lo = e[1] * t + e[0];
            f_hi = e[5] * t + e[4];
        } else {
            f_lo = e[1] * t + e[0];
            f_hi = e[3] * t + e[2];
        }
    }
    for (int32_t c = 0; c < 2; c++) {
        ChannelClipper* ch = s.channel_clipper[c];
        const SpectralView v = MakeSpectralView(*ch);
        float* x = slot_pair(s, slot)[c];
        ForwardWorking(v, x, x);
        ch->CrossfadeBuffers(ref[c], x, last, f_lo, f_hi, f_bass, 1.5f * f_bass);
        InverseWorking(v, x);
    }
}

// Spectral corrections of a gap-protection (soft) pass at progress t: the
// three-band correction and the low-band pre-clamp (fade_top: pass B's form).
void gap_corrections(Clip2Ch& s, float* const* pair, float* power, float t, bool fade_top) {
    if (s.prefilter_mode != 0) clip_stereo::ThreeBandCorrection(s, pair, power);
    if (s.preclip_on && (s.legacy_mode == 1 || t < 0.1f))
        clip_stereo::LowBandPreClamp(s, pair, s.band_limits_hz[1] * t + s.band_limits_hz[0], fade_top);
}

}  // namespace

// ---------------------------------------------------------------------------
int32_t Clip2Ch::ProcessStereoB(float* spectrum, bool vardek_flag, int32_t short_overlap, int32_t mid_overlap,
                                int32_t P, int32_t upsampled_passes) {
    // Entry: mask gains from the control curve, use-area weight, entry
    // spectra and band-ratio level of the soft passes, pass levels, Q.
    clip_stereo::EnsureControlCurve(*this);
    clip_stereo::UpdateUseAreaWeight(*this);
    const int32_t soft = highs_gap_stages;
    const int32_t start = -(bass_gap_separate_stages + soft);
    float* ref[2] = {scratch_aux, scratch_aux ? scratch_aux + kBlockChannelStride : nullptr};
    const bool have_ref = scratch_aux && start < 0 && start < P;
    ensure_boost(*this, P);
    const float R = have_ref ? entry_spectra(*this, ref, soft >= 1) : 1.0f;
    const int32_t Q = clip_stereo::PlainPassLimit(P, stereo_mode);
    sync_mask_schedule(*this, Q);
    if (P <= start) return 0;
    const bool use_table = mirror_trick;
    const int32_t final_passes = upsample_reps;
    float* power = spectrum ? spectrum : work_a;
    int32_t slot = 0;
    int32_t all = 0, plain = 0, masked = 0, upsampled_count = 0;
    ChannelClipper* c0 = channel_clipper[0];
    float* saved[2] = {channel_rows[19][0], channel_rows[19][1]};
    const bool dry_blend = prioritize_mids && saved[0] && saved[1];

    auto end_pass = [&](int32_t p, bool transform) {
        PeakEnd e{};
        e.pass = p;
        e.slot = slot;
        e.passes = P;
        e.mid_overlap = mid_overlap;
        e.short_overlap = short_overlap;
        e.pass_bound = 0;
        e.scale[0] = e.scale[1] = 0.0f;
        e.transform = transform;
        e.no_aux = true;
        slot = pass_end(*this, e);
    };

    // Soft passes at a reduced, rising level.
    for (int32_t p = start; p < std::min(P, 0); p++) {
        const int32_t k = p - start;
        clip_stereo::SetClipMode(*this, false);
        if (c0->legacy_mode != 0) {
            c0->RampCorrection(p);
            c0->RampCorrection(p);
        }
        const float u = highs_gap_method != 0
                            ? static_cast<float>(-p - 1) / static_cast<float>(std::max(soft, 2) - 1)
                            : 0.0f;
        const float L = u <= 1.0f ? R * (1.0f + highs_frequency_priority * u) : R;
        float* const* pair = slot_pair(*this, slot);
        if (highs_gap_method != 0 && u <= 1.0f && k >= bass_gap_total_stages)
            gap_corrections(*this, pair, power, u, true);
        bool transform = vardek_flag;
        all++;
        if (vardek_flag && (!use_table || p >= Q - 1)) {
            masked++;
            RunVardekClipPass(pair, stereo_env, masked, all, P, 0, 0, 8192.0f * L, 0.0f, 1.0f, 0);
            transform = true;
        } else {
            plain++;
            if (stereo_mode < 3) {
                RunClipPass(pair, stereo_env, env_buf, plain, 0, 32768.0f * L, 0.0f, 1.0f);
            } else {
                for (int32_t c = 0; c < 2; c++)
                    clip_spectral::ClampResidualSpectrum(*channel_clipper[c], pair[c], stereo_env, plain, 0,
                                                         32768.0f * L, 0.0f);
            }
        }
        end_pass(p, transform);
        if (have_ref) gap_crossfade(*this, slot, p, k, u, ref);
    }

    // Main passes.
    for (int32_t p = std::max(start, 0); p < P; p++) {
        clip_stereo::SetClipMode(*this, use_table);
        if (c0->legacy_mode != 0) {
            c0->RampCorrection(p);
            c0->RampCorrection(p);
        }
        if (bass_clip_enabled && p >= 1 && p < highs_protection_reps) {
            float* work_pair[2] = {work_a, work_b};
            BandShapeRamps(work_pair, slot_pair(*this, slot));
        }
        if (p == 0 && c0->asymptotic_clip_level != 0.0f) {
            for (int32_t c = 0; c < 2; c++)
                clip_spectral::LimitMagnitudesFft(*channel_clipper[c], slot_pair(*this, slot)[c], stereo_env,
                                                  c0->asymptotic_clip_level * 32768.0f);
        }
        if (p == 0 && dry_blend) save_dry(*this, slot_pair(*this, slot), saved);
        const float r = static_cast<float>(std::max(p, 1) - 1) / static_cast<float>(std::max(P, 3) - 2);
        const float m = (use_table && p >= 2) ? clip_stereo::PassBoostAt(pass_boost, p) : 1.0f;
        float* const* pair = slot_pair(*this, slot);
        bool transform = vardek_flag;
        if (!vardek_flag || (use_table && p < P - final_passes && p < Q - 1)) {
            plain = (p == 0) ? 1 : plain + 1;
            all = (p == 0) ? 1 : all + 1;
            RunClipPass(pair, stereo_env, env_buf, plain, 0, 32768.0f, r, m);
        } else if (p < upsampled_passes) {
            upsampled_count = (p == 0) ? 1 : upsampled_count + 1;
            all = (p == 0) ? 1 : all + 1;
            RunUpsampledClipPass(pair, stereo_env, upsampled_count, 0, 0, 16384.0f, r, m);
            transform = true;
        } else {
            masked = (p == 0) ? 1 : masked + 1;
            all = (p == 0) ? 1 : all + 1;
            RunVardekClipPass(pair, stereo_env, masked, all, P, 0, 0, 8192.0f, r, m, 0);
            transform = true;
        }
        end_pass(p, transform);
        if (p == 0 && dry_blend) blend_saved(*this, slot, saved);
    }
    return slot;
}

// ---------------------------------------------------------------------------
int32_t Clip2Ch::ProcessStereoA(float* spectrum, bool V, int32_t a, int32_t b, int32_t P, int32_t E0,
                                int32_t P2, float dV, float dU, bool f1, bool f2, bool f3, bool preclip) {
    ChannelClipper* c0 = channel_clipper[0];
    const int32_t E = (f1 || f2) ? 0 : E0;

    // Prologue: mask gains from the control curve, use-area weight, pass
    // boosts, Q, entry spectra and gap level.
    clip_stereo::EnsureControlCurve(*this);
    clip_stereo::UpdateUseAreaWeight(*this);
    ensure_boost(*this, P);
    const int32_t Q = clip_stereo::PlainPassLimit(P, stereo_mode);
    sync_mask_schedule(*this, Q);
    const int32_t first = -(highs_gap_stages + bass_gap_separate_stages);
    float* ref[2] = {scratch_aux, scratch_aux ? scratch_aux + kBlockChannelStride : nullptr};
    const bool have_ref = scratch_aux && first < 0 && first < P;
    const float g = have_ref ? entry_spectra(*this, ref, highs_gap_stages > 0) : 1.0f;

    // Warm-up of the quadrature clip: the blocks come back unchanged (kept
    // in slot 1, free until the first pass ends); the clip passes' and the
    // feed's state move on.
    if (preclip && stereo_mode <= 3) {
        const int32_t K = clip_stereo::WarmUpSteps(settings ? settings->composite_add_quadrature_steps : 0,
                                                   stereo_mode);
        clip_stereo::WarmUpPasses(*this, channel_rows[0], channel_rows[1], K);
    }

    if (P <= first) return 0;
    float* power = spectrum ? spectrum : work_a;
    int32_t slot = 0;
    int32_t all = 0, plain = 0, upsampled_count = 0, masked = 0;
    float* saved[2] = {channel_rows[19][0], channel_rows[19][1]};

    for (int32_t j = first; j < P; j++) {
        if (c0->legacy_mode != 0) {
            channel_clipper[0]->RampCorrection(j);
            channel_clipper[1]->RampCorrection(j);
        }
        const bool gap = j < 0;
        float t = 0.0f;
        int32_t k = 0;
        if (gap) {
            k = j + highs_gap_stages + bass_gap_separate_stages;
            clip_stereo::SetClipMode(*this, false);
            t = static_cast<float>(-j - 1) / static_cast<float>(std::max(highs_gap_stages, 2) - 1);
            const float L = (highs_gap_method != 0 && t <= 1.0f) ? (1.0f + highs_frequency_priority * t) * g : g;
            float* const* pair = slot_pair(*this, slot);
            if (highs_gap_method != 0 && t <= 1.0f && k >= bass_gap_total_stages)
                gap_corrections(*this, pair, power, t, false);
            if (V && (!mirror_trick || j >= Q - 1)) {
                masked++;
                all++;
                RunVardekClipPass(pair, stereo_env, masked, all, P, 0, 0, L * 8192.0f, 0.0f, 1.0f, preclip);
            } else {
                plain++;
                all++;
                if (stereo_mode > 2) {
                    for (int32_t c = 0; c < 2; c++)
                        clip_spectral::ClampResidualSpectrum(*channel_clipper[c], pair[c], stereo_env, plain, 0,
                                                             L * 32768.0f, 0.0f);
                } else {
                    RunClipPass(pair, stereo_env, env_buf, plain, preclip, L * 32768.0f, 0.0f, 1.0f);
                }
            }
        } else {
            clip_stereo::SetClipMode(*this, mirror_trick);
            const float p = static_cast<float>(std::max(j - 1, 0)) / static_cast<float>(std::max(P - 2, 1));
            const float beta = (mirror_trick && j >= 2) ? clip_stereo::PassBoostAt(pass_boost, j) : 1.0f;
            float* const* pair = slot_pair(*this, slot);
            if (j == 0) {
                if (c0->asymptotic_clip_level != 0.0f) {
                    for (int32_t c = 0; c < 2; c++)
                        clip_spectral::LimitMagnitudesFft(*channel_clipper[c], pair[c], stereo_env,
                                                          c0->asymptotic_clip_level * 32768.0f);
                }
                if (prioritize_mids && saved[0] && saved[1]) save_dry(*this, pair, saved);
            }
            if (bass_clip_enabled && j >= 1 && j < highs_protection_reps) {
                float* work_pair[2] = {work_a, work_b};
                BandShapeRamps(work_pair, pair);
            }
            const int32_t M = upsample_reps;
            int kind = 0;  // 0 plain, 1 upsampled, 2 mask
            if (!V) {
                kind = 0;
            } else if (mirror_trick && j < P - M && j < Q - 1) {
                kind = 0;
            } else {
                kind = (j < E) ? 1 : 2;
            }
            all = (j == 0) ? 1 : all + 1;
            if (kind == 0) {
                plain = (j == 0) ? 1 : plain + 1;
                RunClipPass(pair, stereo_env, env_buf, plain, preclip, 32768.0f, p, beta);
            } else if (kind == 1) {
                upsampled_count = (j == 0) ? 1 : upsampled_count + 1;
                RunUpsampledClipPass(pair, stereo_env, upsampled_count, preclip, 0, 16384.0f, p, beta);
            } else {
                masked = (j == 0) ? 1 : masked + 1;
                RunVardekClipPass(pair, stereo_env, masked, all, P, f1, f2, 8192.0f, p, beta, preclip);
            }
        }
        PeakEnd e{};
        e.pass = j;
        e.slot = slot;
        e.passes = P;
        e.mid_overlap = b;
        e.short_overlap = a;
        e.pass_bound = P2;
        e.scale[0] = dV;
        e.scale[1] = dU;
        e.transform = V;
        e.no_aux = f3;
        slot = pass_end(*this, e);

        if (gap && have_ref) gap_crossfade(*this, slot, j, k, t, ref);
        if (j == 0 && prioritize_mids && saved[0] && saved[1]) blend_saved(*this, slot, saved);
    }
    return slot;
}
