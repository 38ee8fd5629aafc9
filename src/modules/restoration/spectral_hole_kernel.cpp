// SpectralHole channel kernel: synthesises new spectrum from the channel's own
// input by full-wave rectification of band-limited parts of it, shapes the
// result against the input and writes the channel's output.
//
// Design choices of the band generation:
//  - Band insertion: the image of a band at bins p .. p + 2w lies at 2p .. 2p +
//    4w. It is added with weight 1 over that whole range, with the rising half
//    of the second Hann table over the 2w bins below (2p - 2w .. 2p - 1) and its
//    falling half over the 2w bins above (2p + 4w + 1 .. 2p + 6w). Where the
//    weights of overlapping images sum above 1 the images are averaged (the
//    per-bin weight sums are a table of the layout, band_weight_inv), so the
//    generated spectrum is smooth and gap-free from 2g upwards at any band
//    step up to the image width, and the outer tapers stay.
//  - The input spectrum is transformed once per channel, not once per band.
//  - Four-times oversampling pads the band spectrum to 4N before the inverse
//    transform, so the rectification runs at 4N samples and its harmonics do
//    not fold back; the result is scaled back to the N-point spectrum.
//  - Bass path: the second-order images go into `gen`. Bands that start at or
//    below the low bin also keep their signed samples; s |s| / rms(s) (an odd,
//    amplitude-linear curve) gives their third harmonic, which is kept over
//    3p .. 3p + 6w (Hann flanks of the third table over the e-bin margins) and
//    averaged like the second-order images into `gen2`. `rotation2` turns
//    `gen2`; `rotation` turns `gen`. Each is corrected with its own table and
//    they are mixed by bass_weight_a and bass_weight_b.
//  - The missing-part step (keep only what the input lacks) runs for the highs
//    and bass kinds on audio blocks; the hole-filling kind's own hole analysis
//    already compares against the input. Calibration passes run the bare
//    generation only (no correction, missing-part step, analysis, history or
//    high-pass ramp), so the tables measure the generation itself.
//  - Blocks of 1,024 samples or fewer: the hole-filling kind runs the cut
//    detection on the block (zero-padded to one 1,024-point frame, which keeps
//    the bin magnitudes of the block's own transform) and passes its knee level
//    to the hole analysis, so the hole filler works at short block sizes too.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/restoration/sorted_level_stats.h"
#include "modules/restoration/spectral_hole.h"
#include "modules/restoration/spectrum_history.h"

namespace {

// The bin of a frequency setting (its position x in bins), within 0 .. top: a
// frequency a settings file holds far outside the audio band must not make a
// bin outside the spectrum. Inside the band it is the truncated position.
inline int32_t setting_bin(float x, int32_t top) {
    if (!(x < static_cast<float>(top))) return top;
    if (!(x > 0.0f)) return 0;
    return static_cast<int32_t>(x);
}

// Bin k (k <= n/2) of an unmoved forward transform of n points.
inline void bin_of(const float* spec, int32_t n, int32_t k, float* re, float* im) {
    if (k == 0) {
        *re = spec[0];
        *im = 0.0f;
    } else if (2 * k == n) {
        *re = spec[1];
        *im = 0.0f;
    } else {
        *re = spec[2 * k];
        *im = spec[2 * k + 1];
    }
}

inline float sanitize_gain(float g) {
    if (!(g > -4e27f && g < 4e27f)) return 1.0f;
    return std::max(g, -3.9e27f);
}

void rotate(float* spec, int32_t bins, float q) {
    if (q == 0.0f) return;
    const float c = static_cast<float>(std::cos(q * M_PI));
    const float s = static_cast<float>(std::sin(q * M_PI));
    for (int32_t k = 0; k < bins; k++) {
        const float re = spec[2 * k], im = spec[2 * k + 1];
        // times cos(q pi) - i sin(q pi)
        spec[2 * k] = re * c + im * s;
        spec[2 * k + 1] = im * c - re * s;
    }
}

void forward_moved(const RealFftSetup* setup, float* x, int32_t n, float* work) {
    RealFftSetup::Forward(setup, x, x, work);
    move_nyquist_up(x, n);
}

void inverse_moved(const RealFftSetup* setup, float* x, int32_t n, float* work) {
    x[1] = x[n];
    x[n] = x[n + 1] = 0.0f;
    RealFftSetup::Inverse(setup, x, x, work);
    scale_samples(x, n);
}

}  // namespace

void SpectralHole::GenerateChannel(int32_t c) {
    const SpectralHoleSettings& st = params_.record;
    const int32_t n = fft_.size, hf = fft_.half;
    const bool bass = st.bass_mode != 0;
    const int32_t glog = fft_.log2_size + (st.x4 != 0 ? 2 : 0);
    const RealFftSetup* setup = fft_setups[fft_.log2_size];
    const RealFftSetup* gsetup = fft_setups[glog];
    float* gen = call_sets[0] + kChannelArea * c;
    float* gen2 = call_sets[1] + kChannelArea * c;
    float* in_spec = call_sets[2] + kChannelArea * c;
    const float* in = call_in + kChannelArea * c;
    float* fw = fft_scratch[c];
    std::fill(gen, gen + n + 2, 0.0f);
    std::fill(gen2, gen2 + n + 2, 0.0f);
    if (setup == nullptr || gsetup == nullptr) return;

    std::memcpy(in_spec, in, sizeof(float) * n);
    forward_moved(setup, in_spec, n, fw);
    if (st.one_band) {
        GenerateOneBand(c);
    } else {
        GenerateBands(c);
    }
    // Rotations of the generated spectra (bins below N/2).
    rotate(gen, hf, st.rotation);
    if (bass) rotate(gen2, hf, st.rotation2);
    if (inner) return;
    ShapeGenerated(c);
    // Longer blocks are analysed in frames of the time signal.
    if (!bass && n > kFrame) inverse_moved(setup, gen, n, fw);
}

SpectralHole::GenerationArea SpectralHole::GenerationAreaOf(int32_t c) {
    const int32_t log2_generation = fft_.log2_size + (params_.record.x4 != 0 ? 2 : 0);
    GenerationArea area;
    area.size = 1 << log2_generation;
    area.setup = fft_setups[log2_generation];
    area.generated = call_sets[0] + kChannelArea * c;
    area.input_spectrum = call_sets[2] + kChannelArea * c;
    area.band = band_spectrum[c];
    area.time = channel_time[c];
    area.fft_work = fft_scratch[c];
    area.back = static_cast<float>(fft_.size) / static_cast<float>(area.size);  // 4N spectrum -> N spectrum
    return area;
}

// One band of the input (the bass kind's fixed band, or the highs band of the
// two frequency settings) rectified into `gen`.
void SpectralHole::GenerateOneBand(int32_t c) {
    const SpectralHoleSettings& st = params_.record;
    const int32_t n = fft_.size, hf = fft_.half;
    const bool bass = st.bass_mode != 0;
    const auto [gn, gsetup, gen, in_spec, band, tbuf, fw, back] = GenerationAreaOf(c);
    const float fs = SafeRate();
    const float fn = static_cast<float>(n);
    int32_t a = setting_bin(0.5f * st.start_at_freq_2 * fn / fs, hf);
    int32_t b = setting_bin(0.5f * st.start_at_freq_1 * fn / fs, hf);
    int32_t e1, e2;
    if (bass) {
        e1 = 3 * hf / 8;
        e2 = hf / 2;
    } else {
        e1 = setting_bin(st.start_at_freq_2 * fn / fs, hf);
        e2 = setting_bin(st.start_at_freq_1 * fn / fs, hf);
    }
    std::fill(band, band + gn + 2, 0.0f);
    std::memcpy(band, in_spec, sizeof(float) * (n + 2));
    spectrum_fade_ramp(&fft_, band, a, b, e1, e2);
    band[n] = band[n + 1] = 0.0f;  // the Nyquist bin never belongs to the band
    RealFftSetup::Inverse(gsetup, band, tbuf, fw);
    const float scale = 1.0f / static_cast<float>(n);
    for (int32_t i = 0; i < gn; i++) tbuf[i] = std::fabs(tbuf[i] * scale);
    RealFftSetup::Forward(gsetup, tbuf, tbuf, fw);
    for (int32_t k = 0; k <= hf; k++) {
        float re, im;
        bin_of(tbuf, gn, k, &re, &im);
        gen[2 * k] = re * back;
        gen[2 * k + 1] = im * back;
    }
}

// The band images of the input's bands from the generation start up to the
// top bin, averaged where they overlap, into `gen`; the bass kind's third
// harmonics of the bands up to the low bin into `gen2`.
void SpectralHole::GenerateBands(int32_t c) {
    const SpectralHoleSettings& st = params_.record;
    const int32_t n = fft_.size, hf = fft_.half;
    const bool bass = st.bass_mode != 0;
    const auto [gn, gsetup, gen, in_spec, band, tbuf, fw, back] = GenerationAreaOf(c);
    float* gen2 = call_sets[1] + kChannelArea * c;
    float* sbuf = signed_copy[c];
    const int32_t w = band_width2 / 2;
    const int32_t D = std::max(static_cast<int32_t>(layout_distance * static_cast<float>(band_width2) + 0.9f), 1);
    const int32_t first = bass ? gen_bin - D : gen_bin;
    const bool third = bass && st.bass_weight_b > 0.0f;
    const int32_t margin = std::min(3 * std::max(bass_width_units, 0), 6);
    const float edge = hann[2][std::min(margin, 6 * w)];
    const float* h0 = hann[0];
    const float* h1 = hann[1];
    const float scale = 1.0f / static_cast<float>(n);
    std::fill(band, band + gn + 2, 0.0f);
    for (int32_t p = first; p <= top_bin; p += D) {
        const int32_t k0 = std::max(p, 0), k1 = std::min(p + 2 * w, hf - 1);
        if (k0 > k1) continue;
        for (int32_t k = k0; k <= k1; k++) {
            band[2 * k] = in_spec[2 * k] * h0[k - p];
            band[2 * k + 1] = in_spec[2 * k + 1] * h0[k - p];
        }
        if (k0 == 0) band[1] = 0.0f;
        RealFftSetup::Inverse(gsetup, band, tbuf, fw);
        for (int32_t k = k0; k <= k1; k++) band[2 * k] = band[2 * k + 1] = 0.0f;
        const bool odd = third && p <= low_bin;
        double energy = 0.0;
        for (int32_t i = 0; i < gn; i++) {
            const float v = tbuf[i] * scale;
            if (odd) {
                sbuf[i] = v;
                energy += static_cast<double>(v) * v;
            }
            tbuf[i] = std::fabs(v);
        }
        RealFftSetup::Forward(gsetup, tbuf, tbuf, fw);
        for (int32_t k = std::max(2 * p - 2 * w, 0); k <= std::min(2 * p + 6 * w, hf); k++) {
            const int32_t j = k - 2 * p;
            float v = 1.0f;
            if (j < 0) v = h1[j + 2 * w];
            else if (j > 4 * w) v = h1[j - 2 * w];
            v *= band_weight_inv[k] * back;
            float re, im;
            bin_of(tbuf, gn, k, &re, &im);
            gen[2 * k] += v * re;
            gen[2 * k + 1] += v * im;
        }
        if (odd && energy > 0.0) {
            const float inv_rms = static_cast<float>(1.0 / std::sqrt(energy / gn));
            for (int32_t i = 0; i < gn; i++) sbuf[i] = sbuf[i] * std::fabs(sbuf[i]) * inv_rms;
            RealFftSetup::Forward(gsetup, sbuf, sbuf, fw);
            for (int32_t k = std::max(3 * p, 0); k <= std::min(3 * p + 6 * w, hf); k++) {
                float v = edge > 0.0f ? std::min(hann[2][k - 3 * p] / edge, 1.0f) : 1.0f;
                v *= third_weight_inv[k] * back;
                float re, im;
                bin_of(sbuf, gn, k, &re, &im);
                gen2[2 * k] += v * re;
                gen2[2 * k + 1] += v * im;
            }
        }
    }
}

// The generated spectra after the generation: the calibration's corrections,
// the bass kind's exciter curves and mix, and, for the highs and bass kinds,
// only what the input lacks.
void SpectralHole::ShapeGenerated(int32_t c) {
    const SpectralHoleSettings& st = params_.record;
    const int32_t n = fft_.size, hf = fft_.half;
    const bool bass = st.bass_mode != 0;
    float* gen = call_sets[0] + kChannelArea * c;
    float* gen2 = call_sets[1] + kChannelArea * c;
    const float* in_spec = call_sets[2] + kChannelArea * c;
    // Correction tables, once a calibration has completed.
    if (calibration_state < 0) {
        for (int32_t i = 0; i <= n + 1; i++) {
            gen[i] *= correction_out[i];
            gen2[i] *= correction_extra[i];
        }
    }
    if (bass) {
        const float a = st.bass_weight_a, b = st.bass_weight_b;
        const float sum = a + b;
        const float wa = sum > 0.0f ? a / sum : 1.0f, wb = sum > 0.0f ? b / sum : 0.0f;
        // Each generated spectrum takes its own curve (the second-harmonic
        // one set 0, the third-harmonic one set 1) before they are mixed.
        float* scratch = call_sets[4] + kChannelArea * c;
        ApplyExciterCurve(gen, 0, fft_.log2_size, hf, scratch);
        if (wb > 0.0f) ApplyExciterCurve(gen2, 1, fft_.log2_size, hf, scratch);
        for (int32_t i = 0; i <= n + 1; i++) gen[i] = wa * gen[i] + wb * gen2[i];
    }
    if (!st.filler_mode) {
        // Keep only what the input lacks.
        for (int32_t k = 0; k < hf; k++) {
            const double xr = in_spec[2 * k], xi = in_spec[2 * k + 1];
            const double gr = gen[2 * k], gi = gen[2 * k + 1];
            const double ax = std::sqrt(xr * xr + xi * xi);
            const double axg = std::sqrt((xr - gr) * (xr - gr) + (xi - gi) * (xi - gi));
            const double ag = std::sqrt(gr * gr + gi * gi);
            const double r = std::min(std::max(ax - axg, 0.0) / (ag + 1e-9), 1.0);
            gen[2 * k] = static_cast<float>(gr * (1.0 - r));
            gen[2 * k + 1] = static_cast<float>(gi * (1.0 - r));
        }
    }
}

// The analysis of a channel of the hole-filling or highs kind against its
// input, with its rows into the history: the block's own spectra for blocks
// of one frame, else frames of the time signals.
void SpectralHole::AnalyzeChannel(int32_t c) {
    const SpectralHoleSettings& st = params_.record;
    const int32_t n = fft_.size, hf = fft_.half;
    const RealFftSetup* setup = fft_setups[fft_.log2_size];
    const RealFftSetup* fsetup = fft_setups[10];
    float* gen = call_sets[0] + kChannelArea * c;
    float* in_spec = call_sets[2] + kChannelArea * c;
    float* work_a = call_sets[3] + kChannelArea * c;
    float* work_b = call_sets[4] + kChannelArea * c;
    const float* in = call_in + kChannelArea * c;
    float* fw = fft_scratch[c];
    const bool rows_on = live && history != nullptr;
    const float* w2 = unit_window;
    analysis_gain[c] = sanitize_gain(analysis_gain[c]);
    if (n <= kFrame) {
        // One frame: the block's own spectra.
        const int32_t entry = history_slot % SpectrumHistory::kEntries;
        if (rows_on) {
            history->peaks[c][entry] =
                spectrum_sorted_level(history, in_spec, history->Row(0, c, entry), hf, st.show_histograms, 1.0f);
        }
        if (st.filler_mode) {
            float* frame = frame_work[c];
            std::memcpy(frame, in, sizeof(float) * n);
            std::fill(frame + n, frame + kFrame + 2, 0.0f);
            forward_moved(fsetup, frame, kFrame, fw);
            const float level = DetectCut(c, frame);
            analysis_gain[c] = sanitize_gain(analysis_gain[c]);
            AnalyzeBlock(in_spec, gen, hf, gain_rows[c], weight_rows[c], rows[c].floor_rows[0], c, level,
                         analysis_gain[c], &rows[c].cut_bins[0]);
        } else {
            AnalyzeHarmonics(in_spec, gen, hf, gain_rows[c], weight_rows[c], c);
        }
        if (rows_on) {
            const float peak =
                spectrum_sorted_level_b(in_spec, gen, history->Row(1, c, entry), hf, st.show_histograms, 1.0f);
            history->peaks[c][entry] = std::max(history->peaks[c][entry], peak);
            if (c == 0) history_step = 1;
        }
    } else if (st.filler_mode) {
        // gen is a time signal here; two passes of the frame analysis.
        AnalyzeSpectrum(frame_work[c], in, gen, work_a, w2, fw, gain_rows[c], weight_rows[c], c, 0);
        AnalyzeSpectrum(frame_work[c], in, work_a, work_b, w2, fw, gain_rows[c], weight_rows[c], c, 1);
        std::memcpy(gen, work_b, sizeof(float) * n);
        forward_moved(setup, gen, n, fw);
    } else {
        AnalyzeHighsFrames(c);
    }
}

// Highs kind: frames of 1,024 at hop 512 with the square-root fade on
// analysis and synthesis; the block's first half-frame and last half-frame
// stay unfaded.
void SpectralHole::AnalyzeHighsFrames(int32_t c) {
    const SpectralHoleSettings& st = params_.record;
    const int32_t n = fft_.size;
    const RealFftSetup* setup = fft_setups[fft_.log2_size];
    const RealFftSetup* fsetup = fft_setups[10];
    float* gen = call_sets[0] + kChannelArea * c;
    float* work_a = call_sets[3] + kChannelArea * c;
    const float* in = call_in + kChannelArea * c;
    float* fw = fft_scratch[c];
    const bool rows_on = live && history != nullptr;
    const int32_t frames = (n - kFrame) / 512 + 1;
    float* A = frame_work[c];
    float* B = frame_work[c] + kFrame + 4;
    std::fill(work_a, work_a + n, 0.0f);
    int32_t written = 0;
    for (int32_t j = 0; j < frames; j++) {
        const int32_t o = 512 * j;
        auto win = [&](int32_t i) {
            if ((j == 0 && i < 512) || (j == frames - 1 && i >= 512)) return 1.0f;
            return fade_table[i];
        };
        for (int32_t i = 0; i < kFrame; i++) {
            const float v = win(i);
            A[i] = in[o + i] * v;
            B[i] = gen[o + i] * v;
        }
        forward_moved(fsetup, A, kFrame, fw);
        forward_moved(fsetup, B, kFrame, fw);
        const bool in_history = rows_on && FrameInHistory(n, fft_.overlap, o);
        const int32_t entry = (history_slot + written) % SpectrumHistory::kEntries;
        const float norm = j < kMaxFrameTables ? frame_norm[j] : 1.0f;
        if (in_history) {
            history->peaks[c][entry] =
                spectrum_sorted_level(history, A, history->Row(0, c, entry), 512, st.show_histograms, norm);
        }
        AnalyzeHarmonics(A, B, 512, gain_rows[c], weight_rows[c], c);
        if (in_history) {
            const float peak =
                spectrum_sorted_level_b(A, B, history->Row(1, c, entry), 512, st.show_histograms, norm);
            history->peaks[c][entry] = std::max(history->peaks[c][entry], peak);
            written++;
        }
        inverse_moved(fsetup, B, kFrame, fw);
        for (int32_t i = 0; i < kFrame; i++) work_a[o + i] += B[i] * win(i);
    }
    if (c == 0 && rows_on) history_step = written;
    std::memcpy(gen, work_a, sizeof(float) * n);
    forward_moved(setup, gen, n, fw);
}

void SpectralHole::FinishChannel(int32_t c) {
    const SpectralHoleSettings& st = params_.record;
    const int32_t n = fft_.size, hf = fft_.half;
    const bool bass = st.bass_mode != 0;
    const RealFftSetup* setup = fft_setups[fft_.log2_size];
    const RealFftSetup* fsetup = fft_setups[10];
    float* gen = call_sets[0] + kChannelArea * c;
    float* gen2 = call_sets[1] + kChannelArea * c;
    const float* in = call_in + kChannelArea * c;
    float* out = call_out + kChannelArea * c;
    float* fw = fft_scratch[c];
    if (setup == nullptr || fsetup == nullptr) {
        if (out != in) std::memmove(out, in, sizeof(float) * n);
        return;
    }
    if (inner) {
        inverse_moved(setup, gen, n, fw);
        std::memcpy(out, gen, sizeof(float) * n);
        if (call_extra != nullptr) {
            inverse_moved(setup, gen2, n, fw);
            std::memcpy(call_extra + kChannelArea * c, gen2, sizeof(float) * n);
        }
        return;
    }
    if (!bass) AnalyzeChannel(c);

    // Top part: high-pass ramp of the generated spectrum.
    const float fs = SafeRate();
    const float fn = static_cast<float>(n);
    if (st.one_band) {
        spectrum_fade_ramp(&fft_, gen, setting_bin(st.start_at_freq_2 * fn / fs, hf),
                           setting_bin(st.start_at_freq_1 * fn / fs, hf), hf, hf);
    } else {
        const int32_t lo = std::clamp(static_cast<int32_t>(std::min(gen_limit_hz * fn / fs, 1e9f)), 0, hf);
        const int32_t hi = std::clamp(static_cast<int32_t>(std::min(slope_end_hz * fn / fs, 1e9f)), 0, hf);
        std::fill(gen, gen + 2 * lo, 0.0f);
        for (int32_t m = 0; m < hi - lo; m++) {
            const float f = static_cast<float>(m) / static_cast<float>(hi - lo + 1);
            gen[2 * (lo + m)] *= f;
            gen[2 * (lo + m) + 1] *= f;
        }
        if (lo >= hf) gen[2 * hf] = gen[2 * hf + 1] = 0.0f;
    }
    inverse_moved(setup, gen, n, fw);

    // Output.
    const float f = (bass && calibration_state < 0) ? EffectVolume() : 1.0f;
    if (diff_only) {
        for (int32_t i = 0; i < n; i++) out[i] = f * gen[i];
    } else {
        for (int32_t i = 0; i < n; i++) out[i] = in[i] - f * gen[i];
    }
}
