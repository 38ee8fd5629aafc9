// Channel limit pass and its pre-passes (see channel_limit_pass.h).
#include "modules/clipper/channel_limit_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/fft_resample.h"
#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/soft_clip.h"
#include "modules/clipper/spectral_measures.h"
#include "modules/clipper/spectral_toolkit.h"

namespace clip_road {

// Null by default, which makes record() do nothing. Being thread-local, it has to be set on the
// same thread that runs the limit pass.
thread_local PassTrace* pass_trace = nullptr;

// Mode 2 asks for two iterations more than full_quality, so full_quality 3 gives 5; other mode
// values are themselves the count.
int32_t GapIterations(int32_t mode, int32_t full_quality) { return mode == 2 ? full_quality + 2 : mode; }

// Ramp from 0 at g = 11/12 to 1 at g = 59/60, flat outside. Both ends join without a jump: at
// 11/12 the inner term is 15/12 - 0.25 = 1. For g = 0.95 it is 0.5, so the blend is 0.5.
float GapBlend(float g) { return g < 0.9166667f ? 0.0f : 1.0f - std::max(15.0f * (1.0f - g) - 0.25f, 0.0f); }

// Counts the windows of `length` samples, stepped by `hop`, that fit wholly in n: n 1024, length
// 256, hop 128 give 768 / 128 + 1 = 7. A hop of zero or less returns 0 before the division.
int32_t LookaheadSegments(int32_t n, int32_t length, int32_t hop) {
    if (n < length || hop <= 0) return 0;
    return (n - length) / hop + 1;
}

// Position of a pass in the run, 0 for passes 0 and 1 and 1 for the last of three or more. With 5
// passes, passes 1 to 4 give 0, 1/3, 2/3 and 1. The lower bound of 3 keeps the divisor at least 1.
float PassPosition(int32_t pass, int32_t passes) {
    return static_cast<float>(std::max(pass, 1) - 1) / static_cast<float>(std::max(passes, 3) - 2);
}

// Grows by a factor 1.5 per pass and ends at strength / 1.5. With 4 passes and strength 0.5, pass
// 2 gives 0.222 and pass 3 gives 0.333.
float ReflectionDepth(float reflection_strength, int32_t pass, int32_t passes) {
    return static_cast<float>(static_cast<double>(reflection_strength) / std::pow(1.5, passes - pass));
}

// Picks kernel kind, rate and levels for one pass without touching samples. It is not a pure
// function: the residual kinds advance counters in k, so it must be called once per pass and in
// pass order. Pre-passes (pass < 0) use position 0 and the reflection depth of pass 0.
PassClamp ChooseClamp(const ClampInputs& in, ResidualCounters& k) {
    const bool pre = in.pass < 0;
    const float t = pre ? 0.0f : PassPosition(in.pass, in.passes);
    const float s = ReflectionDepth(in.reflection_strength, pre ? 0 : in.pass, in.passes);
    const int32_t R = in.passes - in.pass;
    // Plain clamping is for a negligible depth or for early passes of a long run. With 10 passes,
    // pass 3 has R = 7 and stays plain, while pass 4 does not; with 8 passes, only passes 0 and 1
    // qualify by count.
    const bool plain = s < 0.0025f || (in.pass <= 3 && R > 6);
    PassClamp out;
    // With oversampling, pre-passes run at four times the rate; regular passes run at twice the
    // rate until twice_rate_passes is reached, then at four times.
    out.rate = !in.oversample ? 1 : (!pre && in.pass < in.twice_rate_passes) ? 2 : 4;
    // The upsampled block comes out of clamp_block smaller by the factor rate, so the level
    // shrinks with it: drive 1 at rate 4 gives 8192. Changing one without the other shifts the
    // clipping level.
    const float L = 32768.0f * in.drive / static_cast<float>(out.rate);
    out.level = L;
    out.floor = (1.0f - s) * L;
    // Pass 0 restarts the count at 1, so counts left by pre-passes do not carry over. The restart
    // only happens if pass 0 itself reaches this call; a plain or soft clamp there leaves the
    // counter as it was.
    auto advance = [&](int32_t& counter) { counter = in.pass == 0 ? 1 : counter + 1; };
    auto residual = [&]() {
        advance(k.c);
        // The first residual clamp has no earlier residual to push back, so it gets its own kind
        // and no strength.
        if (k.c == 1) {
            out.kind = ClampKind::kResidualFirst;
        } else {
            out.kind = ClampKind::kResidualPush;
            out.strength = clip_kernels::PushBackFactor(t);
        }
    };
    // The order of the tests sets the priority: soft clipping wins over deep_passes, and
    // deep_passes over the plain choice.
    if (out.rate == 1) {
        if (in.soft_clip) {
            out.kind = ClampKind::kSoftClip;
        } else if (in.deep_passes) {
            residual();
        } else if (plain) {
            // The 1x reflecting clamp is reserved for unit clamp_upper and clamp_lower, because
            // ApplyClamp hands those kernels no bound factors; other factors take the residual
            // kinds, which receive them.
            out.kind = ClampKind::kPlain;
        } else if (in.clamp_upper == 1.0f && in.clamp_lower == 1.0f) {
            advance(k.c);
            out.kind = ClampKind::kReflect;
        } else {
            residual();
        }
    } else if (out.rate == 2) {
        // deep_passes has no effect at twice the rate, and neither residual counter moves.
        out.kind = in.soft_clip ? ClampKind::kSoftClip : plain ? ClampKind::kPlain : ClampKind::kReflect;
    } else {
        // Here the residual clamp comes before soft clipping: a soft-clip pass only gets kSoftClip
        // when it is plain and deep_passes is off. The 4x count is separate from the 1x one and is
        // passed on as the kernel's mode.
        if (in.deep_passes || !plain) {
            advance(k.c4);
            out.kind = ClampKind::kResidual4x;
            out.mode = k.c4;
            out.strength = t;
        } else {
            out.kind = in.soft_clip ? ClampKind::kSoftClip : ClampKind::kPlain;
        }
    }
    return out;
}

// Clamps x in place against env_buf. x holds size * rate samples, yet the kernels get the block
// size n, so the rate is expressed by which kernel is called. A k whose rate does not match the
// data in x would clamp the wrong span.
void ApplyClamp(ChannelClipper& c, const PassClamp& k, float* x) {
    namespace ck = clip_kernels;
    const int32_t n = c.size;
    const float* env = c.env_buf;
    const bool vec = use_optimized_kernels();
    const float cu = c.clamp_upper, cl = c.clamp_lower;
    switch (k.kind) {
        case ClampKind::kSoftClip:
            ck::SoftClipToEnvelope(c, x, env, k.rate, k.level);
            break;
        case ClampKind::kPlain:
            if (k.rate == 1) {
                vec ? ck::ClampToEnvelopeVec(n, x, env, k.level, cu, cl) : ck::ClampToEnvelope(n, x, env, k.level, cu, cl);
            } else if (k.rate == 2) {
                vec ? ck::ClampEnvelopePairs(n, x, env, k.level, cu, cl) : ck::ClampTrack(n, x, env, k.level, cu, cl);
            } else {
                vec ? ck::ClampMinMaxVec(n, x, env, k.level, cu, cl) : ck::ClampMinMax(n, x, env, k.level, cu, cl);
            }
            break;
        case ClampKind::kReflect:
            // ChooseClamp picks kReflect at rates 1 and 2 only, so the other branch means twice
            // the rate.
            if (k.rate == 1) {
                vec ? ck::ClampReflectVec(n, x, env, k.level, k.floor) : ck::ClampReflect(n, x, env, k.level, k.floor);
            } else {
                vec ? ck::ClampReflectFma(n, x, env, k.level, k.floor) : ck::ClampReflectFast(n, x, env, k.level, k.floor);
            }
            break;
        case ClampKind::kResidualFirst:
            vec ? ck::ClampResidualF(x, env, 0, n, c.clip_residual, k.level, cu, cl)
                : ck::ClampResidualJ(x, env, 0, n, c.clip_residual, k.level, cu, cl);
            break;
        case ClampKind::kResidualPush:
            vec ? ck::ClampResidualE(x, env, 0, n, c.clip_residual, k.level, cu, cl, k.strength)
                : ck::ClampResidualI(x, env, 0, n, c.clip_residual, k.level, cu, cl, k.strength);
            break;
        case ClampKind::kResidual4x:
            ck::ClampResidualPass(c, 3, x, env, k.mode, false, k.level, k.floor, k.strength);
            break;
    }
}

// Does the plain clamp and returns true when it altered a sample. It uses the block-rate kernels
// whatever k.rate says, so call it only for kPlain at rate 1.
bool ClampPlainTelling(ChannelClipper& c, const PassClamp& k, float* x) {
    namespace ck = clip_kernels;
    const float cu = c.clamp_upper, cl = c.clamp_lower;
    return use_optimized_kernels() ? ck::ClampToEnvelopeVecTell(c.size, x, c.env_buf, k.level, cu, cl)
                                   : ck::ClampToEnvelopeTell(c.size, x, c.env_buf, k.level, cu, cl);
}

// Pre-passes are numbered from this negative value up to -1. Three highs stages, one separate bass
// stage and prioritize_mids give -5; with none of them the run starts at 0.
int32_t FirstPass(const ChannelClipper& c) {
    return -c.highs_gap_stages - c.bass_gap_separate_stages - (c.prioritize_mids ? 1 : 0);
}

// Drive of the pre-passes, from the ratio of two band sums of input_spectrum, so that spectrum
// must be filled first. The fixed 1.1 applies when the ratio cannot or should not be measured.
float MeasureDrive(const ChannelClipper& c) {
    if (c.highs_gap_stages <= 0 || c.highs_priority_legacy || !c.input_spectrum) return 1.1f;
    const int32_t h = c.half;
    const float per_hz = static_cast<float>(c.size) / c.rate;
    // Band edges become rounded bins: size 4096 at 48000 Hz gives 171 and 427. Limiting them to
    // half keeps low sample rates inside the spectrum.
    const int32_t lo = std::min(static_cast<int32_t>(per_hz * 2000.0f + 0.5f), h);
    const int32_t hi = std::min(static_cast<int32_t>(per_hz * 5000.0f + 0.5f), h);
    float a = 1.0f, b = 1.0f;
    if (use_optimized_kernels()) {
        clip_spectral::SpectrumBandSumsVec(lo, hi, h, c.input_spectrum, &a, &b);
    } else {
        clip_spectral::SpectrumBandSums(lo, hi, h, c.input_spectrum, &a, &b);
    }
    // The floor of 1 keeps the measured drive from lowering the clamp level below that of the
    // regular passes.
    return std::max(c.highs_gap_threshold * a / b, 1.0f);
}

// Works out one pre-pass from two indices: p counts up to -1 and sets the highs steps, while q
// counts from 0 at the first pre-pass and sets the bass steps. D is the measured drive.
PrePass PlanPrePass(const ChannelClipper& c, int32_t p, int32_t q, float D) {
    PrePass out;
    out.pass = p;
    // The mids pass is the last pre-pass. It blends by emphasis_curve instead of crossfading, so
    // it returns before any band edges are set.
    if (p == -1 && c.prioritize_mids) {
        out.blend = true;
        out.g = -1.0f;
        out.drive = D;
        return out;
    }
    const bool method = c.highs_gap_method != 0;
    if (!method) {
        out.g = 0.0f;
        out.drive = D;
    } else {
        // g falls as the passes approach 0: with 4 highs stages, p = -4 gives 1 and p = -2 gives
        // 1/3. Earlier passes, added by bass stages or the mids pass, lie above 1 and take the
        // bare drive; the small margin absorbs rounding at exactly 1.
        out.g = static_cast<float>(-p - 1) / static_cast<float>(std::max(c.highs_gap_stages, 2) - 1);
        if (out.g > 1.00001f) {
            out.drive = D;
        } else {
            // The extra drive is largest in the early stages: D 1.1, priority 0.2 and g 0.5 give
            // 1.21. Band steps wait until the bass stages are over.
            out.drive = D * (1.0f + c.highs_frequency_priority * out.g);
            out.band_steps = q >= c.bass_gap_total_stages;
        }
    }
    const int32_t T = c.bass_gap_total_stages;
    // The first T pre-passes carry a bass ramp. With the method on, its corner climbs from 30 Hz
    // to G: T = 3 and G = 90 give 30, 60 and 90. Otherwise, or with G below 30, it stays at G. A
    // single stage starts at G, which also avoids dividing by zero.
    if (q < T) {
        out.keep = q == T - 1;
        const float d = T == 1 ? 0.0f : 1.0f - static_cast<float>(q) / static_cast<float>(T - 1);
        const float G = c.bass_gap_freq;
        const float dd = method ? d : 0.0f;
        out.ramp_lo = std::max(G >= 30.0f ? G - dd * (G - 30.0f) : G, 0.0f);
        out.ramp_hi = 1.5f * out.ramp_lo;
    }
    const float* e = c.band_limits_hz;
    if (!method) {
        out.lo = 2400.0f;
        out.hi = 4800.0f;
    } else if (out.g > 1.0f) {
        out.lo = 24000.0f;
        out.hi = 48000.0f;
    } else {
        // The final highs stage, just before the mids pass if there is one, takes its upper edge
        // from a separate offset and slope pair.
        const bool last_regular = p == -1 - (c.prioritize_mids ? 1 : 0);
        out.lo = e[0] + e[1] * out.g;
        out.hi = last_regular ? e[4] + e[5] * out.g : e[2] + e[3] * out.g;
    }
    return out;
}

namespace {

// Two buffers alternate, and the parity of the last PeakLimitPass result tells which one holds the
// block. Pointers must be fetched again after each such call.
float* working(ChannelClipper& c, int32_t r) { return (r & 1) ? c.alt_block : c.block_copy; }

// Clamps W at the chosen rate; with oversampling W is left as the spectrum of
// the clamped, upsampled block (first N + 2 floats = its block-rate spectrum).
void clamp_block(ChannelClipper& c, const PassClamp& k, float* w) {
    // At the block rate w stays samples; on the oversampled road it leaves as a spectrum. Callers
    // tell PeakLimitPass which one it gets through the ready flag.
    if (k.rate == 1) {
        ApplyClamp(c, k, w);
        return;
    }
    const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(c);
    const int32_t n = c.size, m = k.rate, mn = n * m;
    const int32_t order = c.log2_size + (m == 2 ? 1 : 2);
    clip_spectral::ForwardWorking(v, w, w);
    if (use_optimized_kernels()) {
        // Bins above the block's own band must be zero before the longer inverse transform, or
        // stale floats would become audible high content. w therefore needs room for mn + 2
        // floats.
        fft_clear_tail_vec(n, m, w);
    } else {
        fft_clear_tail(n, m, w);
    }
    // The inverse transform expects the top bin's real part packed in slot 1, while the working
    // layout keeps it at the end.
    w[1] = w[mn];
    RealFftSetup::Inverse(fft_setups[order], w, w, c.fft_work);
    // Dividing by mn rather than n leaves the samples m times smaller, matching the level from
    // ChooseClamp. The longer forward transform sums m times as many samples, so the spectrum
    // returns to block scale without another factor.
    const float s = 1.0f / static_cast<float>(mn);
    for (int32_t i = 0; i < mn; i++) w[i] *= s;
    ApplyClamp(c, k, w);
    RealFftSetup::Forward(fft_setups[order], w, w, c.fft_work);
    clip_spectral::ToWorkingLayout(w, mn);
}

// Passes beyond kMax are dropped silently, which keeps the arrays in bounds.
void record(int32_t p, const PassClamp& k, int32_t r) {
    PassTrace* t = pass_trace;
    if (!t || t->count >= PassTrace::kMax) return;
    t->pass[t->count] = p;
    t->clamp[t->count] = k;
    t->result[t->count] = r;
    t->count++;
}

// A NaN sample passes through, because std::min and std::max return their first argument when the
// comparison is unordered.
inline float clampc(float x, float c) { return std::max(std::min(x, c), -c); }

// Bass correction of a ramped pre-pass: the part of the highs that survives a
// full-band clamp, turned into a bass correction that opposes the block's bass.
void bass_correction(ChannelClipper& c, float* spectrum, float* w) {
    const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(c);
    const int32_t n = c.size;
    float* low = c.low_block;
    float* pres = c.presence_block;
    float* high = c.high_block;
    std::memcpy(low, w, sizeof(float) * n);
    std::memset(pres, 0, sizeof(float) * n);
    std::memset(high, 0, sizeof(float) * n);
    clip_spectral::HighPassSpectrum(v, low, pres, 150.0f, 300.0f);
    clip_spectral::HighPassSpectrum(v, pres, high, 2000.0f, 2500.0f);
    for (int32_t i = 0; i < n; i++) {
        const float lim = 32768.0f * c.env_buf[i];
        const float lp = low[i] + pres[i];
        // Measures what the highs still add once the rest has used its headroom: limit 1000, rest
        // 900 and highs 300 leave 100; with the rest at 1200 nothing is left.
        low[i] = clampc(lp + high[i], lim) - clampc(lp, lim);
    }
    clip_spectral::BandLimit(v, low, low, 0.0f, 0.0f, 150.0f, 300.0f);
    clip_spectral::BandLimit(v, w, pres, 0.0f, 0.0f, 150.0f, 300.0f);
    const float k = c.prefilter_strength;
    // The result keeps the sign of x, only where the bass y has the opposite sign, and never
    // exceeds y in size. The second round works on the first one's output: k 0.5, x 100 and y -80
    // give 50, then 25.
    for (int32_t rep = 0; rep < 2; rep++) {
        for (int32_t i = 0; i < n; i++) {
            const float x = low[i], y = pres[i];
            float out;
            if ((x < 0.0f && y < 0.0f) || (x > 0.0f && y > 0.0f) || x == 0.0f) {
                out = 0.0f;
            } else if (x < 0.0f) {
                out = std::max(k * x, -y);
            } else {
                out = std::min(k * x, -y);
            }
            low[i] = out;
        }
    }
    clip_spectral::PeakRelativeSubtract(v, spectrum, low, c.bass_killer_subtract[1]);
    clip_spectral::BandLimit(v, low, low, 0.0f, 0.0f, 80.0f, 220.0f);
    for (int32_t i = 0; i < n; i++) w[i] += 2.0f * low[i];
}

// Re-clamp of the band below the moving corner.
void low_reclamp(ChannelClipper& c, float* w, float g) {
    const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(c);
    const int32_t n = c.size, h = c.half;
    const float F = c.band_limits_hz[0] + c.band_limits_hz[1] * g;
    // Edge and fade width are rounded up to multiples of 8 bins. Size 4096 at 48000 Hz with F =
    // 3000 gives e 256, wd 48 and i0 160.
    const int32_t e = (static_cast<int32_t>(F * static_cast<float>(n) / c.rate) + 7) & ~7;
    int32_t wd = (static_cast<int32_t>(static_cast<float>(n) / c.rate * 500.0f + 1.0f) + 7) & ~7;
    if (wd < 1) wd = 8;
    const int32_t i0 = e - 2 * wd;
    // Leaves before the first transform, so w is still untouched samples when the corner lies too
    // low or too high for the fade.
    if (!(i0 > 7 && e < h)) return;
    float* low = c.low_block;
    clip_spectral::ForwardWorking(v, w, w);
    // Two floats per bin, so the copy holds the bins below e - wd, which is exactly where the fade
    // back to w ends.
    const int32_t keep = 2 * (e - wd);
    std::memcpy(low, w, sizeof(float) * keep);
    std::memset(low + keep, 0, sizeof(float) * (n + 2 - keep));
    clip_spectral::InverseWorking(v, low);
    const float level = c.preclip_level * 32768.0f;
    if (c.soft_clip_mode && c.soft_clip_enable) {
        clip_kernels::SoftClipToEnvelope(c, low, c.env_buf, 1, level);
    } else if (use_optimized_kernels()) {
        clip_kernels::ClampToEnvelopeVec(n, low, c.env_buf, level, c.clamp_upper, c.clamp_lower);
    } else {
        clip_kernels::ClampToEnvelope(n, low, c.env_buf, level, c.clamp_upper, c.clamp_lower);
    }
    clip_spectral::ForwardWorking(v, low, low);
    std::memcpy(w, low, sizeof(float) * 2 * i0);
    for (int32_t j = 0; j <= wd && i0 + j <= h; j++) {
        // Weight of the re-clamped band, from wd / (wd + 1) at i0 down to 0 at i0 + wd. Bins above
        // that keep the original spectrum.
        const float m = 1.0f - static_cast<float>(j + 1) / static_cast<float>(wd + 1);
        for (int32_t q = 0; q < 2; q++) {
            float& x = w[2 * (i0 + j) + q];
            x = m * low[2 * (i0 + j) + q] + (1.0f - m) * x;
        }
    }
    clip_spectral::InverseWorking(v, w);
}

}  // namespace

// Clamps the high band against env_buf times the group gains of the block's
// smoothing step (smooth_state.group_clip_level: one gain per group of 25
// samples, interpolated; the first 12 samples take the first gain). Only the
// samples of the groups the smoothing step measured are clamped (the same
// reach as its own clamp); with N < 100 only the first 12. A NaN sample
// becomes a bound.
void ClampSegmentGains(ChannelClipper& c, float* x) {
    const int32_t n = c.size;
    const float* g = c.smooth_state.group_clip_level;
    const float* env = c.env_buf;
    auto clamp = [&](int32_t i, float t) { x[i] = fmax_inline(fmin_inline(x[i], t), -t); };
    for (int32_t i = 0; i < std::min(n, 12); i++) clamp(i, env[i] * g[0]);
    if (n < 100) return;
    // The interpolation reads g[j + 1], so the last group used must have a successor. N = 100
    // gives 2 groups, samples 12 to 61; the rest of the block stays unclamped.
    const int32_t groups = std::min(n / 25, clip_spectral::kSmoothGroups) - 2;
    for (int32_t j = 0; j < groups; j++) {
        for (int32_t k = 0; k < 25; k++) {
            const int32_t i = 12 + 25 * j + k;
            const float f = static_cast<float>(k) / 25.0f;
            clamp(i, env[i] * ((1.0f - f) * g[j] + f * g[j + 1]));
        }
    }
}

}  // namespace clip_road

// Runs the negative pre-passes, then the regular ones, each as clamp followed by PeakLimitPass on
// the alternating buffers. The input is the block in block_copy. The return value's parity names
// the buffer with the result: odd for alt_block, even for block_copy, and 0 when no pass runs.
int32_t ChannelClipper::LimitPassSpectrum(float* spectrum, bool oversample, int32_t short_overlap,
                                          int32_t mid_overlap, int32_t passes, int32_t twice_rate_passes,
                                          int32_t pass_bound, float threshold_factor, bool no_aux_table,
                                          const float* block_spectrum) {
    using namespace clip_road;
    // Soft clip mode fixes the run at 3 regular passes whatever the caller asks for.
    const int32_t P = soft_clip_mode ? 3 : passes;
    const int32_t p0 = FirstPass(*this);
    if (p0 >= P) return 0;
    const int32_t n = size;
    const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(*this);

    // Input spectrum for the drive and the crossfades of the pre-passes.
    const bool crossfades = p0 < -(prioritize_mids ? 1 : 0);
    const bool have_input = input_spectrum && (highs_gap_stages > 0 || crossfades);
    // A supplied block_spectrum must be the transform of block_copy as it stands, since the first
    // pre-pass may use it in place of its own transform. n + 2 floats cover bins 0 to n/2.
    if (have_input) {
        if (block_spectrum) {
            std::memcpy(input_spectrum, block_spectrum, sizeof(float) * (n + 2));
        } else {
            clip_spectral::ForwardWorking(v, block_copy, input_spectrum);
        }
    }
    // Must follow the fill above, because the measurement reads input_spectrum.
    const float D = MeasureDrive(*this);

    int32_t r = 0;
    ResidualCounters counters;
    ClampInputs in;
    in.passes = P;
    in.oversample = oversample;
    in.twice_rate_passes = twice_rate_passes;
    in.deep_passes = deep_passes;
    in.reflection_strength = reflection_strength;
    in.clamp_upper = clamp_upper;
    in.clamp_lower = clamp_lower;

    int32_t q = 0;
    for (int32_t p = p0; p < 0 && p < P; p++, q++) {
        if (legacy_mode != 0) RampCorrection(p);
        const PrePass plan = PlanPrePass(*this, p, q, D);
        float* w = working(*this, r);
        if (plan.blend) {
            // Limiting comes before the copy, so both sides of the later blend contain it. Pass 0
            // skips its own limiting when prioritize_mids is on.
            if (asymptotic_clip_level != 0.0f) {
                clip_spectral::LimitMagnitudesFft(*this, w, env_buf, asymptotic_clip_level * 32768.0f * D);
            }
            std::memcpy(blend_copy, w, sizeof(float) * (n + 1));
            blend_copy[n + 1] = 0.0f;
        } else if (plan.band_steps) {
            if (prefilter_mode) bass_correction(*this, spectrum, w);
            if (preclip_on && (legacy_mode == 1 || plan.g < 0.1f)) low_reclamp(*this, w, plan.g);
        }
        in.pass = p;
        in.soft_clip = soft_clip_mode && soft_clip_enable;
        in.drive = plan.drive;
        const PassClamp k = ChooseClamp(in, counters);
        // The first pre-pass clamps the block the input spectrum was taken
        // of; when the clamp leaves every sample as it was, that spectrum is
        // the pass's transform.
        bool ready = oversample;
        if (p == p0 && have_input && !plan.blend && !(plan.band_steps && (prefilter_mode || preclip_on)) &&
            k.kind == ClampKind::kPlain && k.rate == 1) {
            // An unchanged block needs no new transform: w is overwritten with the stored spectrum
            // and ready is set. If a sample was altered, w stays as samples and PeakLimitPass is
            // told so. The conditions above exclude steps that would change w beforehand.
            ready = !ClampPlainTelling(*this, k, w);
            if (ready) std::memcpy(w, input_spectrum, sizeof(float) * (n + 2));
        } else {
            clamp_block(*this, k, w);
        }
        r = PeakLimitPass(spectrum, p, r, P, mid_overlap, short_overlap, pass_bound, threshold_factor, ready,
                          no_aux_table);
        record(p, k, r);
        w = working(*this, r);
        if (plan.blend) {
            clip_spectral::ForwardWorking(v, w, w);
            clip_spectral::ForwardWorking(v, blend_copy, blend_copy);
            for (int32_t b = 0; b <= half; b++) {
                // m = 1 restores the bin from before the clamp, m = 0 keeps the limited one.
                // Without a curve the limited block stays unchanged.
                const float m = emphasis_curve ? emphasis_curve[b] : 0.0f;
                w[2 * b] = (1.0f - m) * w[2 * b] + m * blend_copy[2 * b];
                w[2 * b + 1] = (1.0f - m) * w[2 * b + 1] + m * blend_copy[2 * b + 1];
            }
            clip_spectral::InverseWorking(v, w);
        } else if (have_input) {
            clip_spectral::ForwardWorking(v, w, w);
            CrossfadeBuffers(input_spectrum, w, plan.keep, plan.lo, plan.hi, plan.ramp_lo, plan.ramp_hi);
            clip_spectral::InverseWorking(v, w);
        }
    }

    for (int32_t p = std::max(p0, 0); p < P; p++) {
        if (legacy_mode != 0) RampCorrection(p);
        float* w = working(*this, r);
        if (p == 0 && asymptotic_clip_level != 0.0f && !prioritize_mids) {
            clip_spectral::LimitMagnitudesFft(*this, w, env_buf, asymptotic_clip_level * 32768.0f);
        }
        // High split: the band above the mids is clamped against the group
        // gains that the smoothing step of the spectral clipping pass left in
        // this block (that pass runs whenever bass clipping is on).
        if (p >= 1 && p < highs_protection_reps && bass_clip_enabled && !soft_clip_mode) {
            float* hb = high_block;
            if (legacy_mode != 0) {
                // This branch uses spectrum as work space, so its former content is gone before
                // PeakLimitPass receives it.
                clip_spectral::ForwardWorking(v, w, spectrum);
                clip_spectral::ZeroBandsHzSpectrum(v, spectrum, hb, 5000.0f, 6000.0f, -1.0f, -1.0f);
            } else {
                clip_spectral::ForwardWorking(v, w, hb);
                clip_spectral::SpectralTilt(v, hb, mids_band_low_hz, mids_band_high_hz);
                clip_spectral::InverseWorking(v, hb);
            }
            // Subtracting the high band, clamping it alone and adding it back leaves the lower
            // band as it was; where no high sample exceeds its bound, the block is unchanged apart
            // from rounding.
            for (int32_t i = 0; i < n; i++) w[i] -= hb[i];
            ClampSegmentGains(*this, hb);
            for (int32_t i = 0; i < n; i++) w[i] += hb[i];
        }
        in.pass = p;
        in.soft_clip = soft_clip_mode && soft_clip_enable;
        // Regular passes clamp at the nominal level; the raised drive belongs to the pre-passes
        // only.
        in.drive = 1.0f;
        const PassClamp k = ChooseClamp(in, counters);
        clamp_block(*this, k, w);
        r = PeakLimitPass(spectrum, p, r, P, mid_overlap, short_overlap, pass_bound, threshold_factor, oversample,
                          no_aux_table);
        record(p, k, r);
    }
    return r;
}
