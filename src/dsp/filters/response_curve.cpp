/*
 * Turns band parameters or a drawn curve into dB tables per FFT bin. The curve lies on a
 * logarithmic axis of 256 points from 10 Hz to 24 kHz; ComputeCurve builds it from the bands, or
 * Follow copies it in. Every Update variant ends in FillTable, which first lets CheckParams
 * refresh the curve, then compares the slot's key and, on a mismatch, averages the curve around
 * each bin. `version` ties these together: it rises whenever the curve is replaced, which makes
 * older slots stale.
 */
#include "dsp/filters/response_curve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kAxisPerLn = 32.89125f;        // axis points per natural-log unit: 256 / ln(2400)
constexpr float kLnPerAxisTwice = 0.060806446f;  // 2 / kAxisPerLn
constexpr float kInvLn2400 = 0.12848146f;       // 1 / ln(2400)
constexpr float kLn10 = 2.3025851f;
// Just under a tenth, so the tenth step lands a hair short of the bin's centre and still counts as
// its centre sample.
constexpr float kSampleStep = 0.099989995f;     // curve samples per bin band, in half widths
constexpr int32_t kWideSlot = 113;
constexpr int32_t kWideSize = 16384;

// Flattens the 40 band values in record order: gains, frequencies, widths, extra.
void gather_params(const CurveParams& p, float* dst) {
    std::memcpy(dst, p.gain, sizeof(p.gain));
    std::memcpy(dst + kCurveBands, p.freq, sizeof(p.freq));
    std::memcpy(dst + 2 * kCurveBands, p.width, sizeof(p.width));
    dst[3 * kCurveBands] = p.extra;
}

// Axis position of a band at frequency f: the logarithm in double precision,
// the rest in single.
float axis_position(float f) {
    // 10 Hz and below land at about 0, 1,000 Hz at 151.5 and 24,000 Hz at 256.
    const float ratio = std::max(f, 10.0f) / 24000.0f;
    return 256.0f + kAxisPerLn * static_cast<float>(std::log(static_cast<double>(ratio)));
}

float ln_edge(float f) {
    return static_cast<float>(std::log(static_cast<double>(std::max(f, 10.0f) / 24000.0f)));
}

// Adds a bell that reaches g at position o and falls to 0 where the distance times s equals |g|:
// with g = 6 and w = 1, s is 0.042 and the bell ends about 143 points away. g must not be 0, as it
// divides below; ComputeCurve skips such bands.
void add_bell_band(float* curve, int32_t band, float g, float o, float w) {
    const float s = 3.0f / std::max(71.3638f / std::max(w, 1e-5f), 0.1f);
    const float ag = std::fabs(g);
    for (int32_t j = 0; j < kCurvePoints; j++) {
        const float jf = static_cast<float>(j);
        float d = s * std::fabs(jf - o);
        if (band == 10 && jf < o) d = s;       // low shelf: flat below the corner
        if (band == 11 && jf > o) d = s;       // high shelf: flat above the corner
        const float r = std::max(ag - d, 0.0f) / g;
        const float r4 = (r * r) * (r * r);
        curve[j] += (g / 2.0f) * (1.0f - std::cos(kPi * r4));
    }
}

void add_filter_band(float* curve, int32_t band, float g, float f, float o, float w) {
    // Band edges: the frequencies f / K and f K of a quality factor w.
    const float k = static_cast<float>(
        (std::sqrt(4.0 * static_cast<double>(w) * static_cast<double>(w) + 1.0) + 1.0) /
        (2.0 * static_cast<double>(w)));
    const float lo = ln_edge(f / k);
    const float hi = ln_edge(k * f);
    // Scales axis distance so that a band edge lies at 1.
    const float c = kLnPerAxisTwice / (hi - lo);

    const float u = std::pow(10.0f, -std::fabs(g) * 0.05f);  // linear depth of the band
    // The cap at 0.5 keeps the divisor of v positive for small gains, where u would pass 0.7071.
    const float a = std::min(u, 0.5f);
    // Stretches the distance so that e * q + u is about 0.7071 at a band edge once |g| exceeds 6
    // dB: a 12 dB boost is then 9 dB there.
    const float v = (1.0f - a) / (0.70710677f - a);
    const float q = 1.0f - u;
    const float b = g < 0.0f ? -8.685889f : 8.685889f;

    for (int32_t j = 0; j < kCurvePoints; j++) {
        const float jf = static_cast<float>(j);
        float e = 1.0f;
        const bool flat_side = (band == 11 && jf > o) || ((band == 10 || band == 12) && jf < o);
        if (!flat_side) {
            const float dd = std::fabs((jf - o) * c) * 0.70710677f * v;
            // Near the centre e stays 1, which avoids dividing by a dd of zero.
            if (!(dd < 1e-6f)) {
                const float exponent = dd * -1.6632f / std::sqrt(5.78404f / (dd * dd) + 3.0f) * 0.301f;
                e = std::pow(10.0f, exponent);
            }
        }
        // At the centre e * q + u is 1 and the band adds g; far away e tends to 0 and the
        // logarithm term cancels g. The sign of b makes cuts mirror boosts.
        curve[j] += g + b * std::log(e * q + u);
    }
}

// True when every point is +0.0 (bit pattern zero).
bool is_flat_zero(const float* curve) {
    // Combining bit patterns also rejects -0.0, which a float comparison would accept.
    uint32_t bits = 0;
    for (int32_t k = 0; k < kCurvePoints; k++) {
        uint32_t b;
        std::memcpy(&b, &curve[k], sizeof b);
        bits |= b;
    }
    return bits == 0;
}

// Curve value at frequency fc (10 .. 24,000 Hz) by linear interpolation.
float sample_curve(const float* curve, float points, float fc) {
    // The upper limit keeps curve[k + 1] inside the array: with 256 points p stops at 254.99, so k
    // is at most 254.
    float p = std::min(points * kInvLn2400 * (std::log(fc) - kLn10), points - 1.01f);
    p = std::max(p, 0.0f);  // ln(10) may round a hair below the constant
    const float base = std::floor(p);
    const int32_t k = static_cast<int32_t>(base);
    return curve[k] + (p - base) * (curve[k + 1] - curve[k]);
}

}  // namespace

ResponseCurve::ResponseCurve() : params(&own_params) {
    std::fill(std::begin(slot_points), std::end(slot_points), -1);
}

ResponseCurve::ResponseCurve(const ResponseCurve& other) {
    *this = other;
}

ResponseCurve& ResponseCurve::operator=(const ResponseCurve& other) {
    if (this == &other) return *this;
    std::memcpy(curve, other.curve, sizeof(curve));
    version = other.version;
    extra_key = other.extra_key;
    owner_value = other.owner_value;
    owner_flag = other.owner_flag;
    lookup_points = other.lookup_points;
    clamp_floor = other.clamp_floor;
    combine = other.combine;
    cached_enabled = other.cached_enabled;
    cached_version = other.cached_version;
    std::memcpy(cached_params, other.cached_params, sizeof(cached_params));
    cached_mode = other.cached_mode;
    std::memcpy(slot_points, other.slot_points, sizeof(slot_points));
    std::memcpy(slot_rate, other.slot_rate, sizeof(slot_rate));
    std::memcpy(slot_version, other.slot_version, sizeof(slot_version));
    // The copied owners still name the source's address, so the copy's slots fail the owner test
    // and its first Update writes the table afresh.
    std::memcpy(slot_owner, other.slot_owner, sizeof(slot_owner));
    std::memcpy(slot_extra, other.slot_extra, sizeof(slot_extra));
    own_params = other.own_params;
    // A source reading its own block gives a copy reading its own; an outside block stays shared
    // and must outlive both.
    params = other.params == &other.own_params ? &own_params : other.params;
    return *this;
}

// While the bands are disabled, only the switch itself counts as a change, and the curve is left
// as it stands. While enabled, a version raised elsewhere also forces a recompute, for instance
// after Follow has overwritten the curve.
bool ResponseCurve::CheckParams() {
    const CurveParams& p = *params;
    bool changed = p.enabled != cached_enabled;
    float now[kCurveParamFloats];
    if (p.enabled != 0 && !changed) {
        gather_params(p, now);
        changed = p.mode != cached_mode || version != cached_version;
        // Compared as floats, so a NaN always counts as a change.
        for (int32_t i = 0; i < kCurveParamFloats && !changed; i++) changed = now[i] != cached_params[i];
    }
    if (!changed) return false;

    cached_enabled = p.enabled;
    cached_version = version;
    gather_params(p, cached_params);
    cached_mode = p.mode;
    if (p.enabled != 0) {
        ComputeCurve();
        version++;
        // Takes in the increment just made; otherwise the next call would see a new version and
        // compute again.
        cached_version = version;
    }
    return true;
}

void ResponseCurve::ComputeCurve() {
    const CurveParams& p = *params;
    const bool bell = (p.mode & 1) != 0;
    float next[kCurvePoints] = {};
    for (int32_t band = 0; band < kCurveBands; band++) {
        const float g = p.gain[band];
        // Bands within 0.015 dB of zero add nothing, and a NaN gain is skipped too. With no band
        // left the curve is exactly +0.0, which FillTable handles by its short path.
        if (!(std::fabs(g) > 0.015f)) continue;
        if (band == 12 && bell) break;
        const float f = p.freq[band];
        const float o = axis_position(f);
        // Band 12 derives its width from `extra`: the default 6 gives 1.
        const float w = band == 12 ? p.extra * 0.16666667f : p.width[band];
        if (bell) {
            add_bell_band(next, band, g, o, w);
        } else {
            add_filter_band(next, band, g, f, o, w);
        }
    }
    std::memcpy(curve, next, sizeof(curve));
}

int32_t ResponseCurve::Update(int32_t n, float* out, int32_t slot, int32_t force, float rate) {
    return FillTable(n, out, slot, force, rate, false);
}

// Writes 8,193 floats to `out`.
int32_t ResponseCurve::UpdateB(float* out, float rate) {
    return FillTable(kWideSize, out, kWideSlot, 0, rate, false);
}

int32_t ResponseCurve::UpdateC(int32_t n, float* out, int32_t clamp, int32_t slot, int32_t force,
                               float rate) {
    return FillTable(n, out, slot, force, rate, (clamp & 1) != 0);
}

int32_t ResponseCurve::FillTable(int32_t n, float* out, int32_t slot, int32_t force, float rate,
                                 bool clamp) {
    // Has to come before the key test, since it may raise the version that the test reads.
    const bool changed = CheckParams();
    if (!changed && !(force & 1)) {
        // The key does not include `out`, so a slot must stay with one output buffer. A change of
        // combine, clamp or clamp_floor alone is not noticed either; it needs `force` or a new
        // extra_key.
        if (slot_points[slot] == n && slot_rate[slot] == rate && slot_version[slot] == version &&
            slot_owner[slot] == this && slot_extra[slot] == extra_key) {
            return 0;
        }
    }
    slot_points[slot] = n;
    slot_rate[slot] = rate;
    slot_version[slot] = version;
    slot_owner[slot] = this;
    slot_extra[slot] = extra_key;

    const int32_t count = n < 2 ? 1 : n / 2;
    // Bin spacing in Hz: 48,000 Hz and n = 4,096 give 11.72.
    const float h = rate * 0.5f / static_cast<float>(count);
    const float points = static_cast<float>(lookup_points);

    // A flat curve of +0 dB (every point +0.0) averages to +0.0 in every bin,
    // and the slope limit keeps it there: the table is written without the
    // weighted sums. Rates below 1 Hz keep the full path, whose sums may not
    // stay finite there.
    if (is_flat_zero(curve) && rate >= 1.0f && rate <= 1e9f) {
        std::fill(out, out + count + 1, clamp ? std::max(0.0f, clamp_floor) : 0.0f);
        return 1;
    }

    for (int32_t i = 0; i < count; i++) {
        // Each bin averages from its lower to its upper neighbour; bin 0 has only the upper half.
        const float lo = static_cast<float>(std::max(i - 1, 0)) * h;
        const float hi = static_cast<float>(i + 1) * h;
        const float m = static_cast<float>(i) * h;
        float value = curve[0];
        float centre = 0.0f;
        if (lo < hi) {
            const float r = std::max(hi - m, m - lo);
            const float step = kSampleStep * r;
            const float phase = kPi / r;
            float sum = 0.0f;
            float weights = 0.0f;
            float f = lo;
            for (int32_t k = 1;; k++) {
                const float fc = std::min(std::max(f, 10.0f), 24000.0f);
                const float v = sample_curve(curve, points, fc);
                // Raised-cosine weight: 1 at the bin's centre, 0.5 halfway and 0 at the
                // neighbouring bins.
                const float weight = (1.0f + std::cos(phase * (fc - m))) / 2.0f;
                sum += weight * v;
                weights += weight;
                if (!(f > m)) centre = v;
                // Computed from k, not accumulated, so rounding errors do not build up.
                f = lo + static_cast<float>(k) * step;
                if (!(f < hi)) break;
            }
            if (weights != 0.0f) value = sum / weights;
        }
        // -1 keeps the lower of average and centre sample, 1 the higher; other values, such as the
        // -2 set by Init, keep the average.
        if (combine == -1) {
            value = std::min(value, centre);
        } else if (combine == 1) {
            value = std::max(value, centre);
        }
        out[i] = value;
    }

    if (count >= 2 && !clamp) {
        // Largest step in dB between neighbouring bins: 2 at n = 4,096, 2.75 at 1,024 and 1.8125
        // at 16,384.
        const float lim = 2.0f * (1.0f + 0.125f * (4096.0f / static_cast<float>(n) - 1.0f));
        // Runs down from the top bin, which stays put, so each bin is held against a settled
        // neighbour: with lim = 2, the values 0, 10, 0 become 0, 2, 0.
        for (int32_t i = count - 2; i >= 0; i--) {
            out[i] = std::min(std::max(out[i], out[i + 1] - lim), out[i + 1] + lim);
        }
        for (int32_t i = 1; i < count; i++) {
            out[i] = std::min(std::max(out[i], out[i - 1] - lim), out[i - 1] + lim);
        }
    }
    if (clamp) {
        for (int32_t i = 0; i < count; i++) out[i] = std::max(out[i], clamp_floor);
    }
    // The loops stop below Nyquist, which repeats the last bin, so `out` needs count + 1 floats.
    out[count] = out[count - 1];
    return 1;
}

// Selects the curve's source: `parametric` when given, otherwise the points in `drawn`, which must
// then hold a full curve. No version change is needed for parameters, because CheckParams compares
// them itself.
void ResponseCurve::Follow(const float* drawn, const CurveParams* parametric) {
    params = &own_params;
    if (parametric) {
        own_params = *parametric;
        own_params.enabled = 1;
        return;
    }
    own_params.enabled = 0;
    // An identical drawing keeps the version, and with it the tables already written.
    if (std::memcmp(drawn, curve, sizeof curve) == 0) return;
    std::memcpy(curve, drawn, sizeof curve);
    // With the bands disabled CheckParams does not look at the curve, so this is what tells the
    // slots of new points.
    version++;
}
