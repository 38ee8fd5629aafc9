// RF-mask clip pass and its kernels (see vardek_clip.h).
#include "modules/clipper/vardek_clip.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/soft_clip.h"
#include "modules/mpx/nimbrel_feed.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"

VardekStateHolder::VardekStateHolder() {
    // VardekState has a user-provided constructor, so the parentheses only run it and do not clear
    // the object first. Members without an initialiser keep the zeros of the allocation, which the
    // state relies on.
    if (void* block = clip_calloc(static_cast<int32_t>(sizeof(VardekState)))) state_ = new (block) VardekState();
}

VardekStateHolder::~VardekStateHolder() {
    if (state_) {
        // The object was built by placement new, so its destructor has to be called by hand before
        // the block is released.
        state_->~VardekState();
        aligned_free_b(state_);
    }
}

namespace vardek {

// ---------------------------------------------------------------------------
// Schedule, variants, spread width.

VardekMeasure Schedule(bool form_a, int32_t S, int32_t pass, int32_t K, int32_t L, bool compact) {
    VardekMeasure m;
    const int32_t d = pass - L;
    if (form_a) {
        // Form A measures every pass from L to last, alternating the offset, with the fine
        // measurement on last itself. With K = 10 and L = 1, a2 is 2 and R is 7, so last is 1, 4,
        // 6 or 8 for S = 0, 1, 2 or 3. All divisions truncate.
        const int32_t a2 = K <= 8 ? 1 : (K <= 10 ? 2 : 3);
        const int32_t R = K - a2 - L;
        int32_t last;
        if (S == 0)
            last = L;
        else if (S == 1)
            last = L - 1 + (R + 2) / 2;
        else if (S == 2)
            last = L - 1 + ((R + 3) * 2) / 3;
        else
            last = K - a2;
        if (pass >= L && pass <= last) {
            m.measure = true;
            m.offset_index = d % 2;
            m.fine_pass = pass == last ? 1 : 0;
            return m;
        }
    } else if (S == 0) {
        if (pass == L) {
            m.measure = true;
            m.offset_index = 0;
            m.fine_pass = 1;
            return m;
        }
    } else {
        // Form B runs n coarse measurements from pass L and then a single fine one at offset 0.
        // With K = 10 and L = 1, S = 1, 2 or 3 gives n = 2, 4 or 7, so the fine pass is 3, 5 or 8.
        int32_t n;
        if (K - L < 6 || S == 1)
            n = 2;
        else if (K - L < 8 || S != 3)
            n = 4;
        else
            n = 7;
        if (d >= 0 && d < n) {
            m.measure = true;
            m.offset_index = d % 2;
            m.fine_pass = 0;
            return m;
        }
        if (d == n) {
            m.measure = true;
            m.offset_index = 0;
            m.fine_pass = 1;
            return m;
        }
    }
    // Passes outside the schedule, including those before L, still get a coarse measurement in the
    // full analysis. In compact mode they get none, and the limiter goes on with the levels
    // measured last.
    m.measure = !compact;
    m.offset_index = 0;
    m.fine_pass = 0;
    return m;
}

VardekVariant VariantFor(int32_t d, int32_t kp, bool compact) {
    // v is the distance at which pre-scaling begins. With kp = 12 it is 6: distances 0 to 5 are
    // plain, 6 takes the fourth root, 7 the square root, and 8 onwards the full division. The
    // value 100 keeps short runs plain throughout.
    int32_t v;
    if (kp <= 3)
        v = 100;
    else if (kp == 5)
        v = 4;
    else if (kp >= 10)
        v = kp / 2;
    else
        v = 5;
    if (compact || d < v) return VardekVariant::kPlain;
    if (d == v) return VardekVariant::kFourthRoot;
    if (d == v + 1) return VardekVariant::kSquareRoot;
    return VardekVariant::kFull;
}

// The width grows linearly with the pass, with slope and origin chosen by K. K = 10 gives 0.9 at t
// = 8 but -0.3 at t = 3, since nothing here clamps early passes to zero. A K outside 3 to 22 gets
// a constant 1.
float SpreadWidth(int32_t K, int32_t t) {
    const float tf = static_cast<float>(t);
    switch (K) {
        case 3: return 0.6667f * (tf - 2) + 0.3333f;
        case 4: return 0.5f * (tf - 2) + 0.3f;
        case 5: return 0.7f * (tf - 2) - 0.2f;
        case 6: return 0.55f * (tf - 3) - 0.3f;
        case 7: return 0.4f * (tf - 3) - 0.3f;
        case 8: return 0.33333334f * (tf - 3) - 0.3f;
        case 9: return 0.275f * (tf - 3) - 0.3f;
        case 10: return 0.24f * (tf - 3) - 0.3f;
        case 11: return 0.21f * (tf - 3) - 0.3f;
        case 12: return 0.21f * (tf - 4) - 0.3f;
        case 13: return 0.19f * (tf - 4) - 0.3f;
        case 14: return 0.175f * (tf - 4) - 0.3f;
        case 15: return 0.165f * (tf - 4) - 0.3f;
        case 16: return 0.155f * (tf - 4) - 0.3f;
        case 17: return 0.145f * (tf - 4) - 0.3f;
        case 18: return 0.145f * (tf - 5) - 0.3f;
        case 19: return 0.14f * (tf - 5) - 0.3f;
        case 20:
        case 21: return 0.13333334f * (tf - 5) - 0.3f;
        case 22: return 0.13f * (tf - 5) - 0.3f;
        default: return 1.0f;
    }
}

// ---------------------------------------------------------------------------
// Step table.

VardekStepParams StepParams(float base, float power, float budget, int32_t kp, float fb, uint8_t ssb_on,
                            int32_t ssb_type) {
    VardekStepParams s;
    float a = base;
    if (ssb_on & 1) {
        if (ssb_type == 1 || ssb_type == 4)
            a *= 1.1f;
        else if (ssb_type == 3)
            a *= 1.025f;
        else
            a *= 1.05f;
    }
    // The power shrinks as kp grows, so D rises towards 0.3066 fb. For kp up to 3 it is 0.6^3 =
    // 0.216 and D is about 0.252 fb; for kp = 9 it is about 0.044 and D is about 0.294 fb.
    const float b = kp < 6 ? 0.6f : 0.707f;
    const int32_t m = std::max(kp, 3);
    s.D = 0.3066038f / (std::pow(b, static_cast<float>(m)) + 1.0f) * fb;
    s.a = a;
    s.p = power;
    s.g = budget;
    return s;
}

// Entry j stands for the position x = (j - 767.5) / 256, just inside -3 to 3. For each x the table
// holds the negative and the positive step z whose cost meets the budget Y, both found by
// bisection and both smaller than 1 in magnitude.
void BuildStepTable(float* table, const VardekStepParams& sp) {
    const float a = sp.a, p = sp.p;
    const float A = std::pow(a + 1.0f, -p);
    const float Y = sp.g * 5.2083333e-6f * sp.D;
    for (int32_t j = 0; j < kVardekStepPairs; j++) {
        const float x = (static_cast<float>(j - 768) + 0.5f) / 256.0f;
        auto cost = [&](float z) { return A * std::fabs(z) * std::pow(std::fabs((x + z) / 2.0f) + a, p); };
        // This is the first bisection step, written out: the compared value is the cost at z =
        // -0.5, and the result picks the middle of the half that remains. The 15 halvings from
        // 0.125 then bring the last step down to 2^-17.
        float zn = Y < 0.5f * A * std::pow(std::fabs((x - 0.5f) / 2.0f) + a, p) ? -0.25f : -0.75f;
        float zp = Y < 0.5f * A * std::pow(std::fabs((x + 0.5f) / 2.0f) + a, p) ? 0.25f : 0.75f;
        float step = 0.125f;
        for (int32_t s = 0; s < 15; s++, step *= 0.5f) {
            zn = Y < cost(zn) ? zn + step : zn - step;
            zp = Y < cost(zp) ? zp - step : zp + step;
        }
        table[2 * j] = zn;
        table[2 * j + 1] = zp;
    }
    // A jump in the positive steps: clamp the table below it.
    float best = 0.0f;
    int32_t best_k = 0;
    // Only entries 256 to 1280 can be reached by the kernels, so the search stays in that range,
    // and its first entry has no predecessor to compare with. Jumps can arise because, for
    // negative x, a larger positive z first moves the midpoint towards zero; the cost then need
    // not rise steadily, and neighbouring entries may settle on different crossings.
    for (int32_t j = 256; j < 1280; j++) {
        const float diff = j == 256 ? 0.0f : table[2 * j + 1] - table[2 * (j - 1) + 1];
        if (diff > best) {
            best = diff;
            best_k = j - 256;
        }
    }
    if (best_k > 32 && best > 0.01f) {
        // The bound is taken 32 entries before the largest jump, clear of its edge, and applied to
        // both signs over the whole table. Requiring best_k above 32 keeps this index within the
        // searched range.
        const float zs = table[2 * (256 + best_k - 32) + 1];
        for (int32_t i = 0; i < 2 * kVardekStepPairs; i++) table[i] = std::min(std::max(table[i], -zs), zs);
    }
}

bool EnsureStepTable(float* table, float* key, const VardekStepParams& sp, float fb) {
    // The comparison is exact, which works because equal inputs give equal floats. A zero-filled
    // key can never match the 0.125 markers, so the first call builds the table. The block rate is
    // stored but not compared, as D already contains it.
    const float dk = sp.D * 1.1067708e-5f;
    if (key[0] == 0.125f && key[1] == 0.125f && key[2] == 0.125f && key[3] == dk && key[4] == sp.a &&
        key[5] == sp.p && key[6] == sp.g)
        return false;
    BuildStepTable(table, sp);
    key[0] = key[1] = key[2] = 0.125f;
    key[3] = dk;
    key[4] = sp.a;
    key[5] = sp.p;
    key[6] = sp.g;
    key[7] = fb;
    return true;
}

// ---------------------------------------------------------------------------
// Kernels.

namespace {

std::atomic<bool> g_announced[4];

void announce(VardekVariant v) {
    std::atomic<bool>& flag = g_announced[static_cast<int32_t>(v) & 3];
    // The exchange is atomic, so two halves running at once still print the line only once per
    // variant.
    if (!flag.exchange(true)) std::fputs("Clip2Ch::VardekClip not optimized\n", stderr);
}

inline float clampf(float x, float lo, float hi) { return std::min(std::max(x, lo), hi); }

// True when some sample of a group gets a pre-scaling factor above 1.
inline bool g_needed(float h, float hl, float hr) { return h > 1.0f || hl > 1.0f || hr > 1.0f; }

// One group of 16 samples. in/out may alias. kEst: divisions and roots by the
// 8-bit estimates (four-lane form).
template <bool kEst>
inline void limit_group(VardekVariant variant, float& e, const float* in, float* out, float m, float h, float hl,
                        float hr, float c, float d, const float* steps) {
    const bool quiet = h <= 1.0f && hl <= 1.0f && hr <= 1.0f;
    // In a quiet group l is so small that steps pass unchanged. At c = 2.5 and h = 1 it is 0.025
    // when quiet, but 2.5 when a neighbour exceeds 1.
    const float l = quiet ? h * c * 0.01f : h * c;
    const float o = kEst ? d * 0.990099f * reciprocal_estimate(m) : d * 0.990099f / m;
    // The carried output is bounded once per group, when m changes. Inside the group e follows the
    // limited samples and may leave this range again.
    e = clampf(e, -m, m);
    const float er = std::max(hr, 1.0f) - 1.0f;
    const float el = std::max(hl, 1.0f) - 1.0f;
    const float eh = std::max(h, 1.0f);
    for (int32_t j = 0; j < 16; j++) {
        float t = in[j];
        // g is at least 1; at exactly 1 (no excess around) the sample is left
        // as it is, also where the estimates would not give exactly 1.
        if (variant != VardekVariant::kPlain && g_needed(h, hl, hr)) {
            // The neighbours' excess is weighted so that g meets their level at the shared border.
            // With h = hl = 1 and hr = 3, g climbs from 1.125 at j = 0 to 3 at j = 15, where the
            // next group continues with at least 3.
            const float g = std::max(std::max(1.0f + (j + 1) * er / 16.0f, 1.0f + (16 - j) * el / 16.0f), eh);
            if (variant == VardekVariant::kFourthRoot) {
                // The nested estimates form g^(-1/4): for g = 16 the inner one is near 0.25, the
                // product near 4 and the outer result near 0.5.
                if (kEst)
                    t *= reciprocal_sqrt_estimate(g * reciprocal_sqrt_estimate(g));
                else
                    t = static_cast<float>(t * (1.0 / std::sqrt(std::sqrt(static_cast<double>(g)))));
            } else if (variant == VardekVariant::kSquareRoot) {
                if (kEst)
                    t *= reciprocal_sqrt_estimate(g);
                else
                    t = static_cast<float>(static_cast<double>(t) / std::sqrt(static_cast<double>(g)));
            } else {
                t = kEst ? t * reciprocal_estimate(g) : t / g;
            }
        }
        float uf = std::trunc(o * e + 0.5f);
        // With a zero envelope entry the dividing form has m = 0, o infinite and e = 0, whose
        // product is NaN. Casting that to an integer is undefined, so the middle entry is used
        // instead; both allowed steps are then 0 and the output stays at e.
        if (!(uf == uf)) uf = 0.0f;
        // The bound keeps the table index within 256 to 1280 even when e has grown past m. As an
        // example, e = m / 2 with d = 512 gives u = 253 and reads pair 1021.
        const int32_t u = static_cast<int32_t>(clampf(uf, -512.0f, 512.0f));
        const float zn = steps[2 * (u + 768)];
        const float zp = steps[2 * (u + 768) + 1];
        const float Dn = m * zn, Dp = m * zp;
        const float D = t - e;
        // Clamping D first lets one formula serve both directions. For D = 100 and Dp = 30, l = 2
        // gives A = 100 / 60 and a step of 50, while l = 5 gives A = 1 and a step of 30. With l at
        // most 1 the step passes whole.
        const float den = clampf(D, Dn, Dp) * l;
        float A = 1.0f;
        // When the sample equals e, den is zero; A then stays 1 and the output is e, without a
        // division by zero.
        if (den != 0.0f) A = std::max(kEst ? D * reciprocal_estimate(den) : D / den, 1.0f);
        const float r = std::max(std::min(t, e + Dp * A), e + Dn * A);
        out[j] = r;
        e = r;
    }
}

}  // namespace

void VardekClip(VardekVariant variant, const float* envelope, int32_t start, int32_t end, float* signal,
                int32_t wrap_mask, int32_t base, const float* levels, const float* steps, float c, float d) {
    announce(variant);
    if (start >= end) return;
    // The signal is addressed as a ring of wrap_mask + 1 samples from base, while envelope and
    // levels use the unwrapped offset. Since levels[i - 1] and levels[i + 1] are read, start must
    // be at least 16 and the levels must extend one entry past the range. Limits should be
    // multiples of 16, because whole groups are processed.
    float e = signal[base + ((start - 1) & wrap_mask)];
    float group[16];
    for (int32_t off = start; off < end; off += 16) {
        const int32_t i = off / 16;
        for (int32_t j = 0; j < 16; j++) group[j] = signal[base + ((off + j) & wrap_mask)];
        limit_group<false>(variant, e, group, group, envelope[i] * 4096.0f, levels[i], levels[i - 1], levels[i + 1],
                           c, d, steps);
        for (int32_t j = 0; j < 16; j++) signal[base + ((off + j) & wrap_mask)] = group[j];
    }
}

void VardekClipVec(VardekVariant variant, const float* envelope, int32_t start, int32_t end, float* signal,
                   int32_t wrap_mask, int32_t base, const float* levels, const float* steps, float c, float d,
                   float* env_scratch, float* out_scratch) {
    if (start >= end) return;
    const int32_t total = end - start;
    // Four equal stretches of whole groups are cut from the range. A total of 2,400 gives
    // stretches of 592 samples, or 37 groups, and leaves a tail of 32.
    const int32_t stretch = (total / 64) * 16;  // samples per lane
    const int32_t groups = stretch / 16;
    // Envelope gathered into lane order, in composite units.
    for (int32_t g = 0; g < groups; g++)
        for (int32_t lane = 0; lane < 4; lane++)
            env_scratch[4 * g + lane] = envelope[(start + lane * stretch) / 16 + g] * 4096.0f;
    // Each stretch starts from the sample before it, read before any write.
    float e[4];
    for (int32_t lane = 0; lane < 4; lane++) e[lane] = signal[base + ((start + lane * stretch - 1) & wrap_mask)];
    const int32_t last_group = (end - 1) / 16;
    float group[16];
    for (int32_t g = 0; g < groups; g++) {
        for (int32_t lane = 0; lane < 4; lane++) {
            const int32_t off = start + lane * stretch + 16 * g;
            const int32_t i = off / 16;
            for (int32_t j = 0; j < 16; j++) group[j] = signal[base + ((off + j) & wrap_mask)];
            // The range's right neighbour counts as quiet.
            const float hr = i + 1 > last_group ? 0.01f : levels[i + 1];
            // Results go to the scratch buffer, so every lane reads unlimited input. A lane
            // therefore starts from the unlimited sample before its stretch, where the generic
            // kernel would carry on from a limited one, and the two forms differ there.
            limit_group<true>(variant, e[lane], group, out_scratch + lane * stretch + 16 * g, env_scratch[4 * g + lane],
                              levels[i], levels[i - 1], hr, c, d, steps);
        }
    }
    // A tail that does not fill four lanes continues the last stretch.
    float et = e[3];
    // With fewer than 64 samples there are no stretches at all; e[3] is then the sample before
    // start, and this loop does the whole range.
    for (int32_t off = start + 4 * stretch; off < end; off += 16) {
        const int32_t i = off / 16;
        for (int32_t j = 0; j < 16; j++) group[j] = signal[base + ((off + j) & wrap_mask)];
        const float hr = i + 1 > last_group ? 0.01f : levels[i + 1];
        limit_group<true>(variant, et, group, out_scratch + (off - start), envelope[i] * 4096.0f, levels[i],
                          levels[i - 1], hr, c, d, steps);
    }
    for (int32_t k = 0; k < total; k++) signal[base + ((start + k) & wrap_mask)] = out_scratch[k];
}

// ---------------------------------------------------------------------------
// Pre-clip kernels, 16 samples per envelope entry.

void PreClipMode(float* x, const float* env, int32_t first, int32_t last, float amount, float level) {
    for (int32_t i = first; i < last; i++) {
        const float t = level * env[i];
        for (int32_t k = 16 * i; k < 16 * i + 16; k++) {
            const float v = x[k];
            const float ex = v - clampf(v, -t, t);
            const float y = v - amount * ex;
            // An amount above 1 reflects the excess back below t, and the bound at zero stops it
            // from changing the sign. With t = 1 and v = 1.5, amount 1 gives 1, amount 2 gives 0.5
            // and amount 4 gives 0.
            x[k] = ex > 0.0f ? std::max(y, 0.0f) : (ex < 0.0f ? std::min(y, 0.0f) : v);
        }
    }
}

void PreClipType1(float* x, float* side, const float* env, int32_t first, int32_t last, float level) {
    for (int32_t i = first; i < last; i++) {
        const float t = level * env[i];
        for (int32_t k = 16 * i; k < 16 * i + 16; k++) {
            const float y = clampf(x[k], -t, t);
            // The removed amount is kept because the reflected clip, if it runs on these samples
            // later, compares its own excess with it.
            side[k] = std::fabs(x[k] - y);
            x[k] = y;
        }
    }
}

void PreClipSmartReflected(float* x, float* side, const float* env, int32_t first, int32_t last, float level,
                           float cap) {
    for (int32_t i = first; i < last; i++) {
        const float t = level * env[i];
        for (int32_t k = 16 * i; k < 16 * i + 16; k++) {
            const float v = x[k];
            const float y = clampf(v, -t, t);
            const float ex = v - y;
            if (ex == 0.0f) {
                side[k] = 0.0f;
                continue;
            }
            // side still holds the total change made here by the previous clip, so r tells how
            // much of it has come back. A cap below 1 keeps the division by 1 - r finite, also
            // when side was zero and the ratio is huge.
            const float r = std::min(std::fabs(ex) / (side[k] + 1e-8f), cap);
            const float ay = std::fabs(y);
            // Without the clamp mm equals ex r / (1 - r), an extra cut in expectation of further
            // regrowth. With t = 1, v = 1.2 and side = 0.4, r is 0.5 and mm is 0.2, so x becomes
            // 0.8 and side 0.4 again. Limiting mm to |y| stops x from crossing zero.
            const float mm = clampf((y - v) + ex / (1.0f - r), -ay, ay);
            x[k] = y - mm;
            side[k] = std::fabs(mm + ex);
        }
    }
}

}  // namespace vardek

// ---------------------------------------------------------------------------
// The pass.

namespace {

const ClipperValues& settings_or_defaults(const ClipperValues* s) {
    if (s) return *s;
    // The defaults are built once, on first use, and C++ makes that initialisation safe when both
    // halves arrive together.
    static const ClipperSettings defaults = [] {
        ClipperSettings d;
        d.SetDefaults();
        return d;
    }();
    return defaults;
}

bool usable_block(int32_t order) { return order >= 6 && order <= kClipMaxOrder; }

}  // namespace

void Clip2Ch::PrepareVardekPass(int32_t pass, int32_t pass_count, uint8_t enable, uint8_t enable_mode2) {
    if (!usable_block(log2_size)) return;
    const bool E = (enable & 1) || (enable_mode2 & 1);
    if (!E || !vardek) return;
    VardekState& v = *vardek;
    const ClipperValues& s = settings_or_defaults(settings);
    const bool compact = v.vardek_compact_mode & 1;
    VardekMaskAnalyser& an = v.analyser;
    an.sample_rate = 4.0f * rate;
    an.fft_size = size;
    an.outer_level = s.vardek_sides_level;
    an.mask_offset = compact ? s.vardek_move_mask_up - 1.0f : s.vardek_move_mask_up;
    an.PrepareTables(compact ? 128 : 256);
    const int32_t L = v.plain_pass_limit;
    // The step table is checked only on pass L, the first to use it, and later passes of the run
    // share it. Changed settings therefore reach the limiter at the next pass L.
    if (pass >= L && pass - L == 0) {
        const uint8_t ssb_on = feed_module ? feed_module->ssbOn : 0;
        const int32_t ssb_type = feed_module ? feed_module->ssbType : 0;
        const VardekStepParams sp = vardek::StepParams(s.vardek_fixed_a, s.vardek_fixed_b, s.vardek_fixed_c,
                                                       pass_count - L, rate, ssb_on, ssb_type);
        if (vardek::EnsureStepTable(v.step_table, v.step_key, sp, rate)) v.step_builds++;
    }
}

void Clip2Ch::VardekClipPassHalf(int32_t part, float* const* pair, const float* envelope, int32_t clip_type,
                                 int32_t pass, int32_t pass_count, uint8_t enable, float level, float reflect,
                                 float amount, uint8_t enable_mode2, uint8_t quadrature_flag,
                                 uint8_t quadrature_only) {
    if (!usable_block(log2_size) || !pair || !envelope || !feed_module || !vardek) return;
    if (part != 2) part = 1;
    VardekState& v = *vardek;
    const ClipperValues& s = settings_or_defaults(settings);
    const int32_t N = size;
    float* A = ring_a;
    float* B = ring_b;
    float* x16 = v.composite_x16;

    // 1. The half's composite at 16x.
    UpsampleHalf(part, pair[0], pair[1], A, B);
    feed_module->EncodeComposite(part, A, B, N, quadrature_flag);
    UpsampleCompositeHalf(part, A, x16);

    // 2. Pre-clip against the envelope.
    VardekPreClipHalf(part, envelope, clip_type, level, reflect, amount);

    // 3.-5. Mask measurement and step limiter.
    if ((enable & 1) || (enable_mode2 & 1)) VardekMaskLimitHalf(part, envelope, pass, pass_count, enable_mode2, s);

    // 7. Back to the two 4x channels.
    DownsampleCompositeHalf(part, x16, A);
    feed_module->DecodeComposite(part, A, B, N, quadrature_flag, quadrature_only,
                                 s.composite_add_quadrature_cliplevel);
    // In this mode the result stays in the rings, and the caller's buffers are not written.
    if (quadrature_only & 1) return;

    // 8. Strict post filter and residual clamp.
    if (s.vardekmask_final_strict_filter & 1) VardekStrictPostFilterHalf(part, envelope, clip_type, level, reflect);

    // 9. Back to the block rate.
    DownsampleHalf(part, half_rings, pair[0], pair[1]);
}

// Step 2 of a mask clip pass half: the 16x composite pre-clipped against the
// envelope (the pass-level mode, type 1 or the smart reflected clip).
void Clip2Ch::VardekPreClipHalf(int32_t part, const float* envelope, int32_t clip_type, float level, float reflect,
                                float amount) {
    VardekState& v = *vardek;
    const int32_t N = size;
    float* x16 = v.composite_x16;
    // One envelope entry covers 16 samples of the 16x composite, so these entry ranges split it
    // exactly at sample 8N and the halves never touch the same samples.
    const int32_t e0 = part == 1 ? 0 : N / 2;
    const int32_t e1 = part == 1 ? N / 2 : N;
    const float kl = level * 0.5f;
    if (v.pass_level_flag & 1) {
        vardek::PreClipMode(x16, envelope, e0, e1, amount, kl);
    } else if (clip_type == 1) {
        vardek::PreClipType1(x16, v.side_buffer, envelope, e0, e1, kl);
    } else {
        // The cap follows reflect up to 0.875, which limits the extra cut to 7 times the excess.
        const float cap = reflect <= 0.375f ? reflect + 0.5f : 0.875f;
        vardek::PreClipSmartReflected(x16, v.side_buffer, envelope, e0, e1, kl, cap);
    }
}

// Steps 3 to 5: the mask measured on the pass's schedule and, from the plain
// passes' limit on, the step limiter over the half's 16x composite.
void Clip2Ch::VardekMaskLimitHalf(int32_t part, const float* envelope, int32_t pass, int32_t pass_count,
                                  uint8_t enable_mode2, const ClipperValues& s) {
    VardekState& v = *vardek;
    const int32_t N = size;
    const float fb = rate;
    float* x16 = v.composite_x16;
    const int32_t L = v.plain_pass_limit;
    const bool compact = v.vardek_compact_mode & 1;
    const int32_t S = (enable_mode2 & 1) ? 2 : s.vardek_audioquality;
    const VardekMeasure ms =
        vardek::Schedule(v.use_pass_level_table & 1, S, pass, pass_count, L, compact);
    // Each half has its own level array, yet both index it by the absolute group number.
    float* levels = v.mask_levels + (part == 2 ? kVardekLevelStride : 0);
    // The analyser's inputs and tables were brought up to date by
    // PrepareVardekPass; the halves only read them.
    if (ms.measure) {
        if (compact)
            v.analyser.MaskSpectrumCompact(part, x16, v.vardek_mask, levels, ms.offset_index, ms.fine_pass,
                                           v.pass_quality, v.mask_strength);
        else
            v.analyser.MaskSpectrum(part, x16, v.vardek_mask, levels, ms.offset_index, ms.fine_pass,
                                    v.pass_quality, v.mask_strength, vardek::SpreadWidth(pass_count, pass));
    }
    if (pass >= L) {
        const VardekVariant variant = vardek::VariantFor(pass - L, pass_count - L, compact);
        float cov = v.mask_strength;
        // Only NaN fails this comparison, and it would pass through the clamp below into an
        // integer cast.
        if (!(cov == cov)) cov = 1.0f;
        cov = std::min(std::max(cov, 0.0f), 1.0f);
        int32_t m = static_cast<int32_t>((1.0f - cov) * 16.0f * N * 0.5f);
        // m is the stretch skipped at the outer end of the half. N = 512 with a coverage of 0.5
        // gives m = 2,048. The minimum of 256 matters because each half is a ring of 8N samples in
        // which the 256 samples beyond the block's middle wrap to its far end; a smaller m would
        // limit those positions twice.
        m = std::max(m & ~511, 256);
        // Both halves run 256 samples past the middle, each in its own ring. For N = 512 and m =
        // 2,048, part 1 covers 2,048 to 4,352 and part 2 covers 3,840 to 6,144.
        const int32_t start = part == 1 ? m : 8 * N - 256;
        const int32_t end = part == 1 ? 8 * N + 256 : 16 * N - m;
        if (end - start > 63) {
            const int32_t base = part == 1 ? 0 : 8 * N;
            const float c = fb * 5.2083335e-5f;
            if (use_optimized_kernels())
                vardek::VardekClipVec(variant, envelope, start, end, x16, 8 * N - 1, base, levels, v.step_table, c,
                                      512.0f, v.lane_envelope[part - 1], v.lane_output[part - 1]);
            else
                vardek::VardekClip(variant, envelope, start, end, x16, 8 * N - 1, base, levels, v.step_table, c,
                                   512.0f);
        }
    }
}

// Step 8: the strict post filter of the two 4x channels (a ramp from 17.5 to
// 18.7 kHz, nothing above) and the residual clamp against the envelope.
void Clip2Ch::VardekStrictPostFilterHalf(int32_t part, const float* envelope, int32_t clip_type, float level,
                                         float reflect) {
    VardekState& v = *vardek;
    const int32_t N = size;
    const float fb = rate;
    float* A = ring_a;
    float* B = ring_b;
    const RealFftSetup* fwd = fft_setups[log2_size + 1];
    if (!fwd) return;
    const int32_t n2 = 2 * N;
    const double fbs = std::max(static_cast<double>(fb), 1.0);
    // A 2N-point transform at four times the block rate has bins 2 fb / N wide, hence the halving.
    // For N = 512 at 48 kHz, q1 is 93 and q2 is 99, and the gains fall from 12/13 at bin 93 to
    // 2/13 at bin 98.
    int32_t q1 = static_cast<int32_t>(std::trunc(N * 17500.0 / fbs)) * 2 / 4;
    int32_t q2 = static_cast<int32_t>(std::trunc(N * 18700.0 / fbs)) * 2 / 4;
    q2 = std::min(q2, N);  // the 2N-point spectrum ends at bin N
    q1 = std::min(q1, q2);
    float* spec = v.post_spectrum[part - 1];
    float* work = v.post_work[part - 1];
    const int32_t from = part == 1 ? 0 : n2;
    for (float* ch : {A, B}) {
        RealFftSetup::Forward(fwd, ch + from, spec, work);
        move_nyquist_up(spec, n2);
        const float den = static_cast<float>(2 * (q2 - q1) + 1);
        for (int32_t k = q1; k < q2; k++) {
            const float g = static_cast<float>(2 * (q2 - k)) / den;
            spec[2 * k] *= g;
            spec[2 * k + 1] *= g;
        }
        for (int32_t k = 2 * q2; k <= n2; k++) spec[k] = 0.0f;
        // The inverse expects the Nyquist value in slot 1. Because q2 is at most N, the loop above
        // has cleared spec[n2], so Nyquist is removed as well.
        spec[1] = spec[n2];
        RealFftSetup::Inverse(fwd, spec, ch + from, work);
        const float sc = 1.0f / static_cast<float>(n2);
        for (int32_t k = 0; k < n2; k++) ch[from + k] *= sc;
    }
    // Band-limiting can raise peaks again, so the clamp has to come after the filter.
    const float rl = level * v.residual_level;
    if (channel_clipper[0])
        clip_kernels::ClampResidualPass(*channel_clipper[0], part, A, envelope, clip_type, true, rl, 1.0f,
                                        reflect);
    if (channel_clipper[1])
        clip_kernels::ClampResidualPass(*channel_clipper[1], part, B, envelope, clip_type, true, rl, 1.0f,
                                        reflect);
}

void Clip2Ch::RunVardekClipPass(float* const* pair, const float* envelope, int32_t clip_type, int32_t pass,
                                int32_t pass_count, uint8_t enable, uint8_t enable_mode2, float level, float reflect,
                                float amount, uint8_t quadrature_flag) {
    // Shared tables first; then the second half as job 36 on the channel thread
    // (or here, after the first, without one) while this thread runs the first.
    PrepareVardekPass(pass, pass_count, enable, enable_mode2);
    // All job fields must be filled before the job is posted, since the other thread may start
    // reading them at once.
    job_buffers = const_cast<float**>(pair);
    job_aux = const_cast<float*>(envelope);
    job_ints[0] = clip_type;
    // Bit 1 carries enable and bit 2 enable_mode2, so both together give 6.
    job_ints[1] = ((enable & 1) << 1) | ((enable_mode2 & 1) << 2);
    job_ints[2] = pass;
    job_ints[3] = pass_count;
    job_flag = (quadrature_flag & 1) != 0;
    job_scale = level;
    job_floats[0] = reflect;
    job_floats[1] = amount;
    const bool posted = PostSplitJob(clip_jobs::kVardekClipHalf);
    VardekClipPassHalf(1, pair, envelope, clip_type, pass, pass_count, enable, level, reflect, amount, enable_mode2,
                       quadrature_flag, 0);
    // The second half works on the caller's buffers, so this function must not return before it
    // has finished.
    AwaitSplitJob(posted);
}
