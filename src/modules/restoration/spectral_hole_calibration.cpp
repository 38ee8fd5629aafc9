// SpectralHole self-calibration: pink noise through the module's own kernel in
// difference mode; the ratio of the averaged input and output magnitude spectra
// becomes two smoothed, limited correction tables.
//
// The noise comes from the module's own generator rather than the process-wide
// one, so that a calibration on a processing thread never races with other
// users of a shared generator and never changes their sequence.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/restoration/spectral_hole.h"
#include "runtime/scratch_pool.h"

namespace {

// Returns the low bit of the caller's toggle and flips it, so successive passes alternate their
// channel order; a null toggle gives ascending order.
bool take_order(uint8_t* toggle) {
    if (toggle == nullptr) return false;
    const bool descending = (*toggle & 1) != 0;
    *toggle ^= 1;
    return descending;
}

// Adds the magnitudes of interleaved bins 0 to half inclusive. The Nyquist value must already be
// moved up, since in the packed layout it occupies slot 1 and would count as the imaginary part of
// bin 0.
void add_magnitudes(const float* spec, float* acc, int32_t half) {
    for (int32_t b = 0; b <= half; b++) {
        acc[b] += std::sqrt(spec[2 * b] * spec[2 * b] + spec[2 * b + 1] * spec[2 * b + 1]);
    }
}

}  // namespace

bool SpectralHole::ProcessBlock(const ModuleServices& services, int32_t channels, uint8_t* order_toggle) {
    const int32_t n = fft_.size;
    const RealFftSetup* setup = fft_setups[fft_.log2_size];
    ScratchPool* pool = services.pool;
    if (pool == nullptr || setup == nullptr) return false;
    // 1. Three sets; a failed claim skips the step without writing anywhere.
    float* noise = claim_ss(pool, "SpectralHole::noise");
    // Each claim is tried only if the one before it succeeded, so a non-null extra proves that all
    // three sets are held.
    float* output = noise != nullptr ? claim_ss(pool, "SpectralHole::output") : nullptr;
    float* extra = output != nullptr ? claim_ss(pool, "SpectralHole::extra") : nullptr;
    if (extra == nullptr) {
        if (output != nullptr) release_ss(pool, output);
        if (noise != nullptr) release_ss(pool, noise);
        return false;
    }
    // 2, 3.
    if (calibration_state == 0) {
        // The sums are cleared only at count 0, so a new calibration has to start from that state.
        std::fill(acc_in, acc_in + fft_.half + 1, 0.0f);
        std::fill(acc_out, acc_out + fft_.half + 1, 0.0f);
        std::fill(acc_extra, acc_extra + fft_.half + 1, 0.0f);
    }
    if (noise_tilt_n != n) {
        noise_tilt[0] = noise_tilt[1] = 10.0f;
        // k counts interleaved floats, so k >> 1 is the bin: k = 8 and 9 both give bin 4 and a
        // gain of 5. Power then falls as 1/f. Bin 0 has its fixed gain above, which avoids a
        // division by zero.
        for (int32_t k = 2; k <= n; k++) noise_tilt[k] = static_cast<float>(10.0 / std::sqrt(static_cast<double>(k >> 1)));
        noise_tilt_n = n;
    }
    const float* w1 = unit_window;
    // 4. Pink noise per channel.
    bool descending = channels > 1 && take_order(order_toggle);
    for (int32_t i = 0; i < channels; i++) {
        const int32_t c = descending ? channels - 1 - i : i;
        float* a = noise + kChannelArea * c;
        for (int32_t j = 0; j < n; j++) a[j] = static_cast<float>(NextNoise()) * w1[j];
        RealFftSetup::Forward(setup, a, a, fft_scratch[c]);
        move_nyquist_up(a, n);
        for (int32_t k = 0; k <= n; k++) a[k] *= noise_tilt[k];
        // The reference is summed after the tilt, so it describes the spectrum that the kernel
        // receives.
        add_magnitudes(a, acc_in, fft_.half);
        // The inverse transform expects the Nyquist value back in slot 1.
        a[1] = a[n];
        a[n] = a[n + 1] = 0.0f;
        RealFftSetup::Inverse(setup, a, a, fft_scratch[c]);
        scale_samples(a, n);
    }
    // 5. The kernel on the noise, generated signal only.
    BlockRun run;
    run.in = noise;
    run.out = output;
    run.extra = extra;
    run.difference = 1;
    run.channels = channels;
    run.order = order_toggle;
    // An inner run ends after generation and rotation: output receives the main images, extra the
    // second set, which stays zero where no third harmonics are generated.
    run.inner = 1;
    run.live = 0;
    const bool ran = RunBlock(run, services);
    // 6.
    if (ran) {
        descending = channels > 1 && take_order(order_toggle);
        for (int32_t i = 0; i < channels; i++) {
            const int32_t c = descending ? channels - 1 - i : i;
            float* o = output + kChannelArea * c;
            float* e = extra + kChannelArea * c;
            o[n] = o[n + 1] = 0.0f;
            e[n] = e[n + 1] = 0.0f;
            RealFftSetup::Forward(setup, o, o, fft_scratch[c]);
            move_nyquist_up(o, n);
            RealFftSetup::Forward(setup, e, e, fft_scratch[c]);
            move_nyquist_up(e, n);
            add_magnitudes(o, acc_out, fft_.half);
            add_magnitudes(e, acc_extra, fft_.half);
        }
    }
    // 7.
    release_ss(pool, noise);
    release_ss(pool, output);
    release_ss(pool, extra);
    if (!ran) return false;
    // 8. 129 channel blocks (65 stereo blocks).
    const int32_t s = calibration_state + channels;
    // The count advances by channels: 64 stereo blocks reach 128, and the 65th reaches 130 and
    // completes the run.
    if (s < kCalibrationSteps) {
        calibration_state = s;
        return true;
    }
    // A negative state makes ShapeGenerated apply the correction tables.
    calibration_state = -1;
    FinishCalibration();
    return true;
}

// Turns the sums into ratios in place, so it must run once per set of sums; a second call would
// divide by ratios.
void SpectralHole::FinishCalibration() {
    const int32_t hf = fft_.half;
    float* ratio_out = acc_out;
    float* ratio_extra = acc_extra;
    for (int32_t b = 0; b <= hf; b++) {
        // Input and output were summed over equally many blocks, so the sums give the ratio of the
        // averages. A bin without output gets the neutral 1.
        ratio_out[b] = acc_out[b] > 0.0f ? acc_in[b] / acc_out[b] : 1.0f;
        ratio_extra[b] = acc_extra[b] > 0.0f ? acc_in[b] / acc_extra[b] : 1.0f;
    }
    const float d = layout_distance;
    const float w2 = static_cast<float>(band_width2);
    int32_t h;
    if (params_.record.bass_mode) {
        // The smoothing half-width shrinks as the band distance grows: w2 = 24 and d = 0.25 give
        // 6.
        h = static_cast<int32_t>(w2 / 3.0f * (1.0f - d) + 0.5f);
    } else {
        // The half-width grows with d up to 0.5, then stays at w2 / 16: w2 = 64 gives 2 at d =
        // 0.25 and 4 from 0.5 on.
        h = static_cast<int32_t>(w2 * 0.0625f / std::max(0.5f / std::max(d, 0.01f), 1.0f));
    }
    h = std::clamp(h, 0, hf);
    float m_out = 10.0f, m_extra = 10.0f;
    const bool one = params_.record.one_band != 0;
    for (int32_t k = 0; k <= hf; k++) {
        const int32_t lo = std::max(k - h, 0), hi = std::min(k + h, hf);
        double sc = 0.0, so = 0.0, se = 0.0;
        for (int32_t i = lo; i <= hi; i++) {
            // Dividing by h + 1 keeps the outermost bins above zero weight: h = 1 gives 0.5, 1,
            // 0.5. Normalising by sc holds the level where the window is cut off at the spectrum's
            // ends.
            const double c = (1.0 + std::cos((i - k) * M_PI / (h + 1))) / 2.0;
            sc += c;
            so += c * ratio_out[i];
            se += c * ratio_extra[i];
        }
        const float s_out = static_cast<float>(so / sc);
        const float s_extra = static_cast<float>(se / sc);
        // Neighbours can raise a bin to at most twice its own ratio: 0.5 with a smoothed value of
        // 3 gives 1, stored as 0.5 after halving.
        const float g_out = std::min(2.0f * ratio_out[k], s_out);
        m_out = std::min(m_out, g_out);
        if (!one) {
            const float g_extra = std::min(s_extra, 2.0f * ratio_extra[k]);
            m_extra = std::min(m_extra, g_extra);
            correction_out[2 * k] = correction_out[2 * k + 1] = g_out / 2.0f;
            correction_extra[2 * k] = correction_extra[2 * k + 1] = g_extra / 2.0f;
        } else {
            m_extra = std::min({m_extra, 2.0f * ratio_extra[k], s_extra});
            correction_out[2 * k] = correction_out[2 * k + 1] = 1.0f;
            correction_extra[2 * k] = correction_extra[2 * k + 1] = 1.0f;
        }
    }
    // The ceiling is 16 times the smallest halved entry: a minimum of 0.5 is stored as 0.25 and
    // caps the table at 4. In one-band mode the entries of 1 drop only when the minimum is below
    // 0.125.
    const float l_out = 8.0f * m_out, l_extra = 8.0f * m_extra;
    for (int32_t k = 0; k <= hf; k++) {
        const float a = std::min(l_out, correction_out[2 * k]);
        const float b = std::min(l_extra, correction_extra[2 * k]);
        correction_out[2 * k] = correction_out[2 * k + 1] = a;
        correction_extra[2 * k] = correction_extra[2 * k + 1] = b;
    }
}
