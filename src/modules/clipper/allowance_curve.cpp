// Distortion allowance curve, highs excess and airy-highs smoothing.
#include "modules/clipper/allowance_curve.h"

#include <algorithm>
#include <cmath>

#include "modules/clipper/clip_objects.h"
#include "modules/clipper/spectral_measures.h"
#include "modules/clipper/spectral_toolkit.h"
#include "runtime/simd4.h"

namespace clip_analysis {

namespace {

constexpr int32_t kMaxBands = 140;  // size of band_floor

// Histogram counter of v on a scale of `peak` (32 steps, rounded); NaN and
// negatives count at 0.
inline int32_t hist_index(float v, float peak) {
    const float x = v * 32.0f / peak + 0.5f;
    // The negated test is also true for NaN, so no NaN reaches the integer conversion, and the cap
    // on the next line keeps the index inside the 33 counters.
    if (!(x >= 1.0f)) return 0;
    if (x >= 32.0f) return 32;
    return static_cast<int32_t>(x);
}

// Power sums of bins [first, end) of a working-layout spectrum, four lanes
// (two bins) at a time, lane sums added at the end; a last odd bin goes into
// lanes 0 and 1.
template <class Ops>
float power_sum(const float* spectrum, int32_t first, int32_t end) {
    typename Ops::V acc = Ops::set1(0.0f);
    int32_t k = first;
    for (; k + 2 <= end; k += 2) {
        const typename Ops::V x = Ops::loadu(spectrum + 2 * k);
        acc = acc + x * x;
    }
    if (k < end) {
        const typename Ops::V x = Ops::load_lo2(spectrum + 2 * k);
        acc = acc + x * x;
    }
    return (Ops::lane(acc, 0) + Ops::lane(acc, 1)) + (Ops::lane(acc, 2) + Ops::lane(acc, 3));
}

// Compares two amplitudes, each the root of 1 + power. The 1 keeps s_lo at 1 or more, so silence
// cannot cause a division by zero. Powers of 99 and 224 give 10 and 15, hence an excess of 0.5 and
// a difference of 5. The first result stays within 0 .. 1, while the second is negative when the
// low part is stronger.
template <class Ops>
std::pair<float, float> high_band_excess(const float* spectrum, int32_t n, float rate) {
    const int32_t half = n / 2;
    const float r = static_cast<float>(half) / std::max(rate, 1.0f);
    const int32_t lo = std::min(static_cast<int32_t>(4000.0f * r), half - 1);
    const int32_t hi = std::min(static_cast<int32_t>(5000.0f * r), half - 1);
    float s_lo = 1.0f;
    if (lo >= 1) s_lo = std::sqrt(1.0f + power_sum<Ops>(spectrum, 0, lo));
    const float s_hi = std::sqrt(1.0f + power_sum<Ops>(spectrum, std::max(hi, 0), half));
    const float diff = s_hi - s_lo;
    return {std::min(std::max(diff, 0.0f) / s_lo, 1.0f), diff};
}

}  // namespace

float airy_highs_short(const ChannelClipper& c) { return c.time_spread_and_airy[2]; }
float airy_highs_long(const ChannelClipper& c) { return c.time_spread_and_airy[3]; }

float BuildAllowance(float* table, int32_t size, float rate, float low, float mid, float high, bool legacy) {
    const float step = rate / static_cast<float>(size);
    const float b = legacy ? 3000.0f : 2800.0f;
    const float c = legacy ? 5000.0f : 6000.0f;
    // d is the reciprocal of c - b (1/2000 or 1/3200), so u below falls from 1 at b to 0 at c.
    // Changing an edge without d would put a jump in the curve.
    const float d = legacy ? 5e-4f : 3.125e-4f;
    const bool root = !legacy && mid < high;
    table[0] = 1.0f + low;
    for (int32_t k = 1; k <= size / 2; k++) {
        const float f = static_cast<float>(k) * step;
        float v;
        if (f < 150.0f) {
            v = 1.0f + low;
        } else if (f < 350.0f) {
            // y falls from 1 at 150 Hz to 0 at 350 Hz. With low 0 and mid 1, 200 Hz gives y = 0.75
            // and an allowance of 1.25.
            const float y = (350.0f - f) * 0.005f;
            v = std::fma(mid, 1.0f - y, std::fma(low, y, 1.0f));
        } else if (f < b) {
            v = 1.0f + mid;
        } else if (f < c) {
            float u = (c - f) * d;
            // The root keeps the blend nearer to mid for longer. With mid 0 and high 1, 5,200 Hz
            // gives u = 0.25, raised to 0.5, so the entry is 1.5 instead of 1.75.
            if (root) u = std::sqrt(u);
            v = std::fma(high, 1.0f - u, std::fma(mid, u, 1.0f));
        } else {
            v = 1.0f + high;
        }
        table[k] = v;
    }
    return step;
}

std::pair<float, float> HighBandExcessGeneric(const float* spectrum, int32_t n, float rate) {
    return high_band_excess<Simd4Generic>(spectrum, n, rate);
}

std::pair<float, float> HighBandExcessVec(const float* spectrum, int32_t n, float rate) {
    return high_band_excess<Simd4Native>(spectrum, n, rate);
}

// The outputs count only when the result is true: outside the legacy modes the raise limit is
// written before the size is checked. The sizes with a rule differ by mode, as 1,024 bins have one
// only outside the legacy modes. In a legacy mode with 512 bins, a short strength of 0.5 and h =
// 1, the strength is 4 and the raise limit 0.5.
bool SmoothStrength(const ChannelClipper& c, int32_t bins, float h, float* strength, float* raise_limit) {
    const float as = airy_highs_short(c);
    const float al = airy_highs_long(c);
    if (c.legacy_mode != 0) {
        if (bins >= 2048) {
            *strength = al * h;
            *raise_limit = std::sqrt(0.5f * al);
        } else if (bins == 512) {
            *strength = 8.0f * as * h;
            *raise_limit = std::sqrt(0.5f * as);
        } else if (bins == 128) {
            *strength = 12.0f * as * h;
            *raise_limit = std::sqrt(as);
        } else {
            return false;
        }
        return true;
    }
    *raise_limit = c.airy_highs_safety_limiter;
    if (bins >= 1024) {
        *strength = al * h;
    } else if (bins == 512) {
        *strength = 8.0f * as * h;
    } else if (bins == 128) {
        *strength = 12.0f * as * h;
    } else {
        return false;
    }
    return true;
}

// The gap between centres starts at m and grows by one per band: a first band of 16 gives m = 5
// and centres 16, 21, 27, 34. The raise loop of SmoothEnvelope walks the same gaps, so the two
// must change together.
int32_t SmoothBandCentres(int32_t first_band, int32_t bins, int32_t* centres, int32_t capacity) {
    const int32_t m = first_band / 4 + 1;
    int32_t count = 0;
    for (int32_t cj = first_band, j = 0; cj <= bins && count < capacity; j++) {
        centres[count++] = cj;
        cj += j + m;
    }
    return count;
}

// On entry the second slot of each pair must hold the same envelope as the first, because the
// raise reads its source values there. The early returns leave the envelope untouched.
void SmoothEnvelope(ChannelClipper& c, int32_t b0, int32_t n, float* env, float ramp_step, float gain) {
    float aa = 0.0f;
    float w = 0.0f;
    if (n < 4 || !SmoothStrength(c, n, gain, &aa, &w)) return;
    if (aa == 0.0f) return;
    const float fs = c.rate;

    // Upper-band gate: fades the smoothing out as the upper band falls from
    // 10,000 to 5,000 (envelope units) and stops it below.
    const int32_t bv =
        (static_cast<int32_t>(8000.0f / std::max(fs, 8000.0f) * static_cast<float>(n)) + 7) & ~7;
    // The test skips an empty upper band, which would otherwise divide by zero in the average.
    if (bv < n) {
        float sum = 0.0f;
        for (int32_t k = bv; k < n; k++) sum += env[2 * k];
        const float avg = sum / static_cast<float>(n - bv);
        // The factor is 1 at an average of 10,000, 0.5 at 7,500 and 0 at 5,000, so the smoothing
        // sets in without a step.
        if (avg <= 10000.0f) aa *= std::max(2e-4f * avg - 1.0f, 0.0f);
    }
    if (!(aa >= 0.01f)) return;

    // Band floors: 20th percentile of each band, less a share of its peak.
    int32_t centres[kMaxBands];
    const int32_t bands = SmoothBandCentres(b0, n, centres, kMaxBands);
    if (bands < 1) return;
    const int32_t nb = bands - 1;
    float* floor = c.band_floor;
    float* hist = c.floor_hist;
    const float tone = c.airy_highs_tone_sensitivity;
    for (int32_t j = 0; j <= nb; j++) {
        // A band reaches from 3/4 to 4/3 of its centre, so neighbouring bands overlap. Centre 16
        // covers bins 12 to 21.
        const int32_t lo = 3 * centres[j] / 4;
        const int32_t hi = std::min(n, 4 * centres[j] / 3);
        if (hi < lo) {
            floor[j] = 0.0f;
            continue;
        }
        // Starting the peak at 1 keeps the division in hist_index away from zero for a silent
        // band.
        float peak = 1.0f;
        for (int32_t k = lo; k <= hi; k++) peak = std::max(peak, env[2 * k]);
        std::fill(hist, hist + 33, 0.0f);
        for (int32_t k = lo; k <= hi; k++) hist[hist_index(env[2 * k], peak)] += 1.0f;
        const float need = 0.2f * static_cast<float>(hi - lo);
        float p = 0.0f;
        float total = 0.0f;
        for (int32_t i = 0; i <= 32; i++) {
            total += hist[i];
            if (total >= need) {
                p = static_cast<float>(i) * peak / 32.0f;
                break;
            }
        }
        // The floor is reduced only when the band's peak stands more than 8 times above it. With
        // tone 1, p = 100 and a peak of 1,000, the excess is 200, a fifth of it is 40, and the
        // floor becomes 60.
        floor[j] = std::max(p - 0.2f * tone * std::max(peak - 8.0f * p, 0.0f), 0.0f);
    }

    // Median of the floors above 1.
    float med = 0.0f;
    {
        int32_t o = 0;
        float peak2 = 0.0f;
        for (int32_t j = 0; j <= nb; j++) {
            if (floor[j] > 1.0f) o++;
            peak2 = std::max(peak2, floor[j]);
        }
        if (peak2 > 0.0f) {
            std::fill(hist, hist + 33, 0.0f);
            for (int32_t j = 0; j <= nb; j++)
                if (floor[j] > 1.0f) hist[hist_index(floor[j], peak2)] += 1.0f;
            // With no floor above 1, need is 0, the first step already satisfies it and the median
            // stays 0.
            const float need = 0.5f * static_cast<float>(o);
            float total = 0.0f;
            for (int32_t i = 0; i <= 32; i++) {
                total += hist[i];
                if (total >= need) {
                    med = static_cast<float>(i) * peak2 / 32.0f;
                    break;
                }
            }
        }
    }

    // Clamp from the top down: below the second band above 1, no band stands
    // above the larger of the median and the band above it; the lowest four
    // bands also rise by at most 1.25 per band.
    {
        int32_t count = 0;
        bool capped = false;
        float cap = 0.0f;
        // The downward order matters, since floor[j + 1] has already been clamped when band j is
        // compared with it.
        for (int32_t j = nb; j >= 0; j--) {
            float f = floor[j];
            const bool over = f > 1.0f;
            if (j <= 3 && j < nb) f = std::min(f, 1.25f * floor[j + 1]);
            if (capped) {
                f = std::min(f, cap);
                // The cap follows the floors down but not below the median. Above the lowest four
                // bands, with a median of 100, the floors 300, 200, 250, 50, 180 from the top
                // become 300, 200, 200, 50, 100.
                cap = std::max(med, f);
            } else if (over && ++count == 2) {
                capped = true;
                cap = std::max(med, f);
            }
            floor[j] = f;
        }
    }

    // Floor shaping: the lowest bands reduced, isolated peaks cut.
    floor[0] *= 0.25f;
    if (nb >= 1) floor[1] *= 0.5f;
    if (nb >= 2) floor[2] *= 0.75f;
    // A band higher than both neighbours drops to the higher one: 10, 50, 20 becomes 10, 20, 20.
    // Dips stay, and the first and last band are not touched.
    for (int32_t j = 1; j <= nb - 1; j++) floor[j] = std::min(floor[j], std::max(floor[j - 1], floor[j + 1]));

    // Raise. Reads the values from before the call from the second slots and
    // writes the first slots.
    const int32_t m = b0 / 4 + 1;
    const int32_t k0 = std::max(b0, 2);
    const int32_t b12 = static_cast<int32_t>(static_cast<float>(n) * 12000.0f / fs);
    const int32_t b56 = static_cast<int32_t>(static_cast<float>(n) * 5600.0f / fs);
    const bool legacy = c.legacy_mode != 0;
    // Reading the second slots keeps a raised bin from lifting the next one in turn. The index is
    // clamped to the n + 1 pairs of the envelope.
    auto old = [&](int32_t k) { return env[2 * std::clamp(k, 0, n) + 1]; };
    int32_t group = 0;
    int32_t pos = 0;
    for (int32_t k = k0; k <= n - 2; k++) {
        const int32_t len = m + group;
        const int32_t ga = std::min(group, nb);
        const int32_t gb = std::min(group + 1, nb);
        const float t = static_cast<float>(pos) / static_cast<float>(len);
        // The floor is interpolated between two neighbouring centres. The group index is held at
        // the last band, so bins beyond the last centre use its floor.
        const float fk = aa * ((1.0f - t) * floor[ga] + t * floor[gb]);
        const float e = old(k);
        const float rho = std::min(ramp_step * static_cast<float>(k - k0 + 1), 1.0f);
        // A bin already at or above the scaled floor fk gets a best value no higher than itself
        // and so stays as it is. With fk = 100, e = 20, a larger neighbour of 80 and rho = 1, best
        // is about 56.6. If w and ramp are 1, the limit of 2 x 20 then holds the bin at 40.
        const float best = std::max(std::min(fk, e), 0.70710677f * std::min(fk, std::max(old(k - 1), old(k + 1))));
        float ramp = rho;
        if (!legacy) {
            float u;
            // Small transforms at high rates can bring both edges onto the same bin, where the
            // slope would divide by zero, so a hard step replaces it.
            if (b12 != b56) {
                u = static_cast<float>(b12 - k) / static_cast<float>(b12 - b56);
            } else {
                u = k < b12 ? 1.0f : 0.0f;
            }
            // The ramp is 0 up to b56, which leaves those bins unraised, and 1 from b12. With n =
            // 512 at 48 kHz the edges are bins 59 and 128, and bin 111 gets about 0.5.
            ramp = 1.0f - std::sqrt(std::clamp(u, 0.0f, 1.0f));
        }
        env[2 * k] = std::min((1.0f + w * ramp) * e, std::max(rho * best, e));
        if (++pos == len) {
            pos = 0;
            group++;
        }
    }
    // The copy waits until the raise is finished, because the loop above still needs the old
    // values in the second slots.
    for (int32_t k = k0; k <= n - 2; k++) env[2 * k + 1] = env[2 * k];
}

void SmoothTableLong(ChannelClipper& c, int32_t first_band, int32_t bins, float* envelope, float gain) {
    // The settings are copied into the state on each call, ahead of the smoothing, so a changed
    // setting applies from the next envelope.
    clip_spectral::SmoothCurveState& s = c.smooth_state;
    s.smooth_strength_short = airy_highs_short(c);
    s.smooth_strength_long = airy_highs_long(c);
    s.smooth_spread_weight = c.airy_highs_tone_sensitivity;
    s.smooth_rise_limit = c.airy_highs_safety_limiter;
    s.ramp_correction_on = c.legacy_mode != 0 ? 1 : 0;
    clip_spectral::SmoothTableB(clip_spectral::MakeSpectralView(c), s, first_band, bins, envelope, gain);
}

}  // namespace clip_analysis

// ---------------------------------------------------------------------------
// ChannelClipper operations.

float ChannelClipper::BuildAllowanceCurve(float* table, int32_t size) {
    // A table this short has only the entry for 0 Hz, and the size is replaced by 1 when it is not
    // positive so that the returned bin width stays finite.
    if (size < 2) {
        table[0] = 1.0f + dirty_bass_protection;
        return rate / static_cast<float>(size > 0 ? size : 1);
    }
    return clip_analysis::BuildAllowance(table, size, rate, dirty_bass_protection, allow_more_distortion,
                                         allow_more_distortion_highs, legacy_mode != 0);
}

std::pair<float, float> ChannelClipper::HighBandExcess(const float* spectrum) const {
    return use_optimized_kernels() ? clip_analysis::HighBandExcessVec(spectrum, size, rate)
                                   : clip_analysis::HighBandExcessGeneric(spectrum, size, rate);
}

void ChannelClipper::SmoothTable(int32_t first_band, int32_t bins, int32_t step, float* envelope, float ramp_step,
                                 float gain) {
    (void)step;  // always 2: envelopes are bin pairs
    clip_analysis::SmoothEnvelope(*this, first_band, bins, envelope, ramp_step, gain);
}
