/*
 * Turns the block's L - R into a band-limited, gain-controlled side signal and adds it back with a
 * delay, positive on the left and negative on the right. SetParams derives coefficients and rate
 * tables, Prepare fixes the framing, and Process then hands each block of that length to
 * ProcessFramed. There the band-limited mid and side drive a per-sample detector, whose smoothed
 * gain scales the side before it enters a ring buffer. Blocks overlap, so detector state and ring
 * position move on by the hop, not the block length. The remaining state is the overlap sums and
 * the side tail.
 */
#include "modules/stereo/stereo_delay.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/scratch_pool.h"

namespace {

// Exact single-precision constants of the gain smoothing.
const float kSmoothKeep = std::bit_cast<float>(0x3F733333u);   // 0.95
const float kSmoothTake = std::bit_cast<float>(0x3D4CCCCDu);   // 0.05
const float kSmoothIn = std::bit_cast<float>(0x3CCCCCCDu);     // 0.025
// Slightly smaller in size than kSmoothIn, so a constant gain settles about one part in a million
// above itself.
const float kSmoothBack = std::bit_cast<float>(0xBCCCCCC0u);   // -0.024999976

// Stored state further out than this (or not a number) is replaced by 1.0.
constexpr float kStateLimit = 4e20f;

// Both comparisons are false for a NaN, so it takes the 1.0 branch without a test of its own.
inline float valid_or_one(float v) { return (v > -kStateLimit && v < kStateLimit) ? v : 1.0f; }

// y = c y + a max(x2 - c y, 0)
inline float follow(float y, float x2, float c, float a) {
    // Decays by c, then moves the fraction a of the way up to x2 if x2 lies above. With y = 1, c =
    // 0.9, a = 0.5, an input of 2 gives 0.9 + 0.5 x 1.1 = 1.45, while 0.5 gives just 0.9.
    const float cy = c * y;
    return cy + a * std::max(x2 - cy, 0.0f);
}

// Nearest bin to f, held within 0 and the Nyquist bin n / 2; a NaN gives 0. At n = 4096 and 48000
// Hz, 1000 Hz is 85.33 + 0.5, so bin 85.
int32_t bin_of(float f, int32_t n, float rate) {
    const float b = f * static_cast<float>(n) / rate + 0.5f;
    if (!(b > 0.0f)) return 0;
    if (b >= static_cast<float>(n / 2)) return n / 2;
    return static_cast<int32_t>(b);
}

}  // namespace

// The rate tables stay zero until SetParams runs. A zero release factor pulls the attenuation, and
// so the gain, to 0, so SetParams has to come before the first block. The keys of -1 make that
// first call build the tables for ordinary speeds.
StereoDelay::StereoDelay() : speeds_(SpeedsOf(params_)) {
    std::memset(release_table, 0, sizeof release_table);
    std::memset(attack_table, 0, sizeof attack_table);
    std::memset(switch_table, 0, sizeof switch_table);
    table_key[0] = table_key[1] = table_key[2] = -1.0f;
    StereoDelay::Reset();
}

// Parameters, coefficients, rate tables and framing survive, so processing can go on without
// another Prepare or SetParams.
void StereoDelay::Reset() {
    std::memset(side_tail, 0, sizeof side_tail);
    std::memset(ring_buffer, 0, sizeof ring_buffer);
    std::memset(mid_overlap, 0, sizeof mid_overlap);
    std::memset(side_overlap, 0, sizeof side_overlap);
    ring_position = 0;
    ClearDetector();
}

void StereoDelay::ClearDetector() {
    detector = StereoDelayDetector{};
    reduction_display = 1.0f;
    width_in_display = 1.0f;
    width_out_display = 1.0f;
    for (std::atomic<float>& v : meter_values_) v.store(1.0f, std::memory_order_relaxed);
}

// The framing is stored even when the answer is false; ProcessFramed repeats both tests on the
// framing it is given.
bool StereoDelay::Prepare(const BlockSpec& spec, const ModuleServices&) {
    const SdBlockFraming f = sd_spec_framing(spec);
    framing_ = f;
    return sd_geometry_usable(f, kMaxCount) && fft_setups[f.log2_size] != nullptr;
}

// params_ must be set first, because UpdateRateTables reads it. The coefficients are derived on
// each call, the costlier tables only when one of their three speeds has changed.
void StereoDelay::SetParams(const Params& params) {
    params_ = params;
    speeds_ = SpeedsOf(params);
    UpdateRateTables();
}

void StereoDelay::Process(StereoBlock& block) {
    SdBlockFraming f;
    if (block.channels() < 2 || block.length() != framing_.count || !sd_block_tables(framing_, block.services(), &f))
        return;
    // Only the left pointer is passed on; the right channel is expected kBlockChannelStride floats
    // after it.
    ProcessFramed(f, block.channel(0));
}

void StereoDelay::ReportMeters(MeterSink& sink) const {
    for (int32_t k = 0; k < 3; k++) sink.Reading("stereo_delay", k, meter_values_[k].load(std::memory_order_relaxed));
}

// The sign of the delay is dropped: 10 ms and -10 ms at 48000 Hz both give 480. The cap is one
// below the ring length, because a delay of 16384 would mask to the same slot as no delay. A NaN
// gives 0.
int32_t StereoDelay::DelaySamples(float delay_ms, float rate) {
    const float d = std::fabs(delay_ms) * (rate * 0.001f);
    if (!(d >= 0.0f)) return 0;
    if (d >= static_cast<float>(kMaxDelay)) return kMaxDelay;
    return static_cast<int32_t>(d);
}

// For 1.5 ms at 44100 Hz, 66.15 + 0.5 truncates to 66 and rounds up to 72. Negative values give 0,
// and the upper bound keeps the conversion to an integer in range.
int32_t StereoDelay::LookaheadSamples(float lookahead_ms, float rate) {
    const float v = rate * 0.001f * lookahead_ms + 0.5f;
    int32_t la = 0;
    if (v > 0.0f) la = v >= 1048576.0f ? 1048576 : static_cast<int32_t>(v);
    return (la + 7) & ~7;
}

void StereoDelay::UpdateRateTables() {
    const StereoDelaySettings& s = params_;
    // Compared as 1 + release, the base used for the table: a change too small to alter that sum
    // cannot alter the table either.
    const float key0 = s.attenuation_release + 1.0f;
    if (key0 == table_key[0] && s.attenuation_attack == table_key[1] && s.switch_off_speed == table_key[2]) {
        return;
    }
    table_key[0] = key0;
    table_key[1] = s.attenuation_attack;
    table_key[2] = s.switch_off_speed;
    for (int32_t i = 0; i < kRateSteps; i++) {
        // Entry i holds the step for i / 10 samples' worth of movement: entry 10 is normal speed,
        // entry 200 twenty times that, entry 0 no movement. An attack of 0.5 gives 0.5 at entry 10
        // and 0.75 at entry 20. Attack and switch-off speed must not exceed 1, since pow of a
        // negative base with a fractional exponent is NaN.
        const float x = static_cast<float>(i) * 0.1f;
        release_table[i] = std::pow(1.0f + s.attenuation_release, x);
        attack_table[i] = 1.0f - std::pow(1.0f - s.attenuation_attack, x);
        switch_table[i] = 1.0f - std::pow(1.0f - s.switch_off_speed, x);
    }
}

// Zero-phase band limit of one block in place: high-pass ramp (blocks of 512
// and more), low-pass ramp down to the end level, end level above.
void StereoDelay::BandLimit(float* x, int32_t n, int32_t log2, float rate, float* work) const {
    const StereoDelaySettings& s = params_;
    const RealFftSetup* setup = fft_setups[log2];
    RealFftSetup::Forward(setup, x, x, work);
    // From here the Nyquist bin sits at floats n and n + 1 like any other bin, so x needs room for
    // n + 2 floats.
    move_nyquist_up(x, n);
    const int32_t half_bins = n / 2;
    const int32_t hs = bin_of(s.highpass_start, n, rate);
    const int32_t he = bin_of(s.highpass_end, n, rate);
    const int32_t ls = bin_of(s.lowpass_start, n, rate);
    const int32_t le = bin_of(s.lowpass_end, n, rate);
    if (n >= 512) {
        for (int32_t k = 0; k < hs; k++) x[2 * k] = x[2 * k + 1] = 0.0f;
        int32_t ramp = he - hs;
        // With hs = 2 and he = 5 the divisor is 4, and bins 2, 3 and 4 get 0.25, 0.5 and 0.75. If
        // the end is not above the start, the ramp is empty and the edge is a plain step at hs.
        const float denom = ramp + 1 > 0 ? static_cast<float>(ramp + 1) : 1.0f;
        for (int32_t j = 0; hs + j < he; j++) {
            const float g = static_cast<float>(j + 1) / denom;
            x[2 * (hs + j)] *= g;
            x[2 * (hs + j) + 1] *= g;
        }
    }
    const float end_level = s.lowpass_end_level;
    const int32_t m = le - ls;
    // With ls = 100, le = 103 and an end level of 0.2, d is 0.2: bins 100 to 102 get 0.8, 0.6 and
    // 0.4, and the end level follows from bin 103.
    const float d = (1.0f - end_level) / (m + 1 > 0 ? static_cast<float>(m + 1) : 1.0f);
    for (int32_t j = 0; ls + j < le; j++) {
        const float g = 1.0f - d * static_cast<float>(j + 1);
        x[2 * (ls + j)] *= g;
        x[2 * (ls + j) + 1] *= g;
    }
    for (int32_t k = std::max(le, 0); k <= half_bins; k++) {
        x[2 * k] *= end_level;
        x[2 * k + 1] *= end_level;
    }
    // Returns the Nyquist value to the second float of bin 0, where the inverse transform takes
    // it.
    x[1] = x[n];
    RealFftSetup::Inverse(setup, x, x, work);
    scale_samples(x, n);
}

StereoDelay::DetectorSpeeds StereoDelay::SpeedsOf(const Params& s) {
    DetectorSpeeds k;
    const float secondary = std::min(std::max(s.secondary_speedup, 1.0f), 1024.0f);
    k.peak_attack = s.peak_follow_attack;
    k.peak_keep = 1.0f - s.peak_follow_release;
    // The speed-up acts as an exponent, as if the follower took that many steps per sample: an
    // attack of 0.1 with a speed-up of 2 becomes 1 - 0.81 = 0.19.
    k.fast_attack = 1.0f - std::pow(1.0f - s.peak_follow_attack, secondary);
    k.fast_keep = std::pow(1.0f - s.peak_follow_release, secondary);
    k.detection_attack = s.peak_detection_attack;
    k.detection_keep = 1.0f - s.peak_detection_release;
    k.volume_keep = 1.0f - s.peak_detection_release * s.relative_volume_release;
    k.speedup_keep = 1.0f - s.peak_detection_drop_speed;
    k.punch_keep = 1.0f - s.fade_out;
    // The lower bounds here and in the next two lines prevent division by zero. In silence the
    // width estimate becomes 1 / mid_offset, which is minimum_zero itself, the point where the
    // narrow switch is fully off.
    k.mid_offset = 1.0f / std::max(s.minimum_zero, 0.01f);
    k.narrow_scale = 1.0f / std::max(s.minimum_zero, 0.001f);
    k.wide_range = 1.0f / std::max(s.maximum_zero - s.maximum, 0.1f);
    k.all = s.limit_all_stereo ? 1.0f : 0.0f;
    // The side is added to the left and taken from the right, which changes L - R by twice its
    // value; the half makes level 1 add one whole side.
    k.half_level = s.level * 0.5f;
    return k;
}

// Both scratch sets are claimed before anything is changed, so a failed claim leaves the audio and
// the state as they were. LimitSide must precede AddDelayedSide: it may rewrite the channels,
// which would wipe out a delayed side already added.
void StereoDelay::ProcessFramed(const SdBlockFraming& f, float* channels) {
    if (!sd_framing_usable(f, kMaxCount)) return;
    if (fft_setups[f.log2_size] == nullptr) return;
    // Mid and side, and the side's gains, in two scratch sets.
    float* mid = claim_ss(f.pool, "stereo_delay_ms");
    if (mid == nullptr) return;
    float* gain = claim_ss(f.pool, "stereo_delay_gain");
    if (gain == nullptr) {
        release_ss(f.pool, mid);
        return;
    }
    float* side = mid + kBlockChannelStride;
    SplitMidSide(f, channels, mid, side);
    const StereoDelayDetector kept = Detect(f, mid, side, gain);
    LimitSide(f, gain, side, channels);
    AddDelayedSide(f, side, channels);
    Show(kept);
    release_ss(f.pool, gain);
    release_ss(f.pool, mid);
}

void StereoDelay::SplitMidSide(const SdBlockFraming& f, const float* channels, float* mid, float* side) const {
    const float* left = channels;
    const float* right = channels + kBlockChannelStride;
    // A negative delay is as long as a positive one but never flips the phase.
    const bool flip = params_.flip_phase != 0 && params_.delay > 0.0f;
    for (int32_t i = 0; i < f.count; i++) {
        mid[i] = left[i] + right[i];
        side[i] = flip ? right[i] - left[i] : left[i] - right[i];
    }
    float work[kMaxCount];
    BandLimit(mid, f.count, f.log2_size, f.rate, work);
    BandLimit(side, f.count, f.log2_size, f.rate, work);
}

StereoDelayDetector StereoDelay::Detect(const SdBlockFraming& f, const float* mid, const float* side, float* gain) {
    const StereoDelaySettings& s = params_;
    const DetectorSpeeds& k = speeds_;
    const int32_t count = f.count;
    const int32_t overlap = f.overlap;
    const int32_t hop = f.hop;

    // The stored state, invalid values replaced.
    StereoDelayDetector st = detector;
    st.mid_peak = valid_or_one(st.mid_peak);
    st.side_peak = valid_or_one(st.side_peak);
    st.fast_mid_peak = valid_or_one(st.fast_mid_peak);
    st.fast_side_peak = valid_or_one(st.fast_side_peak);
    st.attenuation = valid_or_one(st.attenuation);
    st.wide_switch = valid_or_one(st.wide_switch);
    st.narrow_ratio = valid_or_one(st.narrow_ratio);
    st.punch_detection = valid_or_one(st.punch_detection);
    st.mid_peak_detector = valid_or_one(st.mid_peak_detector);
    st.side_volume = valid_or_one(st.side_volume);
    st.mid_volume = valid_or_one(st.mid_volume);
    st.previous_mid_volume = valid_or_one(st.previous_mid_volume);
    st.previous_side_volume = valid_or_one(st.previous_side_volume);

    // Over the whole block; the state is kept at sample hop, where the next
    // block starts.
    const float* w5 = f.w5;
    StereoDelayDetector saved = st;
    float punch = 1.0f;
    bool stored = false;
    for (int32_t i = 0; i < count; i++) {
        // Taken before sample hop is processed, because the next block begins with that sample and
        // would otherwise count it twice.
        if (i == hop) {
            saved = st;
            saved.punch_factor = punch;
            stored = true;
        }
        float m;
        float sd;
        if (!f.above_half) {
            if (i < overlap) {
                m = mid_overlap[i] + w5[i] * mid[i];
                sd = side_overlap[i] + w5[i] * side[i];
            } else if (i < hop) {
                m = mid[i];
                sd = side[i];
            } else {
                // The windowed tail is kept for the next block to complete. Until then this block
                // uses its own weighted version, so that the gain covers the full length.
                mid_overlap[i - hop] = w5[i] * mid[i];
                side_overlap[i - hop] = w5[i] * side[i];
                m = f.w6[i] * mid[i];
                sd = f.w6[i] * side[i];
            }
        } else {
            float vm = w5[i] * mid[i];
            float vs = w5[i] * side[i];
            // Running sums shifted forward by hop in place: reading at hop + i is ahead of the
            // write at i, so the loop must run upwards.
            if (i < overlap) {
                vm += mid_overlap[hop + i];
                vs += side_overlap[hop + i];
            }
            mid_overlap[i] = vm;
            side_overlap[i] = vs;
            m = f.w23[i] * vm;
            sd = f.w23[i] * vs;
        }
        const float m2 = m * m;
        const float s2 = sd * sd;

        // Level followers.
        st.mid_peak = follow(st.mid_peak, m2, k.peak_keep, k.peak_attack);
        st.side_peak = follow(st.side_peak, s2, k.peak_keep, k.peak_attack);
        st.fast_mid_peak = follow(st.fast_mid_peak, m2, k.fast_keep, k.fast_attack);
        st.fast_side_peak = follow(st.fast_side_peak, s2, k.fast_keep, k.fast_attack);
        const float detector_old = st.mid_peak_detector;
        st.mid_peak_detector = follow(st.mid_peak_detector, m2, k.detection_keep, k.detection_attack);
        st.mid_volume = follow(st.mid_volume, m2, k.volume_keep, k.detection_attack);
        st.side_volume = follow(st.side_volume, s2, k.volume_keep, k.detection_attack);

        // Speed-up from rising mid peaks.
        const float ratio = (st.mid_peak_detector + 1.0f) / (detector_old + 1.0f);
        // Only rises count. The 1 added to both levels keeps the ratio modest near silence: a step
        // from 0 to 1 gives ratio 2 and adds 1.
        st.speedup_accumulator = k.speedup_keep * st.speedup_accumulator + std::max(ratio - 1.0f, 0.0f);

        // Contrasts.
        st.mid_contrast = std::max(std::max(st.mid_volume - st.previous_mid_volume, 0.0f) +
                                       std::max(0.5f * st.mid_volume, k.detection_keep * st.mid_contrast),
                                   1e-9f);
        st.side_contrast = std::max(std::max(st.side_volume - st.previous_side_volume, 0.0f) +
                                        std::max(0.5f * st.side_volume, k.detection_keep * st.side_contrast),
                                    1e-9f);
        // Updated only after both contrasts have used the old values to measure the rise.
        st.previous_mid_volume = st.mid_volume;
        st.previous_side_volume = st.side_volume;

        // Punch detection.
        const float mid_contrast = std::min(st.mid_contrast / std::max(st.mid_volume, 0.1f), 1.0f);
        const float side_contrast = std::min(st.side_contrast / std::max(st.side_volume, 0.1f), 1.0f);
        // A steady volume V settles at contrast V / 2, so the ratio is 0.5 and the term 0; a
        // sudden onset brings the ratio to 1 and the term to the full contrast setting. The
        // smaller of mid and side counts, so both must rise, and punch_keep lets a hit fade out
        // gradually.
        st.punch_detection = std::max(std::min(std::min(s.contrast_mid * (2.0f * mid_contrast - 1.0f),
                                                        s.contrast_side * (2.0f * side_contrast - 1.0f)),
                                               1.0f),
                                      k.punch_keep * st.punch_detection);

        // Width estimates: with the added side (enhanced) and without.
        const float sqrt_mid = std::sqrt(st.mid_peak);
        const float sqrt_fast_mid = std::sqrt(st.fast_mid_peak);
        const float sqrt_side = std::sqrt(st.side_peak);
        const float sqrt_fast_side = std::sqrt(st.fast_side_peak);
        const float slow = 1.0f / (k.mid_offset + sqrt_mid);
        const float fast = 1.0f / (k.mid_offset + sqrt_fast_mid);
        // The smaller of the fast and slow estimates is used, so a short peak seen by only one
        // follower does not trigger attenuation.
        const float enhanced =
            std::min((1.0f + s.level * sqrt_fast_side) * fast, (1.0f + s.level * sqrt_side) * slow);
        const float width = std::min((sqrt_fast_side + 1.0f) * fast, (sqrt_side + 1.0f) * slow);

        // With a maximum of 1.5 and an enhanced width of 3 the target is 0.5.
        const float target = s.maximum <= enhanced ? s.maximum / enhanced : 1.0f;

        // Rate index, kept inside the tables for any accumulator value.
        const float r = s.relative_speedup * st.speedup_accumulator;
        int32_t index;
        if (r > 19.0f) {
            index = 200;
        } else {
            // r = 0 gives 10, normal speed, and r = 1 gives 20, double speed. A NaN fails both
            // comparisons and lands on entry 0.
            const float fi = (r + 1.0f) * 10.0f + 0.5f;
            index = fi >= 0.0f ? std::min(static_cast<int32_t>(fi), 200) : 0;
        }

        // Attenuation toward the target.
        st.attenuation = std::min(st.attenuation * release_table[index], 1.0f);
        // Release has already raised the value; this removes a fraction of the excess over the
        // target. From 0.8 with target 0.5 and an attack step of 0.5 it goes to 0.65.
        st.attenuation = st.attenuation - attack_table[index] * std::max(st.attenuation - target, 0.0f);

        // Switch-offs for too narrow and too wide programme.
        const float t = switch_table[index];
        // The ratio is width over minimum_zero: 1 switches the effect off and 2 or more leaves it
        // fully on. With minimum_zero 0.2, a width of 0.3 gives 1.5 and q = 0.5. The cap of 3
        // limits how far the value must fall before the switch reacts.
        st.narrow_ratio =
            std::min(t * std::min(k.narrow_scale * width, 24.0f) + (1.0f - t) * st.narrow_ratio, 3.0f);
        // Falls from 1 at maximum to 0 at maximum_zero: with 1 and 2, a width of 1.25 tends to
        // 0.75.
        st.wide_switch = std::min(
            std::max(k.all, t * (1.0f + (s.maximum - width) * k.wide_range) + (1.0f - t) * st.wide_switch), 1.0f);

        // When all is 1, both switches stay at 1. LimitSide then replaces the channels' side, so a
        // switch at 0 would collapse the output to mono.
        const float q = st.narrow_ratio <= 2.0f ? std::max(st.narrow_ratio - 1.0f, k.all) : 1.0f;
        // With volume_effect 0.4, full punch gives factor 1 and no punch gives 0.6.
        punch = 1.0f + s.volume_effect * (std::min(st.punch_detection, 1.0f) - 1.0f);
        gain[i] = punch * q * st.wide_switch * k.half_level * st.attenuation;
    }
    // Reached when the hop is not inside the block; the state after the last sample is kept
    // instead.
    if (!stored) {
        saved = st;
        saved.punch_factor = punch;
    }
    return saved;
}

void StereoDelay::LimitSide(const SdBlockFraming& f, float* gain, float* side, float* channels) const {
    const int32_t count = f.count;
    // Gain smoothing.
    float g = gain[0];
    // v is the speed of g, so the gain bends gradually instead of jumping: a drop from 1 to 0
    // moves g by only about 0.00125 on the first sample. It can overshoot slightly. Both values
    // restart in each block, from the first gain.
    float v = 0.0f;
    for (int32_t i = 0; i < count; i++) {
        v = kSmoothKeep * v + kSmoothTake * (kSmoothIn * gain[i] + kSmoothBack * g);
        g = g + v;
        gain[i] = g;
    }

    // The look-ahead: each sample takes the lower of its gain and the gain
    // look-ahead samples on.
    const int32_t lookahead = LookaheadSamples(params_.lookahead, f.rate);
    // With 1024 samples and a look-ahead of 72, the split is 952. Later samples have no gain that
    // far ahead and use the block's last one; a look-ahead longer than the block makes the split
    // 0.
    const int32_t split = std::max(count - lookahead, 0);
    for (int32_t i = 0; i < split; i++) side[i] *= std::min(gain[i], gain[i + lookahead]);
    for (int32_t i = split; i < count; i++) side[i] *= std::min(gain[i], gain[count - 1]);

    // The limited side replaces the whole side.
    if (params_.limit_all_stereo) {
        float* left = channels;
        float* right = channels + kBlockChannelStride;
        for (int32_t i = 0; i < count; i++) {
            // Must be computed before left is overwritten.
            const float centre = (left[i] + right[i]) * 0.5f;
            left[i] = centre + side[i];
            right[i] = centre - side[i];
        }
    }
}

void StereoDelay::AddDelayedSide(const SdBlockFraming& f, const float* side, float* channels) {
    const int32_t count = f.count;
    const int32_t overlap = f.overlap;
    const int32_t hop = f.hop;
    const int32_t delay = DelaySamples(params_.delay, f.rate);
    float* left = channels;
    float* right = channels + kBlockChannelStride;
    const int32_t p = ring_position;
    // Masking wraps negative positions too, as long as the ring length is a power of two: -480
    // becomes 15904.
    constexpr int32_t kRingMask = kRingLength - 1;
    const float* w4 = f.w4;
    const float* w5 = f.w5;
    if (!f.above_half) {
        for (int32_t i = 0; i < count; i++) {
            float value;
            if (i < overlap) {
                // Cross-fades the previous block's raw tail into this block's start, then stores
                // the new tail in its place.
                value = side[i] * w5[i] + side_tail[hop + i] * w5[hop + i];
                side_tail[hop + i] = side[hop + i];
            } else if (i < hop) {
                value = side[i];
            } else {
                // Provisional: the ring advances only by hop, so the next block overwrites these
                // slots with the finished cross-fade. They are needed now for delays shorter than
                // the block.
                value = side[i] * f.w12[i];
            }
            ring_buffer[(p + i) & kRingMask] = value;
            // Read after the write above, so a delay of 0 returns the current sample.
            const float d = ring_buffer[(p + i - delay) & kRingMask];
            left[i] += d * w4[i];
            right[i] -= d * w4[i];
        }
    } else {
        for (int32_t i = 0; i < count; i++) {
            const float add = side[i] * w5[i];
            if (i < overlap) {
                // Adds to the sums left by earlier blocks; beyond the overlap, plain assignment
                // clears what the ring held from its last turn.
                ring_buffer[(p + i) & kRingMask] += add;
            } else {
                ring_buffer[(p + i) & kRingMask] = add;
            }
        }
        for (int32_t i = 0; i < count; i++) {
            const float d = ring_buffer[(p + i - delay) & kRingMask];
            // Slots before this block's start receive no more additions and take the first weight;
            // later ones are still partial sums, weighted by their position in the block.
            const float v = d * w4[i] * f.w22[std::max(i - delay, 0)];
            left[i] += v;
            right[i] -= v;
        }
    }
    ring_position = (p + hop) & kRingMask;
}

void StereoDelay::Show(const StereoDelayDetector& kept) {
    detector = kept;
    const float all = speeds_.all;
    float q_display;
    if (kept.narrow_ratio <= 2.0f) {
        q_display = std::max(all, kept.narrow_ratio - 1.0f);
    } else {
        q_display = std::max(all, 1.0f);
    }
    // Uses the state at sample hop and the same switch rule as Detect, without the gain smoothing
    // or look-ahead of LimitSide.
    reduction_display = q_display * kept.attenuation * kept.wide_switch;
    width_in_display = (std::sqrt(kept.side_peak) + 1.0f) / (std::sqrt(kept.mid_peak) + 1.0f);
    width_out_display = params_.level * kept.punch_factor * reduction_display * width_in_display;
    // Three separate stores, so a reader may see values from two neighbouring blocks together.
    meter_values_[0].store(width_in_display, std::memory_order_relaxed);
    meter_values_[1].store(width_out_display, std::memory_order_relaxed);
    meter_values_[2].store(reduction_display, std::memory_order_relaxed);
}
