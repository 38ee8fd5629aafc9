// Declipper reconstruction: iterative soft thresholding with the usable samples
// put back after every pass, frequency-domain limits and the acceptance test.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/bin_limiter.h"
#include "modules/restoration/declipper.h"
#include "modules/restoration/restore_block.h"
#include "modules/restoration/restore_lanes.h"
#include "runtime/simd4.h"

namespace {

constexpr float kPi = 3.14159265358979f;

// Limits spectrum `p` (Nyquist moved to slot n) to k times the magnitude of `q`.
void limit_spectrum(float* p, const float* q, int32_t n, float k) {
    if (optimised_path()) {
        // Four-lane twin of limit_bin_magnitudes_ref_fast (same values) over
        // whole groups of four pairs; any rest goes through the shared form.
        const int32_t groups = n / 8;
        restore_lanes::limit_ref4<Simd4Native>(p, q, groups, k);
        if (n > 8 * groups) limit_bin_magnitudes_ref_fast(n - 8 * groups, p + 8 * groups, q + 8 * groups, k);
    } else
        limit_bin_magnitudes_ref(n, p, q, k);
    const float g = std::min((std::fabs(q[n]) + 1e-8f) * k / (std::fabs(p[n]) + 1e-8f), 1.0f);
    if (g == g) p[n] *= g;
}

}  // namespace

void soft_threshold_bins(int32_t pairs, float* x, float t, float g, float cap) {
    for (int32_t k = 0; k < pairs; k++) {
        const float re = x[2 * k], im = x[2 * k + 1];
        const float mag = std::sqrt(re * re + im * im);
        const float gain = std::min(std::max(mag - t, 0.0f) / (mag + 1e-10f) * g, cap);
        x[2 * k] = re * gain;
        x[2 * k + 1] = im * gain;
    }
}

void soft_threshold_bins_fast(int32_t pairs, float* x, float t, float g, float cap) {
    // Four pairs per step in four-lane vectors; the few pairs left over take
    // the same steps one at a time (the estimates are exact functions of the
    // input bits, so both give the same values).
    const int32_t groups = pairs > 0 ? pairs / 4 : 0;
    restore_lanes::soft_threshold4<Simd4Native>(x, groups, t, g, cap);
    for (int32_t k = 4 * groups; k < pairs; k++) {
        const float re = x[2 * k], im = x[2 * k + 1];
        const float power = std::max(re * re + im * im, 1e-20f);
        const float inv = restore_lanes::rsqrt_estimate_fast(power);   // 1 / |X|
        const float mag = std::max(power * inv, 1e-10f);
        const float shrunk = std::max(mag - t, 1e-10f);
        const float gain = std::min(shrunk * restore_lanes::recip_estimate_fast(mag) * g, cap);
        x[2 * k] = re * gain;
        x[2 * k + 1] = im * gain;
    }
}

DeclipAcceptance declip_acceptance_measures(const float* raw, const float* out, const uint8_t* ok,
                                            int32_t n) {
    DeclipAcceptance a;
    double rel = 0.0, num = 0.0, den = 0.0;
    for (int32_t i = 1; i <= n - 2; i++) {
        if (ok[i] || out[i] == raw[i]) continue;
        a.changed++;
        // Relative to at least one sample unit, so a zero input sample inside a
        // widened run does not divide by zero.
        rel += std::fabs(out[i] - raw[i]) / std::max(std::fabs(raw[i]), 1.0f);
        if (!ok[i - 1]) {
            num += std::fabs(out[i] - out[i - 1]);
            den += std::fabs(raw[i] - raw[i - 1]);
        }
    }
    if (a.changed > 0) {
        a.mean_change = static_cast<float>(rel / a.changed);
        a.texture = static_cast<float>((num + 1e-4) / (den + 1e-4));
    }
    return a;
}

bool DeclipperCore::ReconstructBlock(const float* channel, const float* raw, float* out, int32_t steps,
                                     float* cap, const float* input, float* scratch2, float* scratch3,
                                     int32_t overlap1, int32_t overlap2) {
    float usable_weight = 0.0f;
    const int32_t run_count = MarkUnusableRuns(usable_weight);
    float m_peak = 0.0f;
    const float strength = AcceptanceStrength(raw, m_peak);
    const float k_cap = RunPasses(raw, out, steps, cap, usable_weight, m_peak, run_count);
    const bool accepted = Accepted(raw, out, strength);
    LimitToInput(out, input, scratch2, scratch3, k_cap);
    LimitFinalBlock(channel, out, input, scratch2, scratch3, overlap1, overlap2);
    return accepted;
}

// Usable flags widened for an analog input and set at the block's edges, and
// the table of unusable runs (their starts and lengths); the number of runs
// and, in `usable_weight`, the usable samples of the interior plus 1.
int32_t DeclipperCore::MarkUnusableRuns(float& usable_weight) {
    const int32_t n = size;
    const DeclipperSettings& s = cfg.s;
    uint8_t* ok = usable;
    // 1. Usable flags and run table.
    int32_t usable_count = 0;
    for (int32_t i = 32; i <= n - 33; i++) usable_count += ok[i];
    usable_weight = static_cast<float>(usable_count + 1);
    if (s.declipper_analog_input & 1) {
        for (int32_t i = 0; i + 1 < n; i++) ok[i] = ok[i] & ok[i + 1];
        for (int32_t i = n - 1; i >= 1; i--) ok[i] = ok[i] & ok[i - 1];
    }
    const int32_t edge = std::min(16, n / 2);
    for (int32_t i = 0; i < edge; i++) {
        ok[i] = 1;
        ok[n - 1 - i] = 1;
    }
    int32_t run_count = 0;
    for (int32_t i = 0; i < n;) {
        if (ok[i]) {
            i++;
            continue;
        }
        int32_t end = i;
        while (end < n && !ok[end]) end++;
        runs[i] = static_cast<uint16_t>(end - i);
        run_starts[run_count++] = static_cast<uint16_t>(i);
        i = end;
    }
    return run_count;
}

// The spectrum of the input block into `transform`, its un-windowed peak
// (at least 1e-10) and the acceptance strength its low band's share gives.
float DeclipperCore::AcceptanceStrength(const float* raw, float& m_peak) {
    const int32_t n = size;
    const DeclipperSettings& s = cfg.s;
    const float* unwindow = cfg.unwindow;
    // 2. Spectrum of the input block and its un-windowed peak.
    float peak = 0.0f;
    for (int32_t i = 0; i < n; i++) peak = std::max(peak, std::fabs(raw[i] * unwindow[i]));
    Forward(raw, transform);
    m_peak = std::max(peak, 1e-10f);

    // 3. Band shares.
    const float fs = cfg.sample_rate > 0.0f ? cfg.sample_rate : 44100.0f;
    const int32_t k1 = std::min(static_cast<int32_t>(100.0f * n * (1.0f / fs)), n);
    const int32_t k2 = std::min(static_cast<int32_t>(5000.0f * n * (1.0f / fs)), n);
    auto band = [&](int32_t from, int32_t to) {
        double e = 1.0;
        to = std::min(to, n / 2 - 1);
        for (int32_t k = from; k <= to; k++)
            e += static_cast<double>(transform[2 * k]) * transform[2 * k] +
                 static_cast<double>(transform[2 * k + 1]) * transform[2 * k + 1];
        return e;
    };
    const double e1 = band(0, k1), e2 = band(k1, k2), e3 = band(k2, n / 2 - 1);
    const float share = static_cast<float>(e1 / (e1 + e2 + e3));
    float strength = s.declipping_do_not_declip_if_not_needed_strength;
    if (share >= 0.4f) {
        const float x = (share - 0.4f) * 3.3333333f;
        strength = std::min((1.0f + x) * strength, strength + x);
    }
    return strength;
}

// The soft-thresholding passes from the input spectrum, the usable samples
// put back after each; the bin cap k of the last pass.
float DeclipperCore::RunPasses(const float* raw, float* out, int32_t steps, float* cap, float u, float m_peak,
                               int32_t run_count) {
    const int32_t n = size;
    const DeclipperSettings& s = cfg.s;
    const float* window = cfg.window;
    const float* weight = cfg.weight;
    const bool fast = optimised_path();
    // 4.
    float largest = 1.0f;
    for (int32_t k = 1; k < n / 2; k++)
        largest = std::max(largest, transform[2 * k] * transform[2 * k] + transform[2 * k + 1] * transform[2 * k + 1]);
    const float big_d = std::sqrt(largest);
    float d = cfg.distortion;
    float e = 1.0f;
    float k_cap = 1.0f;
    const float limit_scale = m_peak * s.declipper_max_restored_peak;
    const bool not_lower = s.declipper_do_not_allow_peaks_to_become_lower & 1;

    // 5. Passes. The usable samples of `out` are the raw samples in every
    // pass, so they are written once here and each pass only rewrites the
    // unusable runs. The inverse transform is left unscaled: the projection
    // scales the few samples it reads by 1/N.
    std::memcpy(out, raw, static_cast<size_t>(n) * sizeof(float));
    const float inv_n = 1.0f / static_cast<float>(n);
    for (int32_t p = 0; p <= steps; p++) {
        k_cap = std::max(static_cast<float>(n - 64) / u, 1.0f + e / m_peak);
        *cap = k_cap;
        const float t = d * big_d;
        const float g = big_d / (big_d - d * big_d);
        if (fast)
            soft_threshold_bins_fast(n / 2, transform, t, g, k_cap);
        else
            soft_threshold_bins(n / 2 + 1, transform, t, g, k_cap);
        InverseUnscaled(transform);
        const float* y = transform;  // N times the estimate
        e = 1.0f;
        for (int32_t r = 0; r < run_count; r++) {
            const int32_t a = run_starts[r];
            const int32_t len = runs[a];
            const int32_t b = a + len;
            const float ya = y[a] * inv_n, ylast = y[b - 1] * inv_n;
            float fl = raw[a - 1] - y[a - 1] * inv_n;
            float fr = raw[b] - y[b] * inv_n;
            const float fl0 = fl, fr0 = fr;
            int32_t count = len + 1;
            const float c1 = (1.0f - std::cos(kPi / count)) * 0.5f;
            float phase = 1.0f / count;
            const float first = raw[a] - (ya + fr0 * c1 + fl0 * (1.0f - c1));
            if (first * raw[a] > 0.0f) {
                fl = raw[a] - ya;
                count = len;
                phase = 0.0f;
            }
            const float last = raw[b - 1] - (ylast + fl0 * c1 + fr0 * (1.0f - c1));
            if (last * raw[b - 1] > 0.0f) {
                fr = raw[b - 1] - ylast;
                count -= 1;
            }
            const float step = 1.0f / static_cast<float>(std::max(count, 1));
            for (int32_t j = a; j < b; j++) {
                const float w = (1.0f - std::cos(kPi * phase)) * 0.5f;
                float v = y[j] * inv_n + fr * w + fl * (1.0f - w);
                const float lim = limit_scale * window[j];
                v = std::clamp(v, -lim, lim);
                if (not_lower) v = raw[j] > 0.0f ? std::max(raw[j], v) : std::min(raw[j], v);
                out[j] = v;
                e = std::max(e, std::fabs(v - raw[j]) * weight[j]);
                phase += step;
            }
        }
        if (p < steps) {
            Forward(out, transform);
            d *= cfg.step_reduction;
        }
    }
    return k_cap;
}

// Whether the repair changed the block enough to be kept.
bool DeclipperCore::Accepted(const float* raw, const float* out, float strength) const {
    const int32_t n = size;
    const DeclipperSettings& s = cfg.s;
    const uint8_t* ok = usable;
    // 6. Acceptance.
    if (!(s.declipping_do_not_declip_if_not_needed_strength > 0.0f)) return true;
    const DeclipAcceptance m = declip_acceptance_measures(raw, out, ok, n);
    const float c = strength;
    const float nc = static_cast<float>(m.changed) / static_cast<float>(n);
    return ((std::min(1.0f + 0.5f * c * nc, 1.25f + 0.125f * c) < m.texture) ||
            (std::min(0.25f * c * nc, 0.115f + 0.1f * c) < m.mean_change)) &&
           (s.declipping_do_not_declip_if_not_needed_strength_more < m.texture);
}

// The clipped density, and the reconstruction limited to k times the input's
// bins and framed against the unlimited one into `result`.
void DeclipperCore::LimitToInput(float* out, const float* input, float* scratch2, float* scratch3, float k_cap) {
    const int32_t n = size;
    const uint8_t* ok = usable;
    // 7. Clipped density.
    max_unusable_256 = 0;
    if (n > 256) {
        int32_t window_count = 0;
        for (int32_t i = 0; i < n; i++) {
            window_count += ok[i] ? 0 : 1;
            if (i >= 256) window_count -= ok[i - 256] ? 0 : 1;
            max_unusable_256 = std::max(max_unusable_256, window_count);
        }
    }

    // 8. Limit the reconstruction to k times the input's bins.
    std::memcpy(scratch2, out, n * sizeof(float));
    Forward(out, transform);
    Forward(input, scratch3);
    limit_spectrum(transform, scratch3, n, k_cap);
    Inverse(transform);
    std::memcpy(out, transform, n * sizeof(float));

    // 9. Frame limiter against the unlimited reconstruction.
    if (n > 256)
        restore_fft_block(scratch3, n, out, scratch2, result, restore_window, fft_work, 1.0f);
    else
        std::memcpy(result, out, n * sizeof(float));

}

// The measures over the block's centre, the dynamics limit against the block
// as it arrived and the final frame limiter into `out`.
void DeclipperCore::LimitFinalBlock(const float* channel, float* out, const float* input, float* scratch2,
                                    float* scratch3, int32_t overlap1, int32_t overlap2) {
    const int32_t n = size;
    const DeclipperSettings& s = cfg.s;
    // 10. Measures over the block's centre.
    const int32_t from = std::clamp(overlap1 / 2, 0, n);
    const int32_t to = std::clamp(n - overlap2 / 2, from, n);
    input_measure = 0.0f;
    output_measure = 0.0f;
    for (int32_t i = from; i < to; i++) {
        input_measure = std::max(input_measure, input[i]);
        output_measure = std::max(output_measure, out[i]);
    }
    const float measure_ratio = (output_measure + 1.0f) / (input_measure + 1.0f);

    // 11. Dynamics limit against the block as it arrived.
    const float dyn_static = s.declipper_AllowAddDynamics_static;
    const float dyn_dynamic = s.declipper_AllowAddDynamics_dynamic;
    if (!(dyn_static >= 1.0f && dyn_dynamic == 1.0f && cfg.cpu_limit_level > 4)) {
        const float r = dyn_static + (std::max(measure_ratio, 1.0f) - 1.0f) * dyn_dynamic;
        Forward(result, transform);
        Forward(channel, scratch2);
        limit_spectrum(transform, scratch2, n, r);
        Inverse(transform);
        std::memcpy(result, transform, n * sizeof(float));
    }

    // 12. Final frame limiter unless the block is mostly clipped.
    final_limiter_ran = false;
    if (n > 256) {
        const float h = std::max(256.0f / static_cast<float>(std::max(256 - max_unusable_256, 1)), 1.0f);
        if (h < 6.0f) {
            restore_fft_block(scratch3, n, result, channel, out, restore_window, fft_work, measure_ratio * h);
            final_limiter_ran = true;
        } else {
            std::memcpy(out, result, n * sizeof(float));
        }
    } else {
        std::memcpy(out, result, n * sizeof(float));
    }
}
