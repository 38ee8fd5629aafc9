// Band-gain engine: construction, reset, rate-weight curve, envelope shaping,
// linking, expansion, output limiting and the stand-alone block process.
#include "modules/dynamics/band_gain_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/dynamics/band_framing.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "runtime/aligned_alloc.h"

namespace {


// Largest control-value count an envelope can hold (4,224 samples at factor 2).
constexpr int32_t kMaxControlValues = kBandStride / 2 + 1;

// Ramp coefficients j / N and 1 - j / N for N = 16 (the smaller factors take
// every (16 / N)-th entry); exact in single precision.
struct RampTables {
    alignas(16) float up[16];
    alignas(16) float down[16];
    RampTables() {
        for (int j = 0; j < 16; j++) {
            up[j] = static_cast<float>(j) / 16.0f;
            // Deriving down from up makes the two weights of a position add up to 1, so a run of
            // equal control values expands to that same constant with no ripple.
            down[j] = 1.0f - up[j];
        }
    }
};
const RampTables kRamp;

// Centred linear ramps, scalar. Works on a copy of the control values, so the
// in-place expansion never reads a value it has already overwritten.
template <int N>
void upsample_centred_scalar(float* env, int32_t n) {
    // n counts output samples, and m is the number of whole control values packed at the front of
    // env. With fewer than N samples there is no control value to spread, so env is left as it is.
    const int32_t m = n / N;
    if (m < 1) return;
    float v[kMaxControlValues];
    std::memcpy(v, env, sizeof(float) * m);
    constexpr int step = 16 / N;
    // Control value i sits at the centre of its N samples, so a segment runs from the centre of
    // run i to the centre of run i + 1. With N = 4 and n = 16 the four values sit at 2, 6, 10 and
    // 14; segment 0 fills 2 to 5 with weights 0, 0.25, 0.5 and 0.75 on the later value.
    for (int32_t i = m - 2; i >= 0; i--) {
        const float a = v[i];
        const float b = v[i + 1];
        float* out = env + i * N + N / 2;
        for (int j = 0; j < N; j++) out[j] = a * kRamp.down[j * step] + b * kRamp.up[j * step];
    }
    // Nothing lies before the first centre to ramp from, so the first half run holds v[0]; for N =
    // 4 these are samples 0 and 1.
    for (int32_t k = 0; k < N / 2 && k < n; k++) env[k] = v[0];
    // From the centre of the last segment to the end (also covers n not a
    // multiple of N).
    for (int32_t k = (m - 1) * N + N / 2; k < n; k++) env[k] = v[m - 1];
}

// Same layout as the scalar form, written four samples at a time. N must be a multiple of four for
// the inner loop, so factor 2 has its own routine.
template <class Ops, int N>
void upsample_centred_lanes(float* env, int32_t n) {
    static_assert(N >= 4, "four lanes per segment part");
    using V = typename Ops::V;
    const int32_t m = n / N;
    if (m < 1) return;
    float v[kMaxControlValues];
    std::memcpy(v, env, sizeof(float) * m);
    constexpr int step = 16 / N;
    // The ramp entries are N-th parts taken at a stride of 16 / N. Packing them next to each other
    // lets one vector load pick up four consecutive weights.
    alignas(16) float up[N];
    alignas(16) float down[N];
    for (int j = 0; j < N; j++) {
        up[j] = kRamp.up[j * step];
        down[j] = kRamp.down[j * step];
    }
    for (int32_t i = m - 2; i >= 0; i--) {
        const V a = Ops::set1(v[i]);
        const V b = Ops::set1(v[i + 1]);
        // The output begins half a run into the segment, which for N = 4 is not a multiple of four
        // samples, hence the unaligned store.
        float* out = env + i * N + N / 2;
        for (int j = 0; j < N; j += 4) {
            Ops::storeu(out + j, a * Ops::loadu(down + j) + b * Ops::loadu(up + j));
        }
    }
    for (int32_t k = 0; k < N / 2 && k < n; k++) env[k] = v[0];
    for (int32_t k = (m - 1) * N + N / 2; k < n; k++) env[k] = v[m - 1];
}

// Factor 2 in four lanes: two segments per vector.
template <class Ops>
void upsample2_lanes(float* env, int32_t n) {
    using V = typename Ops::V;
    const int32_t m = n / 2;
    if (m < 1) return;
    float v[kMaxControlValues + 1];
    std::memcpy(v, env, sizeof(float) * m);
    v[m] = v[m - 1];
    // Entries 0 and 8 of the ramp are the two weights of a factor 2 segment: 1 and 0.5 for the
    // earlier value, 0 and 0.5 for the later one. The pair is repeated so that one vector covers
    // two segments.
    const V down = Ops::set(kRamp.down[0], kRamp.down[8], kRamp.down[0], kRamp.down[8]);
    const V up = Ops::set(kRamp.up[0], kRamp.up[8], kRamp.up[0], kRamp.up[8]);
    // There are m - 1 segments, the last one starting at value m - 2. With m = 4 the vector loop
    // writes segments 2 and 1 together, samples 3 to 6, and the scalar loop then writes segment 0,
    // samples 1 and 2.
    int32_t i = m - 2;
    // Pairs of segments (i - 1, i) from the top; a single one left at the bottom.
    for (; i >= 1; i -= 2) {
        const V a = Ops::set(v[i - 1], v[i - 1], v[i], v[i]);
        const V b = Ops::set(v[i], v[i], v[i + 1], v[i + 1]);
        Ops::storeu(env + (i - 1) * 2 + 1, a * down + b * up);
    }
    for (; i >= 0; i--) {
        env[i * 2 + 1] = v[i] * kRamp.down[0] + v[i + 1] * kRamp.up[0];
        env[i * 2 + 2] = v[i] * kRamp.down[8] + v[i + 1] * kRamp.up[8];
    }
    env[0] = v[0];
    for (int32_t k = (m - 1) * 2 + 1; k < n; k++) env[k] = v[m - 1];
}

// Ramps between run borders instead of run centres. Each border takes the lower of the two control
// values that meet there, so from the second run on the ramp inside a run does not rise above that
// run's own control value. For values 1, 0.5, 1 the second run stays at 0.5 and the third climbs
// from 0.5 towards 1.
template <class Ops, bool kLanes>
void upsample_mode7(float* env, int32_t n) {
    const int32_t m = n / 16;
    if (m < 1) return;
    float v[kMaxControlValues + 1];
    std::memcpy(v, env, sizeof(float) * m);
    // Repeats the last value so that the last run, which reads v[i + 1], has a right neighbour.
    // Its border then equals its own value.
    v[m] = v[m - 1];
    const float f = v[0];
    // Run 0 is left out because it has no left neighbour; it is filled with v[0] after the loop.
    // The end of one run's ramp and the start of the next use the same minimum, so the borders
    // between these runs have no jump.
    for (int32_t i = m - 1; i >= 1; i--) {
        const float lo = min_num(v[i - 1], v[i]);
        const float hi = min_num(v[i], v[i + 1]);
        float* out = env + 16 * i;
        if constexpr (kLanes) {
            using V = typename Ops::V;
            const V a = Ops::set1(lo);
            const V b = Ops::set1(hi);
            for (int j = 0; j < 16; j += 4) {
                Ops::storeu(out + j, a * Ops::loadu(kRamp.down + j) + b * Ops::loadu(kRamp.up + j));
            }
        } else {
            for (int j = 0; j < 16; j++) out[j] = lo * kRamp.down[j] + hi * kRamp.up[j];
        }
    }
    for (int32_t k = 0; k < 16 && k < n; k++) env[k] = f;
    // Samples past the last whole run of 16 hold the last control value.
    for (int32_t k = 16 * m; k < n; k++) env[k] = v[m - 1];
}

}  // namespace

void gain_upsample2(float* e, int32_t n) { upsample_centred_scalar<2>(e, n); }
void gain_upsample4(float* e, int32_t n) { upsample_centred_scalar<4>(e, n); }
void gain_upsample8(float* e, int32_t n) { upsample_centred_scalar<8>(e, n); }
void gain_upsample16(float* e, int32_t n) { upsample_centred_scalar<16>(e, n); }
void gain_upsample2_vec(float* e, int32_t n) { upsample2_lanes<Simd4Native>(e, n); }
void gain_upsample4_vec(float* e, int32_t n) { upsample_centred_lanes<Simd4Native, 4>(e, n); }
void gain_upsample8_vec(float* e, int32_t n) { upsample_centred_lanes<Simd4Native, 8>(e, n); }
void gain_upsample16_vec(float* e, int32_t n) { upsample_centred_lanes<Simd4Native, 16>(e, n); }
void gain_upsample16_mode7(float* e, int32_t n) { upsample_mode7<Simd4Generic, false>(e, n); }
void gain_upsample16_mode7_vec(float* e, int32_t n) { upsample_mode7<Simd4Native, true>(e, n); }

// Repeats each control value 1 << shift times in place. Going down from the end matters: for k of
// 1 or more the source index k >> shift is below k, so it has not been overwritten yet. With shift
// 2, samples 4 to 7 read entry 1 before sample 1 itself is replaced by entry 0.
void gain_upsample_hold(float* e, int32_t n, int32_t shift) {
    if (shift <= 0) return;
    for (int32_t k = n - 1; k >= 1; k--) e[k] = e[k >> shift];
}

// ---------------------------------------------------------------------------

BandGainEngine::BandGainEngine(const BandGainSettings* owner_record, uint8_t flag, int32_t cap)
    : BandGainEngine(flag, cap) {
    // The delegated constructor has already run in full here, so the record is attached to an
    // engine that is completely reset. ProcessBlock reloads its parameters from this record at the
    // start of every block.
    owner_record_ = owner_record;
}

// Brings each table to a neutral value, mostly gains, weights and windows of 1.0, so that a block
// run before a design is built changes nothing through them. Cache keys get values meant not to
// match a real setting.
BandGainEngine::BandGainEngine(uint8_t flag, int32_t cap) : construction_flag(flag) {
    // Paired with the release in the destructor. PostProcessGain takes its transform set-up from
    // the shared table held by this.
    fft_setups_acquire();
    SetBlockSizeLog2(13);
    block_cap = std::min(cap, 512);
    block_cap_f = static_cast<float>(block_cap);
    std::fill(std::begin(max_gain), std::end(max_gain), 1.0f);
    std::fill(std::begin(band_gain_buffers), std::end(band_gain_buffers), nullptr);
    clear_untouched_tables(history, limiter_buffer, smooth_buffer, output_gain, align_buffer, nl_carry_table,
                           log_step_table);
    std::fill(std::begin(curve_gain), std::end(curve_gain), 1.0f);
    std::fill(std::begin(curve_gain_pow), std::end(curve_gain_pow), 1.0f);
    std::fill(std::begin(limit_ramp), std::end(limit_ramp), 1.0f);
    std::fill(std::begin(limit_ramp_rev), std::end(limit_ramp_rev), 1.0f);
    std::fill(std::begin(bin_weight), std::end(bin_weight), 1.0f);
    std::fill(std::begin(nl_carry_key), std::end(nl_carry_key), -1.0f);
    // NaN compares unequal to everything, itself included, so an equality test against such a key
    // cannot report a match before a real key has been stored.
    std::fill(std::begin(nl_shape_key), std::end(nl_shape_key), NAN);
    for (LogStepKey& k : log_step_key) k = {NAN, NAN, NAN};
    std::fill(std::begin(peak_table), std::end(peak_table), 1.0f);
    std::memset(&curve_key, 0xff, sizeof curve_key);
    std::fill(std::begin(band_drive), std::end(band_drive), 0.0f);
    clear_untouched_tables(drive_seen, band_active);
    std::fill(std::begin(band_smoothing), std::end(band_smoothing), 1.0f);
    std::fill(std::begin(peq_response), std::end(peq_response), 0.0f);
    std::fill(std::begin(decimated_window), std::end(decimated_window), 1.0f);
    clear_untouched_tables(block_window);
    std::fill(std::begin(rms_window), std::end(rms_window), 1.0f);
    std::fill(std::begin(rms_norm), std::end(rms_norm), 1.0f);
    std::fill(std::begin(limiter_power_table), std::end(limiter_power_table), 1.0f);
    std::fill(std::begin(band_aux_scale), std::end(band_aux_scale), 1.0f);
    SetLimitWeights(nullptr, 0);
    Reset();
    std::memset(static_cast<void*>(&settings_copy), 0, sizeof settings_copy);
    std::memset(static_cast<void*>(&level_settings_copy), 0, sizeof level_settings_copy);
    kp.combine_bands = 0;
    // From here on kp holds pointers into this object's own arrays. They are tied to the address
    // of the engine, so a plain member-wise copy would still refer to the arrays of the source
    // object.
    kp.curve_gain = curve_gain;
    kp.curve_gain_pow = curve_gain_pow;
    kp.curve_gain_bounded = true;  // all 1.0 until the first curve is built
    kp.rate_weights = curve_table;
    kp.nl_carry_table = nl_carry_table;
    kp.log_step_table = log_step_table;
}

BandGainEngine::~BandGainEngine() { fft_setups_release(); }

// Returns the running state to unity gain and marks cached designs as stale; the settings copies
// are not touched. The constructor calls it too, so it must not rely on a block having been
// processed.
void BandGainEngine::Reset() {
    ks.Reset();
    adaptive_state.Reset();
    for (int c = 0; c < 2; c++) {
        mid_gain[c] = 1.0f;
        smooth_u[c] = smooth_v[c] = 1.0f;
        merge_ratio[c] = peak_ratio[c] = 1.0f;
        mid_block_ratio[c] = 1.0f;
        mix_pending[c] = mix_current[c] = 0.0f;
        mix_active[c] = 0;
        second_ready[c] = 0;
        peak_min_p[c] = peak_min_q[c] = 1.0f;
        limiter_state[c] = 1.0f;
    }
    // The negative power has to be stored before the call: SetCurvePower then takes its early exit
    // and fills the whole table with 1.0 without looking at the null curve.
    curve_power = -1.0f;
    SetCurvePower(nullptr, 0);
    upsample_gain = 0;
    // Factor, shift and inverse describe one decimation and have to change together: the factor is
    // 1 << control_shift and the third is its reciprocal. Factor 1 means one gain value per
    // sample.
    control_factor = 1;
    control_shift = 0;
    control_factor_inv = 1.0f;
    ClearBuffers();
    adaptive = 0;
    // Requests a full set-up for the next block, since the state that an incremental one would
    // build on is gone.
    force_setup = 1;
    band_count_key = -1;
    start_level_pending = 1;
    // Cached designs rebuild in the next block.
    weighting_key_flags = -1;
    response_pending = 1;
    rms_window_key = -1;
    block_window_key_m = -1;
    limiter_power_key = -1.0f;
}

void BandGainEngine::SetBlockSizeLog2(int32_t n) { fft_.SetSizeFields(n); }

// Sets the per-position share of the output limit. A null table or a count of 0 or less gives
// weight 1.0 everywhere, and positions past n get 1.0 as well. A longer table is cut at the
// channel stride.
void BandGainEngine::SetLimitWeights(const float* t, int32_t n) {
    n = (t && n > 0) ? std::min(n, kBandStride) : 0;
    for (int32_t i = 0; i < kBandStride; i++) {
        // A weight of 0 or below (or NaN) would make the limit 0: such a
        // position keeps the full limit.
        const float w = i < n ? t[i] : 1.0f;
        limit_weights[i] = (w > 0.0f && std::isfinite(w)) ? w : 1.0f;
        // The reciprocal is kept beside the weight because the four-lane limiter passes scale the
        // samples by it, while the scalar passes scale the limit by the weight. Both arrays must
        // be written together.
        limit_weights_inv[i] = 1.0f / limit_weights[i];
    }
}

// Turns a curve into rate weights between 0 and 1: raise to the power, take the running maximum
// from the top end down, normalise, then bend with a square root. It works in place in
// curve_table, which kp.rate_weights points to.
void BandGainEngine::SetCurvePower(const float* curve, int32_t n) {
    float* t = curve_table;
    if (curve_power < 0.0f) {
        std::fill(t, t + kBandGainCurveTable, 1.0f);
        return;
    }
    // An empty or null curve leaves the previous weights in force, unlike a negative power, which
    // resets them.
    if (n <= 0 || curve == nullptr) return;
    n = std::min(n, kBandGainCurveTable);
    float m = 0.0f;
    for (int32_t i = 0; i < n; i++) {
        t[i] = std::pow(curve[i], curve_power);
        m = max_num(m, t[i]);
    }
    // Extends the line through the first two entries one step before the start and takes that as
    // the zero point, but not below 0. Powers 1, 2, 0.5, 0.125 give 2 * 1 - 2 = 0.
    const float e = n > 1 ? std::max(2.0f * t[0] - t[1], 0.0f) : 0.0f;
    // A flat curve (m = e) or a position below e has no shape to follow: full
    // weight there, so every entry stays finite in [0, 1].
    const float span = m - e;
    const bool flat = !(span > 0.0f) || !std::isfinite(span);
    const float f = flat ? 0.0f : 1.0f / span;
    float g = 0.0f;
    // g is the largest entry from i to the end, so the weights cannot rise with i. Entry i is read
    // into g before it is replaced, which lets the loop work in place.
    for (int32_t i = n - 1; i >= 0; i--) {
        g = max_num(g, t[i]);
        const float h = (g - e) * f;
        // The square root reaches 1 at h = 0.5, so both branches meet there without a step. For
        // powers 1, 2, 0.5, 0.125 with e = 0 and m = 2, the last entry has h = 0.0625 and weight
        // 0.354, the one before it h = 0.25 and weight 0.707, and the first two get 1.
        if (flat || h > 0.50000006f) {
            t[i] = 1.0f;
        } else {
            t[i] = std::sqrt(2.0f * std::max(h, 0.0f));
        }
    }
    if (upsample_gain && control_factor >= 1) {
        // Mean of each run of `control_factor` entries; a run cut by n averages
        // the entries it has.
        const int32_t f_run = control_factor;
        for (int32_t i = 0; i < n; i += f_run) {
            const int32_t stop = std::min(i + f_run, n);
            float sum = 0.0f;
            for (int32_t k = i; k < stop; k++) sum += t[k];
            // The target index is not above the start of the run just summed, so no entry still to
            // be read is lost. With factor 4, entries 0 to 3 end up in entry 0 and entries 4 to 7
            // in entry 1. This needs control_shift to be the base 2 logarithm of control_factor.
            t[i >> control_shift] = sum / static_cast<float>(stop - i);
        }
    }
}

void BandGainEngine::ScaleCurvePower(const float* curve, int32_t n, float power) {
    // Stored first because SetCurvePower reads the exponent from the member.
    curve_power = power;
    SetCurvePower(curve, n);
}

void BandGainEngine::ClearBuffers() {
    std::memset(running, 0, sizeof running);
    std::memset(running_words, 0, sizeof running_words);
}

void BandGainEngine::ReleaseScratch() {
    // Addresses of the members, not their values, so that the same list serves to return the
    // buffers and then to clear the pointers.
    float** sets[] = {&detector_set,      &band_signal_set,  &detector_set_b,
                      &smooth_source_set, &smooth_target_set, &aligned_gain_set,
                      &coupled_gain_set};
    // Without a pool there is nothing to return buffers to and the pointers are just cleared.
    // Because each pointer ends up null, a second call releases nothing twice.
    if (scratch_pool) {
        for (float** s : sets) {
            if (*s) release_ss(scratch_pool, *s);
        }
        for (int b = 0; b < kMaxGainBands; b++) {
            if (band_gain_buffers[b]) release_ss(scratch_pool, band_gain_buffers[b]);
        }
    }
    for (float** s : sets) *s = nullptr;
    for (int b = 0; b < kMaxGainBands; b++) band_gain_buffers[b] = nullptr;
    // The kernel parameters hold a second copy of these pointers. Clearing it too keeps the
    // kernels from reaching buffers that have gone back to the pool.
    for (int b = 0; b < kMaxGainBands; b++) kp.band_gain_buffers[b] = nullptr;
}

// ---------------------------------------------------------------------------
// Envelope shaping.

void BandGainEngine::SmoothChannel(const float* source, float* destination, int32_t channel, int32_t a) {
    const int32_t n = analysis_size >> control_shift;
    const float* s = source + channel * kBandStride;
    float* d = destination + channel * kBandStride;
    // A half-width of 0 means no smoothing, so the values are copied through. memmove allows
    // overlapping ranges, and max keeps a negative count from turning into a huge size.
    if (a <= 0 || n <= 0) {
        if (s != d) std::memmove(d, s, sizeof(float) * std::max(n, 0));
        return;
    }
    // Window [i - a, i + a] clipped to [0, n); the running sum in double keeps
    // long blocks free of drift. The output goes to a separate buffer because
    // source and destination may be the same; each channel has its own, as
    // the two channels may be smoothed at the same time.
    float* out = channel == 0 ? limiter_buffer : smooth_buffer;
    // Both window ends only move forwards, so the cost per position does not depend on a. The
    // divisor is the number of values really inside: with a = 2, position 0 averages positions 0
    // to 2, so the block ends are not pulled towards zero.
    double sum = 0.0;
    int32_t lo = 0, hi = -1;  // current window [lo, hi]
    for (int32_t i = 0; i < n; i++) {
        const int32_t want_hi = std::min(i + a, n - 1);
        const int32_t want_lo = std::max(i - a, 0);
        while (hi < want_hi) sum += s[++hi];
        while (lo < want_lo) sum -= s[lo++];
        out[i] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
    }
    std::memcpy(d, out, sizeof(float) * n);
}

// Brings later dips forward by h positions. Each position is compared with the one exactly h
// later, not with the whole range between: with h = 8 a dip at 20 is copied to 12 and also stays
// at 20.
void BandGainEngine::LookaheadMinimum(float* y, int32_t n, int32_t h) {
    if (h <= 0 || n <= 0) return;
    // Forward with a positive offset: every y[i + h] read is still unchanged.
    for (int32_t i = 0; i + h < n; i++) y[i] = min_num(y[i], y[i + h]);
    // The last h positions have no partner inside the block, so the final value stands in for it.
    // The forward loop stops before n - 1, so this value is still the original. If h is at least
    // n, the whole block is handled here.
    const float u = y[n - 1];
    for (int32_t i = std::max(n - h, 0); i < n; i++) y[i] = min_num(y[i], u);
}

namespace {

// Half-width of the smoothing and look-ahead offset, multiples of 8.
void shaping_widths(const BandGainSettings& s, float fs, int32_t n, int32_t shift, int32_t& d, int32_t& h) {
    int32_t dd = 0;
    if (s.lowpass_filter_start > 0.0f && fs > 0.0f) {
        const float half_period = fs * 0.5f / s.lowpass_filter_start;
        // The averaging half-width is half a period of the given frequency, at most a quarter of
        // the block. The comparison is done in float before the cast, so a very low frequency
        // cannot overflow the integer.
        dd = half_period >= static_cast<float>(n / 4) ? n / 4 : static_cast<int32_t>(half_period);
    }
    // Rounds to the nearest multiple of 8, with ties going up: 3 becomes 0, 4 becomes 8. At 48000
    // Hz a frequency of 100 gives 240, which stays 240.
    dd = (dd + 4) & ~7;
    const float la = std::clamp(s.lookahead, 0.0f, 1000.0f);
    // The look-ahead is in milliseconds: 5 at 48000 Hz is 240 samples.
    int32_t hh = static_cast<int32_t>(fs * 0.001f * la + 0.5f);
    hh = (hh + 4) & ~7;
    // Widths are worked out in samples and then converted to control values. At shift 4, 240
    // samples become 15 values, and a width of 8 samples becomes 0, which switches that step off.
    d = dd >> shift;
    h = hh >> shift;
}

}  // namespace

void BandGainEngine::ShapingWidths(int32_t& d, int32_t& h) const {
    shaping_widths(settings_copy, sample_rate, analysis_size, control_shift, d, h);
}

// Shapes the gain of one channel: averaging first, then the look-ahead minimum on the averaged
// curve, so the dips that are brought forward already have sloped sides. The result in output_gain
// is what linking and expansion work on, still at control rate.
void BandGainEngine::ApplyLookaheadDelay(int32_t c) {
    const BandGainSettings& s = settings_copy;
    int32_t d = 0, h = 0;
    shaping_widths(s, sample_rate, analysis_size, control_shift, d, h);
    const int32_t n = analysis_size >> control_shift;
    // The look-ahead minimum is dropped when bit 0 of alternative_rules is set, unless bit 0 of
    // second_group is set as well. AlignLookahead uses the same condition in another form, so a
    // change here belongs there too.
    const bool minimum = h > 0 && (!(s.alternative_rules & 1) || (s.second_group & 1));
    if (second_ready[c] && smooth_source_set && smooth_target_set) {
        SmoothChannel(smooth_source_set, smooth_target_set, c, d);
        if (minimum) LookaheadMinimum(smooth_target_set + c * kBandStride, n, h);
    }
    SmoothChannel(band_gain_buffers[0], output_gain, c, d);
    if (minimum) LookaheadMinimum(output_gain + c * kBandStride, n, h);
}

void BandGainEngine::AlignLookahead(int32_t c, int32_t path) {
    const BandGainSettings& s = settings_copy;
    int32_t d = 0, h = 0;
    shaping_widths(s, sample_rate, analysis_size, control_shift, d, h);
    const int32_t n = analysis_size >> control_shift;
    const float* src;
    float* dst;
    // Path 0 with an active mix shapes the coupled gain. Otherwise path 1 takes band buffer 1 into
    // the aligned set, and other paths take band buffer 0 into align_buffer.
    if (path == 0 && mix_active[c] && coupled_gain_set) {
        src = coupled_gain_set;
        dst = smooth_target_set;
    } else {
        src = band_gain_buffers[path == 1 ? 1 : 0];
        dst = path == 1 ? aligned_gain_set : align_buffer;
    }
    if (!src || !dst) return;
    SmoothChannel(src, dst, c, d);
    const bool minimum = h > 0 && !((s.alternative_rules & 1) && !(s.second_group & 1));
    if (minimum) LookaheadMinimum(dst + c * kBandStride, n, h);
}

// ---------------------------------------------------------------------------
// Linking.

void BandGainEngine::LinkOutputGain(float* gains, int32_t channels, bool apply_pair, bool full_rate) {
    const BandGainSettings& s = settings_copy;
    // Linking normally runs before expansion, so it covers just the control values. Callers
    // holding an already expanded curve pass full_rate to cover the whole block.
    const int32_t len = (upsample_gain && !full_rate) ? analysis_size >> control_shift : analysis_size;
    float* g0 = gains;
    float* g1 = gains + kBandStride;
    const float cs = level_settings_copy.channel_separation;
    const float y = s.keep_sum_of_channels_constant;
    const float k = s.channel_linking;

    if (channels == 2 && (s.mid_side & 1) && (s.mid_side_pair & 1)) {
        const float pa = std::max(s.mid_side_pair_values[0], kBandGainFloor);
        const float pb = std::max(s.mid_side_pair_values[1], kBandGainFloor);
        const float t = s.mid_side_pair_values[2];
        const float r = pa / pb;
        float ss = 1.0f / pa, x, yy, z;
        // The third pair value works as a strength: z is its reciprocal and blends each gain with
        // the limited one. From 1000 up, z is taken as exactly 0. With both pair values 1 and
        // gains 1 and 0.5, strength 1 gives 0.707 for both, while 1000 gives 0.5 for both.
        if (t < 1000.0f) {
            z = 1.0f / std::max(t, 1.0f);
            yy = 1.0f - z;
            x = r * yy + z;
            ss = ss * yy + z;
        } else {
            x = r;
            yy = 1.0f;
            z = 0.0f;
        }
        const float hh = r * 1.4142135f;
        for (int32_t i = 0; i < len; i++) {
            const float m = min_num(g1[i] * hh, g0[i]);
            const float u = yy * g1[i] + z * m;
            // g0 must be written first, since the next line derives the second gain from the
            // updated first one.
            g0[i] = min_num(x * u, m);
            g1[i] = max_num(ss * g0[i], u);
        }
    }
    // Notes the gain at the middle of the block relative to merge_ratio. This happens after the
    // mid/side step but before separation and linking, and a single channel is finished after it.
    const int32_t mid = std::min(fft_.half, len - 1);
    if (channels >= 1 && mid >= 0) mid_block_ratio[0] = g0[mid] / std::max(merge_ratio[0], kBandGainFloor);
    if (channels == 2 && mid >= 0) mid_block_ratio[1] = g1[mid] / std::max(merge_ratio[1], kBandGainFloor);
    if (channels != 2) return;

    // Keeps the channels' gain sum; the divisions are floored so that a zero
    // gain cannot produce inf or NaN.
    auto keep_sum = [y](float l0, float l1, float o0, float o1, float& r0, float& r1) {
        // o0 and o1 are passed by value, so the caller may name the same array elements as inputs
        // and as results.
        if (y == 0.0f) {
            r0 = l0;
            r1 = l1;
            return;
        }
        const float q = (l0 + l1) / std::max(o0 + o1, kBandGainFloor);
        // At y = 0 the denominator would be -q and the factor 1, the same as the shortcut above.
        // At y = 1 it is -1 and the factor is 2 - q: gains 1 and 1 linked to 0.5 each have q = 0.5
        // and come out as 0.75.
        float den = (1.0f - q) * (1.0f - y) - 1.0f;
        if (std::fabs(den) < kBandGainFloor) den = den < 0.0f ? -kBandGainFloor : kBandGainFloor;
        const float f = 2.0f + q / den;
        r0 = f * l0;
        r1 = f * l1;
    };

    if (cs < 1.0f) {
        if (third_group && apply_pair && !(s.aligned_output & 1)) {
            const float d = std::max(mid_block_ratio[0], kBandGainFloor);
            const float e = std::max(mid_block_ratio[1], kBandGainFloor);
            // Applies the same separation blend to the stored middle ratio of the second channel.
            // ProcessBlock asks for this with the output gains but not with the aligned ones, so
            // the ratio is adjusted once per block.
            mid_block_ratio[1] = 1.0f / std::max(1.0f / e, cs / e + (1.0f - cs) / std::min({d, e, 1.0f}));
        }
        for (int32_t i = 0; i < len; i++) {
            // Works on reciprocals, where a larger number means more reduction. Each channel moves
            // from its own reduction towards the larger of the two. Gains 1 and 0.5 with
            // separation 0.5 give 1.5 and 2, so the results are 0.667 and 0.5; separation 0 would
            // give 0.5 for both.
            const float a0 = 1.0f / std::max(g0[i], kBandGainFloor);
            const float a1 = 1.0f / std::max(g1[i], kBandGainFloor);
            const float t = std::max(a0, a1);
            const float b0 = std::max(a0, cs * a0 + (1.0f - cs) * t);
            const float b1 = std::max(a1, cs * a1 + (1.0f - cs) * t);
            keep_sum(1.0f / b0, 1.0f / b1, g0[i], g1[i], g0[i], g1[i]);
        }
        return;
    }
    // Reached when separation is 1 or more. k is a distance in dB: at 6, r is about 2, and gains 1
    // and 0.25 become about 0.5 and 0.25. At 0 both take the lower gain, and from 32 up the
    // channels stay independent.
    if (k < 32.0f) {
        const float r = std::pow(10.0f, k * 0.05f);
        for (int32_t i = 0; i < len; i++) {
            const float l0 = min_num(r * g1[i], g0[i]);
            const float l1 = min_num(r * g0[i], g1[i]);
            keep_sum(l0, l1, g0[i], g1[i], g0[i], g1[i]);
        }
    }
}

// ---------------------------------------------------------------------------
// Expansion.

void BandGainEngine::UpsampleGain(float* envelope, int32_t n) {
    const bool lanes = optimised_path();
    // Class 7 has its own ramp at factor 16 and holds the control values at other factors. In
    // either class, factor 1 with shift 0 ends in the hold routine, which returns at once.
    if (mode_class == 7) {
        if (control_factor == 16) {
            lanes ? gain_upsample16_mode7_vec(envelope, n) : gain_upsample16_mode7(envelope, n);
        } else {
            gain_upsample_hold(envelope, n, control_shift);
        }
        return;
    }
    switch (control_factor) {
        case 2: lanes ? gain_upsample2_vec(envelope, n) : gain_upsample2(envelope, n); break;
        case 4: lanes ? gain_upsample4_vec(envelope, n) : gain_upsample4(envelope, n); break;
        case 8: lanes ? gain_upsample8_vec(envelope, n) : gain_upsample8(envelope, n); break;
        case 16: lanes ? gain_upsample16_vec(envelope, n) : gain_upsample16(envelope, n); break;
        default: gain_upsample_hold(envelope, n, control_shift); break;
    }
}

void BandGainEngine::UpsampleGainIfEnabled(float* envelope, int32_t n) {
    if (upsample_gain) UpsampleGain(envelope, n);
}

// ---------------------------------------------------------------------------
// Output limiting.

void BandGainEngine::PostProcessStepB(int32_t n, int32_t p, const float* t, const float* x, float* g,
                                      float limit) const {
    const int32_t nr = limit_lookahead;
    // With d = 1 the curve value is 1 whatever the ramp holds, so p has no effect until the first
    // sample over the limit.
    float d = 1.0f;
    for (int32_t i = n - 1; i >= 0; i--) {
        const float q = p < nr ? limit_ramp[p] : 1.0f;
        const float c = d + (1.0f - d) * q;
        p++;
        const float ax = std::fabs(x[i]);
        const float lim = limit * t[i];
        // The test uses the sample after the current curve gain, so a peak already covered by a
        // nearby stronger one does not restart the ramp. With limit 0.5, a sample of 1 sets d to
        // 0.5, and a ramp value of 0.25 later in the walk gives 0.5 + 0.5 * 0.25 = 0.625.
        if (ax * c > lim) {
            d = lim / ax;
            p = 0;
            g[i] = d;
        } else {
            g[i] = c;
        }
    }
}

// Forward pass: builds the release after each peak, combines it with the backward curve in g and
// applies the result to y. g must therefore hold the result of PostProcessStepB. x has to be a
// separate copy, as y changes during the loop.
void BandGainEngine::PostProcessStepD(int32_t n, int32_t p, const float* t, float* y, const float* x, float* g,
                                      float limit) const {
    const int32_t nr = limit_lookahead;
    float d = 1.0f;
    for (int32_t i = 0; i < n; i++) {
        const float q = p < nr ? limit_ramp[p] : 1.0f;
        const float c = d + (1.0f - d) * q;
        p++;
        const float ax = std::fabs(x[i]);
        const float lim = limit * t[i];
        float gg;
        if (ax * c > lim) {
            d = lim / ax;
            p = 0;
            // Taking the minimum keeps both curves' limits: neither pass can raise what the other
            // has lowered.
            gg = min_num(d, g[i]);
        } else {
            gg = min_num(c, g[i]);
        }
        g[i] = gg;
        y[i] *= gg;
    }
}

void BandGainEngine::PostProcessStepA(int32_t n, int32_t p, const float* t_inv, const float* x, float* g,
                                      float limit) const {
    float e = 1.0f, f = 0.0f;
    // Positions past the look-ahead count as fully recovered. The index is also held at the last
    // table entry where this is called, because p keeps growing over a long stretch without peaks.
    auto ramp_rev = [&](int32_t k) { return k < limit_lookahead ? limit_ramp_rev[k] : 1.0f; };
    int32_t i = n;
    if ((n & 7) != 0 && n >= 4) {
        // One group of four at the end with the curve value 1.0.
        for (int j = 1; j <= 4; j++) g[n - j] = 1.0f;
        i = n - 4;
    }
    for (; i >= 4; i -= 4) {
        float m = 0.0f;
        for (int j = 0; j < 4; j++) m = std::max(m, std::fabs(x[i - 4 + j] * t_inv[i - 4 + j]));
        float v[4];
        for (int j = 0; j < 4; j++) v[j] = e + f * ramp_rev(std::min(p + j, kBandGainRampEntries - 1));
        // One test stands for the group: the curve at its earliest position, the farthest from the
        // peak that follows, against the largest sample of the group.
        if (v[0] * m <= limit) {
            for (int j = 0; j < 4; j++) g[i - 4 + j] = v[j];
            p += 4;
        } else {
            const float h = limit / m;
            for (int j = 0; j < 4; j++) g[i - 4 + j] = h;
            e = h;
            f = 1.0f - h;
            p = 0;
        }
    }
    for (int32_t k = i - 1; k >= 0; k--) g[k] = 1.0f;
}

// Four-sample form of the forward pass. It needs the curve of PostProcessStepA in g and lowers it
// where the release is still below it, then applies it to y.
void BandGainEngine::PostProcessStepC(int32_t n, int32_t p, const float* t_inv, float* y, const float* x, float* g,
                                      float limit) const {
    float e = 1.0f, f = 0.0f;
    auto ramp = [&](int32_t k) { return k < limit_lookahead ? limit_ramp[k] : 1.0f; };
    int32_t i = 0;
    if ((n & 7) != 0 && n >= 4) {
        for (int j = 0; j < 4; j++) y[j] *= g[j];
        i = 4;
    }
    for (; i + 4 <= n; i += 4) {
        float m = 0.0f;
        for (int j = 0; j < 4; j++) m = std::max(m, std::fabs(x[i + j] * t_inv[i + j]));
        float v[4];
        for (int j = 0; j < 4; j++) v[j] = e + f * ramp(std::min(p + j, kBandGainRampEntries - 1));
        if (v[3] * m <= limit) {
            p += 4;
        } else {
            // Going over the limit changes the state but not this group's v: the new release
            // starts with the next group, while this one takes the lower of the backward curve and
            // the old release.
            const float h = limit / m;
            e = h;
            f = 1.0f - h;
            p = 0;
        }
        for (int j = 0; j < 4; j++) {
            g[i + j] = min_num(g[i + j], v[j]);
            y[i + j] *= g[i + j];
        }
    }
    for (; i < n; i++) y[i] *= g[i];
}

void BandGainEngine::PostProcessGain(float* audio, int32_t channel, bool single, bool reverse) {
    (void)single;
    (void)reverse;
    const BandGainSettings& s = settings_copy;
    const LevelControlSettings& l = level_settings_copy;
    // The density within 0 .. 100, as in the set-up.
    float a = output_scale * level_compensation * std::clamp(l.DensityDrive, 0.0f, 100.0f) * l.amplification_out *
              l.amplification_out_extra;
    if (s.skip_post_limit & 1) a *= output_scale;
    output_gain_total = l.amplification * a;
    // With an active mix the coupled gain replaces the output gain for this channel. Either way
    // the curve is read per sample, so it must have been expanded already.
    const float* g = mix_active[channel] && coupled_gain_set ? coupled_gain_set + channel * kBandStride
                                                            : output_gain + channel * kBandStride;
    float* y = audio + channel * kBandStride;
    const int32_t n = block_length;
    if (n <= 0) return;
    // The adaptive limiter applies the gain itself; with its limit off the
    // gain is applied here as in every other mode.
    if (peak_mode != 3 || !limit_active) {
        int32_t k = 0;
#if defined(__GNUC__) || defined(__clang__)
        if (optimised_path()) {
            // In lanes: the same product per position.
            using W = SimdWideNative;
            constexpr int32_t kWidth = static_cast<int32_t>(sizeof(W::V) / sizeof(float));
            const W::V a_v = W::set1(a);
            for (; k + kWidth <= n; k += kWidth) W::storeu(y + k, W::loadu(y + k) * (a_v * W::loadu(g + k)));
        }
#endif
        for (; k < n; k++) y[k] *= a * g[k];
    }
    // Past this point y carries the gain, except in mode 3, which applies it inside its own loop.
    if (!limit_active || peak_mode == 2) return;
    const float fs = std::max(sample_rate, 1.0f);

    if (peak_mode == 3) {
        const float lim = s.ADAPTIVE_limiter;
        auto step_of = [fs](float ms) {
            // Per-sample step that doubles or halves a gain in the given number of milliseconds: 1
            // ms at 48000 Hz gives 10^0.00625 - 1, about 0.0145, and 48 such steps make a factor
            // of about 2. The cap keeps very short times below a step of 1.
            const float f = std::pow(10.0f, 300.0f / (fs * std::max(ms, 1e-6f)));
            return f <= 1.9990001f ? f - 1.0f : 0.999f;
        };
        const float ka = step_of(s.ADAPTIVE_limiter_attack);
        const float kr = step_of(s.ADAPTIVE_limiter_release);
        float z = limiter_state[channel];
        // The state is stored at the end of the hop rather than at the end of the block, so the
        // next call continues from that sample. If the position lies outside the block, the old
        // state stays.
        const int32_t save = (hop_position << control_shift);
        for (int32_t j = 0; j < n; j++) {
            // One detector value serves 1 << control_shift samples. Without a detector the sample
            // itself is used, before its gain. A silent detector gives an infinite allowance, so
            // the gain just recovers.
            const float d = std::fabs(detector_set ? detector_set[channel * kBandStride + (j >> control_shift)] : y[j]);
            const float b = d > 0.0f ? lim * limit_scale / d : INFINITY;
            if (z / b <= 1.0f) {
                z = std::min(z + kr, 1.0f);
            } else {
                const float w = z / b * 0.5f;
                // The attack speeds up with the square of the overshoot but at most halves the
                // gain per sample, and it does not fall below the allowed b. With z = 1, b = 0.25
                // and ka = 0.0145, w is 2 and z becomes 1 / 1.058, about 0.945.
                z = std::max(std::min(b, z), z / (std::min(w * w * ka, 1.0f) + 1.0f));
            }
            y[j] = a * y[j] * min_num(z, g[j]);
            if (j == save - 1) limiter_state[channel] = z;
        }
        return;
    }

    const float limit = l.clip * limit_compensation * l.amplification_out * l.amplification_out_extra;
    // The limiter reads the audio after the gain, or with a detector cut a
    // high-passed copy of it (the audio itself keeps its lows).
    float* detector = fft_buffer;
    const RealFftSetup* setup = (fft_.log2_size >= kFftSetupFirstLog2 && fft_.log2_size <= kFftSetupLastLog2)
                                    ? fft_setups[fft_.log2_size]
                                    : nullptr;
    const int32_t fft_n = analysis_size;
    if (detector_cut_hz > 0.0f && setup && fft_n <= 4096 && n <= fft_n) {
        std::memcpy(detector, y, sizeof(float) * n);
        // Clears the rest of the block and two more floats, since the unpacked spectrum uses index
        // fft_n for the Nyquist value.
        std::fill(detector + n, detector + fft_n + 2, 0.0f);
        RealFftSetup::Forward(setup, detector, detector, fft_work_area);
        move_nyquist_up(detector, fft_n);
        ApplyCut(detector, fft_n);
        // Puts the Nyquist value back into slot 1, the packed place the inverse transform reads it
        // from. It undoes move_nyquist_up once the cut has been applied.
        detector[1] = detector[fft_n];
        RealFftSetup::Inverse(setup, detector, detector, fft_work_area);
        scale_samples(detector, fft_n);
    } else {
        std::memcpy(detector, y, sizeof(float) * n);
    }
    const float* x = detector;
    const float* r = limit_weights;
    if (peak_mode == 0) {
        // Largest gain change per sample ahead of a peak. At 48000 Hz and speed 1 it is 1 / 96, so
        // the whole range from 0 to 1 takes 2 ms. The release step u2 is the same or smaller.
        const float u = 1.0f / std::max(fs * 0.002f * s.limit_speed, 1.0f);
        const float u2 = u / std::max(s.limit_speed_right, 1.0f);
        float* h = limiter_buffer;
        float next = 1.0f;
        for (int32_t k = n - 1; k >= 0; k--) {
            // The floor of 1.0 under the sample size also avoids a division by zero on silence.
            const float lim = limit * r[k] / std::max(std::fabs(x[k]), 1.0f);
            // Walking backwards, each gain may exceed the one after it by at most u, which forms
            // the slope leading down to a peak.
            next = std::min(std::min(lim, 1.0f), u + next);
            h[k] = next;
        }
        // Sample 0 takes its gain too, so no sample of the block passes
        // unlimited.
        y[0] *= h[0];
        // The forward pass limits the rise after a peak to u2 per sample. It can only lower h, so
        // the limit met by the backward pass still holds.
        for (int32_t k = 1; k < n; k++) {
            h[k] = std::min(std::min(h[k], 1.0f), u2 + h[k - 1]);
            y[k] *= h[k];
        }
        return;
    }
    // Curve steps with the per-position limit weights (A/C take their
    // reciprocals).
    float* gg = limiter_buffer;
    // In both forms the backward pass must come first, because the forward one reads its curve and
    // applies the result to the audio.
    if (optimised_path()) {
        PostProcessStepA(n, 0, limit_weights_inv, detector, gg, limit);
        PostProcessStepC(n, 0, limit_weights_inv, y, detector, gg, limit);
    } else {
        PostProcessStepB(n, 0, limit_weights, detector, gg, limit);
        PostProcessStepD(n, 0, limit_weights, y, detector, gg, limit);
    }
}

// ---------------------------------------------------------------------------
// Stand-alone block.

bool BandGainEngine::Prepare(const BlockSpec& spec, const ModuleServices&) {
    // Keeps the layout for later Process calls, which add just the length and the pool of each
    // block. Prepare therefore has to come before the first Process.
    format_ = band_block_format(spec);
    return band_framing_fits(spec, 5);
}

void BandGainEngine::SetParams(const Params& params) {
    // Byte for byte: the set-up compares the record's bytes with those of
    // its last full set-up, and a copy member by member may leave the
    // padding different.
    std::memcpy(static_cast<void*>(&record_), &params.gain, sizeof record_);
    // Assigns just the base part of level_; members added by its own type keep their values.
    static_cast<LevelControlValues&>(level_) = params.level;
    // The side-chain response is written again only if it differs from the last one, or if none
    // has been given yet.
    if (!side_chain_given_ || !params.side_chain.Same(side_chain_seen_)) {
        params.side_chain.ApplyTo(level_.peq);
        side_chain_seen_ = params.side_chain;
        side_chain_given_ = true;
    }
    // The byte copy has brought along the caller's level pointer. It is replaced by the engine's
    // own copy, or by null, so the record does not depend on the lifetime of params.
    record_.level = params.has_level ? &level_ : nullptr;
    stand_alone_level_flag_ = params.level_flag;
    stand_alone_level_window_ = params.level_window;
    stand_alone_full_setup_ = params.full_setup;
}

void BandGainEngine::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    BlockFormat f = format_;
    f.length = block.length();
    f.pool = services.pool;
    level_flag = stand_alone_level_flag_;
    // Window 6 of the block's analysis: the level window, through which the
    // detector reads the plain level instead of the windowed block.
    constexpr int32_t kLevelWindow = 6;
    overlap_window_out =
        stand_alone_level_window_ && services.windows ? services.windows[kLevelWindow] : nullptr;
    if (stand_alone_full_setup_) force_setup = 1;
    // ProcessBlock works on a local copy of the channel order and flips it once per channel loop.
    // A full run has three loops and leaves it flipped; with the post limit skipped there are two
    // and it ends unchanged. An early exit flips nothing.
    uint8_t order = block.order();
    ProcessBlock(f, block.channel(0), block.channels(), &order);
    if (order != block.order()) block.FlipOrder();
}

// Runs one block in place: optional mid/side split, analysis, band gains, linking, expansion,
// output stage, merge. Every exit goes through ReleaseScratch and merge, so buffers are returned
// and the samples end as left and right again.
void BandGainEngine::ProcessBlock(const BlockFormat& block, float* samples, int32_t channels, uint8_t* order_toggle) {
    if (owner_record_) SetParams(BandGainParams::Of(*owner_record_));
    const BandGainSettings& live = *settings;
    channels = std::clamp(channels, 0, 2);
    const int32_t len = std::min(block.length, kBandStride);
    const bool split = channels == 2 && (live.mid_side & 1);
    float k = 0.0f;
    if (split) {
        // The side is scaled on the way in and back by out_a * out_b in merge. With all three
        // scales 1, inputs 1 and 0.5 become mid 0.75 and side 0.25, and merge gives 1 and 0.5 back
        // when no gain is applied.
        k = live.side_scale_in / std::max(live.side_scale_out_a * live.side_scale_out_b, 0.01f);
        for (int32_t i = 0; i < len; i++) {
            const float l = samples[i];
            const float r = samples[kBandStride + i];
            samples[i] = (l + r) * 0.5f;
            samples[kBandStride + i] = (l - r) * (k * 0.5f);
        }
    }
    auto merge = [&]() {
        if (!split) return;
        const float g = live.side_scale_out_a * live.side_scale_out_b;
        for (int32_t i = 0; i < len; i++) {
            const float m = samples[i];
            const float sd = samples[kBandStride + i];
            samples[i] = m + g * sd;
            samples[kBandStride + i] = m - g * sd;
        }
    };
    if (!SetupParameters(block)) {
        // Without its buffers the block passes unchanged.
        ReleaseScratch();
        merge();
        return;
    }
    bool claimed = true;
    // Does not stop at a failed claim, because ReleaseScratch skips null entries and returns the
    // buffers that were obtained.
    for (int b = 2; b < kMaxGainBands; b++) {
        band_gain_buffers[b] = claim_ss(scratch_pool);
        kp.band_gain_buffers[b] = band_gain_buffers[b];
        claimed = claimed && band_gain_buffers[b] != nullptr;
    }
    if (!claimed) {
        ReleaseScratch();
        merge();
        return;
    }
    uint8_t dummy = 0;
    uint8_t* toggle = order_toggle ? order_toggle : &dummy;
    auto channel_loop = [&](auto&& body) {
        // The direction alternates from loop to loop, so no channel is the first one every time.
        // The steps between the loops depend on both channels being finished, whichever came
        // first.
        const bool down = (*toggle & 1) != 0;
        *toggle ^= 1;
        for (int32_t i = 0; i < channels; i++) body(down ? channels - 1 - i : i);
    };
    // Analysis is a loop of its own because the side detector below mixes in the mid channel's
    // detector, which must be complete by then.
    channel_loop([&](int32_t c) { SpectralAnalysis(samples, detector_set, c); });
    const int32_t n_ctl = block_length >> control_shift;
    if (split && live.side_detector_mix > 0.125f) {
        const float w = live.side_detector_mix;
        for (int32_t i = 0; i < n_ctl; i++) {
            // The mid detector is scaled by k to bring it to the level of the side signal, which
            // was scaled by k when it was split off.
            detector_set[kBandStride + i] = (1.0f - w) * detector_set[kBandStride + i] + (k * w) * detector_set[i];
        }
    }
    channel_loop([&](int32_t c) {
        ProcessBands(detector_set, detector_set_b, c, nullptr, 0, block_length, 1.0f);
        ApplyLookaheadDelay(c);
        if (settings_copy.aligned_output & 1) AlignLookahead(c, 1);
    });
    // Linking compares the channels position by position, so it waits until both have been shaped,
    // and it runs before expansion while the curves are still at control rate.
    LinkOutputGain(output_gain, channels, true, false);
    for (int32_t c = 0; c < channels; c++) UpsampleGainIfEnabled(output_gain + c * kBandStride, analysis_size);
    if (settings_copy.aligned_output & 1) {
        LinkOutputGain(aligned_gain_set, channels, false, false);
        for (int32_t c = 0; c < channels; c++) UpsampleGainIfEnabled(aligned_gain_set + c * kBandStride, analysis_size);
    }
    // When the post limit is skipped the samples get no gain here; the expanded curves stay in
    // output_gain.
    if (!(settings_copy.skip_post_limit & 1)) {
        channel_loop([&](int32_t c) { PostProcessGain(samples, c, channels == 1, false); });
    }
    NoteMeter(meter, channels);
    merge();
    ReleaseScratch();
}

void BandGainEngine::NoteMeter(MeterBlock& block, int32_t channels) const {
    channels = std::clamp(channels, 0, 2);
    // Leaves half the overlap out at each end. With 4096 samples and an overlap of 1024, the
    // reading covers samples 512 to 3583 and the middle value is sample 2048. The second bound on
    // m keeps the read inside the channel's stride.
    const int32_t h = std::clamp(block_overlap / 2, 0, analysis_size / 2);
    const int32_t m = std::min(analysis_size - 2 * h, kBandStride - h);
    if (m <= 0) return;
    for (int32_t c = 0; c < channels; c++) {
        const float* g = output_gain + c * kBandStride + h;
        float low = g[0];  // a boosting engine's gains lie above 1
        for (int32_t i = 1; i < m; i++) low = std::min(low, g[i]);
        block.Note(c, low, g[m / 2], 1.0f);
        // A single channel is reported on both meter channels, so the second does not keep an old
        // reading.
        if (channels == 1) block.Note(1, low, g[m / 2], 1.0f);
    }
}

// Static entry with an untyped engine pointer, usable as a plain callback. The pointer must really
// be a BandGainEngine, and values must have room for each of the indices written below.
void BandGainEngine::TakeAdaptiveMeters(void* engine, int32_t channel, float* values) {
    const AdaptiveMeterReading m = static_cast<BandGainEngine*>(engine)->ReadAdaptiveMeters(channel);
    values[kAdaptiveGateWeight] = m.gate_weight;
    values[kAdaptiveSuddenDrop] = m.sudden_drop;
    values[kAdaptiveSuddenDropCoupled] = m.sudden_drop_coupled;
    values[kAdaptiveZizidu] = m.zizidu;
    values[kAdaptiveIntellilimit] = m.intellilimit;
}
