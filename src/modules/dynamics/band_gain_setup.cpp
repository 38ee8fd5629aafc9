// Band-gain engine: the per-block parameter set-up (geometry, change
// detection, modes, control rate, level scales, gain curve, limiter ramp and
// the per-band coefficients the kernels read).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/kernels/adaptive_setup.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/scratch_pool.h"

namespace {

// The factor 8.685889 is 20 / ln 10, so an amplitude of 10 gives 20 dB. Zero would give minus
// infinity, so the callers below hold their argument above zero first.
inline float db_of(float v) { return 8.685889f * std::log(v); }
// Inverse of db_of for amplitudes: 20 dB gives 10, 6 dB about 2.
inline float from_db(float db) { return std::pow(10.0f, db * 0.05f); }

// Bytes of the settings record up to its level-control pointer.
size_t settings_bytes(const BandGainSettings& s) {
    // The length stops just before the pointer, so the pointer value takes no part in the
    // comparison. The two band0 result fields lie behind it for the same reason: the set-up writes
    // them itself, and inside the compared range they would trigger another full set-up.
    return static_cast<size_t>(reinterpret_cast<const char*>(&s.level) - reinterpret_cast<const char*>(&s));
}
// Bytes of the level-control record up to and including `window`.
size_t level_bytes(const LevelControlSettings& l) {
    // A field placed after `window` in the level record is neither compared nor copied, so a
    // setting the set-up must react to has to sit at or before it.
    return static_cast<size_t>(reinterpret_cast<const char*>(&l.window) - reinterpret_cast<const char*>(&l)) +
           sizeof(float);
}

// Bass (high-pass) weighting of the detector, piecewise linear in Hz.
float bass_weight(float f) {
    // Each segment starts at the value where the one before ends, so the weight has no steps: at
    // 50 Hz the fifth line reaches 0.53 + 0.101 = 0.631, which is the constant of the sixth. The
    // last segment reaches 1.0 at 300 Hz.
    if (f < 10.0f) return 0.175f + 0.005f * f;
    if (f < 20.0f) return 0.225f + 0.0075f * (f - 10.0f);
    if (f < 30.0f) return 0.3f + 0.01f * (f - 20.0f);
    if (f < 40.0f) return 0.4f + 0.013f * (f - 30.0f);
    if (f < 50.0f) return 0.53f + 0.0101f * (f - 40.0f);
    if (f < 60.0f) return 0.631f + 0.0093f * (f - 50.0f);
    if (f < 80.0f) return 0.724f + 0.0035f * (f - 60.0f);
    if (f < 100.0f) return 0.794f + 0.00335f * (f - 80.0f);
    if (f < 200.0f) return 0.861f + 0.00105f * (f - 100.0f);
    if (f < 300.0f) return 0.966f + 0.00034f * (f - 200.0f);
    return 1.0f;
}

// Head (high-shelf) weighting.
float head_weight(float f) {
    // Flat below 500 Hz, then rising to a constant 1.5849 (about 4 dB) from 5 kHz on. For example,
    // 1,200 Hz gives 1.08 + 0.00045 * 200 = 1.17.
    if (f < 500.0f) return 1.0f;
    if (f < 800.0f) return 1.0f + 0.000133333f * (f - 500.0f);
    if (f < 1000.0f) return 1.04f + 0.0002f * (f - 800.0f);
    if (f < 1400.0f) return 1.08f + 0.00045f * (f - 1000.0f);
    if (f < 2000.0f) return 1.26f + 0.000233333f * (f - 1400.0f);
    if (f < 3000.0f) return 1.42f + 0.00011f * (f - 2000.0f);
    if (f < 5000.0f) return 1.53f + 0.00002745f * (f - 3000.0f);
    return 1.5849f;
}

}  // namespace

// Refills bin_weight, one amplitude factor per FFT bin, and returns true only when the table was
// rewritten. SetupParameters takes true as a reason for a full set-up, so returning true without a
// change would cost a full set-up in that block.
bool BandGainEngine::BuildWeighting() {
    LevelControlSettings* live = settings ? settings->level : nullptr;
    if (!live) {
        // Without a level record the weighting is only switched off. The table and its keys stay,
        // so they can be used again when a record with the same switches returns.
        weighting_on = 0;
        return false;
    }
    const LevelControlSettings& l = *live;
    // The combined itu1770 switch turns on both the head and the bass part; each can also be set
    // alone.
    const bool head = (l.itu1770_head & 1) || (l.itu1770 & 1);
    const bool bass = (l.itu1770_bass & 1) || (l.itu1770 & 1);
    const bool peq = (l.peq_on & 1) != 0;
    // One bit per part makes the cache key: head and curve without bass give 1 + 4 = 5.
    const int32_t flags = (head ? 1 : 0) | (bass ? 2 : 0) | (peq ? 4 : 0);
    // Set before the early return below, because an unchanged key must still switch the weighting
    // back on after a block without a level record.
    weighting_on = flags != 0;
    // Bin 2048 is the top bin of the largest FFT, 4,096 points, which FollowFraming enforces as
    // the upper limit.
    const int32_t bins = std::min(analysis_size / 2, 2048);
    bool curve_new = false;
    if (peq) {
        // Response slot by the engine's role, so that engines of different
        // roles sharing one curve record keep their own tables.
        const BandGainSettings& s = *settings;
        // The construction flag moves the slot by one within a role, so two engines that differ
        // only in this bit get separate tables.
        const int32_t c = construction_flag & 1;
        int32_t slot;
        // The first role flag that is set wins, so the order of these tests matters. With
        // alternative_rules, amplification_relative and the construction flag set, and
        // skip_post_limit clear, the slot is 175 + 1 = 176.
        if (s.skip_post_limit & 1) slot = (level_flag ? 169 : 171) + c;
        else if (s.alternative_rules & 1) slot = ((s.amplification_relative & 1) ? 175 : 173) + c;
        else if (s.aligned_output & 1) slot = 177 + c;
        else if (s.extra_weighting & 1) slot = 179 + c;
        else slot = c ? 21 : 14;
        // The pending flag is handed over once and cleared on the next line. A non-zero result
        // counts as a new response and must bypass the key test below, since the key holds only
        // switches, rate and size and not the content of the curve.
        curve_new = live->peq.Update(analysis_size, peq_response, slot, response_pending, sample_rate) != 0;
        response_pending = 0;
    }
    if (!curve_new && flags == weighting_key_flags && sample_rate == weighting_key_rate &&
        analysis_size == weighting_key_size) {
        return false;
    }
    // The keys are stored before the fill, so the next block with the same switches, rate and size
    // returns early.
    weighting_key_flags = flags;
    weighting_key_rate = sample_rate;
    weighting_key_size = analysis_size;
    // The loop includes `bins` itself, so the table holds one entry more than half the FFT size,
    // up to and including half the sample rate.
    for (int32_t k = 0; k <= bins; k++) {
        // Bin centre frequency. At 48 kHz and 4,096 points the bins are 11.72 Hz apart, so bin 4
        // lies at 46.9 Hz and falls into the 40 to 50 Hz bass segment.
        const float f = static_cast<float>(k) * sample_rate / static_cast<float>(analysis_size);
        float w = 1.0f;
        // Bass acts below 300 Hz and head from 500 Hz, so the two plain assignments cannot
        // overwrite each other; between them the weight stays 1.0.
        if (bass && f < 300.0f) w = bass_weight(f);
        if (head && f >= 500.0f) w = head_weight(f);
        // The curve response is in dB and is multiplied on top of the two standard weightings.
        if (peq) w *= std::pow(10.0f, 0.05f * peq_response[k]);
        // A curve value that is not finite, or that overflows the power, falls back to a neutral
        // weight, so it cannot spread into the detector sums.
        bin_weight[k] = std::isfinite(w) ? w : 1.0f;
    }
    return true;
}

// Builds the two control-rate windows from the full-rate source. `len` and `ovl` are in samples;
// control_shift, control_factor and control_factor_inv must already be set for this block, which
// is why DeriveDetection calls it after choosing the control rate. A null source counts as a
// window of ones.
void BandGainEngine::BuildWindows(int32_t len, int32_t ovl) {
    const int32_t shift = control_shift;
    const int32_t f = control_factor;
    // The last source sample stands for the whole window in the key; the max keeps the index at 0
    // for an empty block.
    const float last = window_source ? window_source[std::max(len - 1, 0)] : 1.0f;
    const int32_t m = len >> shift;
    const int32_t o = ovl >> shift;
    // Overlap and shift share one integer: 16 control steps at shift 4 give 16 * 8 + 4 = 132. The
    // same overlap count at another shift therefore still causes a rebuild.
    const int32_t key_o = o * 8 + shift;  // shift < 8
    if (last != window_source_key || m != block_window_key_m || key_o != block_window_key_o) {
        window_source_key = last;
        // Decimated window: the source averaged over each control step.
        for (int32_t i = 0; i < m; i++) {
            // A plain mean over one control step. With a factor of 16, entry 3 averages source
            // samples 48 to 63.
            float sum = 0.0f;
            for (int32_t j = 0; j < f; j++) sum += window_source ? window_source[i * f + j] : 1.0f;
            decimated_window[i] = sum * control_factor_inv;
        }
        // Block window: 1.0 over the new samples, the source over the overlap
        // that the next block processes again; zero padding on both sides for
        // the RMS sums.
        const int32_t k = m - o;
        // The pointer is moved past the left padding, so bw[-1] and below are valid zeros and the
        // RMS sums can reach over the block edges without tests.
        float* bw = block_window + kRmsHalfMax;
        // Clears the full length and not just the new one, or a shorter block would leave the tail
        // of an earlier, longer window behind.
        std::fill(block_window, block_window + kBandStride + 2 * kRmsHalfMax + 1, 0.0f);
        for (int32_t i = 0; i < m; i++) {
            // With 64 control steps and an overlap of 16, entries 0 to 47 are 1.0 and 48 to 63
            // take the source. These are single source samples at each step's start, not the means
            // used above.
            bw[i] = i < std::min(k, m) ? 1.0f : (window_source ? window_source[i << shift] : 1.0f);
        }
        block_window_key_m = m;
        block_window_key_o = key_o;
        // A real key of step 8 is positive because it holds the window length in its upper bits,
        // so -1 cannot match and rms_norm is computed again in the same set-up.
        rms_window_key = -1;  // the normalisation depends on the block window
    }
}

// Tabulates (1 / (z - 1)) to the power p. `p0` is the slope of the gain curve and `phi` the
// feedback; feedback lowers the power, for example 0.5 with phi 1 gives 0.5 * sqrt(0.5) = 0.354.
// The table depends on p alone, so p is the whole key.
void BandGainEngine::BuildLimiterPowers(float p0, float phi) {
    const float p = p0 * std::pow(1.0f - 0.5f * phi, p0);
    if (p == limiter_power_key) return;
    limiter_power_key = p;
    for (int32_t k = 0; k < 514; k++) {
        // Steps through z by its float bits: 2^19 is one sixteenth of an octave, so a reader can
        // form the index from the bits without a logarithm. Entry 16 is z = 2, entry 24 is z = 3,
        // and entry 512 is z = 2^32.
        const uint32_t bits = 0x3F800000u + (static_cast<uint32_t>(k) << 19);
        float z;
        std::memcpy(&z, &bits, sizeof z);
        // Entry 0 has z = 1, where the quotient would be infinite; the floor holds its base at
        // 10,000. Entry 24 gives 0.5 to the power p.
        limiter_power_table[k] = std::pow(1.0f / std::max(z - 1.0f, 0.0001f), p);
    }
}

// Fills the adaptive fields and the inputs of the adaptive kernels. `g` and `h` are the soft and
// hard gate levels chosen in step 19. It reads the finished gain curve, knee, base_level and
// computer 0's coefficients, so it has to run after all of them, as FinishGainComputers does.
void BandGainEngine::BuildAdaptiveFields(float g, float h) {
    const BandGainSettings& s = settings_copy;
    const LevelControlSettings& l = level_settings_copy;
    AdaptiveFields& a = adaptive_fields;
    const float fs = std::max(sample_rate, 1.0f);
    // Control values per second: 48 kHz at a factor of 16 gives 3,000.
    const float r = std::max(fs / static_cast<float>(control_factor), 1.0f);
    // Rates given for 16 samples are converted with this exponent; it is 1 at a control factor of
    // 16 and 1/16 at full rate.
    const float q = static_cast<float>(control_factor) / 16.0f;
    const float kk = knee_factor;
    a.adaptive_release_speed = s.ADAPTIVE_dynamic_release_speed;
    a.adaptive_boost_excess = s.ADAPTIVE_dynamic_threshold_max_boost - 1.0f;
    // Setting 1 gives shape 1, settings 2 and 3 give -1, anything else 0. The odd flag below
    // separates 2 from 3.
    a.adaptive_window_shape = s.ADAPTIVE_square_window == 1 ? 1
                              : (s.ADAPTIVE_square_window == 2 || s.ADAPTIVE_square_window == 3) ? -1
                                                                                                 : 0;
    a.adaptive_window_odd = static_cast<uint8_t>(s.ADAPTIVE_square_window & 1);
    a.adaptive_gate = s.ADAPTIVE_green_line_gate;
    // The soft level alone decides whether this gate is on. When it is off, the hard level drops
    // to -10000, far below the soft one; when on, the soft level is raised where needed so that it
    // does not fall below the hard one.
    a.adaptive_soft_gate_on = s.ADAPTIVE_green_line_soft_gate > 0.0f;
    a.adaptive_hard_gate = a.adaptive_soft_gate_on ? s.ADAPTIVE_green_line_hard_gate : -10000.0f;
    a.adaptive_soft_gate = a.adaptive_soft_gate_on
                               ? std::max(s.ADAPTIVE_green_line_soft_gate, s.ADAPTIVE_green_line_hard_gate + 1e-05f)
                               : std::max(s.ADAPTIVE_green_line_soft_gate, -10000.0f);
    const float td = s.adaptive_decay_time;
    // The decay time used is a tenth of the setting unless the minimum is larger. With 2 s, no
    // minimum and 3,000 control values per second, it is 0.2 s, the rate is 1/600 per step and the
    // exponent -2 / 0.2 = -10. A setting of 10 or more makes the rate zero.
    const float md = std::max(0.1f * td, s.adaptive_decay_min);
    a.adaptive_decay_rate = td < 10.0f && md > 0.0f ? 1.0f / (md * r) : 0.0f;
    a.adaptive_decay_exponent = -td / std::max(std::max(0.001f * td, md), 1e-9f);
    // A soft level of 0.3 or below means no gate; the low bound then moves to -10000 instead of
    // following `h`.
    a.adaptive_gate_on = g > 0.3f;
    a.adaptive_gate_low = g > 0.3f ? h * kk / 32768.0f : -10000.0f;
    a.adaptive_gate_high = g > 0.3f ? std::max(g * kk / 32768.0f, a.adaptive_gate_low + 1e-05f)
                                    : std::max(g * kk / 32768.0f, -10000.0f);
    a.adaptive_low = s.adaptive_threshold_low;
    // Held at or above the low threshold, so a record with the pair swapped still gives an ordered
    // range.
    a.adaptive_high = std::max(s.adaptive_threshold_high, s.adaptive_threshold_low + 1e-05f);
    a.adaptive_gate_rate = (s.own_adaptive_gate_speed & 1) ? s.adaptive_gate_speed : 1.0f;
    a.adaptive_target_ratio = s.rate2_target_ratio / kk;
    // Curve position where the gain reaches v.
    float v = s.threshold_stop * 7.68805e-06f;
    // In adaptive mode the wanted gain is capped at 1.0 before it is brought to the knee's scale.
    if (adaptive) v = std::min(v, 1.0f);
    v /= kk;
    const float scale = static_cast<float>(kBandGainCurveScale);
    // The default of 1.25 and anything below it mean no stop, so the position is 0 and the curve
    // is not searched.
    if (s.threshold_stop <= 1.25f) {
        a.stop_position = 0.0f;
    } else {
        int32_t i = 0;
        while (i < 2047 && !(curve_gain[i] >= v)) i++;
        // When the curve does not reach v, or already does so at entry 0, there is no pair of
        // entries to interpolate between and v itself serves as the position.
        if (!(curve_gain[i] >= v) || i == 0) {
            a.stop_position = v;
        } else {
            // Linear interpolation between the two entries around v: with 0.20 at entry 100, 0.24
            // at 101 and v = 0.21 the position is 100.25 / scale. A flat or falling pair takes
            // entry i, which avoids a division by zero.
            const float lo = curve_gain[i - 1], hi = curve_gain[i];
            a.stop_position = (lo <= v && v <= hi && hi - lo > 0.0f)
                                  ? (static_cast<float>(i - 1) + (v - lo) / (hi - lo)) / scale
                                  : static_cast<float>(i) / scale;
        }
    }
    const bool il = s.ADAPTIVE_iltellilimit_offset < 1024.0f;
    a.intellilimit_on = il;
    // Switched off, the offset becomes a very large number rather than zero, and its square is
    // written out to match, so code that uses the two needs no separate off case.
    a.intellilimit_offset = il ? s.ADAPTIVE_iltellilimit_offset : 1.024e9f;
    a.intellilimit_offset_sq = il ? a.intellilimit_offset * a.intellilimit_offset : 1.048576e18f;
    // Divided by at least 1, so the divider can shorten this value but not lengthen it.
    a.adaptive_attack = l.downspeed * l.downspeed_scale * 0.25f / std::max(s.attack_divider, 1.0f);
    const float den = a.intellilimit_offset_sq * s.ADAPTIVE_iltellilimit_speedup;
    // The quotient is held at 1 or above, and a zero speed-up gives 1 instead of a division by
    // zero.
    a.intellilimit_ratio = den > 0.0f ? std::max(a.adaptive_attack / den, 1.0f) : 1.0f;
    // Times below 0.05 s count as 0.05 s; both forms give 0.1 there, so the setting has no jump.
    const float z = s.ADAPTIVE_variance_time_sec < 0.05f ? 0.1f : 2.0f * s.ADAPTIVE_variance_time_sec;
    a.variance_rate = 256000.0f / (fs * z);
    a.adaptive_double_squared = s.ADAPTIVE_double_squared_variances;
    a.adaptive_nonlinear_release = s.nonlinearRelease;
    a.adaptive_progressive_release = s.ADAPTIVE_progressiveRelease & 1;
    a.adaptive_boost_sq = s.ADAPTIVE_dynamic_threshold_max_boost * s.ADAPTIVE_dynamic_threshold_max_boost;
    // Turns a fraction per 16 samples into one per control step. A setting of 100 gives 0.01 at a
    // factor of 16 and 1 - 0.99^(1/16) = 0.00063 at full rate, so the speed over time stays the
    // same. The inner max keeps the power's base from going negative.
    a.dynamic_control_rate = 1.0f - std::pow(std::max(1.0f - 0.0001f * s.ADAPTIVE_dynamic_control, 0.0f), q);
    const float cs[4] = {0.0008f, 0.0004f, 0.0002f, 0.0001f};
    for (int j = 0; j < 4; j++) {
        a.variance_rates[j] = 1.0f - std::pow(std::max(1.0f - cs[j] * a.variance_rate, 0.0f), q);
    }
    a.adaptive_step = 1.5625e-06f * static_cast<float>(control_factor);
    // The cap at 0.5 keeps the square root on the next line real. The spread falls from 0.6 at
    // speed 0 to 0 at speed 0.5.
    a.window_center_speed = std::min(s.ADAPTIVE_window_center_speed, 0.5f);
    a.window_center_spread = std::sqrt(0.5f - a.window_center_speed) * 0.8485282f;

    // Fields of the adaptive kernel family (adaptive_setup.h holds the
    // derivations). The input gate takes the second pair on route A (and with
    // the alternative rules, as the other modes do, and where the record keeps
    // its own adaptive input gate there); the raw soft level decides whether it
    // is on. Band 0's attack and release coefficients and threshold
    // level come from the per-computer coefficients above.
    AdaptiveSetupInputs in;
    in.sample_rate = fs;
    in.decimation = control_factor;
    in.decimation_log2 = control_shift;
    // Number of new control steps in the block: 4,096 samples with 1,024 overlap at shift 4 give
    // 192. SetupParameters writes this again in every block.
    in.commit_point = std::max(block_length - block_overlap, 0) >> control_shift;
    in.knee_db = l.knee;
    in.window_db = l.window;
    in.ratio = l.ratio;
    in.downspeed = l.downspeed;
    in.downspeed_scale = l.downspeed_scale;
    const bool second_pair = (s.adaptive_route_a & 1) || (s.alternative_rules & 1) || (s.own_input_gate & 1);
    // Hard and soft level switch together, so a level from one pair is not combined with one from
    // the other.
    in.input_gate_hard = second_pair ? s.gate_threshold_alt : s.gate_threshold_hard;
    in.input_gate_soft = second_pair ? l.gate_aux : l.gate;
    (void)g;
    (void)h;
    in.level_threshold = base_level;
    // Computer 0's target is used and not kp.attack_coef, since that copy is refreshed only at the
    // end of SetupParameters.
    in.attack_coef = attack_coef_target[0];
    in.release_coef = kp.release_coef_scale[0];
    // The curve position found above, in curve units, serves as the gain floor.
    in.gain_floor = a.stop_position;
    in.route_a = s.adaptive_route_a & 1;
    in.route_b = s.adaptive_b & 1;
    in.peak = s.ADAPTIVE_peak;
    in.intellilimit_peak = s.ADAPTIVE_intellilimit_peak & 1;
    in.square_window = s.ADAPTIVE_square_window;
    in.window_center_speed = s.ADAPTIVE_window_center_speed;
    in.dynamic_release_speed = s.ADAPTIVE_dynamic_release_speed;
    in.max_boost = s.ADAPTIVE_dynamic_threshold_max_boost;
    // These go over as the record holds them; the limited versions above are for adaptive_fields
    // only.
    in.green_line_gate = s.ADAPTIVE_green_line_gate;
    in.green_line_hard_gate = s.ADAPTIVE_green_line_hard_gate;
    in.green_line_soft_gate = s.ADAPTIVE_green_line_soft_gate;
    in.green_line_s_gap_protection_booster = s.ADAPTIVE_green_line_s_gap_protection_booster;
    in.zizidu_escape_strength = s.ADAPTIVE_zizidu_escape_strength;
    // The two decay fields of the record serve here as the hold and the release time, and the
    // threshold pair below as the start and end of the sudden-drop range.
    in.hold_time = s.adaptive_decay_time;
    in.release_time = s.adaptive_decay_min;
    in.sudden_drop_threshold = s.adaptive_threshold_high;
    in.sudden_drop_threshold_end = s.adaptive_threshold_low;
    in.sudden_drop_on = s.own_adaptive_gate_speed & 1;
    in.sudden_drop_speedup = s.adaptive_gate_speed;
    in.intellilimit_offset = s.ADAPTIVE_iltellilimit_offset;
    in.intellilimit_speed = s.ADAPTIVE_iltellilimit_speedup;
    in.attack_divider = s.attack_divider;
    in.progressive_release = s.ADAPTIVE_progressiveRelease & 1;
    in.ratio_max = s.ratio_max;
    in.ratio_progressive = s.ratio_progressive & 1;
    in.ratio_progressive_updated = s.ratio_progressive_UPDATED & 1;
    // The four rate-2 settings are passed on unscaled; step 23 derives separate per-step values
    // from the same settings for the other kernels.
    in.gate_target_level = s.rate2_target_ratio;
    in.gate_target_dynamic_speed = s.rate2_speed_setting;
    in.gate_target_max_speed_db = s.rate2_limit_db;
    in.gate_target_hold = s.rate2_ramp_time;
    in.dynamic_control = s.ADAPTIVE_dynamic_control;
    in.variance_time = s.ADAPTIVE_variance_time_sec;
    in.double_squared_variances = s.ADAPTIVE_double_squared_variances;
    in.nonlinear_release = s.nonlinearRelease;
    in.release_hold_on = s.release_hold_on & 1;
    in.release_hold_ms = s.release_brake;
    ComputeAdaptiveParams(in, adaptive_params);
    // The inputs carry no table pointers, so the two tables are attached after the parameters are
    // computed. They point into the engine's own arrays, which later set-ups rewrite in place.
    adaptive_params.gain_curve = curve_gain;
    adaptive_params.attack_weight = curve_table;
}

// Builds the static curve in three stages: curve_exponent and curve_raw from the slopes,
// curve_gain with the knee applied, and curve_gain_pow for the feedback law. `slope` is the
// exponent near full level and `top_slope` the one it moves towards; `p1` and `p2` bound the power
// used with squared feedback. Nothing is done while the key is unchanged.
void BandGainEngine::BuildCurveTables(float slope, float top_slope, float base_ratio, float fb, float p1, float p2,
                                      bool progressive, bool per_entry) {
    const LevelControlSettings& l = level_settings_copy;
    const BandGainSettings& s = settings_copy;
    const float k = knee_factor;
    CurveKey key{};
    key.knee = k;
    key.base_ratio = base_ratio;
    key.slope = slope;
    key.ratio_max_at = s.ratio_max_at;
    key.power = p1;
    key.top_slope = top_slope;
    key.progressive = progressive;
    key.per_entry = per_entry;
    // The feedback value enters the key by its bits, in line with the byte comparison that
    // follows.
    std::memcpy(&key.feedback_bits, &fb, sizeof fb);
    if (std::memcmp(&key, &curve_key, sizeof key) == 0) return;
    curve_key = key;
    (void)l;

    const int32_t n = kBandGainCurveSize;
    const float scale = static_cast<float>(kBandGainCurveScale);
    // A ratio of 1,000 or more counts as infinite, so the exponent is exactly 1.
    const float s0 = base_ratio >= 1000.0f ? 1.0f : slope;
    // The recursion below looks at the two entries above the current one, so entries n and n + 1
    // must exist before it starts. The interpolation further down also reads entry n + 1.
    curve_raw[n] = curve_raw[n + 1] = 1.0f;
    curve_exponent[n] = curve_exponent[n + 1] = s0;
    const float at = std::max(s.ratio_max_at, 0.1f);
    // Runs from the top down because each value is built on the one above it. A constant exponent
    // e gives x^e: with 0.5, the value at x = 0.25 is 0.5.
    for (int32_t i = n - 1; i >= 0; i--) {
        const float xi = static_cast<float>(i) / scale;
        const float xi1 = static_cast<float>(i + 1) / scale;
        float e;
        if (!progressive) {
            // Extends the two entries above in a straight line to estimate this entry's value
            // before its exponent is known, with a floor at 0.01 (-40 dB). The depth in dB over
            // `at` is the weight: an estimate of -5 dB with `at` = 10 lies halfway between the two
            // slopes.
            const float ext = std::max(2.0f * curve_raw[i + 1] - curve_raw[i + 2], 0.01f);
            const float w = std::clamp(-db_of(ext) / at, 0.0f, 1.0f);
            e = (1.0f - w) * s0 + w * top_slope;
        } else {
            // In progressive mode the exponent is linear in position: s0 at x = 1, top_slope at x
            // = 0.
            e = s0 * xi + top_slope * (1.0f - xi);
        }
        curve_exponent[i] = e;
        // Multiplies by (xi / xi1)^e, the local power law between two entries. Entry 0 is set to
        // zero outright for a positive exponent; with an exponent of 0 it repeats entry 1.
        curve_raw[i] = i == 0 && e > 0.0f ? 0.0f : curve_raw[i + 1] * std::pow(xi, e) * std::pow(xi1, -e);
    }
    const float ln_k = std::log(k);
    bool bounded = true;
    for (int32_t j = 0; j < 4 * n + 2; j++) {
        const float u = static_cast<float>(j) / scale;
        float up;
        if (u > k) {
            up = 1.0f;
        } else if (u > 1.0f / k && ln_k > 0.0f) {
            // Soft knee, a straight line over log(u) from 1/k up to k. It meets the neighbouring
            // pieces: u = 1/k gives 1/k and u = k gives 1. With k = 2, u = 1 gives 0.5 + 0.25 =
            // 0.75. A knee factor of 1 has a zero logarithm and skips this branch, leaving a hard
            // knee.
            up = 1.0f / k + (1.0f - 1.0f / k) * 0.5f * (std::log(u) / ln_k + 1.0f);
        } else {
            up = u;
        }
        const float p = std::min(up, 1.0f) * static_cast<float>(n);
        const int32_t i = std::min(static_cast<int32_t>(p), n);
        // Linear interpolation in curve_raw. At full level p equals n, and the partner entry n + 1
        // is the extra one set at the start.
        float g = (p - static_cast<float>(i)) * curve_raw[i + 1] + (static_cast<float>(i + 1) - p) * curve_raw[i];
        // Entry 0 is often an exact zero; the small value keeps the gain entry non-zero.
        if (g == 0.0f) g = 0.0001f;
        curve_gain[j] = g;
        // A NaN also fails this comparison, so the flag tells the kernels that the table holds
        // neither NaN nor infinity nor extreme values.
        bounded = bounded && std::fabs(g) <= 1e30f;
        float power = p1;
        if (per_entry) {
            // With squared feedback each entry gets its own power. An exponent giving pk = p1
            // yields p1, one giving p2 yields nearly p2, and the values between are bent towards
            // p2: p1 = 1.5, p2 = 2 and pk = 1.75 give about 1.875. The 0.00001 keeps the divisor
            // from vanishing when p1 and p2 are equal.
            const float pk = 1.0f + fb * curve_exponent[std::min(j, n)];
            const float den = p2 + 1e-05f - p1;
            const float t = std::fabs(den) > 0.0f ? (p2 + 1e-05f - pk) / den : 1.0f;
            power = (1.0f - t) * p2 + t * pk;
        }
        curve_gain_pow[j] = std::pow(g, power);
    }
    kp.curve_gain_bounded = bounded;
}

// Builds the rise from 0 towards 1 over n samples, followed by ones. With n = 8 the first entries
// are 0, 0.125, 0.25; with n = 0 the whole table is 1.0 and there is no ramp.
void BandGainEngine::BuildLimitRamp(int32_t n) {
    if (n == ramp_key_n && analysis_size == ramp_key_size) return;
    ramp_key_n = n;
    ramp_key_size = analysis_size;
    const int32_t total = std::min(n + analysis_size + 32, kBandGainRampEntries);
    for (int32_t i = 0; i < total; i++) {
        limit_ramp[i] = i < n ? static_cast<float>(i) / static_cast<float>(n) : 1.0f;
    }
    // The rest is filled too, so reading past the used part finds full level and not an older
    // ramp.
    for (int32_t i = total; i < kBandGainRampEntries; i++) limit_ramp[i] = 1.0f;
    for (int32_t j = 0; j + 3 < kBandGainRampEntries; j += 4) {
        // Reversed within each group of four only: entries 0, 1, 2, 3 are stored as 3, 2, 1, 0,
        // while the groups keep their order.
        for (int m = 0; m < 4; m++) limit_ramp_rev[j + m] = limit_ramp[j + 3 - m];
    }
}

// Claims the working buffers for one block from scratch_pool, which must be this block's pool. It
// returns false when the pool or any claim is missing.
bool BandGainEngine::ClaimSets() {
    float** sets[] = {&detector_set,      &band_signal_set,  &detector_set_b,     &smooth_source_set,
                      &smooth_target_set, &aligned_gain_set, &coupled_gain_set,   &band_gain_buffers[0],
                      &band_gain_buffers[1]};
    bool ok = scratch_pool != nullptr;
    for (float** s : sets) {
        *s = scratch_pool ? claim_ss(scratch_pool) : nullptr;
        // A failed claim does not end the loop, so every pointer is rewritten and none still shows
        // a buffer from the previous block.
        ok = ok && *s != nullptr;
    }
    // The kernels see these buffers through kp, so the copies must follow each new claim.
    kp.band_gain_buffers[0] = band_gain_buffers[0];
    kp.band_gain_buffers[1] = band_gain_buffers[1];
    return ok;
}

// 1. The framing: block length, overlap, rate and FFT size.
void BandGainEngine::FollowFraming(const BlockFormat& block) {
    // 1. Geometry. Channel buffers hold 4,224 samples, so blocks are at most
    // 4,096 long.
    const float fs = block.rate > 0.0f ? block.rate : 48000.0f;
    // FFT sizes are held to 32 .. 4,096 points, then the length to the FFT size, then the overlap
    // to the length. A request of log2 14 with 5,000 samples becomes 4,096 and 4,096, so the later
    // subtraction of overlap from length cannot go negative.
    const int32_t log2n = std::clamp(block.log2_size, 5, 12);
    const int32_t len = std::clamp(block.length, 0, 1 << log2n);
    const int32_t ovl = std::clamp(block.overlap, 0, len);
    // Compared before the members are overwritten. The flag stays readable for this block, and
    // SetupParameters takes it as a reason for a full set-up.
    geometry_changed = len != block_length || ovl != block_overlap || fs != sample_rate || log2n != fft_.log2_size;
    if (geometry_changed) {
        block_length = len;
        block_overlap = ovl;
        sample_rate = fs;
        SetBlockSizeLog2(log2n);
    }
    analysis_size = 1 << log2n;
}

// Steps 4 to 13: mode, control rate, windows, ratio, symmetry, feedback,
// time constant, curve powers, the RMS window and the second group.
void BandGainEngine::DeriveDetection(SetupTerms& terms, float fs, int32_t len, int32_t ovl) {
    // Works on the engine's copies of the records, which SetupParameters refreshes just before
    // this call; what later steps need is handed on in `terms`.
    const BandGainSettings& s = settings_copy;
    const LevelControlSettings& l = level_settings_copy;
    // 4. Mode and flags.
    adaptive = (s.force_adaptive & 1) || l.Type12 == 3 || l.Type12 == 7;
    // Limiter type 3 is judged by the adaptive limiter's own setting, where 1024 means off; the
    // other types look at the clip level.
    limit_active = s.legacy_limiter == 3 ? s.ADAPTIVE_limiter < 1024.0f : l.clip < kClipOff;
    // Adaptive mode overrides the record's detection type with 9, which also makes it an energy
    // type with symmetry possible.
    const int32_t type = adaptive ? 9 : l.DetectionType;
    mode_class = type;
    energy = type == 5 || type == 6 || type == 9 || type == 10;

    // 5. Control rate.
    const int32_t rms_length = std::max(s.rms_size, adaptive ? 1 : 0);
    int32_t shift = 0;
    if (adaptive) {
        // The adaptive mode has its own rule for the control rate and ignores allow_SPEEDUP. Of
        // the other types, 7 always runs at one value per 16 samples, while the rest need a flag.
        shift = AdaptiveControlShift(s.ADAPTIVE_peak, s.ADAPTIVE_intellilimit_peak, control_shift_request);
    } else if (type == 7) {
        shift = 4;
    } else if ((s.allow_SPEEDUP & 1) && (type == 1 || type == 4 || type == 5 || type == 6 || type == 8 || type == 9)) {
        shift = 4;
    } else if (rms_length > 0 && (s.alternative_rules & 1) && !(s.no_symmetry & 1)) {
        shift = 4;
    }
    // Keep at least one control value per block.
    while (shift > 0 && (len >> shift) < 1) shift--;
    // The shift, factor and inverse are used together by the windows and by every rate below, so
    // they are set as one group before any of them is read.
    control_shift = shift;
    control_factor = 1 << shift;
    upsample_gain = control_factor > 1;
    control_factor_inv = 1.0f / static_cast<float>(control_factor);
    const float r = std::max(fs / static_cast<float>(control_factor), 1.0f);

    // 6. Rate weights and windows.
    SetCurvePower(nullptr, 0);
    BuildWindows(len, ovl);

    // 7. Ratio.
    const float ratio = l.ratio;
    // The exponent of the gain curve: ratio 4 gives 0.75, and a ratio of 1 or less gives 0, that
    // is no gain change.
    float slope = 1.0f - 1.0f / std::max(ratio, 1.0f);
    float top = s.ratio_max;
    float base_ratio = ratio;
    bool progressive = false;
    // Adaptive mode drops the progressive ratio when ratio_max lies below the ratio, since the
    // ratio would then shrink.
    if ((s.ratio_progressive & 1) && !(adaptive && s.ratio_max < ratio)) {
        progressive = true;
        // Two forms. The plain one starts at ratio 1 and rises to `ratio`; the updated one starts
        // at `ratio` and rises to ratio_max. With 4 and 10 they run from 1 to 4 and from 4 to 10.
        if (!(s.ratio_progressive_UPDATED & 1)) {
            slope = 0.0f;
            base_ratio = 1.0f;
            top = ratio;
        }
    }
    const float slope_top = progressive ? 1.0f - 1.0f / std::max(top, 1.0f) : slope;
    // The largest of the ratios and at least 1, so the slope derived from it lies between 0 and 1.
    const float m_top = std::max({top, ratio, 1.0f});
    const float s_top = (top >= 1000.0f || base_ratio >= 1000.0f) ? 1.0f : 1.0f - 1.0f / m_top;

    // 9. Symmetry.
    uint8_t symmetry = 0;
    if (type == 8 || type == 9 || type == 10) {
        // Types 8 to 10 are symmetric unless no_symmetry is set together with alternative_rules or
        // skip_post_limit; no_symmetry alone has no effect here.
        symmetry = ((s.alternative_rules & 1) || (s.skip_post_limit & 1)) && (s.no_symmetry & 1) ? 0 : 1;
    }

    // 10. Feedback and level compensation.
    // The density (0.25 .. 4 on its pages) at most 100: a file value far
    // beyond it would make the compensation and the gains infinite. The
    // level drive (the EQ compressors measure their bands hotter) is not
    // held.
    const float d = std::max(std::min(l.DensityDrive, 100.0f) * s.level_drive, 0.01f);
    const float rr = progressive ? std::max(top, 1.0f) : std::max(ratio, 1.0f);
    float fb, x;
    if (!(s.feedback_pow2 & 1)) {
        fb = l.feedback;
        // The level change left after compression, in dB: a density of 2 (6.02 dB) at ratio 4
        // without feedback leaves 1.5 dB. Feedback makes the compression weaker, so its term adds
        // to that.
        x = db_of(d) * (1.0f / rr + fb * fb * std::sqrt(std::max(slope_top, 0.0f)) * slope_top * 0.5f);
    } else {
        fb = 1.0f;
        x = db_of(d) * (1.0f / rr);
    }
    // Undoes that change plus half the window: 1.5 dB and a 6 dB window give -4.5 dB, a factor of
    // about 0.595.
    level_compensation = std::pow(10.0f, -(x + l.window * 0.5f) / 20.0f);
    // Adaptive mode leaves the window out and runs without feedback. The zero has to be set here,
    // before the curve powers and the kernel field take `fb`.
    if (adaptive) {
        level_compensation = std::pow(10.0f, -x / 20.0f);
        fb = 0.0f;
    }

    // 11. Held-gain time constant; a time of 0 or below means off.
    const bool tc_on = l.window != 0.0f && s.extra_time_constant <= 99.999f && s.extra_time_constant > 0.0f;
    // The in-class value of 100 s is above the limit and so gives 0, no drift. With 2 s at 3,000
    // control values per second the coefficient is 1/6000.
    kp.extra_tc_coef = tc_on ? std::min(1.0f / (s.extra_time_constant * r), 1.0f) : 0.0f;
    // The limits are factors per second, so the r-th root gives the factor per control step: 1,000
    // at 3,000 steps gives about 1.0023 up, and the fall uses the reciprocal, about 0.9977.
    kp.rise_per_sample = std::pow(std::max(s.rise_limit, 1.0f), 1.0f / r);
    kp.fall_per_sample = std::pow(1.0f / std::max(s.fall_limit, 1.0f), 1.0f / r);

    // 12. Curve powers.
    float p1 = 1.0f, p2 = 1.0f;
    const bool per_entry = (s.feedback_pow2 & 1) && !adaptive;
    if (per_entry) {
        // Squared feedback sets `fb` to 1, so ratio 4 gives a power of 1.75 and an infinite ratio
        // gives 2.
        p1 = base_ratio >= 1000.0f ? 1.0f + fb : 1.0f + fb * slope;
        p2 = top >= 1000.0f ? 1.0f + fb : 1.0f + fb * (1.0f - 1.0f / m_top);
    }

    // 8. RMS window of the energy detectors and its normalisation per
    // control step (sum of the window over the part inside the block).
    rms_on = (type == 5 || type == 6 || type == 9) && rms_length > 0 &&
             !((s.alternative_rules & 1) && (s.no_symmetry & 1));
    {
        int32_t rms_h = 0;
        float wlen = 1.0f;
        if (rms_on) {
            // Half the window time in samples, held to the FFT size: 10 ms at 48 kHz gives 240. At
            // a factor of 16 this leads to w = 360 + 8 = 368, a half width of 22 control steps and
            // a window length of 23.
            const float h0 = std::min(static_cast<float>(analysis_size), fs * 0.0005f * static_cast<float>(rms_length));
            const int32_t w = static_cast<int32_t>(1.5f * h0) + control_factor / 2;
            rms_h = std::clamp((w - 1) >> shift, 0, static_cast<int32_t>(kRmsHalfMax));
            wlen = std::max(static_cast<float>(w) / static_cast<float>(control_factor), 1.0f);
        }
        // Packs half width, shift and whole window length into one number; for that example 22 *
        // 32 + 4 in the lower part and 23 from bit 20 up.
        const int32_t key = rms_h * 32 + shift + (static_cast<int32_t>(wlen) << 20);
        if (key != rms_window_key) {
            rms_window_key = key;
            rms_half = rms_h;
            float* rw = rms_window + kRmsHalfMax;
            // A squared cosine centred on k = 0, with 1.0 in the middle and values near zero at
            // both ends. Without RMS the half width is 0 and the single entry is 1.0.
            for (int32_t k = -rms_h; k <= rms_h; k++) {
                const float sn = rms_h > 0 ? std::sin(3.14159265f * (0.5f + static_cast<float>(k) * 0.5f / wlen)) : 1.0f;
                rw[k] = sn * sn;
            }
            const float* bw = block_window + kRmsHalfMax;
            const int32_t m_ctl = len >> shift;
            for (int32_t i = 0; i < m_ctl; i++) {
                double sum = 0.0;
                // The bounds keep i + k inside the block. Near the edges part of the window falls
                // outside, and the smaller sum gives a larger factor, so a steady level reads the
                // same at the edge as in the middle. A sum of practically zero gives 0 rather than
                // infinity.
                for (int32_t k = std::max(-rms_h, -i); k <= rms_h && i + k < m_ctl; k++) sum += rw[k] * bw[i + k];
                rms_norm[i] = sum > 1e-12 ? static_cast<float>(1.0 / sum) : 0.0f;
            }
        }
    }

    // 13. Second group.
    const uint8_t second = adaptive ? 0 : (s.second_group & 1);
    // Neutral value for engines with neither a second group nor the level flag, because base_level
    // may be multiplied by it in step 17.
    second_group_gain = 1.0f;
    if (second || level_flag) {
        const float ga = l.downspeed * l.downspeed_scale * 0.25f;
        const float gb = std::max(l.upspeed * l.upspeed_scale, 1e-6f);
        const float dv = std::max(s.release_divider, 1.0f);
        // Compares the main group's attack and release balance with the second group's, on a
        // logarithmic scale. Only a positive difference counts, and the slope scales it: 4 dB at
        // ratio 4 gives a gain of 3 dB, about 1.41.
        const float u = 2.06f * std::log(std::max(ga / (std::max(s.attack_divider, 1.0f) * gb * 0.4f / dv), 1e-30f));
        const float v = 2.06f * std::log(std::max(s.second_group_attack * 0.625f * dv / gb, 1e-30f));
        second_group_gain = from_db(std::max(u - v, 0.0f) * slope);
        if (second) {
            // Holding v at -6 or above limits the shift that goes into the offset, low and high
            // levels, while second_group_gain above uses the full difference.
            const float dd = std::max(u - std::max(v, -6.0f), 0.0f);
            second_group_offset_gain = from_db(s.second_group_level_db + level_offset_db + slope * dd);
            second_group_low_gain = from_db(s.second_group_low_db + slope * dd);
            second_group_high_ratio =
                std::max(from_db(s.second_group_high_db + slope * dd) / second_group_low_gain, 1.1f);
            // The ratio of the larger to the smaller gain, so it is at least 1 whichever is
            // higher. Equal gains give a rate of 1; as they move apart the rate falls until it
            // meets the floor of 0.1 per second.
            const float qq = std::max(second_group_offset_gain, second_group_low_gain) /
                             std::max(std::min(second_group_offset_gain, second_group_low_gain), 1e-30f);
            second_group_rate = std::max(0.1f / r, std::pow(0.05f / r, qq - 1.0f));
            second_group_speed = s.second_group_speed;
        }
    }
    terms.type = type;
    terms.rms_length = rms_length;
    terms.r = r;
    terms.ratio = ratio;
    terms.slope = slope;
    terms.base_ratio = base_ratio;
    terms.progressive = progressive;
    terms.m_top = m_top;
    terms.s_top = s_top;
    terms.symmetry = symmetry;
    terms.d = d;
    terms.fb = fb;
    terms.p1 = p1;
    terms.p2 = p2;
    terms.per_entry = per_entry;
    terms.second = second;
}

// Steps 14 to 23: knee, gain curve, copies, level scales, speed limits,
// gate, start levels, the number of gain computers and the rate-2 scalars.
void BandGainEngine::DeriveLevelsAndSpeeds(SetupTerms& terms, float fs) {
    // Turns the terms of DeriveDetection into levels and per-step limits. The order matters: the
    // knee comes before the curve, and the slope and d before base_level, which the start levels
    // and the gain computers then use.
    const BandGainSettings& s = settings_copy;
    const LevelControlSettings& l = level_settings_copy;
    int32_t& type = terms.type;
    float& r = terms.r;
    float& slope = terms.slope;
    float& base_ratio = terms.base_ratio;
    bool& progressive = terms.progressive;
    float& m_top = terms.m_top;
    float& s_top = terms.s_top;
    uint8_t& symmetry = terms.symmetry;
    float& d = terms.d;
    float& fb = terms.fb;
    float& p1 = terms.p1;
    float& p2 = terms.p2;
    bool& per_entry = terms.per_entry;
    uint8_t& second = terms.second;
    // 14. Attack slow-down level and knee.
    kp.attack_slowdown_level = std::pow(10.0f, s.rms_allow_fast_s_db_band0 / 20.0f);
    // The knee becomes an amplitude factor: 6 dB gives about 2, and 12 dB or a little more reaches
    // the cap of 4.
    knee_factor = std::min(std::pow(10.0f, l.knee / 20.0f), 4.0f);
    const float kk = knee_factor;

    // 15. Gain curve and limiter ramp.
    BuildCurveTables(slope, s_top, base_ratio, fb, p1, p2, progressive, per_entry);
    int32_t nr = static_cast<int32_t>(fs * 0.001f * std::max(s.limit_speed, 0.0f));
    nr = std::clamp(nr, 0, kBandGainLimitRampMax);
    // Rounds the ramp up to a multiple of 8: 1.1 ms at 48 kHz is 52 samples and becomes 56.
    // Rounding could pass the maximum, hence the second limit on the next line.
    nr = (nr + 7) & ~7;
    nr = std::min(nr, kBandGainLimitRampMax);
    limit_lookahead = nr;
    BuildLimitRamp(nr);

    // 16. Copies and peak factors.
    kp.attack_let_through = s.attackSpeedLetThrough;
    kp.release_let_through = s.releaseSpeedLetThrough;
    kp.attack_rise = s.attack_oil_temperature_rise_speed;
    kp.release_rise = s.release_oil_temperature_rise_speed;
    // Types 0 and 7 take a neutral peak factor but keep the attack speed-up; type 10 drops both.
    if (type == 0 || type == 7) {
        kp.peak_factor = 1.0f;
        kp.peak_slope = 0.0f;
        kp.peak_complement = 0.0f;
        kp.peak_attack_speedup = s.peak_mode_attack_speedup;
    } else if (type == 10) {
        kp.peak_factor = 1.0f;
        kp.peak_slope = 0.0f;
        kp.peak_complement = 0.0f;
        kp.peak_attack_speedup = 0.0f;
    } else {
        kp.peak_factor = s.peak_mode;
        // A factor of 4 gives a slope of 0.75 and a complement of -3; the floor of 0.1 avoids a
        // division by zero.
        kp.peak_slope = 1.0f - 1.0f / std::max(s.peak_mode, 0.1f);
        kp.peak_complement = 1.0f - s.peak_mode;
        kp.peak_attack_speedup = s.peak_mode_attack_speedup;
    }

    // 17. Level scales.
    const float q0 = std::max(s.threshold_stop / d, 0.1f) * level_reference;
    float m = 1.0f;
    if (s.alternative_rules & 1) m = level_scale_b * 0.3838f;
    float q0s = q0;
    if (s.skip_post_limit & 1) {
        // This is the boost to the power -1 / slope: a boost of 2 at slope 0.5 puts the level at a
        // quarter of q0. The slope is held at 0.1 or above, or a ratio near 1 would drive the
        // exponent towards infinity.
        base_level = q0 * std::pow(2.0f, -std::log2(std::max(s.threshold_max_boost, 1e-6f)) / std::max(slope, 0.1f));
        if (level_flag) {
            base_level *= second_group_gain * s.jump_protection_threshold;
            q0s *= second_group_gain * s.jump_protection_threshold;
        }
        second_level = 0.1f;
    } else {
        const float dd = (s.amplification_relative & 1) ? std::max(d * l.amplification, 0.01f) : d;
        float t = l.threshold;
        // Lowers the threshold by half the window, 3 dB (a factor of 0.708) for a 6 dB window.
        // Adaptive mode and the unity ceiling leave the threshold as it is.
        if (!(s.unity_ceiling & 1) && !adaptive) t *= std::pow(10.0f, -0.025f * l.window);
        base_level = std::max(std::pow(s.level_power, rate_exponent) * t * m / dd, 0.1f) * level_reference;
        second_level = std::max(m * l.clip / dd, 0.1f) * level_reference_norm;
    }
    if (type == 1) {
        // All three levels take the same detector factor, so their relation to each other does not
        // change with the type. Type 6 does the same below.
        base_level *= 1.3f;
        second_level *= 1.3f;
        q0s *= 1.3f;
    }
    if (type == 6) {
        base_level *= 1.2222222f;
        second_level *= 1.2222222f;
        q0s *= 1.2222222f;
    }
    // A stop threshold at its neutral 1.25, or adaptive mode, gives the fixed level instead of the
    // scaled one.
    analysis_level = (s.threshold_stop > 1.25f && !adaptive) ? q0s : 1.25f;
    kp.clip_level = level_reference_norm * l.clip;
    if (s.legacy_limiter == 2 && (l.limit_before_compress & 1)) {
        // Limiting ahead of the compressor has to allow for the gain change that follows, so the
        // clip level is raised: ratio 4 divides by 0.75, and a feedback of 0.5 divides by a
        // further 0.75.
        kp.clip_level /= std::max(progressive ? curve_exponent[32] : slope, 0.01f);
        if (!(s.feedback_pow2 & 1)) kp.clip_level /= std::max(1.0f - l.feedback * 0.5f, 0.01f);
    }

    // 18. Speed limits.
    const float e10 = energy ? 100.0f : 10.0f;
    const float cc = energy ? 1.4142135f : 2.0f;
    // Converts dB per second into a growth factor less one: 20 dB/s gives 9 for amplitudes and 99
    // for energies. The cap of 32 on the exponent in the next line stops the high off values from
    // overflowing.
    float b = std::pow(e10, s.attackSpeedThreshold / 20.0f) - 1.0f;
    if (symmetry) b = b * std::pow(2.0f, std::min(cc * b, 32.0f));
    kp.attack_speed_limit = b;
    if (!symmetry) {
        kp.release_speed_limit = std::pow(e10, s.releaseSpeedThreshold / 20.0f) - 1.0f;
    } else {
        // The symmetric detectors use a reshaped release limit. Where the fitted form does not
        // apply, because t is too large or p is not positive, the limit follows 1 - 0.8 / sqrt(t),
        // which gives 0.8 at t = 16 and approaches 1.
        const float t = std::pow(e10, s.releaseSpeedThreshold / 15.0f) - 1.0f;
        float p = std::pow(std::max(t, 0.0f), 0.3f * std::pow(0.1f, t) + 0.6f);
        if (p > 0.0f) {
            const float lam = std::fabs(std::log(0.8333333f * p));
            if (lam <= 1.73f) p *= 1.0f + (lam - 1.73f) * 0.08670521f;
        }
        kp.release_speed_limit = (t + 1.0f <= 12.819861f && p > 0.0f)
                                     ? t * std::pow(0.5f, std::min(cc * t / p, 32.0f))
                                     : 1.0f - 0.8f / std::sqrt(std::max(t, 1e-6f));
    }

    // 19. Gate and release.
    const float g = (s.alternative_rules & 1) ? l.gate_aux : l.gate;
    // Takes the hard level from the same pair as the soft one above, so both come from one set of
    // settings.
    const float h = (s.alternative_rules & 1) ? s.gate_threshold_alt : s.gate_threshold_hard;
    kp.gate_active = g > 0.3f || h > 0.3f;
    // An external gate replaces the level gate, so the hard level is 0 and the slope neutral.
    // Otherwise the slope is one over the distance between the two levels: 100 and 300 give 1/200,
    // with a distance of at least 1 against equal or swapped levels.
    if (external_gate_a || external_gate_b) {
        kp.gate_hard_level = 0.0f;
        kp.gate_slope = 1.0f;
    } else if (!(s.alternative_rules & 1) || (s.amplification_relative & 1)) {
        kp.gate_hard_level = h;
        kp.gate_slope = 1.0f / std::max(g - h, 1.0f);
    } else {
        // With the alternative rules alone the gate levels are multiplied by the amplification.
        kp.gate_hard_level = h * l.amplification;
        kp.gate_slope = 1.0f / std::max(g * l.amplification - kp.gate_hard_level, 1.0f);
    }
    kp.nonlinear_keep = 1.0f - s.nonlinearRelease;
    // Both forms meet at 2.5, so the limit adds no jump; a negative setting counts as 0.
    kp.release_acceleration = s.covfefe > 3.535534f ? 2.5f : std::max(s.covfefe * 0.70710677f, 0.0f);

    // 21. Start levels.
    if ((s.alternative_rules & 1) && start_level_pending) {
        // One-shot: the flag is cleared, so later set-ups leave the running levels alone. It needs
        // the finished base_level and therefore follows step 17.
        start_level_pending = 0;
        const float start = base_level * std::sqrt(std::max(s.start_level_boost, 1.0f));
        std::fill(std::begin(ks.band_level), std::end(ks.band_level), start);
    }

    // 22. Number of gain computers.
    const float v = s.dynamicattackrelease_dynamic_speed_change;
    uint8_t combine = 0;
    int32_t group = 1;
    if (!adaptive && v > 1.001f &&
        (s.dynamicattackrelease_dynamic_speed_change_rel_fast > 0.0f ||
         s.dynamicattackrelease_dynamic_speed_change_rel_slow > 0.0f)) {
        combine = 1;
        // A coarser requested control rate gets three combined computers instead of five. The test
        // reads the request, not the shift in use, and its limit is higher while the engine runs
        // at the reduced rate.
        const bool few = upsample_gain ? control_shift_request > 2 : control_shift_request > 0;
        group = few ? 3 : 5;
    }
    first_group = group;
    second_group_count = second ? 2 : 0;
    third_group = second;
    kp.combine_bands = combine;
    kp.group_bands = group;
    // Main group, then two computers of the second group, then one for the third; the largest case
    // is 5 + 2 + 1 = 8. The index order is relied on in GainComputerSpeeds.
    const int32_t computers = group + second_group_count + (third_group ? 1 : 0);
    if (computers != band_count_key) {
        band_count_key = computers;
        for (int bb = 1; bb < kMaxGainBands; bb++) {
            // Each computer holds a pair of levels. When the count changes, all others start from
            // computer 0's pair, so a newly used one continues from the present level instead of
            // from an old or empty state.
            ks.band_level[2 * bb] = ks.band_level[0];
            ks.band_level[2 * bb + 1] = ks.band_level[1];
            ks.band_level_running[2 * bb] = ks.band_level_running[0];
            ks.band_level_running[2 * bb + 1] = ks.band_level_running[1];
        }
    }

    // 23. Rate-2 scalars.
    const float rprime = 1.0f / m_top > 0.999f ? 999.99994f : 1.0f / (1.0f - 1.0f / m_top);
    // Converts a limit in dB per second into a relative step per control value, then divides by
    // the slope, so that it applies ahead of the ratio.
    kp.rate2_limit = (std::pow(10.0f, s.rate2_limit_db * 0.05f / r) - 1.0f) * rprime;
    kp.rate2_speed = s.rate2_speed_setting / r * rprime;
    kp.rate2_active = kp.rate2_limit > 0.0f && kp.rate2_speed > 0.0f;
    kp.rate2_ramp = 1.0f / (std::max(s.rate2_ramp_time, 0.001f) * r);
    float f2 = rprime / std::max(s.rate2_target_ratio, 0.001f);
    // Under the squared feedback law the target factor is the square root.
    if (s.feedback_pow2 & 1) f2 = std::sqrt(f2);
    terms.kk = kk;
    terms.g = g;
    terms.h = h;
    terms.v = v;
    terms.combine = combine;
    terms.group = group;
    terms.computers = computers;
    terms.f2 = f2;
}

// Steps 24 to 26: the gain computers' coefficients, the RMS limiter powers,
// the adaptive-mode and the engine-level kernel fields.
void BandGainEngine::DeriveGainComputers(SetupTerms& terms) {
    const BandGainSettings& s = settings_copy;
    const LevelControlSettings& l = level_settings_copy;
    // 24. Per-computer coefficients.
    const float p_one = terms.p1;
    // Despite the setting's name, larger values mean slower here: the attack coefficient is later
    // formed from 300 / (a * r). The release base below works the same way.
    const float a0 = l.downspeed * l.downspeed_scale / std::max(s.attack_divider, 1.0f) * 0.25f * p_one;
    const float rl0 = l.upspeed * l.upspeed_scale /
                      (std::max(s.release_divider, 1.0f) * std::max(l.TotalMultiplier, 0.01f));
    for (int32_t bb = 0; bb < terms.computers && bb < kMaxGainBands; bb++) {
        // The order inside this loop is fixed. The release base supplies the coefficient that the
        // rates need, the shape correction supplies fa and ex, and the rates supply the carries
        // that the log-step row is built from.
        const ComputerSpeeds speeds = GainComputerSpeeds(terms, bb, a0, rl0);
        DeriveComputerLevels(terms, bb, speeds);
        float kr = 0.0f;
        const float rho4 = DeriveReleaseBase(terms, bb, speeds.rl, &kr);
        float ex = 0.0f;
        const float fa = AttackShapeCorrection(terms, bb, speeds, rho4, &ex);
        DeriveReleaseBrake(terms, bb);
        DeriveComputerRates(terms, bb, speeds, rho4, kr, fa, ex);
        BuildLogStepRow(terms, bb);
        // The step floor in units of the release coefficient. It can be formed only here, since
        // release_coef comes from DeriveComputerRates; the floor in the divisor avoids a division
        // by zero.
        kp.unit_step_floor[bb] =
            kp.step_floor[bb] / std::max(kp.release_coef_scale[bb] * kp.release_coef[bb], 1e-30f);
        kp.band_scale[bb] = 1.0f;
    }
    FinishGainComputers(terms);
}

// Returns attack, release, level and half window for one computer. In the combined group they
// spread around a centre; after it, the index tells whether the computer uses the second group's
// settings.
BandGainEngine::ComputerSpeeds BandGainEngine::GainComputerSpeeds(const SetupTerms& terms, int32_t bb, float a0,
                                                                  float rl0) const {
    const BandGainSettings& s = settings_copy;
    const LevelControlSettings& l = level_settings_copy;
    const float p_one = terms.p1;
    const float v = terms.v;
    const int32_t group = terms.group;
    // Both layouts run from -1 to 1: five computers at -1, -0.5, 0, 0.5, 1 and three at -1, 0, 1.
    const float centre = group == 5 ? 2.0f : 1.0f;
    const float spacing = group == 5 ? 0.25f : 0.5f;
    float a = a0, rl = rl0, lam = base_level, om = 0.025f * l.window;
    if (bb < group && terms.combine) {
        const float dd = (static_cast<float>(bb) - centre) * 2.0f * spacing;
        const float q = dd < 0.0f ? s.dynamicattackrelease_dynamic_speed_change_rel_slow
                                  : s.dynamicattackrelease_dynamic_speed_change_rel_fast;
        // The centre computer gets a factor of 1. With v = 3 and q = 1 the first gets 3 and the
        // last 1/3, so computer 0 is the slowest and the last one the fastest.
        const float kap = std::pow(1.0f + (v - 1.0f) * q, -dd);
        a = a0 * kap;
        rl = rl0 * kap;
        // The threshold offset is in dB and grows with the distance from the centre, so the outer
        // computers take all of it and the inner ones of five half.
        if (dd < 0.0f) lam = base_level * from_db(s.dynamicattackrelease_dynamic_threshold_slow * -dd);
        if (dd > 0.0f) lam = base_level * from_db(s.dynamicattackrelease_dynamic_threshold_fast * dd);
        if (s.unity_ceiling & 1) om *= kap;
    } else {
        // Here j is 0 for the main computer, 1 and 2 for the second group and 3 for the third. The
        // level flag gives the main computer the second group's speeds as well.
        const int32_t j = bb - group + 1;
        if (j >= 1 || level_flag) {
            a = s.second_group_attack * 0.25f * p_one;
            rl = (level_flag || j == 2) ? s.second_group_release : rl0;
            if (j == 0) rl = s.second_group_release;
        }
    }
    // Both values are divisors in the exponents that follow, so they must not reach zero.
    a = std::max(a, 1e-3f);
    rl = std::max(rl, 1e-3f);
    return {a, rl, lam, om};
}

void BandGainEngine::DeriveComputerLevels(const SetupTerms& terms, int32_t bb, const ComputerSpeeds& speeds) {
    const BandGainSettings& s = settings_copy;
    const float lam = speeds.lam, om = speeds.om;
    const bool progressive = terms.progressive;
    const float f2 = terms.f2;
    const float kk = terms.kk;
    // `om` is half the window as a power of ten: 6 dB gives 1.41 above and 0.71 below. Factors
    // under 1.001 count as no window.
    const float wh = std::pow(10.0f, om);
    kp.window_high[bb] = wh < 1.001f ? 1.0f : wh;
    kp.window_low[bb] = 1.0f / kp.window_high[bb];
    // Level scales.
    kp.rate2_target[bb] = progressive ? 4.0f * lam * std::pow(0.5f * f2, 1.225f) : f2 * lam;
    // Overwritten for each computer, so after the loop it holds the level of the last one.
    last_band_level = lam;
    kp.band_level_scale[bb] = lam / kk;
    kp.band_level_scale_sq[bb] = kp.band_level_scale[bb] * kp.band_level_scale[bb];
    kp.band_curve_scale[bb] = lam * static_cast<float>(kBandGainCurveScale);
    band_aux_scale[bb] = lam * s.aux_level_factor;
    knee_curve_scale = kk * static_cast<float>(kBandGainCurveScale);
    max_gain[bb] = 1.0f;
}

// Sets the release coefficient, gate smoothing and step floor of one computer. It returns the
// scaled release base and passes the carry through `kr_out`.
float BandGainEngine::DeriveReleaseBase(const SetupTerms& terms, int32_t bb, float rl, float* kr_out) {
    const BandGainSettings& s = settings_copy;
    const float p_one = terms.p1;
    const float r = terms.r;
    const int32_t rms_length = terms.rms_length;
    // Release base.
    const float rho4 = 0.4f * rl * p_one;
    const float msr = db_of(std::max(s.max_release_speedup, 1e-07f));
    float aa = 36.0f / r, mm = msr;
    if (s.feedback_pow2 & 1) {
        aa = 9.0f / r;
        if (s.symmetric_release_threshold_autopow2 & 1) mm = 4.0f * msr;
    }
    // A maximum speed-up of 1 is 0 dB and gives a floor of 0, that is no extra step.
    kp.step_floor[bb] = std::pow(10.0f, mm / rho4 * aa) - 1.0f;
    const float xr = std::pow(10.0f, 300.0f / (rho4 * r));
    float kr;
    // Coefficient and carry add up to 1. With rho4 = 40 at 3,000 control values per second, xr is
    // about 1.0058, giving 0.0058 and 0.9942. The limit keeps the carry above zero for very short
    // releases, so its powers stay usable.
    if (xr <= 1.9990001f) {
        kp.release_coef_scale[bb] = xr - 1.0f;
        kr = 2.0f - xr;
    } else {
        kp.release_coef_scale[bb] = 0.999f;
        kr = 0.0009999871f;
    }
    // With an RMS window the flag max_gate_speed sets the smoothing to 0; otherwise gate_speed is
    // the exponent on the carry, so larger values act faster.
    kp.gate_smoothing[bb] = (rms_length > 0 && (s.max_gate_speed & 1)) ? 0.0f : std::pow(kr, s.gate_speed);
    *kr_out = kr;
    return rho4;
}

// Works out how far attack and release must be corrected for their shape. Returns the attack
// factor and passes the release excess through `ex_out`; both are neutral (1 and 0) while the
// AutoFix flags are clear, except for the energy case near the end.
float BandGainEngine::AttackShapeCorrection(const SetupTerms& terms, int32_t bb, const ComputerSpeeds& speeds,
                                            float rho4, float* ex_out) {
    const BandGainSettings& s = settings_copy;
    const LevelControlSettings& l = level_settings_copy;
    const float a = speeds.a, rl = speeds.rl;
    const uint8_t symmetry = terms.symmetry;
    // Shape corrections.
    const float w = rho4 * a > 90000.01f ? 1.0f : std::sqrt(rho4 * a) * 0.0033333334f;
    float tau = 1.0f, fa = 1.0f;
    if (s.attackResistance_AutoFix & 1) {
        // The imbalance of attack and release. With a = 25 and rho4 = 100, tau is 5 and the weight
        // w is 50 / 300, so fa = 1 + 4 * 0.167 = 1.67.
        tau = 10.0f * std::sqrt(std::max(a, 0.001f) / std::max(rho4, 0.001f));
        fa = 1.0f + (std::max(tau, 1.0f) - 1.0f) * w;
    }
    float ex = 0.0f;
    if (s.releaseResistance_AutoFix & 1) {
        ex = (std::max(100.0f / tau, 1.0f) - 1.0f) * w;
        // DeriveComputerRates multiplies the excess by the inverse control factor; at a factor of
        // 16 this root leaves a net 1/4 instead of 1/16.
        if (upsample_gain) ex *= std::sqrt(static_cast<float>(control_factor));
        if (energy) {
            // The energy correction is piecewise in the release and its pieces meet: at 40 it is
            // 0, at 10 it is 6 from both sides, and at 1 both forms give 78 / 2.8.
            const float dd2 = 2.0f * ((40.0f - rl) * 0.1f - 3.0f) + 1.0f;
            float z = 0.0f;
            if (rl > 40.0f) z = 0.0f;
            else if (rl > 10.0f) z = 2.0f * (40.0f / rl - 1.0f);
            else if (rl >= 1.0f) z = 2.0f * (40.0f / rl - 1.0f) / dd2;
            else z = 78.0f / dd2;
            ex += 1.0f + z;
        }
    }
    // Above 0.08 the argument 12.5 * downspeed is greater than 1, so the logarithm below is
    // positive and not zero.
    if (energy && symmetry && (s.feedback_pow2 & 1) && l.downspeed > 0.08f) {
        fa = std::max(fa, std::pow(10.0f, 4.7202992f / std::log(12.5f * l.downspeed)));
    }
    if (bb == 0) {
        // Written to the live record for display, not to the copy. These fields lie behind the
        // compared range, so the write does not cause a new set-up.
        settings->band0_attack_result = fa;
        settings->band0_release_result = 1.0f + ex;
    }
    *ex_out = ex;
    return fa;
}

void BandGainEngine::DeriveReleaseBrake(const SetupTerms& terms, int32_t bb) {
    const BandGainSettings& s = settings_copy;
    const LevelControlSettings& l = level_settings_copy;
    const float r = terms.r;
    // Release brake.
    band_peak_gate_target[bb] = 1.0f;
    // Both factors start neutral and stay so unless a brake applies, which also removes the values
    // of an earlier set-up.
    band_peak_gate_aux_target[bb] = 1.0f;
    const float tb = s.release_brake;
    if (tb > 0.0f && !((s.alternative_rules & 1) && !(s.three_quarter_shapes & 1))) {
        const float beta = 0.083333336f * l.downspeed + 0.26666668f * l.upspeed;
        // Beyond 1.3 * beta the brake time grows only with the square root: four times that limit
        // counts as twice.
        const float tp = tb <= 1.3f * beta ? tb : 1.3f * beta * std::sqrt(tb / (1.3f * beta));
        // Times up to 0.35 * beta give 1, no braking; 0.7 * beta gives 0.5, and its square 0.25 is
        // the target.
        const float gg = std::min(0.35f * beta / std::max(tp, 1e-6f), 1.0f);
        band_peak_gate_target[bb] = gg * gg;
        band_peak_gate_aux_target[bb] = 999.99994f / (tb * r) * (energy ? 0.33333334f : 0.5f);
    }
}

// Forms the final coefficients of one computer from its speeds, the release base and the shape
// corrections. DeriveReleaseBase must have run for the same index, since its coefficient is read
// here.
void BandGainEngine::DeriveComputerRates(const SetupTerms& terms, int32_t bb, const ComputerSpeeds& speeds, float rho4,
                                         float kr, float fa, float ex) {
    const BandGainSettings& s = settings_copy;
    const float a = speeds.a, rl = speeds.rl, lam = speeds.lam;
    const float p_one = terms.p1;
    const float r = terms.r;
    // Shape factors.
    const float phi = (s.three_quarter_shapes & 1) ? 0.75f : 1.0f;
    // The blend weight rises with the square root and reaches 1 at a = 100, so fast attacks feel
    // the shape setting less. With a = 25 and a product of 1.67 the shape is (0.5 * 0.67 + 1) *
    // 2.5 = 3.33.
    const float ga = a > 100.00001f ? 1.0f : std::sqrt(a) * 0.1f;
    float sa = (ga * (s.attackResistance * fa * phi - 1.0f) + 1.0f) * 2.5f;
    const float gr = rl * p_one > 250.00002f ? 1.0f : std::sqrt(rho4) * 0.1f;
    const float sr = (gr * ((1.0f + ex * control_factor_inv) * s.releaseResistance * phi - 1.0f) + 1.0f) * 2.5f;
    // Energy detectors work on squared levels, so their release shape is squared too.
    float rho = energy ? sr * sr : sr;
    sa = std::max(sa, 1e-3f);
    rho = std::max(rho, 1e-3f);
    // Rates.
    const float ya = std::pow(10.0f, 300.0f / (a * r));
    const float alpha = ya <= 1.9990001f ? ya - 1.0f : 0.999f;
    const float qa = sa * alpha * alpha;
    const float qr = rho * kp.release_coef_scale[bb] * kp.release_coef_scale[bb];
    // Keeps the attack and release strengths within a fixed relation by moving both shapes. At a
    // quotient of 8,000, kx is 2: one shape is halved, the other doubled, and the quotient lands
    // on 2,000. The other branch holds the inverse at 25 in the same way.
    if (qr != 0.0f && qa / qr > 2000.0f) {
        const float kx = std::sqrt(qa / qr * 0.0005f);
        sa /= kx;
        rho *= kx;
    } else if (qa != 0.0f && qr / qa > 25.0f) {
        const float kx = std::sqrt(qr / qa * 0.04f);
        rho /= kx;
        sa *= kx;
    }
    // Stored as a target; SetupParameters copies it into kp.attack_coef in every block.
    attack_coef_target[bb] = alpha;
    kp.attack_coef_scale[bb] = alpha * sa;
    kp.attack_coef_scale_inv[bb] = 1.0f / (alpha * sa);
    kp.attack_carry[bb] = (s.attack_carry_on & 1) ? std::pow(1.0f - alpha, sa) : 0.0f;
    kp.nonlinear_scaled[bb] = s.nonlinearRelease * lam;
    kp.release_coef[bb] = kp.release_coef_scale[bb] * rho;
    // The carry over one step including the shape; entry 1 of the table row below holds the same
    // power.
    kp.release_carry[bb] = std::pow(kr, rho);
    // Release pole row of the non-linear release: built for every
    // non-zero setting (the kernels run their non-linear forms for a
    // negative value too), rebuilt when the band's base or shape
    // exponent changed since its last build.
    if (s.nonlinearRelease != 0.0f && (kr != nl_carry_key[bb] || rho != nl_shape_key[bb])) {
        // The keys are per computer, so one whose values did not change keeps its row even when
        // others are rebuilt.
        nl_carry_key[bb] = kr;
        nl_shape_key[bb] = rho;
        float* row = nl_carry_table + bb * kNlCarryEntries;
        for (int32_t jj = 0; jj < kNlCarryEntries; jj++) row[jj] = std::pow(kr, static_cast<float>(jj) * rho);
    }
    // With the setting at 0 the bracket is negative, `ac` becomes 0 and the divisor 1, so the
    // smoothing is just the square root of the release coefficient.
    const float ac = std::clamp((13.0f * s.covfefe / std::max(rl, 1.0f) - 0.6f) * 2.5f, 0.0f, 50.0f);
    kp.error_smoothing[bb] = std::sqrt(kp.release_coef_scale[bb]) /
                             (10.0f * ac * std::sqrt(1.0f + 0.05f * ac * std::max(s.covfefe - 1.0f, 0.0f)) + 1.0f);
}

void BandGainEngine::BuildLogStepRow(const SetupTerms& terms, int32_t bb) {
    const BandGainSettings& s = settings_copy;
    const uint8_t symmetry = terms.symmetry;
    const int32_t type = terms.type;
    // Log-step rows, built whenever a class that reads them runs:
    // type 10 reads them with or without the symmetry flag, type 9
    // only with it.
    // A band's row depends on the non-linear release switch and its
    // two carries only; it is rebuilt when one of them changed since
    // that band's last build.
    const float nl_on = s.nonlinearRelease != 0.0f ? 1.0f : 0.0f;
    if (energy && (symmetry || type == 10) &&
        !(log_step_key[bb].nl_on == nl_on && log_step_key[bb].attack_carry == kp.attack_carry[bb] &&
          log_step_key[bb].release_carry == kp.release_carry[bb])) {
        log_step_key[bb] = {nl_on, kp.attack_carry[bb], kp.release_carry[bb]};
        log_step_builds++;
        float* row = log_step_table + bb * kLogStepEntries;
        const float ca = kp.attack_carry[bb], cr = kp.release_carry[bb];
        for (int32_t k = 0; k < 448; k++) {
            // 2^17 in the float bits is 1/64 of an octave, so the 448 entries cover seven octaves,
            // from 1 up to just under 128. Entry 64 stands for 2.
            uint32_t bits = 0x3F800000u + (static_cast<uint32_t>(k) << 17);
            // At exactly 1 the logarithm below would be minus infinity; the next larger float
            // keeps it finite.
            if (k == 0) bits += 1;
            float yk;
            std::memcpy(&yk, &bits, sizeof yk);
            const float lk = 0.5002267f * std::log(yk - 1.0f);
            // Values of y above 2 give a positive logarithm and are divided by the attack's share,
            // those below 2 by the release's. With the non-linear release on, the plain logarithm
            // is stored instead.
            row[k] = nl_on == 0.0f
                         ? std::max(lk, 0.0f) / (1.0f - ca) + std::min(lk, 0.0f) / std::max(1.0f - cr, 1e-9f)
                         : lk;
        }
        // The constant is the logarithm term at y = 128, so the tail continues the table at its
        // end value.
        const float tail = nl_on == 0.0f ? 2.4231918f / (1.0f - ca) : 2.4231918f;
        std::fill(row + 448, row + kLogStepEntries, tail);
    }
}

// Runs once after the loop over the computers, because the adaptive fields need computer 0's
// coefficients and the merge factors the second group's terms.
void BandGainEngine::FinishGainComputers(const SetupTerms& terms) {
    const BandGainSettings& s = settings_copy;
    const LevelControlSettings& l = level_settings_copy;
    const int32_t type = terms.type;
    const int32_t rms_length = terms.rms_length;
    const float slope = terms.slope;
    const bool progressive = terms.progressive;
    const uint8_t symmetry = terms.symmetry;
    const float fb = terms.fb;
    // Third-group merge factors: the second group's terms (offset gain,
    // low gain, high-to-low ratio as the knee, its release rate), each
    // moved by the merge's own dB offsets; the speed setting is the mix
    // weight between the two smoothing paths.
    merge_level_a = second_group_offset_gain * from_db(s.third_group_levels[0]);
    merge_level_b = second_group_low_gain * from_db(s.third_group_levels[1]);
    // The sign of the third offset does not matter; it can only widen the knee, which stays at 1.1
    // or above.
    merge_knee = std::max(second_group_high_ratio * from_db(std::fabs(s.third_group_levels[2])), 1.1f);
    merge_weight = std::clamp(second_group_speed, 0.0f, 1.0f);
    merge_release_step = std::clamp(second_group_rate, 0.0f, 1.0f);

    // 25. RMS limiter powers.
    if (energy && s.legacy_limiter == 2 && rms_length > 0) {
        // A progressive curve has no single slope, so one entry of the exponent table stands in
        // for it. Step 17 uses the same entry for the clip level.
        const float p0 = progressive ? curve_exponent[32] : slope;
        BuildLimiterPowers(p0, (s.feedback_pow2 & 1) ? 0.0f : l.feedback);
    }
    // 26. Adaptive-mode fields (built in every full set-up).
    BuildAdaptiveFields(terms.g, terms.h);

    // Engine-level kernel fields.
    kp.feedback = fb;
    // These are plain copies: the kernels take their settings from kp, so a setting they need has
    // to be passed on here.
    kp.release_variant = s.release_variant;
    kp.unity_ceiling = s.unity_ceiling & 1;
    kp.max_release_speedup = s.max_release_speedup;
    kp.release_speed_threshold = s.releaseSpeedThreshold;
    kp.attack_speed_threshold = s.attackSpeedThreshold;
    kp.nonlinear_release = s.nonlinearRelease;
    kp.detection_type = type;
    kp.symmetry = symmetry;
    kp.rms_length = rms_length;
    kp.external_gate_a = external_gate_a;
    kp.external_gate_b = external_gate_b;
    kp.adaptive_mode = adaptive;
    kp.limit_active = limit_active;
    kp.limit_before_compress = l.limit_before_compress & 1;
    // Limit type 3 hands the limit to the adaptive limiter: its offset
    // decides whether the limit is in use (step 4), and its offset, attack
    // and release are what limits the band's output.
    peak_mode = s.legacy_limiter == 3 ? 3 : std::clamp(s.peak_limiter_mode, 0, 3);
    output_scale = 1.0f;
}

// Prepares the engine for one block. It follows the framing, looks for changes, runs the three
// derive steps only when something differs, and claims the scratch buffers in any case. Returns
// false when the buffers could not be had.
bool BandGainEngine::SetupParameters(const BlockFormat& block) {
    // The framing (the Prepare step), then the settings: a full set-up from
    // new copies of the records when anything they depend on changed (the
    // SetParams step).
    if (owner_record_) SetParams(BandGainParams::Of(*owner_record_));
    FollowFraming(block);
    const float fs = sample_rate;
    const int32_t len = block_length, ovl = block_overlap;
    const BandGainSettings& live = *settings;
    const LevelControlSettings* live_level = live.level;

    // 3. Change detection.
    bool changed = force_setup || geometry_changed;
    // Compares the copies made at the last full set-up with the live records, so an edit by the
    // owner is noticed at the next block without any call.
    if (std::memcmp(&settings_copy, &live, settings_bytes(live)) != 0) changed = true;
    if (live_level && std::memcmp(&level_settings_copy, live_level, level_bytes(*live_level)) != 0) changed = true;
    // The values an owner sets on the engine that the set-up depends on.
    struct Owner {
        // A value set on the engine that any derive step reads belongs in this struct, or a change
        // to it would go unnoticed until something else triggered a set-up.
        float level_reference, level_reference_norm, level_offset_db, level_scale_b;
        int32_t level_flag, control_shift;
        float rate_exponent;
        uint8_t external_gate_a, external_gate_b;
    };
    // Compared byte for byte: the padding after the last two bytes is
    // cleared first, or a block with nothing changed could read as a change
    // (and cost every band a full set-up) by whatever the stack held there.
    Owner owner;
    std::memset(static_cast<void*>(&owner), 0, sizeof owner);
    owner.level_reference = level_reference;
    owner.level_reference_norm = level_reference_norm;
    owner.level_offset_db = level_offset_db;
    owner.level_scale_b = level_scale_b;
    owner.level_flag = level_flag;
    // Limited before the comparison, so requests of 5 and 9 both count as 4 and moving between
    // them changes nothing.
    owner.control_shift = std::clamp(control_shift_request, 0, 4);
    owner.rate_exponent = rate_exponent;
    owner.external_gate_a = external_gate_a;
    owner.external_gate_b = external_gate_b;
    static_assert(sizeof(Owner) <= sizeof(running_words), "owner copy fits the running words");
    if (std::memcmp(&owner, running_words, sizeof owner) != 0) changed = true;
    // 2. Bin weighting (its own cache); a new table forces the full set-up.
    if (BuildWeighting()) changed = true;
    // A new framing window (at the reduced rate) changes the decimated window.
    if (upsample_gain && window_source && window_source[std::max(len - 1, 0)] != window_source_key) changed = true;
    // Runs in every block, changed or not: the pending mix becomes current and the last peak moves
    // to the previous one before the new block starts from zero.
    for (int c = 0; c < 2; c++) {
        second_ready[c] = 0;
        mix_current[c] = mix_pending[c];
        mix_pending[c] = 0.0f;
        analysis_flags[c][0] = analysis_flags[c][1] = 0;
        analysis_peak_prev[c] = analysis_peak[c];
        analysis_peak[c] = 0.0f;
    }

    if (changed) {
        force_setup = 0;
        full_setups++;
        // The copies must be refreshed before the derive steps, which read them and not the live
        // records. Without a level record the earlier copy stays in place.
        std::memcpy(&settings_copy, &live, settings_bytes(live));
        if (live_level) std::memcpy(static_cast<void*>(&level_settings_copy), live_level, level_bytes(*live_level));
        std::memcpy(running_words, &owner, sizeof owner);
        SetupTerms terms;
        // Each step fills terms that the next one reads, so the three calls cannot change places.
        DeriveDetection(terms, fs, len, ovl);
        DeriveLevelsAndSpeeds(terms, fs);
        DeriveGainComputers(terms);
    }
    // Uses the shift chosen above, so it must follow the set-up: 1,024 new samples at shift 4 are
    // 64 control steps.
    kp.new_samples = (block_length - block_overlap) >> control_shift;
    hop_position = kp.new_samples;
    adaptive_params.commit_point = kp.new_samples;  // every block (the overlap may change alone)

    // 27. Final copies and scratch claims.
    for (int bb = 0; bb < kMaxGainBands; bb++) {
        // Taken from the targets in every block, including those without a full set-up.
        kp.band_peak_gate[bb] = band_peak_gate_target[bb];
        kp.band_peak_gate_aux[bb] = band_peak_gate_aux_target[bb];
        kp.band_scale[bb] = 1.0f;
        kp.attack_coef[bb] = attack_coef_target[bb];
    }
    // The tables live in the engine; kp only points at them, so it must not be used beyond the
    // engine's lifetime.
    kp.curve_gain = curve_gain;
    kp.curve_gain_pow = curve_gain_pow;
    kp.rate_weights = curve_table;
    kp.nl_carry_table = nl_carry_table;
    kp.log_step_table = log_step_table;
    // The pool belongs to the block and has to be stored before ClaimSets, which claims from this
    // member.
    scratch_pool = block.pool;
    return ClaimSets();
}

