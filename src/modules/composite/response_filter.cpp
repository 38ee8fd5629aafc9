// The response filter (see response_filter.h).
#include "modules/composite/response_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/composite/test_signals.h"

namespace {

// Turns the record's response points into a gain and phase for each bin and applies them to one
// block in the frequency domain. Both the check for a neutral response and the spectrum shaping
// get their points from response_filter_points, so they agree on what a tone mode changes.
// apply_response_filter puts the shaping between a forward and an inverse real FFT, or copies the
// block when it cannot transform. No state is kept between calls.
constexpr double kPi = 3.14159265358979323846264338327950;

}  // namespace

void response_filter_points(const ResponseTestSettings& settings, float gains[kResponsePoints],
                            float phases[kResponsePoints]) {
    for (int32_t j = 0; j < kResponsePoints; ++j) {
        gains[j] = settings.response_gains[j];
        phases[j] = settings.response_phases[j];
    }
    // The shaping never reads entry 19, so this copy also keeps the record's own last point from
    // making response_filter_shapes report a change.
    gains[19] = gains[18];
    phases[19] = phases[18];
    int32_t mode = settings.tone_mode;
    if (mode == -1) mode = settings.tone_index == -2 ? 4 : (settings.tone_index == -3 ? 5 : -1);
    switch (mode) {
    case 3:
        phases[10] += 0.25f;
        for (int32_t j = 13; j <= 16; ++j) phases[j] = 0.0f;
        break;
    case 4:
        // Entries 11 to 13 lie at 23, 28 and 33 kHz, entries 15 to 17 at 43, 48 and 53 kHz. Entry
        // 14, at 38 kHz, keeps its gain.
        for (int32_t j = 11; j <= 13; ++j) gains[j] *= 2.0f;
        for (int32_t j = 15; j <= 17; ++j) gains[j] = 0.0f;
        break;
    case 5:
        for (int32_t j = 11; j <= 13; ++j) gains[j] = 0.0f;
        for (int32_t j = 15; j <= 17; ++j) gains[j] *= 2.0f;
        break;
    default:
        break;
    }
}

bool response_filter_shapes(const ResponseTestSettings& settings) {
    float gains[kResponsePoints];
    float phases[kResponsePoints];
    response_filter_points(settings, gains, phases);
    for (int32_t j = 0; j < kResponsePoints; ++j)
        if (gains[j] != 1.0f || phases[j] != 0.0f) return true;
    return false;
}

void shape_response_spectrum(const ResponseTestSettings& settings, float* spec, int32_t n, float rate) {
    if (n < 2 || !(rate > 0.0f)) return;
    float gains[kResponsePoints];
    float phases[kResponsePoints];
    response_filter_points(settings, gains, phases);
    const int32_t half = n / 2;
    auto bin_of = [&](double f) {
        return static_cast<int32_t>(std::min(f * n / static_cast<double>(rate), static_cast<double>(half)));
    };
    // One bin times g e^(i pi phase). The DC bin stays real.
    auto shape = [&](int32_t k, double g, double phase) {
        const double w = kPi * phase;
        const double c = std::cos(w);
        const double sn = std::sin(w);
        const double re = spec[2 * k];
        const double im = spec[2 * k + 1];
        spec[2 * k] = static_cast<float>(g * (re * c - im * sn));
        spec[2 * k + 1] = k == 0 ? 0.0f : static_cast<float>(g * (re * sn + im * c));
    };
    for (int32_t j = 0; j + 1 < kResponsePoints; ++j) {
        const int32_t first = bin_of(tone_table_frequency(j));
        const int32_t next = bin_of(tone_table_frequency(j + 1));
        const int32_t from = j == 0 ? 0 : j - 1;
        const double span = static_cast<double>(std::max(next - first, 1));
        // With 4,096 points at 192 kHz a bin spans 46.875 Hz, so 0, 20 and 40 Hz all truncate to
        // bin 0 and the first two segments are empty. Bin 0 then belongs to the 40 to 80 Hz
        // segment at t = 0 and takes entry 1.
        for (int32_t k = first; k < next && k < half; ++k) {
            const double t = (k - first) / span;
            shape(k, gains[from] + t * (gains[j] - gains[from]), phases[from] + t * (phases[j] - phases[from]));
        }
    }
    const int32_t top = bin_of(192000.0);
    for (int32_t k = bin_of(tone_table_frequency(kResponsePoints - 1)); k < top && k < half; ++k)
        shape(k, gains[18], phases[18]);
    spec[n] = 0.0f;
    spec[n + 1] = 0.0f;
}

void apply_response_filter(const ResponseTestSettings& settings, const float* in, float* out, int32_t log2n,
                           float rate, float* spec, float* work) {
    const RealFftSetup* setup =
        log2n >= kFftSetupFirstLog2 && log2n <= kFftSetupLastLog2 ? fft_setups[log2n] : nullptr;
    const int32_t n = int32_t{1} << std::clamp(log2n, 0, kFftSetupLastLog2);
    if (!setup || !spec || !work) {
        if (out != in) std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    RealFftSetup::Forward(setup, in, spec, work);
    // The shaping treats spec[1] as the imaginary part of DC, so the Nyquist value has to leave
    // that slot first. The cleared bin is put back there for the inverse.
    move_nyquist_up(spec, n);
    shape_response_spectrum(settings, spec, n, rate);
    spec[1] = spec[n];
    RealFftSetup::Inverse(setup, spec, out, work);
    scale_samples(out, n);
}
