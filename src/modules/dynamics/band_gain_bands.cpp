// Band-gain engine: detector analysis and the band loop (kernel dispatch,
// first-group merge, third-group merge, peak pass).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/kernels/adaptive_band_gain_select.h"
#include "modules/dynamics/kernels/band_gain_select.h"
#include "runtime/simd4.h"

namespace {


// Unity control buffer shared by all engines (read only).
struct UnityBuffer {
    float v[kBandStride];
    UnityBuffer() { std::fill(v, v + kBandStride, 1.0f); }
};
const UnityBuffer kUnity;

// Guard of a carried value: outside (-4e27, 4e27) or NaN gives `start`.
inline float guard(float w, float start) { return (w > -4e27f && w < 4e27f) ? std::max(w, -3.9e27f) : start; }

// out[k] = |y[k]| for k < n, and `peak` folded with std::max over them. The
// fold keeps its value where the next one is NaN or not larger, so from a
// start that is not NaN it ends at the largest value that is not NaN, in
// whatever order the values come (the values are never -0): the lanes fold
// their shares and are folded together at the end.
float abs_row_peak(const float* y, float* out, int32_t n, float peak) {
    int32_t k = 0;
#if defined(__GNUC__) || defined(__clang__)
    if (optimised_path() && peak == peak) {
        using W = SimdWideNative;
        using V = W::V;
        typedef unsigned U __attribute__((vector_size(sizeof(V))));
        constexpr int32_t kWidth = static_cast<int32_t>(sizeof(V) / sizeof(float));
        const U magnitude = U{} + 0x7FFFFFFFu;
        V acc = W::set1(peak);
        for (; k + kWidth <= n; k += kWidth) {
            const V a = (V)((U)W::loadu(y + k) & magnitude);
            W::storeu(out + k, a);
            acc = acc < a ? a : acc;
        }
        for (int32_t j = 0; j < kWidth; j++) peak = std::max(peak, acc[j]);
    }
#endif
    for (; k < n; k++) {
        out[k] = std::fabs(y[k]);
        peak = std::max(peak, out[k]);
    }
    return peak;
}

}  // namespace

void BandGainEngine::ApplyCut(float* y, int32_t fft_n) const {
    if (!(detector_cut_hz > 0.0f) || !(sample_rate > 0.0f)) return;
    float c = static_cast<float>(fft_n) / sample_rate * detector_cut_hz;
    if (c < 0.5f) return;  // cut bin 0 with factor 1.0: nothing changes
    c -= 0.5f;
    const int32_t cut = static_cast<int32_t>(c);
    // Roll-off per bin: 102.4 / q with q = 1,024 at 8,192 points (one eighth
    // of the transform), at most 0.5.
    const float q = std::max(static_cast<float>(fft_n) / 8.0f, 1.0f);
    const float a = std::min(102.4f / q, 0.5f);
    const float t = (c - static_cast<float>(cut)) * (a - 1.0f);
    float f = t > -0.100000024f ? 1.0f : t + 1.1f;
    for (int32_t k = std::min(cut, fft_n / 2); k >= 0; k--) {
        y[2 * k] *= f;
        y[2 * k + 1] *= f;
        f *= a;
    }
}

void BandGainEngine::SpectralAnalysis(const float* input, float* output, int32_t c) {
    float* out = (output ? output : detector_set);
    if (!out || c < 0 || c > 1) return;
    out += c * kBandStride;
    const float* in = input + c * kBandStride;
    const int32_t n = std::clamp(block_length, 0, kBandStride);
    const int32_t fft_n = analysis_size;

    // Drive tracking: a gain computer whose drive moved keeps its level in
    // proportion, so that the gain does not jump; a large move also drops the
    // computer's smoothing. A computer new to the layout starts from the level
    // of the one before it.
    if (!adaptive) {
        const int32_t total = std::min(first_group + second_group_count + (third_group ? 1 : 0), kMaxGainBands);
        for (int32_t i = 0; i < total; i++) {
            const int32_t p = (third_group && i == first_group + 2) ? first_group + second_group_count - 2 : i;
            if (i > 0 && !band_active[i][c]) ks.band_level[c + 2 * i] = ks.band_level[c + 2 * (i - 1)];
            band_active[i][c] = 1;
            const float d = band_drive[std::clamp(p, 0, kMaxGainBands - 1)];
            const float seen = drive_seen[i][c];
            if (d != seen) {
                drive_seen[i][c] = d;
                if (seen != 0.0f) {
                    const float r = d / std::max(seen, 1e-4f);
                    ks.band_level[c + 2 * i] *= r;
                    if (r < 0.9f || r > 1.1f) band_smoothing[i] *= 0.01f;
                }
            }
        }
        for (int32_t i = total; i < kMaxGainBands; i++) band_active[i][c] = 0;
    }

    // History length: the new samples of the block. A new length starts the
    // overlap-add afresh.
    const int32_t hop = std::clamp(block_length - block_overlap, 0, n);
    if (hop != history_length[c]) {
        history_length[c] = hop;
        if (n >= 1) std::memset(history[c], 0, sizeof(float) * n);
    }

    float* y = fft_buffer;
    // The overlap-add below writes every sample of y; without the transform
    // it reads the input where it stands instead of a copy of it in y.
    const int32_t o = std::clamp(block_overlap, 0, n);
    const bool joined = overlap_window_out && o > 0;
    const float* src = y;
    const RealFftSetup* setup = (fft_.log2_size >= kFftSetupFirstLog2 && fft_.log2_size <= kFftSetupLastLog2)
                                    ? fft_setups[fft_.log2_size]
                                    : nullptr;
    const bool cut = detector_cut_hz > 0.0f;
    if ((weighting_on || cut) && setup && fft_n <= 4096 && n <= fft_n) {
        // Weight the block in the frequency domain by the detector curve and
        // roll off below the cut frequency.
        std::memcpy(y, in, sizeof(float) * n);
        std::fill(y + n, y + fft_n + 2, 0.0f);
        RealFftSetup::Forward(setup, y, y, fft_work_area);
        move_nyquist_up(y, fft_n);
        y[fft_n + 1] = 0.0f;
        if (weighting_on) {
            for (int32_t k = 0; k <= fft_n / 2; k++) {
                y[2 * k] *= bin_weight[k];
                y[2 * k + 1] *= bin_weight[k];
            }
        }
        ApplyCut(y, fft_n);
        y[1] = y[fft_n];
        RealFftSetup::Inverse(setup, y, y, fft_work_area);
        scale_samples(y, fft_n);
    } else {
        src = in;
    }
    // The rectification below reads the signal where it stands: y after the
    // transform or the overlap-add, otherwise the input itself, unless the
    // level rows overlap it (the adaptive rows read the signal after the
    // level rows are written).
    const float* level = y;
    if (src == in && !joined) {
        // Two rows of different buffers: compared by address, as std::less
        // orders any two pointers.
        const std::less<const float*> before;
        const bool apart = !before(in, out + n) || !before(out, in + n);
        if (apart) {
            level = in;
        } else {
            std::memcpy(y, in, sizeof(float) * n);
        }
    }

    // Overlap-add with the previous block. The band signal of a framed block
    // carries the framing's window, so the detector would follow the window's
    // shape (a level that swells and fades once per block) instead of the
    // band. Where the previous block overlaps this one, its windowed tail is
    // added back, which restores the plain band signal; the rest of the block
    // has no partner yet and is weighted by the framing's level window (the
    // inverse of the window). This block's windowed tail is kept for the next
    // one. `overlap_window_in` weighs the block's samples in the sum (null:
    // 1.0); `overlap_window_out` is the level window (null: no overlap-add).
    if (joined) {
        const float* w1 = overlap_window_in;
        const float* w2 = overlap_window_out;
        auto in_weight = [w1](int32_t k) { return w1 ? w1[k] : 1.0f; };
        float* tail = fft_work_area;
        const int32_t kept = std::min(o, n - hop);
        for (int32_t k = 0; k < kept; k++) tail[k] = in_weight(hop + k) * src[hop + k];
        for (int32_t k = kept; k < o; k++) tail[k] = 0.0f;
        for (int32_t k = 0; k < o; k++) y[k] = history[c][k] + in_weight(k) * src[k];
        for (int32_t k = o; k < n; k++) y[k] = src[k] * w2[k];
        std::memcpy(history[c], tail, sizeof(float) * o);
    }

    // Rectification at the control rate.
    const int32_t f = control_factor;
    const int32_t m = n >> control_shift;
    float peak_all = 0.0f;
    if (rms_on && rms_half > 0) {
        // Energy detectors (types 5, 6, 9) with an RMS window: the mean power
        // of each control step, then the normalised sin^2-windowed sum over
        // the steps inside the block.
        float* e = fft_work_area;
        for (int32_t i = 0; i < m; i++) {
            float sum = 0.0f;
            for (int32_t j = 0; j < f; j++) sum += level[i * f + j] * level[i * f + j];
            e[i] = sum * control_factor_inv;
        }
        const float* rw = rms_window + kRmsHalfMax;
        const float* bw = block_window + kRmsHalfMax;
        for (int32_t i = 0; i < m; i++) e[i] *= bw[i];
        const int32_t h = rms_half;
        const bool lanes = optimised_path();
        using Ops = Simd4Native;
        for (int32_t i = 0; i < m; i++) {
            const int32_t k0 = std::max(-h, -i);
            const int32_t k1 = std::min(h, m - 1 - i);
            const float* a = rw + k0;
            const float* b = e + i + k0;
            const int32_t count = k1 - k0 + 1;
            int32_t t = 0;
            float acc = 0.0f;
            if (lanes) {
                Ops::V v = Ops::set1(0.0f);
                for (; t + 4 <= count; t += 4) v = v + Ops::loadu(a + t) * Ops::loadu(b + t);
                acc = (Ops::lane(v, 0) + Ops::lane(v, 1)) + (Ops::lane(v, 2) + Ops::lane(v, 3));
            }
            for (; t < count; t++) acc += a[t] * b[t];
            out[i] = std::sqrt(std::max(acc * rms_norm[i], 0.0f));
            peak_all = std::max(peak_all, out[i]);
        }
    } else if (f == 1) {
        peak_all = abs_row_peak(level, out, n, peak_all);
    } else {
        // Each control step carries the peak of its samples, so no peak is
        // lost to the decimation.
        for (int32_t i = 0; i < m; i++) {
            float peak = 0.0f;
            for (int32_t j = 0; j < f; j++) peak = std::max(peak, std::fabs(level[i * f + j]));
            out[i] = peak;
        }
        for (int32_t i = 0; i < m; i++) peak_all = std::max(peak_all, out[i]);
    }
    analysis_peak[c] = std::max(analysis_peak[c], peak_all);

    // Adaptive mode: the peak members read the instantaneous level, the peak
    // of each control step, from the second detector set. Written in every
    // mode of the detector (with the RMS window off it equals the level rows),
    // so that no member reads a row left from another block.
    if (adaptive && detector_set_b) {
        float* inst = detector_set_b + c * kBandStride;
        if (rms_on && rms_half > 0) {
            for (int32_t i = 0; i < m; i++) {
                float peak = 0.0f;
                for (int32_t j = 0; j < f; j++) peak = std::max(peak, std::fabs(level[i * f + j]));
                inst[i] = peak;
            }
        } else if (inst != out) {
            std::memcpy(inst, out, sizeof(float) * static_cast<size_t>(f == 1 ? n : m));
        }
    }
}

const float* BandGainEngine::BeginBands(int32_t c, const float* control) {
    (void)c;
    // The two channels of a multiband block may run this at the same time;
    // engine-wide fields are written only when they change, so equal values
    // from both channels never write concurrently.
    if (control_given != (control != nullptr)) control_given = control != nullptr;
    if (!adaptive && kp.gate_flag_b != control_given) kp.gate_flag_b = control_given;
    return control ? control : kUnity.v;
}

int32_t BandGainEngine::SideBySideRun(int32_t i, int32_t total, const float* signal_b) const {
    int32_t run = 0;
    while (i + run < total && band_gain_buffers[i + run] && !ThirdBand(i + run, signal_b)) run++;
    return run;
}

int32_t BandGainEngine::GainComputers() const {
    return std::min(first_group + second_group_count + (third_group ? 1 : 0), kMaxGainBands);
}

bool BandGainEngine::ThirdBand(int32_t i, const float* signal_b) const {
    return third_group && i == first_group + 2 && signal_b;
}

BandGainEngine::BandCall BandGainEngine::PrepareBand(int32_t i, const float* ctl, const float* signal_a,
                                                     float* signal_b, int32_t c, int32_t start, int32_t end) {
    const BandGainSettings& s = settings_copy;
    const int32_t si = start >> control_shift;
    const int32_t ei = end >> control_shift;
    const int32_t n1 = first_group;
    const int32_t n2 = second_group_count;
    const float* band_ctl = ctl;
    const float* signal = signal_a;
    int32_t param = i;
    if (kp.combine_bands && i < n1) {
        if ((s.dynamicattackrelease_immediate_attack & 1) && i < n1 - 1) {
            float& next = ks.band_level[c + 2 * (i + 1)];
            next = std::max(next, ks.band_level[c + 2 * i]);
        }
        band_ctl = i == (n1 - 1) / 2 ? ctl : kUnity.v;
    }
    if (ThirdBand(i, signal_b)) {
        // Detector level of signal A for the third group, written into
        // signal B at the control rate.
        const float* a = signal_a + c * kBandStride;
        const float* w = curve_table;
        const int32_t z = (end > 2048 && start == 0) ? ei / 2 : ei;
        double s1 = 0.0, s2 = 0.0;
        for (int32_t k = si; k < z; k++) s1 += static_cast<double>(a[k] * w[k]) * (a[k] * w[k]);
        for (int32_t k = z; k < ei; k++) s2 += static_cast<double>(a[k] * w[k]) * (a[k] * w[k]);
        float lv = static_cast<float>(std::sqrt((s1 + s2) / static_cast<double>(ei - si + 1)));
        const float l2 = z < ei ? static_cast<float>(std::sqrt(s2 / static_cast<double>(ei - z + 1))) : 0.0f;
        for (int32_t limit : {2048, 1024, 512, 256, 128}) {
            if (end <= limit) lv *= 0.88f;
        }
        float* b = signal_b + c * kBandStride;
        const int32_t first_end = std::min(z, ei - 1);
        for (int32_t k = si; k <= first_end && k < ei; k++) b[k] = lv;
        for (int32_t k = std::max(first_end + 1, si); k < ei; k++) b[k] = std::max(lv, l2);
        signal = signal_b;
        param = n1 + n2 - 2;
    }
    // State guard of the words the kernels load.
    BandGainState& rec = si == 0 ? ks.band_state_saved[i][c] : ks.band_state_running[i][c];
    for (int w = 0; w < kBandGainKernelSlots; w++) rec.slot[w] = guard(rec.slot[w], kBandGainSlotResetValue[w]);
    if (kp.band_gain_buffers[i] != band_gain_buffers[i]) kp.band_gain_buffers[i] = band_gain_buffers[i];
    return BandCall{band_ctl, signal, param};
}

bool BandGainEngine::SingleGainComputer() const {
    return !adaptive && !use_reference_kernels && GainComputers() == 1 && band_gain_buffers[0];
}

void BandGainEngine::ProcessBandsGroup(BandGainEngine* const* engines, int32_t n, int32_t c, const float* control,
                                       int32_t start, int32_t end, float coupling) {
    // Each engine's set-up, band preparation and finish read and write only
    // that engine's fields and buffers, so running a later engine's before an
    // earlier one's finish changes nothing.
    bool together = n >= 2 && n <= kMaxSideBySide;
    for (int32_t k = 0; k < n && together; k++) {
        together = engines[k]->SingleGainComputer() && engines[k]->control_shift == engines[0]->control_shift;
    }
    if (!together) {
        for (int32_t k = 0; k < n; k++) {
            BandGainEngine& e = *engines[k];
            e.ProcessBands(e.detector_set, e.detector_set_b, c, control, start, end, coupling);
        }
        return;
    }
    BandGainLane lanes[kMaxSideBySide];
    for (int32_t k = 0; k < n; k++) {
        BandGainEngine& e = *engines[k];
        const float* ctl = e.BeginBands(c, control);
        const BandCall call = e.PrepareBand(0, ctl, e.detector_set, e.detector_set_b, c, start, end);
        lanes[k] = BandGainLane{&e.kp, &e.ks, call.signal, call.band_ctl, 0, call.param};
    }
    const int32_t shift = engines[0]->control_shift;
    const int32_t stop = GroupRowsEnd(engines, n, start, end);
    BandGainDispatchGroup(lanes, n, c, start >> shift, stop >> shift, coupling);
    for (int32_t k = 0; k < n; k++) {
        engines[k]->HoldGainRows(c, stop, end);
        engines[k]->FinishBands(engines[k]->detector_set, c, start, end);
    }
}

void BandGainEngine::ProcessBandsGroupBoth(BandGainEngine* const* engines, int32_t n, const float* const* control,
                                           int32_t start, int32_t end, float coupling) {
    // Both channels' set-ups come before either channel's kernels: a
    // channel's set-up writes engine-wide fields only with values that the
    // other channel's set-up writes alike (the two channels may run at the
    // same time), so the order is free; the control rows of both channels
    // must be given or absent together for that.
    bool together = n >= 2 && n <= kMaxSideBySide && (control[0] != nullptr) == (control[1] != nullptr);
    for (int32_t k = 0; k < n && together; k++) {
        together = engines[k]->SingleGainComputer() && engines[k]->control_shift == engines[0]->control_shift;
    }
    if (!together) {
        for (int32_t c = 0; c < 2; c++) ProcessBandsGroup(engines, n, c, control[c], start, end, coupling);
        return;
    }
    BandGainLane lanes[2 * kMaxSideBySide];
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < n; k++) {
            BandGainEngine& e = *engines[k];
            const float* ctl = e.BeginBands(c, control[c]);
            const BandCall call = e.PrepareBand(0, ctl, e.detector_set, e.detector_set_b, c, start, end);
            lanes[c * n + k] = BandGainLane{&e.kp, &e.ks, call.signal, call.band_ctl, 0, call.param};
        }
    }
    const int32_t shift = engines[0]->control_shift;
    const int32_t stop = GroupRowsEnd(engines, n, start, end);
    BandGainDispatchChannelPair(lanes, n, start >> shift, stop >> shift, coupling);
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < n; k++) {
            engines[k]->HoldGainRows(c, stop, end);
            engines[k]->FinishBands(engines[k]->detector_set, c, start, end);
        }
    }
}

int32_t BandGainEngine::GainRowsEnd(int32_t start, int32_t end) const {
    if (gain_rows_read >= end || control_shift != 0 || start != 0) return end;
    // The peak pass reads and writes the whole range.
    const bool rms_class = mode_class == 5 || mode_class == 6 || mode_class == 9;
    if (peak_mode == 2 && rms_class && kp.rms_length > 0) return end;
    int32_t d = 0, h = 0;
    ShapingWidths(d, h);
    // Read positions: the owner's, the block's middle (the link's ratio and
    // the band finish's middle gain), each widened by the look-ahead minimum
    // and the smoothing behind it; a look-ahead that reaches the row's last
    // position reads that one too.
    const int32_t read = std::max({gain_rows_read, fft_.half + 1, (start + end) / 2 + 1, 1});
    if (h > 0 && read - 1 + h >= analysis_size - 1) return end;
    return std::clamp(read + h + d, start, end);
}

int32_t BandGainEngine::GroupRowsEnd(BandGainEngine* const* engines, int32_t n, int32_t start, int32_t end) {
    int32_t stop = start;
    for (int32_t k = 0; k < n; k++) stop = std::max(stop, engines[k]->GainRowsEnd(start, end));
    return stop;
}

void BandGainEngine::HoldGainRows(int32_t channel, int32_t from, int32_t end) {
    if (from >= end || from <= 0 || !band_gain_buffers[0]) return;
    float* g = band_buffer(0, channel);
    std::fill(g + from, g + end, g[from - 1]);
}

void BandGainEngine::ProcessBands(const float* signal_a, float* signal_b, int32_t c, const float* control,
                                  int32_t start, int32_t end, float coupling) {
    const float* ctl = BeginBands(c, control);
    if (adaptive) {
        // Adaptive mode: the whole call goes to the adaptive kernel family,
        // which writes band 0's gain row over the range. The instantaneous
        // level rows are the second signal (SpectralAnalysis writes them in
        // this mode), or the level rows when the owner gives none.
        float* g0 = band_gain_buffers[0];
        if (!g0) return;
        // The kernel gets this call's own copy of the parameters: the gain
        // row, the level rows and the route bytes belong to the call, and the
        // two channels run at the same time on the one engine.
        AdaptiveKernelParams ap = adaptive_params;
        ap.gain_out = g0;
        ap.peak_level = signal_b ? signal_b : signal_a;
        // Route bytes A and B have no set-up copy: they are read from the
        // engine's record at every call, so a record handed over between two
        // calls takes effect at the next call, not only at the next set-up.
        if (settings) {
            ap.adaptive_route_a = settings->adaptive_route_a;
            ap.adaptive_route_b = settings->adaptive_b;
        }
        if (use_reference_kernels) {
            GuardAdaptiveState(adaptive_state, c, start);
            AdaptiveBandGainReferenceKernel(SelectAdaptiveFlags(ap), ap, adaptive_state, signal_a, c, ctl, start, end);
        } else {
            AdaptiveBandGainDispatch(ap, adaptive_state, signal_a, c, ctl, start, end);
        }
        const int32_t a0 = start >> control_shift, a1 = end >> control_shift;
        merge_ratio[c] = peak_ratio[c] = 1.0f;
        smooth_u[c] = smooth_v[c] = 1.0f;
        mid_gain[c] = a0 < a1 ? g0[c * kBandStride + (a0 + a1) / 2] : 1.0f;
        return;
    }
    const int32_t si = start >> control_shift;
    const int32_t ei = end >> control_shift;
    const int32_t total = GainComputers();
    for (int32_t i = 0; i < total; i++) {
        if (!band_gain_buffers[i]) continue;
        const BandCall a = PrepareBand(i, ctl, signal_a, signal_b, c, start, end);
        // The dispatch reads its thresholds and the non-linear release from
        // the kernel record (attackSpeedThreshold < 49, nonlinearRelease != 0).
        if (use_reference_kernels) {
            const BandGainFlags flags = SelectBandGainFlags(kp, i, a.param, coupling);
            BandGainReferenceKernel(flags, kp, ks, a.signal, c, a.band_ctl, si, ei, i, a.param, coupling);
        } else if (const int32_t run = SideBySideRun(i, total, signal_b); run > 1) {
            // Neighbouring gain computers go together (as many as the
            // dispatch runs side by side). Nothing a later one's preparation
            // touches is read by an earlier one's kernel, so the results are
            // those of one after the other.
            const int32_t n = std::min<int32_t>(run, kMaxSideBySide);
            BandGainLane lanes[kMaxSideBySide];
            lanes[0] = BandGainLane{&kp, &ks, a.signal, a.band_ctl, i, a.param};
            for (int32_t k = 1; k < n; k++) {
                const BandCall b = PrepareBand(i + k, ctl, signal_a, signal_b, c, start, end);
                lanes[k] = BandGainLane{&kp, &ks, b.signal, b.band_ctl, i + k, b.param};
            }
            BandGainDispatchGroup(lanes, n, c, si, ei, coupling);
            i += n - 1;
        } else {
            BandGainDispatch(kp, ks, a.signal, c, a.band_ctl, si, ei, i, a.param, coupling);
        }
    }
    FinishBands(signal_a, c, start, end);
}

void BandGainEngine::FinishBands(const float* signal_a, int32_t c, int32_t start, int32_t end) {
    const int32_t sh = control_shift;
    const int32_t si = start >> sh;
    const int32_t ei = end >> sh;
    const int32_t n1 = first_group;

    // First-group merge into band 0.
    float* g0 = band_buffer(0, c);
    if (kp.combine_bands && n1 >= 2 && si < ei) {
        for (int32_t j = 1; j < n1; j++) {
            const float* gj = band_buffer(j, c);
            const float scale = max_gain[0] / std::max(max_gain[j], kBandGainFloor);
            for (int32_t k = si; k < ei; k++) g0[k] = min_num(g0[k], gj[k] * scale);
        }
    }

    if (third_group && n1 + 2 < kMaxGainBands && band_gain_buffers[n1 + 2]) {
        MergeThirdGroup(c, si, ei);
    } else {
        merge_ratio[c] = peak_ratio[c] = 1.0f;
        smooth_u[c] = smooth_v[c] = 1.0f;
    }

    // Peak pass.
    const bool rms_class = mode_class == 5 || mode_class == 6 || mode_class == 9;
    if (peak_mode == 2 && rms_class && kp.rms_length > 0) {
        const float mix = mix_current[c];
        if (mix > 0.0f && coupled_gain_set) {
            mix_active[c] = 1;
            float* wenv = coupled_gain_set + c * kBandStride;
            for (int32_t k = si; k < ei; k++) {
                wenv[k] = mix > 0.99f ? g0[k] : 1.0f / (mix / std::max(g0[k], kBandGainFloor) + (1.0f - mix));
            }
        }
        if (start == 0) peak_min_p[c] = peak_min_q[c] = 1.0f;
        const int32_t o = block_overlap;
        auto clamp_pos = [&](int32_t p) { return std::clamp(p, si, ei); };
        const int32_t p1 = clamp_pos((o / 2) >> sh);
        const int32_t p2 = clamp_pos((block_length - o / 2) >> sh);
        const int32_t p3 = clamp_pos(block_length >> sh);
        const float* a = signal_a + c * kBandStride;
        // Table lookup at x = level / scale + 1, 16 entries per octave. Levels
        // beyond the table's range (or negative or NaN) take its end entries.
        auto table = [&](int32_t k) {
            float x = a[k] / std::max(peak_table_scale, kBandGainFloor) + 1.0f;
            if (!(x >= 1.0f)) x = 1.0f;
            uint32_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            const int32_t idx = static_cast<int32_t>(bits >> 19) - static_cast<int32_t>(0x3F800000u >> 19);
            if (idx >= kBandGainPeakTable - 1) return peak_table[kBandGainPeakTable - 1];
            const float frac = static_cast<float>(bits & 0x7FFFFu) * (1.0f / 524288.0f);
            return peak_table[idx] + (peak_table[idx + 1] - peak_table[idx]) * frac;
        };
        for (int32_t k = si; k < p1; k++) g0[k] = min_num(g0[k], table(k));
        float pp = peak_min_p[c], qq = peak_min_q[c];
        for (int32_t k = p1; k < p2; k++) {
            const float t = min_num(table(k), g0[k]);
            pp = std::min(pp, t);
            qq = std::min(qq, g0[k]);
            g0[k] = t;
        }
        for (int32_t k = p2; k < p3; k++) g0[k] = min_num(g0[k], table(k));
        peak_min_p[c] = pp;
        peak_min_q[c] = qq;
        if (end == block_length) {
            peak_ratio[c] = std::min(pp / std::max(qq, kBandGainFloor), peak_ratio[c]);
            peak_min_p[c] = peak_min_q[c] = -1.0f;
        }
    }
    mid_gain[c] = si < ei ? g0[(si + ei) / 2] : 1.0f;
}

void BandGainEngine::MergeThirdGroup(int32_t c, int32_t si, int32_t ei) {
    const BandGainSettings& s = settings_copy;
    const int32_t n1 = first_group;
    float* g0 = band_buffer(0, c);
    float* ga = band_buffer(n1, c);
    float* gb = band_buffer(n1 + 1, c);
    const float* gc = band_buffer(n1 + 2, c);
    const int32_t mid = (si + ei) / 2;
    const float v0 = si < ei ? g0[mid] : 1.0f;
    float la = merge_level_a, lb = merge_level_b;
    if (!(s.third_group_unscaled & 1)) {
        la *= max_gain[0];
        lb *= max_gain[0];
    }
    if (si < ei) {
        const float y = gc[ei - 1];
        for (int32_t k = si; k < ei; k++) {
            gb[k] = std::max(0.5f * gb[k], ga[k]);
            ga[k] = std::max(ga[k], y);
            gb[k] = std::max(gb[k], y);
        }
    }
    float u = guard(smooth_u[c], 1.0f);
    float v = guard(smooth_v[c], 1.0f);
    const float kn = merge_knee, w = merge_weight, d = merge_release_step;
    const bool route = s.alternative_rules & 1;
    for (int32_t k = si; k < ei; k++) {
        // The band-0 gain divides here: floored so that a zero gain gives a
        // full reduction instead of inf or NaN.
        const float h = max_num(g0[k], kBandGainFloor);
        const float p = la * ga[k];
        const float q = la * gb[k];
        const float r = std::min(lb * gb[k] / h, 1.0f);
        if (!(h > p)) u = std::min(u + d, 1.0f);
        if (!(q < h)) v = std::min(v + d, 1.0f);
        const float f = kn * r >= 1.0f ? (kn * r - 1.0f) / (kn - 1.0f) : 0.0f;
        u = std::min(u, f);
        v = std::min(v, f);
        const float m = w * u + (1.0f - w) * v;
        const float x = std::min(h * m + (1.0f - m) * (w * p + (1.0f - w) * q), h);
        if (route) {
            g0[k] = x;
        } else {
            ga[k] = x / h;
        }
        if (k == hop_position - 1) {
            smooth_u[c] = u;
            smooth_v[c] = v;
        }
    }
    merge_ratio[c] = si < ei ? g0[mid] / std::max(v0, kBandGainFloor) : 1.0f;
    peak_ratio[c] = 1.0f;
}
