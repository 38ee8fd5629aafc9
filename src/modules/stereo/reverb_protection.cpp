/*
 * Widens a stereo block by raising the side signal (half the channel difference) band by band, and
 * optionally passes the result on with a scaled copy of the input to an image core. SetParams
 * writes into a parameter record that the band core reads through a pointer. For each block the
 * band core transforms both channels, SplitBand makes every band's time and detector signals, and
 * BoostBands derives gains sample by sample and sums the bands. Blocks overlap, so gains and
 * detector tails carry over between calls. Prepare must set size, rate and overlap first.
 */
#include "modules/stereo/reverb_protection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "dsp/filters/spectrum_gains.h"
#include "modules/stereo/stereo_image_core.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Crossover frequencies: 64.599609375 and 215.33203125 Hz (3 and 10 bins of a
// 2,048-point block at 44.1 kHz), each times 1, 4, 16 and 64. Band k (1 .. 4)
// falls from kLowEdge[k - 1] to kHighEdge[k - 1], where band k + 1 rises.
constexpr double kLowEdge[4] = {64.599609375, 258.3984375, 1033.59375, 4134.375};
constexpr double kHighEdge[4] = {215.33203125, 861.328125, 3445.3125, 13781.25};

constexpr float kSavedLimit = 4e27f;
constexpr float kSavedFloor = -3.9e27f;
constexpr float kMidLevelFloor = 1e-7f;
constexpr float kMinStrength = 0.001f;
constexpr float kFullScale = 32768.0f;
constexpr float kGainFloor = 1e-20f;  // keeps side / mid finite when a gain has decayed to 0

// A saved gain or ramp as the next block takes it: not a number or far out of
// range becomes neutral, a value just above the negative limit is held there.
inline float load_saved(float v) {
    // The comparison is negated so that not a number, which fails both tests, also takes the
    // neutral 1.
    if (!(v > -kSavedLimit && v < kSavedLimit)) return 1.0f;
    if (v <= kSavedFloor) return kSavedFloor;
    return v;
}

// One step of the band gain law: a level that, with the gain, rises above the
// ceiling pulls the gain down and restarts the recovery ramp; the gain then
// recovers towards 1 at a speed that ramps up from 4 up^2 to up.
inline void follow_level(float level, float ceiling, float up, float down, float& gain, float& ramp) {
    const float demand = (level + ceiling) * gain;
    if (demand > ceiling) {
        // The value aimed at is ceiling / (level + ceiling), whatever the gain is now. With
        // ceiling and level both 8,192, gain 1 and down 0.03, demand is 16,384 and the gain
        // becomes 0.97 + 0.03 * 0.5 = 0.985.
        gain = (1.0f - down) * gain + down * gain * ceiling / demand;
        ramp = 0.0f;
    }
    // With up = 0.00005 the ramp grows by 0.0002 a sample, so recovery is back at full speed about
    // 5,000 samples after the last reduction.
    ramp = std::min(ramp + 4.0f * up, 1.0f);
    gain = (1.0f - up * ramp) * gain + up * ramp;
}

inline int32_t align_down8(int32_t v) { return v & ~7; }
inline int32_t align_up8(int32_t v) { return (v + 7) & ~7; }

}  // namespace

// The pointer must not be null; both callers below test it first. Slot 0 is filled as well,
// although the band loops start at 1.
void reverb_protection_defaults(ReverbProtectionParameters* p) {
    *p = ReverbProtectionParameters();
    // Frame length 49,152 / 6 for every slot.
    const int32_t frame_length = 49152 / 6;
    for (int32_t k = 0; k < kReverbProtectionSlots; k++) {
        p->ceiling[k] = static_cast<float>(frame_length);
        p->upspeed[k] = 0.00005f;
        p->downspeed[k] = 0.03f;
        p->clip[k] = 1.5f;
        p->frequency[k] = 0.0f;
        p->equalize[k] = 1.0f;
    }
    p->enabled = 0;
    p->difference = 0;
    p->equalizer_on = 0;
    p->equalizer_before = 0;
    p->limiter_share = 1.0f;
    p->final_clip_value = 2.5f;
    p->final_limit_value = 1.0f;
    p->final_decay_speed = 0.0007f;
    p->clipping_on = 0;
    p->post_filter = 0;
    p->spare_byte = 0;         // lowpass off
    p->spare_value = 24000.0f; // lowpass frequency
    // Off in the plain defaults, where BoostBands merely adds the bands up again. ResetParameters
    // turns it on for the module.
    p->stereo_boost_active = 0;
    p->stereo_strength = 1.0f;
    p->stereo_max_increase = 3.0f;
    p->stereo_multiply = 1.0f;
    p->not_below_original = 1;
    p->flat_response = 0;
    p->steepness_on = 1;
    p->steepness = 0.3f;
    p->lock_bands_1_2 = 0.0f;
    p->voice_protection = 1.0f;
    p->voice_first_band = 4;
    p->voice_last_band = 7;
}

// ---------------------------------------------------------------------------
// ReverbProtectionCore

ReverbProtectionCore::ReverbProtectionCore(const ReverbProtectionParameters* parameters_)
    : parameters(parameters_) {
    // Needed before SetBlockOrder, which shifts by it.
    overlap_shift = 0;
    SetBlockOrder(kReverbProtectionLog2);
    rate = 0.0f;
    for (int32_t k = 0; k < kReverbProtectionSlots; k++) {
        live.mid_gain[k] = kReverbProtectionConstructionGain;
        live.side_gain[k] = kReverbProtectionConstructionGain;
        saved.mid_gain[k] = kReverbProtectionConstructionGain;
        saved.side_gain[k] = kReverbProtectionConstructionGain;
        live.mid_ramp[k] = live.side_ramp[k] = 0.0f;
        saved.mid_ramp[k] = saved.side_ramp[k] = 0.0f;
        live.mid_level[k] = saved.mid_level[k] = 0.0f;
        cached_scale[k] = -1.0f;
        cached_frequency[k] = 0.0f;
        scale[k] = 1.0f;
        for (int32_t j = 0; j < 4; j++) edges[k][j] = aligned_edges[k][j] = 0;
    }
    // No usable rate equals -1, since Process goes on only with a rate above 0. The first block
    // therefore always builds the edges and weights.
    cached_rate = -1.0f;
    cached_flat = 0;
    // The band buffers read zero here without being written; Reset clears
    // them only on a later call.
    clear_untouched_tables(weights, raw, overlapped, output, channel_spectrum, band_spectrum);
    ResetKeepingBuffers();
}

ReverbProtectionCore::~ReverbProtectionCore() = default;

// The overlapped buffer holds the detector tail of the last block, so without clearing it the old
// signal would still steer the gains of the first block after a reset.
void ReverbProtectionCore::Reset() {
    std::memset(raw, 0, sizeof(raw));
    std::memset(overlapped, 0, sizeof(overlapped));
    ResetKeepingBuffers();
}

void ReverbProtectionCore::ResetKeepingBuffers() {
    DspModule::Reset();
    statistics.mid_sum.store(0.0f, std::memory_order_relaxed);
    statistics.side_in_sum.store(0.0f, std::memory_order_relaxed);
    statistics.side_out_sum.store(0.0f, std::memory_order_relaxed);
    statistics.count.store(0, std::memory_order_relaxed);
    // With both flags raised, the next StoreStatistics overwrites the sums instead of adding to
    // them.
    statistics.first_flag.store(1, std::memory_order_relaxed);
    statistics.second_flag.store(1, std::memory_order_relaxed);
    for (int32_t k = 0; k < kReverbProtectionSlots; k++) {
        // Capped, not set: a running reduction survives the reset. Not a
        // number becomes 1.0.
        const float gm = live.mid_gain[k];
        const float gs = live.side_gain[k];
        live.mid_gain[k] = gm <= 1.0f ? gm : 1.0f;
        live.side_gain[k] = gs <= 1.0f ? gs : 1.0f;
        // The live gains are those after the last sample of the last block, later than the saved
        // ones. Copying them here matters because LoadSavedState would otherwise bring the older
        // values back.
        saved.mid_gain[k] = live.mid_gain[k];
        saved.side_gain[k] = live.side_gain[k];
        live.mid_ramp[k] = live.side_ramp[k] = 1.0f;
        saved.mid_ramp[k] = saved.side_ramp[k] = 1.0f;
        // Clearing the saved level is enough: LoadSavedState copies it over the live one before
        // the next boost.
        saved.mid_level[k] = 0.0f;
        cached_scale[k] = -1.0f;
    }
    cached_rate = -1.0f;
}

// Changes the transform size. The bins of the band edges depend on it, so the cached rate is made
// invalid and the next UpdateLayout recomputes edges and weights even if no parameter has changed.
void ReverbProtectionCore::SetBlockOrder(int32_t log2n) {
    SetSizeFields(log2n);
    overlap = half >> overlap_shift;
    block_floats = size;
    ring_length = size;
    cached_rate = -1.0f;
}

// Frequency to bin, truncated: 215.33203125 Hz at 48,000 Hz and size 2,048 is 9.1875 and gives 9.
// The result stays within 0 .. size / 2 + 1, where the upper end is one past Nyquist and so serves
// as an exclusive limit. At 22,050 Hz, 13,781.25 Hz would be bin 1,280 and is held at 1,025. Not a
// number gives 0.
int32_t ReverbProtectionCore::FrequencyBin(double frequency) const {
    const int32_t top = size / 2 + 1;
    const double bin = frequency * (static_cast<double>(size) / static_cast<double>(rate));
    if (!(bin >= 0.0)) return 0;
    if (bin >= static_cast<double>(top)) return top;
    return static_cast<int32_t>(bin);
}

// Rebuilds the band edges and weight rows when a value they are cached against differs, and
// returns whether it did. The comparisons do not stop at the first difference, because every
// cached value has to be refreshed; a stale one would cause another rebuild on the next block.
bool ReverbProtectionCore::UpdateLayout() {
    const ReverbProtectionParameters& p = *parameters;
    bool changed = false;
    for (int32_t k = 1; k <= kReverbProtectionBands; k++) {
        // A switched-off equalizer counts as factor 1, so switching it on with all factors at 1
        // rebuilds nothing.
        const float q = p.equalizer_on ? p.equalize[k] : 1.0f;
        if (q != cached_scale[k]) changed = true;
        cached_scale[k] = q;
    }
    for (int32_t k = 1; k <= kReverbProtectionBands; k++) {
        if (p.frequency[k] != cached_frequency[k]) changed = true;
        cached_frequency[k] = p.frequency[k];
    }
    if (rate != cached_rate) changed = true;
    cached_rate = rate;
    if (p.flat_response != cached_flat) changed = true;
    cached_flat = p.flat_response;
    if (!changed) return false;

    const int32_t top = size / 2 + 1;
    // Band edges: band k's rising edge is band k-1's falling edge.
    edges[1][0] = 0;
    edges[1][1] = 0;
    for (int32_t k = 1; k <= kReverbProtectionBands; k++) {
        if (k > 1) {
            edges[k][0] = edges[k - 1][2];
            edges[k][1] = edges[k - 1][3];
        }
        if (k < kReverbProtectionBands) {
            edges[k][2] = FrequencyBin(kLowEdge[k - 1]);
            edges[k][3] = FrequencyBin(kHighEdge[k - 1]);
        } else {
            edges[k][2] = top;
            edges[k][3] = top;
        }
        // Outward to multiples of 8, kept inside the spectrum.
        aligned_edges[k][0] = align_down8(edges[k][0]);
        aligned_edges[k][1] = std::min(align_up8(edges[k][1]), top);
        aligned_edges[k][2] = align_down8(edges[k][2]);
        aligned_edges[k][3] = std::min(align_up8(edges[k][3]), top);
    }

    // Raised-cosine rows: zero below a, rising over a .. b - 1, q over
    // b .. c (bin c only when the band falls after it), falling over
    // c + 1 .. d - 1, zero from d on. Adjacent rows add up to q.
    for (int32_t k = 1; k <= kReverbProtectionBands; k++) {
        const double q = cached_scale[k];
        scale[k] = cached_scale[k];
        const int32_t a = edges[k][0], b = edges[k][1], c = edges[k][2], d = edges[k][3];
        float* row = weights[k];
        for (int32_t i = 0; i < kReverbProtectionWeightBins; i++) {
            double w = 0.0;
            if (i < a) {
                w = 0.0;
            } else if (i < b) {
                // i lies in a .. b - 1 here, so b - a cannot be 0. For an edge from 2 to 9 and
                // scale 1, bin 5 has x = 3/7 and rises to about 0.389, while the band below falls
                // to about 0.611 there.
                const double x = static_cast<double>(i - a) / static_cast<double>(b - a);
                w = q * (1.0 - std::cos(kPi * x)) * 0.5;
            } else if (i < c) {
                w = q;
            } else if (i < d) {
                const double x = 1.0 - static_cast<double>(i - c) / static_cast<double>(d - c);
                w = q * (1.0 - std::cos(kPi * x)) * 0.5;
            }
            row[i] = static_cast<float>(w);
        }
    }
    return true;
}

// Band spectrum of `band` for both channels, its time signal interleaved into
// raw[band], and the overlap-added detector form into overlapped[band].
void ReverbProtectionCore::SplitBand(int32_t band, int32_t n, int32_t m) {
    const RealFftSetup* setup = fft_setups[log2_size];
    const int32_t top = n / 2 + 1;
    const int32_t a = aligned_edges[band][0];
    const int32_t b = aligned_edges[band][1];
    const int32_t c = aligned_edges[band][2];
    const int32_t e = std::min(aligned_edges[band][3], top);
    const float q = scale[band];
    const float* row = weights[band];
    const bool vec = optimised_path();
    float* left = band_spectrum[0];
    float* right = band_spectrum[1];

    // Both spectrum buffers are reused for every band, so bins outside this band must be zeroed or
    // the previous band would leak in. A bin takes two floats, hence the factor 2.
    std::fill(left, left + 2 * a, 0.0f);
    std::fill(right, right + 2 * a, 0.0f);
    if (vec) {
        spectrum_apply_gains(a, b, row, channel_spectrum[0], channel_spectrum[1], left, right);
        spectrum_apply_gains(c, e, row, channel_spectrum[0], channel_spectrum[1], left, right);
    } else {
        spectrum_apply_gains_pairs(a, b, row, channel_spectrum[0], channel_spectrum[1], left, right);
        spectrum_apply_gains_pairs(c, e, row, channel_spectrum[0], channel_spectrum[1], left, right);
    }
    // Between the edges the weight is constant, so one multiplication by the scale replaces the
    // row.
    for (int32_t j = 2 * b; j < 2 * c; j++) {
        left[j] = channel_spectrum[0][j] * q;
        right[j] = channel_spectrum[1][j] * q;
    }
    // Runs up to and including slot n, the real part of Nyquist, because that slot is copied into
    // the packed place next. When e is the top, 2 * e is n + 2 and nothing is cleared.
    for (int32_t j = 2 * e; j <= n; j++) {
        left[j] = 0.0f;
        right[j] = 0.0f;
    }
    for (float* s : {left, right}) {
        s[1] = s[n];  // Nyquist back to the packed place
        RealFftSetup::Inverse(setup, s, s, fft_work);
        scale_samples(s, n);
    }

    float* A = raw[band];
    if (vec) {
        fft_unpack_output_vec(left, right, A, n);
    } else {
        fft_unpack_output(left, right, A, n);
    }

    // Overlap-added form: the previous block's tail plus the faded start. The
    // rising index lets this run in place (N - M + i >= i).
    float* X = overlapped[band];
    const float* w5 = crossfade_weights;
    for (int32_t i = 0; i < m; i++) {
        const float w = w5 != nullptr ? w5[i] : 1.0f;
        // With n = 2,048 and m = 512, slot 0 adds the old slot 1,536 to the new faded sample 0.
        // BoostBands reads the slots below m as its detector; the slots from n - m on are what the
        // next block adds in turn.
        X[2 * i] = X[2 * (n - m + i)] + w * A[2 * i];
        X[2 * i + 1] = X[2 * (n - m + i) + 1] + w * A[2 * i + 1];
    }
    for (int32_t i = m; i < n; i++) {
        const float w = w5 != nullptr ? w5[i] : 1.0f;
        X[2 * i] = w * A[2 * i];
        X[2 * i + 1] = w * A[2 * i + 1];
    }
}

void ReverbProtectionCore::Process(float* channels) {
    if (parameters == nullptr || channels == nullptr) return;
    if (log2_size < kReverbProtectionMinLog2 || log2_size > kReverbProtectionMaxLog2) return;
    const RealFftSetup* setup = fft_setups[log2_size];
    if (setup == nullptr) return;
    // FrequencyBin divides by the rate, so a zero, negative or non-finite one ends here with the
    // block unchanged.
    if (!(rate > 0.0f) || !std::isfinite(rate)) return;
    const int32_t n = size;
    // Clamped because n - m + i is used as an index into the detector buffer.
    const int32_t m = std::clamp(lead_overlap, 0, n);

    // Has to come before SplitBand, which reads the edges, rows and scales set here.
    UpdateLayout();

    // Analysis: both channels, Nyquist moved to slot N.
    for (int32_t ch = 0; ch < 2; ch++) {
        RealFftSetup::Forward(setup, channels + ch * kBlockChannelStride, channel_spectrum[ch],
                              fft_work);
        move_nyquist_up(channel_spectrum[ch], n);
    }
    for (int32_t k = 1; k <= kReverbProtectionBands; k++) SplitBand(k, n, m);

    LoadSavedState();
    const BoostSums sums = BoostBands(n, m);

    float* left = channels;
    float* right = channels + kBlockChannelStride;
    for (int32_t i = 0; i < n; i++) {
        left[i] = output[2 * i];
        right[i] = output[2 * i + 1];
    }
    StoreStatistics(sums);
}

// Winds the live state back to the point BoostBands saved in the previous block. The samples of
// the overlap come round again in this block, and starting from the state at the block's end would
// let them act on the gains twice.
void ReverbProtectionCore::LoadSavedState() {
    for (int32_t k = 1; k <= kReverbProtectionBands; k++) {
        live.mid_gain[k] = load_saved(saved.mid_gain[k]);
        live.side_gain[k] = load_saved(saved.side_gain[k]);
        live.mid_ramp[k] = load_saved(saved.mid_ramp[k]);
        live.side_ramp[k] = load_saved(saved.side_ramp[k]);
        const float level = saved.mid_level[k];
        // Not a number fails the test too and gives 0; BoostBands then lifts the level to its
        // floor before dividing by it.
        live.mid_level[k] = (level >= 0.0f && level < kSavedLimit) ? level : 0.0f;
    }
}

// Adds the bands up sample by sample, widening those above band 1, which passes as it is. In each
// of them one gain follows the overall level and one the side level, and the side signal is scaled
// by the side gain over the mid gain. A band whose side part is weak against its level thus tends
// to get more width. With the boost off the bands are only summed, the gains stand still and the
// returned count is 0.
ReverbProtectionCore::BoostSums ReverbProtectionCore::BoostBands(int32_t n, int32_t m) {
    const ReverbProtectionParameters& p = *parameters;
    const bool boost = p.stereo_boost_active != 0;
    // Written so that not a number takes the minimum as well.
    const float strength = (p.stereo_strength >= kMinStrength) ? p.stereo_strength : kMinStrength;
    const float level_scale = strength * kFullScale;
    const float max_increase = p.stereo_max_increase;
    // A negative maximum switches the cap off.
    const bool capped = !(max_increase < 0.0f);
    const float multiply = p.stereo_multiply;
    const bool not_below = p.not_below_original != 0;
    const float* w6 = detector_weights;
    // The state the next block starts from: right after sample N - M; with no
    // overlap, after the last sample, so that the gains carry on.
    const int32_t hop_point = m > 0 ? n - m : n - 1;

    float mid_sum = 0.0f, side_in_sum = 0.0f, side_out_sum = 0.0f;
    int32_t count = 0;

    for (int32_t i = 0; i < n; i++) {
        const float* A1 = raw[1];
        float out_l = A1[2 * i];
        float out_r = A1[2 * i + 1];
        for (int32_t k = 2; k <= kReverbProtectionBands; k++) {
            const float* A = raw[k];
            const float L = A[2 * i];
            const float R = A[2 * i + 1];
            if (!boost) {
                out_l += L;
                out_r += R;
                continue;
            }
            const float mid = (L + R) * 0.5f;
            const float side = (L - R) * 0.5f;
            float dl, dr;
            // The first m samples use the cross-faded sum with the previous block's tail; later
            // ones have no partner in an earlier block and are only weighted.
            if (i < m) {
                dl = overlapped[k][2 * i];
                dr = overlapped[k][2 * i + 1];
            } else {
                const float w = w6 != nullptr ? w6[i] : 1.0f;
                dl = w * L;
                dr = w * R;
            }
            // Averages the magnitudes instead of taking the mid signal: with dl = 1 and dr = -1
            // the mid is 0, yet the level is 1. It is therefore never less than the magnitude of
            // the detector's side.
            const float level = (std::fabs(dl) + std::fabs(dr)) * 0.5f;
            const float detector_side = (dl - dr) * 0.5f;
            mid_sum += level;
            side_in_sum += std::fabs(side);
            count++;

            // A peak follower: it jumps up to a louder level at once and decays by the factor 1 -
            // upspeed per sample. The floor after it keeps the division below away from 0 in
            // silence.
            float peak = (1.0f - p.upspeed[k]) * live.mid_level[k];
            if (!(peak >= level)) peak = level;
            if (!(peak >= kMidLevelFloor)) peak = kMidLevelFloor;
            live.mid_level[k] = peak;
            // Dividing by the recent peak makes the gains independent of loudness. With strength
            // 1, level 0.25 and peak 0.5 this is 16,384; against a ceiling of 8,192 the mid gain
            // is drawn towards 8,192 / 24,576, a third.
            const float a = std::fabs(level_scale * level / peak);
            const float d = std::fabs(level_scale * detector_side / peak);

            follow_level(a, p.ceiling[k], p.upspeed[k], p.downspeed[k], live.mid_gain[k], live.mid_ramp[k]);
            follow_level(d, p.ceiling[k], p.upspeed[k], p.downspeed[k], live.side_gain[k],
                         live.side_ramp[k]);

            // A side gain of 0.9 over a mid gain of 0.3 asks for three times the side signal,
            // before the cap and the multiplier.
            float ratio = live.side_gain[k] / std::max(live.mid_gain[k], kGainFloor);
            if (capped) ratio = std::min(ratio, max_increase);
            const float factor = multiply * ratio;
            float side_out = factor * side;
            // Puts the original side back when the factor would narrow the band, so with this
            // option on a band is only ever widened or left alone.
            if (not_below && std::fabs(side_out) < std::fabs(side)) side_out = side;
            side_out_sum += std::fabs(side_out);
            // The mid part is not scaled; if side_out equals side, the two sums give back L and R.
            out_l += mid + side_out;
            out_r += mid - side_out;
        }
        output[2 * i] = out_l;
        output[2 * i + 1] = out_r;
        // Taken once per block. The remaining samples go on changing the live values, but only for
        // this block's output.
        if (i == hop_point) {
            for (int32_t k = 1; k <= kReverbProtectionBands; k++) {
                saved.mid_gain[k] = live.mid_gain[k];
                saved.side_gain[k] = live.side_gain[k];
                saved.mid_ramp[k] = live.mid_ramp[k];
                saved.side_ramp[k] = live.side_ramp[k];
                saved.mid_level[k] = live.mid_level[k];
            }
        }
    }
    return BoostSums{mid_sum, side_in_sum, side_out_sum, count};
}

void ReverbProtectionCore::StoreStatistics(const BoostSums& sums) {
    const float mid_sum = sums.mid, side_in_sum = sums.side_in, side_out_sum = sums.side_out;
    const int32_t count = sums.count;
    // Statistics for the display: a raised flag restarts its sums.
    if (count > 0) {
        // The exchange reads and lowers the flag in one step, so a request raised between a
        // separate read and write cannot be lost. This flag covers the mid sum, the side input sum
        // and the count; the second covers the side output alone.
        if (statistics.first_flag.exchange(0, std::memory_order_acq_rel) != 0) {
            statistics.mid_sum.store(mid_sum, std::memory_order_relaxed);
            statistics.side_in_sum.store(side_in_sum, std::memory_order_relaxed);
            statistics.count.store(count, std::memory_order_relaxed);
        } else {
            statistics.mid_sum.store(statistics.mid_sum.load(std::memory_order_relaxed) + mid_sum,
                                     std::memory_order_relaxed);
            statistics.side_in_sum.store(
                statistics.side_in_sum.load(std::memory_order_relaxed) + side_in_sum,
                std::memory_order_relaxed);
            statistics.count.store(statistics.count.load(std::memory_order_relaxed) + count,
                                   std::memory_order_relaxed);
        }
        if (statistics.second_flag.exchange(0, std::memory_order_acq_rel) != 0) {
            statistics.side_out_sum.store(side_out_sum, std::memory_order_relaxed);
        } else {
            statistics.side_out_sum.store(
                statistics.side_out_sum.load(std::memory_order_relaxed) + side_out_sum,
                std::memory_order_relaxed);
        }
    }
}

// ---------------------------------------------------------------------------
// ExcessiveReverbProtection

ExcessiveReverbProtection::ExcessiveReverbProtection() {
    image_core = new StereoImageCore();
    if (image_core != nullptr) image_core->envelope_limit_on = 1;
    parameters = new (std::nothrow) ReverbProtectionParameters();
    if (parameters != nullptr) reverb_protection_defaults(parameters);
    // The core keeps this pointer and makes no copy, so later changes by SetParams reach it
    // directly. If the record could not be allocated the pointer is null and the core's Process
    // returns at once.
    core = new ReverbProtectionCore(parameters);
    ResetParameters();
}

ExcessiveReverbProtection::~ExcessiveReverbProtection() {
    delete image_core;
    // Goes before the parameters it points to.
    delete core;
    delete parameters;
}

// Accepts only blocks whose length is exactly the power of two named by the order, within the
// supported range. The block order is set only when it differs, as setting it forces a new layout.
// The overlap goes to the core unclamped, since its Process limits it to the block.
bool ExcessiveReverbProtection::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (core == nullptr || parameters == nullptr || image_core == nullptr) return false;
    const int32_t order = spec.log2_size;
    if (order < kReverbProtectionMinLog2 || order > kReverbProtectionMaxLog2) return false;
    if (spec.length != (int32_t{1} << order)) return false;
    if (order != core->log2_size) core->SetBlockOrder(order);
    core->rate = spec.rate;
    core->lead_overlap = spec.overlap;
    overlap_ = std::max(spec.overlap, 0);
    return true;
}

void ExcessiveReverbProtection::SetParams(const Params& params) {
    params_ = params;
    if (parameters == nullptr) return;
    ReverbProtectionParameters& p = *parameters;
    const ReverbProtectionBands& bands = params.bands;
    // Starts at 1, so slot 0 keeps its defaults.
    for (int32_t k = 1; k < kReverbProtectionSlots; k++) {
        p.ceiling[k] = bands.ceiling[k];
        p.upspeed[k] = bands.upspeed[k];
        p.downspeed[k] = bands.downspeed[k];
    }
    p.limiter_share = bands.limiter_share;
    p.final_clip_value = bands.final_clip_value;
    p.final_limit_value = bands.final_limit_value;
    p.final_decay_speed = bands.final_decay_speed;
    p.clipping_on = bands.clipping_on;
    const ExcessiveReverbProtectionSettings& own = params.protection;
    p.stereo_strength = own.strength;
    p.stereo_max_increase = own.max_increase;
    p.stereo_multiply = own.multiply;
    // Only the lowest bit counts: 1 and 3 switch it on, 2 does not.
    p.not_below_original = own.not_below_original & 1;
}

// Goes from the general defaults through the module's own choices to the current settings.
// SetParams comes last because the defaults would overwrite the user's values, and it leaves the
// boost switch set here untouched.
void ExcessiveReverbProtection::ResetParameters() {
    if (parameters == nullptr) return;
    reverb_protection_defaults(parameters);
    parameters->enabled = 0;
    parameters->difference = 0;
    parameters->final_limit_value = 1.0f;
    parameters->final_decay_speed = 0.0f;
    parameters->equalizer_on = 0;
    parameters->equalizer_before = 0;
    parameters->stereo_boost_active = 1;
    SetParams(params_);
}

void ExcessiveReverbProtection::Reset() {
    ResetParameters();
    if (core != nullptr) core->Reset();
}

// The band core widens the block whether protection is enabled or not; the switch adds the dry
// copy and the image core's pass. The conditions for that pass are tested before the samples are
// touched, so a block that cannot be protected leaves unchanged.
void ExcessiveReverbProtection::Process(StereoBlock& block) {
    if (core == nullptr || parameters == nullptr || block.channels() < 2) return;
    const int32_t n = block.length();
    if (n != core->size) return;
    const ModuleServices& services = block.services();
    ScratchPool* pool = services.pool;
    const bool protect = params_.protection.enabled != 0;
    if (protect && (image_core == nullptr || pool == nullptr)) return;

    if (services.fft != nullptr) core->AttachFftBuffers(services.fft);
    // Fetched anew for every block; a missing table makes the core use weight 1 throughout.
    core->crossfade_weights = services.windows ? services.windows[5] : nullptr;
    core->detector_weights = services.windows ? services.windows[6] : nullptr;

    float* channels = block.channel(0);
    float* dry = nullptr;
    if (protect) {
        // Without the copy the widened block could not be held in check:
        // leave the block as it came.
        dry = claim_ss(pool, "reverb_protection_dry");
        if (dry == nullptr) return;
        for (int32_t ch = 0; ch < 2; ch++) {
            const float* src = channels + ch * kBlockChannelStride;
            float* dst = dry + ch * kBlockChannelStride;
            // Has to be copied before the core runs, as the core overwrites the channels in place.
            for (int32_t i = 0; i < n; i++) dst[i] = src[i] * kReverbProtectionDryGain;
        }
    }

    core->Process(channels);

    if (dry != nullptr) {
        image_core->sample_rate = core->rate;
        image_core->wide_envelope = 0;
        image_core->Process(services.fft, pool, channels, dry, core->log2_size, overlap_, overlap_, 0);
        // The one path that claimed the buffer ends here; the early returns above happen without
        // holding it.
        release_ss(pool, dry);
    }
}

void ExcessiveReverbProtection::ReportMeters(MeterSink& sink) const {
    // Passes the address of the core's own atomic sums, not a copy, so the sink sees the values
    // StoreStatistics keeps updating.
    if (core) sink.StereoSums("stereo_boost", &core->statistics);
}
