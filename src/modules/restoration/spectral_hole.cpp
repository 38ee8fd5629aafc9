// SpectralHole object: settings defaults, construction, reset, band layout and
// frame tables.
#include "modules/restoration/spectral_hole.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/filters/windows.h"
#include "modules/restoration/spectrum_history.h"
#include "runtime/aligned_alloc.h"

// The two mode flags are read and not written, so a caller sets filler_mode and bass_mode first
// and then calls this for the values that depend on them. With both flags set, bass decides the
// start frequencies (0 Hz), while volume and shape_distance still follow filler_mode.
void SpectralHoleSettings::SetDefaults() {
    const bool filler = filler_mode != 0;
    const bool bass = bass_mode != 0;
    on = filler ? 1 : 0;
    diff = 0;
    volume = filler ? 1.41f : 1.0f;
    one_band = 0;
    x4 = 0;
    shape_width = 32;
    shape_distance = filler ? 0.25f : 0.5f;
    collect_immediately = 1;
    start_at_freq_1 = bass ? 0.0f : (filler ? 800.0f : 11025.0f);
    start_at_freq_2 = bass ? 0.0f : (filler ? 600.0f : 9200.0f);
    follow_delossifier = 1;
    peak_distance_multiplier = 2.5f;
    peak_distance_maximum = 1000.0f;
    before_mb = 2;
    threshold = 5.0f;
    reconstruct_top_type = 1;
    top_slow_up = 1;
    top_flutter = 1;
    top_flutter_stronger = 0;
    use_weight_row = 0;
    fixed_floor = 0;
    detect_mp3 = 1;
    maximum_gap_size = 0.3f;
    background_noise = 0.001f;
    show_histograms = 0;
    bass_band_check = 1;
    bass_top_hz = 5000.0f;
    bass_low_hz = 300.0f;
    rotation = bass ? 0.5f : 0.0f;
    rotation2 = 0.0f;
    for (int s = 0; s < 2; s++) {
        exciter_mul_start[s] = 1.0f;
        exciter_mul_mid1[s] = 1.0f;
        exciter_mul_mid2[s] = 1.0f;
        exciter_mul_end[s] = 1.0f;
        exciter_start_freq[s] = 100.0f;
        exciter_mid1_freq[s] = 1000.0f;
        exciter_mid2_freq[s] = 3000.0f;
        exciter_end_freq[s] = 5000.0f;
    }
    exciter_filter_on = 0;
    exciter_filter_threshold = 4.0f;
    exciter_filtered_mul_start = 0.0f;
    exciter_filtered_mul_end = 1.0f;
    exciter_filtered_start_freq = 6000.0f;
    exciter_filtered_end_freq = 9000.0f;
    swap_channels = 0;
    extreme_quality = 1;
    voice_effect = 1.0f;
    bass_weight_a = 0.5f;
    bass_weight_b = 0.25f;
}

SpectralHole::SpectralHole(int32_t instance, SpectrumHistory* shared_history)
    : history(shared_history), instance_number(instance) {
    SetBlockSize(12);
    fft_.overlap = 1024;
    clear_untouched_tables(overlap_gain, frame_norm);
    frame_count = 0;
    calibration_state = 0;
    last_harmonic_window = 0;
    live = 1;
    inner = 0;
    diff_only = 0;
    history_step = 0;
    history_slot = 0;
    gen_start_hz = 0.0f;
    slope_end_hz = 0.0f;
    gen_limit_hz = 0.0f;
    // No transform size has a log2 of -1, so the first UpdateBandLayout() rebuilds the Hann tables
    // and reports a change whatever the settings are.
    layout_overlap = layout_log2 = layout_units = layout_units_log2 = -1;
    layout_distance = -1.0f;
    gen_bin = top_bin = low_bin = -1;
    band_width2 = band_width3 = 0;
    bass_width_units = -1;
    clear_untouched_tables(hann);
    // In the same way, the first UpdateFrameTables() cannot match this snapshot and takes the full
    // path.
    frames_log2 = frames_exponent = frames_overlap = -1;
    clear_untouched_tables(rows);
    // These four are the tracking fields that Reset() leaves alone, so they get their start values
    // here; the other three come from the Reset() call below.
    for (auto& t : tracking) {
        t.top_bin = 0.0f;
        t.knee_sharpness = 0.0f;
        t.below_knee_quiet = 0.0f;
        t.last_knee = 0;
    }
    clear_untouched_tables(exciter_curve);
    for (int s = 0; s < 2; s++) {
        for (float& k : exciter_key[s]) k = -1.0f;
        exciter_key_log2[s] = -1;
        exciter_key_rate[s] = -1.0f;
        for (float& x : exciter_break[s]) x = 0.0f;
    }
    clear_untouched_tables(exciter_window_store);
    exciter_window_half = -1;
    clear_untouched_tables(correction_out, correction_extra, acc_in, acc_out, acc_extra, noise_tilt);
    clear_untouched_tables(band_weight_inv, third_weight_inv, unit_window);
    Reset();
    BuildFadeTable(false);
}

void SpectralHole::BuildFadeTable(bool filler) {
    make_overlap_window_table(fade_table, kFrame / 2);
    if (!filler) {
        // Squaring a stored value gives back the plain window: 0.25 is kept as 0.5.
        for (float& v : fade_table) v = std::sqrt(v);
    }
    fade_kind_ = filler ? 1 : 0;
}

void SpectralHole::Reset() {
    top_frequency = -1.0f;
    detected_cutoff = -1.0f;
    // A calibration after a reset (a new framing restarts it) draws the
    // noise a fresh module draws.
    noise_state = 1u;
    for (int c = 0; c < 2; c++) {
        analysis_gain[c] = 1.0f;
        channel_top_frequency[c] = -1.0f;
        tracking[c].knee_jitter = 0.0f;
        tracking[c].knee_position = 512.0f;
        tracking[c].previous_knee = 0;
    }
}

// The masks are valid because the size is a power of two: log2n 12 gives size 4096, mask 4095,
// half 2048 and half_mask 2047. Rate and overlap are left as they were.
void SpectralHole::SetBlockSize(int32_t log2n) {
    fft_.log2_size = log2n;
    fft_.size = 1 << log2n;
    fft_.mask = fft_.size - 1;
    fft_.half = fft_.size / 2;
    fft_.half_mask = fft_.half - 1;
}

// Speech lowers the volume linearly: volume 1.41 with voice_effect 1 and speech_amount 0.5 gives
// 0.705. A voice_effect of 0 switches the reduction off.
float SpectralHole::EffectVolume() const {
    return params_.record.volume * (1.0f - params_.record.voice_effect * params_.speech_amount);
}

// Works in two stages: the Hann tables are rebuilt when the width units or the size change, then
// the band positions are derived and compared with the snapshot. The rate is not compared itself;
// it counts only through the bins it moves.
bool SpectralHole::UpdateBandLayout() {
    const SpectralHoleSettings& s = params_.record;
    const float reference_rate = params_.reference_rate;
    const int32_t n = fft_.size;
    const float fs = SafeRate();
    // Keeps the divisions below from a zero or negative rate. Unlike SafeRate(), it leaves a
    // positive rate below 1 as it is.
    const float raw_rate = fft_.rate > 0.0f ? fft_.rate : 1.0f;
    int32_t units;
    float distance;
    if (s.bass_mode) {
        const float a = s.bass_weight_a, b = s.bass_weight_b;
        // Weighted mean of 2 and 1.5, times 8: 12 with weight a alone, 16 with b alone. The fixed
        // 12 avoids 0 / 0 when neither weight is positive.
        const float base = (a > 0.0f || b > 0.0f) ? 8.0f * (2.0f * b + 1.5f * a) / (a + b) : 12.0f;
        const int32_t hop = std::max(n - fft_.overlap, 1);
        const float r = static_cast<float>(n) / static_cast<float>(hop);
        const float f = 1.0f - r / 4.0f;
        // Larger overlaps narrow the width. With the default weights base is 13.33; N 4096 and
        // overlap 1024 give hop 3072, r 1.333 and f 0.667, so 5.93 rounds to 6 units, and
        // extreme_quality 1 makes it 7.
        bass_width_units = static_cast<int32_t>(base * f * f + 0.5f);
        units = bass_width_units + s.extreme_quality;
        distance = 0.5f;
    } else {
        units = s.shape_width;
        distance = s.shape_distance;
    }
    bool hann_rebuilt = false;
    if (units != layout_units || fft_.log2_size != layout_units_log2) {
        layout_units = units;
        layout_units_log2 = fft_.log2_size;
        int32_t w = static_cast<int32_t>(static_cast<float>(n) / 4096.0f * static_cast<float>(units) + 0.5f);
        // The longest window below has 6w + 1 values, so the cap of 1061 gives 6367, which still
        // fits kHannFloats (6368).
        w = std::clamp(w, 0, std::min(n / 4, 1061));
        band_width2 = 2 * w;
        band_width3 = 3 * w;
        for (int t = 0; t < 3; t++) {
            // Clears up to bin N/2 first, so that a narrower window does not keep the ends of a
            // wider one there.
            std::fill(hann[t], hann[t] + std::min(fft_.half + 1, kHannFloats), 0.0f);
            const int32_t len = 2 * w + 1 + 2 * t * w;
            for (int32_t i = 1; i <= len; i++) {
                // Dividing by len + 1 leaves out the two zero end points, and the odd length puts
                // the peak of 1 on a sample: w = 1, t = 0 gives 0.5, 1, 0.5.
                const double x = -1.0 + 2.0 * i / static_cast<double>(len + 1);
                hann[t][i - 1] = static_cast<float>((std::cos(x * M_PI) + 1.0) / 2.0);
            }
        }
        hann_rebuilt = true;
    }
    // Taken from the stored width, because the block above is skipped when the tables are still
    // current.
    const int32_t w = band_width2 / 2;
    // The generation start within the spectrum, also for a frequency setting
    // far outside the audio band.
    const float g_at = 0.5f * s.start_at_freq_2 / fs * static_cast<float>(n);
    // The range is checked before the cast, since converting an out-of-range float to an integer
    // is undefined; the negated test also sends NaN to 0. For 9200 Hz at a rate of 44100 and N
    // 4096, g_at is 427.2 and g is 427.
    const int32_t g = !(g_at > 0.0f) ? 0 : g_at >= static_cast<float>(fft_.half) ? fft_.half : static_cast<int32_t>(g_at);
    int32_t top, low;
    if (s.bass_mode) {
        const float r_top = s.bass_band_check ? std::min(reference_rate, s.bass_top_hz) : reference_rate;
        const float r_low = s.bass_band_check ? std::min(reference_rate, s.bass_low_hz) : reference_rate;
        // Bin of half the top frequency: 5000 Hz at 44100 and N 4096 gives 232. The limit keeps 2
        // * (t + 2w) within N/2; the third-frequency bin below is limited likewise with a factor
        // of 3.
        const int32_t t = std::min(static_cast<int32_t>((r_top + 1.0f) / 2.0f / raw_rate * n), fft_.half / 2 - 2 * w);
        if (s.bass_weight_b != 0.0f) {
            low = std::min(static_cast<int32_t>((r_low + 2.0f) / 3.0f / raw_rate * n), fft_.half / 3 - 2 * w);
            top = std::max(low, t);
        } else {
            low = 0;
            top = std::max(t, 0);
        }
    } else {
        const int32_t t = std::min(static_cast<int32_t>((reference_rate + 1.0f) / 2.0f / raw_rate * n), fft_.half / 2 - 2 * w);
        low = 0;
        top = std::max(t, 0);
    }
    const bool changed = hann_rebuilt || fft_.overlap != layout_overlap || fft_.log2_size != layout_log2 ||
                         distance != layout_distance || g != gen_bin || top != top_bin || low != low_bin;
    if (changed) {
        layout_overlap = fft_.overlap;
        layout_log2 = fft_.log2_size;
        layout_distance = distance;
        gen_bin = g;
        top_bin = top;
        low_bin = low;
        calibration_state = 0;
    }
    return changed;
}

int32_t SpectralHole::AnalysisFrameCount(int32_t n) { return n < kFrame ? 0 : (n - kFrame) / 256 + 1; }

// For n 4096 and ov 1024 the accepted offsets are 512 to 2816, which is 10 of the 13 frames at hop
// 256.
bool SpectralHole::FrameInHistory(int32_t n, int32_t ov, int32_t o) {
    return o >= ov / 2 && o <= std::min(n - 1280, n - ov / 2 - 512);
}

// Reads fade_table, which must therefore be built first. New window contents or another
// filler_mode do not count as a change by themselves, as the snapshot holds only size, exponent
// and overlap.
bool SpectralHole::UpdateFrameTables(const float* w1, const float* w2) {
    if (fft_.log2_size == frames_log2 && frames_exponent == 10 && fft_.overlap == frames_overlap) return false;
    frames_log2 = fft_.log2_size;
    frames_exponent = 10;
    frames_overlap = fft_.overlap;
    frame_count = 0;
    const int32_t n = fft_.size;
    // The snapshot is already stored here, so a repeated call returns false; frame_count 0 is what
    // tells that no tables exist.
    if (fft_.log2_size <= 10 || n > kMaxBlock) return true;
    const float* F = fade_table;
    if (params_.record.filler_mode) {
        frame_count = AnalysisFrameCount(n);
        std::fill(overlap_gain, overlap_gain + n, 0.0f);
        for (int32_t j = 0; j < frame_count; j++) {
            const int32_t o = 256 * j;
            double sum = 0.0;
            for (int32_t i = 0; i < kFrame; i++) {
                const float g = w2[o + i] * F[i];
                const double v = static_cast<double>(w1[o + i]) * g;
                sum += v * v;
                // The fade enters twice, through F and through g, so the sum at each sample is w1
                // * w2 * F squared over the frames that cover it.
                overlap_gain[o + i] += w1[o + i] * F[i] * g;
            }
            // One over the root of the windowed frame's energy; a frame whose product is zero
            // throughout gets 0 instead of an infinity.
            frame_norm[j] = sum > 0.0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0f;
        }
        for (int32_t i = 0; i < n; i++) {
            const float s = overlap_gain[i];
            // The reciprocal is capped at 1, so thinly covered samples are never boosted: a sum of
            // 2 gives 0.5, while sums of 0.5 or 0 give 1.
            overlap_gain[i] = s > 0.0f ? std::min(1.0f / s, 1.0f) : 1.0f;
        }
    } else {
        // Frames overlap by half here, 7 of them for N 4096. Only w1 and the fade form the norm;
        // w2 is not used and overlap_gain is not written.
        frame_count = (n - kFrame) / 512 + 1;
        for (int32_t j = 0; j < frame_count; j++) {
            const int32_t o = 512 * j;
            double sum = 0.0;
            for (int32_t i = 0; i < kFrame; i++) {
                float v = w1[o + i];
                const bool first_half_plain = (j == 0 && i < 512);
                const bool second_half_plain = (j == frame_count - 1 && i >= 512);
                // The outer halves of the first and last frames have no neighbour to cross-fade
                // with, so they keep w1 alone.
                if (!first_half_plain && !second_half_plain) v *= F[i];
                sum += static_cast<double>(v) * v;
            }
            frame_norm[j] = sum > 0.0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0f;
        }
    }
    return true;
}

// A negative best means nothing found yet, so the first positive value is taken and later ones
// only when lower: 17000 and 16000 give 16000, -1 and 16000 also give 16000. Channels past the
// second are ignored.
void SpectralHole::CombineChannelCutoffs(int32_t channels) {
    float best = -1.0f;
    for (int32_t c = 0; c < std::min(channels, 2); c++) {
        const float v = channel_top_frequency[c];
        if (v > 0.0f && (best < 0.0f || v < best)) best = v;
    }
    top_frequency = best;
    detected_cutoff = best;
}

// Copies both channels whatever the block's channel count. A null history leaves the module's own
// tracking in force.
void SpectralHole::LoadSharedTracking(const SpectrumHistory* shared) {
    if (shared == nullptr) return;
    for (int c = 0; c < 2; c++) {
        tracking[c].top_bin = shared->top_bin[c];
        tracking[c].knee_sharpness = shared->knee_sharpness[c];
        tracking[c].below_knee_quiet = shared->below_knee_quiet[c];
        tracking[c].knee_jitter = shared->knee_jitter[c];
        tracking[c].knee_position = shared->knee_position[c];
        tracking[c].previous_knee = shared->previous_knee[c];
        tracking[c].last_knee = shared->last_knee[c];
        analysis_gain[c] = shared->analysis_gain[c];
    }
}

// Mirror of LoadSharedTracking(): the two field lists must stay the same, or a value would be
// carried in one direction only and lost between blocks.
void SpectralHole::PublishSharedTracking(SpectrumHistory* shared) const {
    if (shared == nullptr) return;
    for (int c = 0; c < 2; c++) {
        shared->top_bin[c] = tracking[c].top_bin;
        shared->knee_sharpness[c] = tracking[c].knee_sharpness;
        shared->below_knee_quiet[c] = tracking[c].below_knee_quiet;
        shared->knee_jitter[c] = tracking[c].knee_jitter;
        shared->knee_position[c] = tracking[c].knee_position;
        shared->previous_knee[c] = tracking[c].previous_knee;
        shared->last_knee[c] = tracking[c].last_knee;
        shared->analysis_gain[c] = analysis_gain[c];
    }
}
