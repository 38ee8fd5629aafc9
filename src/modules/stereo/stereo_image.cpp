/*
 * Reshapes the stereo image of one two-channel block in the frequency domain. Process takes a dry
 * copy when the envelope limit applies, ProcessFft transforms both channels, lets the azimuth
 * correction work on the spectra, runs the bin loop and transforms back, and the core then holds
 * the result against the dry copy. The settings are boiled down to a BinSteps plan before the
 * loop, while the per-bin tables are cached under a key of their inputs. The flip amount carries
 * over: a block is rotated by the value its predecessor left, and its own input width then moves
 * that value on.
 */
#include "modules/stereo/stereo_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr int32_t kStride = kStereoImageChannelStride;
constexpr float kPi = 3.14159265f;
constexpr float kTiny = 1e-23f;

// floor(x) as a bin number, held inside a range that an int32 carries (a NaN
// lands at the low end).
int32_t bin_floor(float x) {
    // The test is negated because a comparison with NaN is false: x <= -1.0e7f would let a NaN
    // through to the cast, which is undefined for it.
    if (!(x > -1.0e7f)) return -10000000;
    if (!(x < 1.0e7f)) return 10000000;
    return static_cast<int32_t>(std::floor(x));
}

struct Bin {
    float re;
    float im;
};

inline float power(Bin z) { return z.re * z.re + z.im * z.im; }
inline Bin scaled(Bin z, float g) { return Bin{z.re * g, z.im * g}; }

}  // namespace

StereoImage::StereoImage() {
    overlap_shift = 0;  // also the azimuth search's step selector: the finest step
    SetFftSize(11);
    // A bin count of -1 matches no real block, so the first UpdateTables call replaces the zeroed
    // tables whatever the settings are.
    table_key = TableKey{-1.0f, 0.0f, -1.0f, 0.0f, -1, -1.0f, -1.0f, -1.0f};
    std::memset(angle_table, 0, sizeof angle_table);
    std::memset(separation_table, 0, sizeof separation_table);
    std::memset(phase_table, 0, sizeof phase_table);
    StereoImage::Reset();
    core = new StereoImageCore();  // null (after the allocator's message) when memory is short
}

StereoImage::~StereoImage() {
    delete core;
    core = nullptr;
}

bool StereoImage::Prepare(const BlockSpec& spec, const ModuleServices&) {
    // A refused order returns before any member changes, so the framing, rate and overlap of the
    // last accepted call stay in force.
    if (spec.log2_size < kMinOrder || spec.log2_size > kMaxOrder || fft_setups[spec.log2_size] == nullptr)
        return false;
    // A new size also changes the bin count in the table key, which makes the next block rebuild
    // the per-bin tables.
    if (spec.log2_size != fft_.log2_size) SetFftSize(spec.log2_size);
    sample_rate = spec.rate;
    block_overlap_ = spec.overlap;
    return true;
}

void StereoImage::Reset() {
    input_width = 0.0f;
    output_width = 0.0f;
    input_level_difference = 0.0f;
    output_level_difference = 0.0f;
    azimuth.Reset();
    flip_amount = 0.0f;
    good_time = 0.0f;
    bad_time = 0.0f;
}

void StereoImage::SetFftSize(int32_t order) {
    fft_.SetSizeFields(order);
    fft_.overlap = fft_.half;
}

void StereoImage::UpdateTables(float f, float a, float c1, float s, int32_t bins, float fs) {
    const StereoMatrixSettings& st = params_.matrix;
    const TableKey key{f, a, c1, s, bins, st.ramp_start, st.ramp_end, fs};
    // The comparison is exact, so the smallest change of an input rebuilds all three tables, and a
    // NaN, being unequal to itself, rebuilds them on each call. The argument a is only part of the
    // key; no table entry is computed from it.
    if (key.max_angle == table_key.max_angle &&
        key.max_angle_to_centre == table_key.max_angle_to_centre &&
        key.phase_multiplier == table_key.phase_multiplier &&
        key.separation_multiplier == table_key.separation_multiplier && key.bins == table_key.bins &&
        key.ramp_start == table_key.ramp_start && key.ramp_end == table_key.ramp_end &&
        key.sample_rate == table_key.sample_rate) {
        return;
    }
    table_key = key;
    const float n = static_cast<float>(fft_.size);
    // Entries go from a neutral 1 at b1 to the full setting at b2 and stay there above. With 2048
    // points at 44100 Hz, a ramp from 100 to 400 Hz gives b1 = 4 and b2 = 18; at bin 11 t is 7 /
    // 14 = 0.5, so an angle limit f of 0.6 enters the table as 0.8.
    const int32_t b1 = bin_floor(key.ramp_start * n / fs);
    const int32_t b2 = bin_floor(key.ramp_end * n / fs);
    if (b1 > 0 || b2 > 0) {
        // The lower bound of 1 keeps the division defined when both ends fall in one bin; the ramp
        // is then a step between b1 and the next bin.
        const float span = static_cast<float>(std::max(b2 - b1, 1));
        for (int32_t k = 0; k < bins; k++) {
            const float t = std::clamp(static_cast<float>(k - b1) / span, 0.0f, 1.0f);
            angle_table[k] = 1.0f + t * (f - 1.0f);
            const float step = t * (s - 1.0f);
            const float factor = 1.0f + step;
            // Factors under 0.01 get a fixed inverse of 100, which avoids a division by zero at a
            // multiplier of 0. The separate function reads the inverse only for factors above 1.
            separation_table[k] = {factor, step < -0.99f ? 100.0f : 1.0f / factor};
            phase_table[k] = 1.0f + t * (c1 - 1.0f);
        }
    } else {
        // Both ramp ends lie in bin 0 or below, so there is no ramp and every bin gets the full
        // setting.
        const float inverse = s < 0.00999999f ? 100.0f : 1.0f / s;
        for (int32_t k = 0; k < bins; k++) {
            angle_table[k] = f;
            separation_table[k] = {s, inverse};
            phase_table[k] = c1;
        }
    }
}

void StereoImage::TransformPass(float* channels, uint8_t* order_flag, bool forward) {
    const RealFftSetup* setup = fft_setups[fft_.log2_size];
    float* work = fft_.fft_work;
    const int32_t n = fft_.size;
    // The flag is read before it is toggled, so the inverse pass starts with the channel that the
    // forward pass did last.
    const bool backwards = (*order_flag & 1) != 0;
    *order_flag ^= 1;
    for (int32_t step = 0; step < 2; step++) {
        float* x = channels + (backwards ? 1 - step : step) * kStride;
        if (forward) {
            RealFftSetup::Forward(setup, x, x, work);
            // The forward transform packs the real Nyquist value into x[1], beside the real bin 0.
            // Moving it to x[n] gives bin 0 a true zero imaginary part, so the bin loop can treat
            // it like the others; this is why a channel needs n + 2 floats.
            x[n] = x[1];
            x[1] = 0.0f;
            x[n + 1] = 0.0f;
        } else {
            // Packs the Nyquist value again for the inverse and drops any imaginary part that the
            // bin loop gave bin 0. The inverse is not normalised, hence the factor 1 / n after it.
            x[1] = x[n];
            RealFftSetup::Inverse(setup, x, x, work);
            const float scale = 1.0f / static_cast<float>(n);
            for (int32_t i = 0; i < n; i++) x[i] *= scale;
        }
    }
}

namespace {

// What the bin loop of one block applies, worked out from the settings once.
struct BinSteps {
    float max_angle;         // the phase step's angle limit (1: none)
    float pull_start;        // 1 - max_angle_to_centre^2: where the pull to the centre starts
    float pull_scale;        // 1 / pull_start, or 1
    bool phase_on;
    bool bass_aligned;       // the bass is centred or made mono
    bool bass_mono;
    bool separation_on;
    bool channel_max;
    bool rotation_on;
    Bin rotation;            // of the right channel
    bool level_on;
    float level_mode;
    int32_t bass_lo, bass_hi;  // the bass ramp, bins
    float bass_span;
    float bass_weight;       // 1 / bass_span
};

// The sums the width and level meters are made from.
struct WidthSums {
    // in and out add up the mean magnitude of the two channels; in_width and out_width add the
    // same means weighted by 1 minus the phase agreement, so their ratio is a level-weighted
    // average. level is the common divisor of diff_in and diff_out.
    float in = 0.0f, in_width = 0.0f;
    float out = 0.0f, out_width = 0.0f;
    float level = 0.0f, diff_in = 0.0f, diff_out = 0.0f;
};

// The phase step's weight at bin k: its table value, ramped in over the bass.
float phase_weight(float p, int32_t k, const BinSteps& s) {
    // With aligned bass the weight is 0 up to bass_lo, which makes the phase step pull those bins
    // fully onto the reference. For bounds 6 and 12 the span is 6.5, so bin 9 gets 3 / 6.5 = 0.46
    // of its table value.
    if (s.bass_aligned) {
        if (k <= s.bass_lo) return 0.0f;
        if (k <= s.bass_hi) return p * static_cast<float>(k - s.bass_lo) / s.bass_span;
    } else if (p > 1.0f) {
        // Widening ramps up from 1 rather than 0, so the low bins are neither widened nor aligned.
        if (k <= s.bass_lo) return 1.0f;
        if (k <= s.bass_hi) return 1.0f + (p - 1.0f) * static_cast<float>(k - s.bass_lo) / s.bass_span;
    }
    return p;
}

// Pulls both channels' phase towards `ref` by 1 - keep, keeping each
// channel's magnitude.
void pull_phase(Bin& l, Bin& r, float mag_l, float mag_r, float keep, Bin ref) {
    // The tiny term keeps the division defined for a silent reference, whose unit vector becomes
    // 0.
    const float q_ref = std::sqrt(power(ref) + kTiny);
    const Bin ref_unit{ref.re / q_ref, ref.im / q_ref};
    // A phase weight above 1 can lift keep above 1; 1 - keep is then negative and pushes the
    // channels away from the reference, so the same formula also widens. Blending changes the
    // vectors' lengths, which the scaling at the end undoes.
    const Bin nl{keep * l.re + (1.0f - keep) * mag_l * ref_unit.re, keep * l.im + (1.0f - keep) * mag_l * ref_unit.im};
    const Bin nr{keep * r.re + (1.0f - keep) * mag_r * ref_unit.re, keep * r.im + (1.0f - keep) * mag_r * ref_unit.im};
    l = scaled(nl, mag_l / std::sqrt(power(nl) + kTiny));
    r = scaled(nr, mag_r / std::sqrt(power(nr) + kTiny));
}

// Mono below the bass ramp, a crossfade to the channels over it.
void mono_bass(Bin& l, Bin& r, int32_t k, const BinSteps& s) {
    // Mono bass also switches bass alignment on, so up to bass_lo the phase step has already
    // turned both channels onto one phase. The average therefore does not cancel where the input's
    // channels were opposed.
    const Bin centre{(l.re + r.re) * 0.5f, (l.im + r.im) * 0.5f};
    if (k <= s.bass_lo) {
        l = centre;
        r = centre;
        return;
    }
    // Bounds of 5 and 7 give a weight of 1 / 2.5 = 0.4, so bin 6 keeps 0.4 and bin 7 keeps 0.8 of
    // its own signal.
    const float g = static_cast<float>(k - s.bass_lo) * s.bass_weight;
    l = Bin{g * l.re + (1.0f - g) * centre.re, g * l.im + (1.0f - g) * centre.im};
    r = Bin{g * r.re + (1.0f - g) * centre.re, g * r.im + (1.0f - g) * centre.im};
}

// The level difference of the channels (magnitudes m and h) widened or
// narrowed by the separation entry, their sum kept.
void separate(Bin& l, Bin& r, float m, float h, StereoImage::SeparationEntry sep) {
    const float sum = m + h;
    float d = 0.0f;
    float d_minus_1 = -1.0f;
    if (sum > 0.0f) {
        d = std::fabs(m - h) / sum;
        d_minus_1 = d - 1.0f;
    }
    // For magnitudes 3 and 1, d is 0.5. A factor of 0.5 gives e = 0.25 and levels 2.5 and 1.5. A
    // factor of 2 clips e at 1, which the widening curve turns into 1 * (2 - 0.5 * 0.5 - 1) =
    // 0.75, levels 3.5 and 0.5. The curve does not pass 1, so the quieter level cannot turn
    // negative.
    float e = std::min(d * sep.factor, 1.0f);
    if (sep.factor > 1.0f) e = e * (2.0f + d_minus_1 * sep.inverse - e);
    const float louder = sum * (1.0f + e) * 0.5f;
    const float quieter = sum * (1.0f - e) * 0.5f;
    const bool left_louder = m >= h;
    l = scaled(l, (left_louder ? louder : quieter) / (m + kTiny));
    r = scaled(r, (left_louder ? quieter : louder) / (h + kTiny));
}

// The level mode: below 0 the louder channel comes towards the quieter one,
// above 0 the quieter one's level is taken off both.
void shift_levels(Bin& l, Bin& r, float mag_l, float mag_r, float level_mode) {
    // For magnitudes 1 and 3, a mode of -1 gives 1 and 1, -0.5 gives 1 and 2, and 1 gives 0 and 2,
    // which leaves only what the louder channel has beyond the quieter one.
    const bool left_quieter = mag_l * mag_l <= mag_r * mag_r;
    const float q = left_quieter ? mag_l : mag_r;
    const float big = left_quieter ? mag_r : mag_l;
    float new_q = q;
    float new_big = big;
    if (level_mode <= 0.0f) {
        new_big = q + (1.0f + level_mode) * (big - q);
    } else {
        new_q = q - level_mode * q;
        new_big = big - level_mode * q;
    }
    const float new_l = left_quieter ? new_q : new_big;
    const float new_r = left_quieter ? new_big : new_q;
    l = scaled(l, new_l / (mag_l + kTiny));
    r = scaled(r, new_r / (mag_r + kTiny));
}

// The angle limits the phase step works with (1: none).
struct AngleLimits {
    float max_angle = 1.0f;
    float to_centre = 1.0f;
};

AngleLimits angle_limits(const StereoMatrixSettings& st) {
    AngleLimits limits;
    if (st.limit_phase_on || st.enabled) {
        limits.max_angle = st.max_angle;
        limits.to_centre = st.max_angle_to_centre;
        // A negative setting selects a derived value halfway between the angle limit and 1: a
        // max_angle of 0.6 gives 0.8.
        if (limits.to_centre < 0.0f) limits.to_centre = (limits.max_angle + 1.0f) * 0.5f;
    }
    return limits;
}

// Which steps the bin loop of a block of n points at rate fs runs, and their
// constants.
BinSteps plan_bin_steps(const StereoMatrixSettings& st, AngleLimits limits, float flip_amount, int32_t n, float fs) {
    BinSteps steps{};
    steps.max_angle = limits.max_angle;
    // For to_centre = 0.8 the pull starts at 0.36 with a scale of 1 / 0.36 = 2.78, so it reaches
    // full strength as the phase agreement falls to 0. At to_centre = 1 the start is 0, and the
    // fixed scale avoids dividing by it.
    steps.pull_start = 1.0f - limits.to_centre * limits.to_centre;
    steps.pull_scale = limits.to_centre * limits.to_centre < 1.0f ? 1.0f / steps.pull_start : 1.0f;
    steps.bass_aligned = st.centre_bass_align || st.centre_bass_mono;
    steps.bass_mono = st.centre_bass_mono;
    const float phase_multiplier = st.phase_multiplier;
    // The phase step is left out only when the multiplier is within about one percent of 1,
    // neither angle limit bites and no bass has to be aligned.
    steps.phase_on = !(phase_multiplier > 0.991f && phase_multiplier < 1.009f && limits.max_angle >= 0.999f &&
                       limits.to_centre >= 0.999f && !steps.bass_aligned);
    steps.separation_on = st.separation_multiplier <= 0.991f || st.separation_multiplier >= 1.009f;
    steps.channel_max = st.channel_max;
    const float turn = flip_amount + st.phase_shift;
    steps.rotation_on = std::fabs(turn) >= 0.01f;
    const float theta = kPi * turn;
    // turn counts in units of pi: 1 makes the rotation -1, which inverts the right channel, and
    // 0.5 is a quarter turn.
    steps.rotation = Bin{std::cos(theta), -std::sin(theta)};
    steps.level_mode = st.level_mode;
    steps.level_on = std::fabs(steps.level_mode) >= 0.01f;

    // Bass bounds in bins.
    const float bin_hz = static_cast<float>(n) / fs;
    // These bounds serve the widening ramp of phase_weight when the bass is neither mono nor
    // aligned.
    steps.bass_lo = 6;
    steps.bass_hi = 12;
    if (st.centre_bass_mono) {
        // For 120 Hz with 2048 points at 48 kHz the bounds are bins 5 and 7.
        steps.bass_lo = bin_floor(st.centre_bass_frequency * bin_hz);
        steps.bass_hi = bin_floor(1.5f * st.centre_bass_frequency * bin_hz);
    } else if (st.centre_bass_align) {
        // The minimum bounds matter for short blocks: 256 points at 48 kHz would put 200 Hz in bin
        // 1.
        steps.bass_lo = std::max(bin_floor(200.0f * bin_hz), 6);
        steps.bass_hi = std::max(bin_floor(400.0f * bin_hz), 12);
    }
    // The extra half bin keeps the span above 0 when both bounds fall in the same bin.
    steps.bass_span = static_cast<float>(steps.bass_hi - steps.bass_lo) + 0.5f;
    steps.bass_weight = 1.0f / steps.bass_span;
    return steps;
}

// The per-bin tables of the block.
struct BinTables {
    const float* angle;
    const StereoImage::SeparationEntry* separation;
    const float* phase;
};

// The bin loop of one block over bins 0 .. bins - 1 of both channel spectra:
// every step the plan switches on, and the sums of the four measures.
WidthSums shape_bins(float* left, float* right, int32_t bins, const BinSteps& steps, const BinTables& tables) {
    WidthSums sums;
    for (int32_t k = 0; k < bins; k++) {
        Bin l{left[2 * k], left[2 * k + 1]};
        Bin r{right[2 * k], right[2 * k + 1]};
        const float mag_l = std::sqrt(power(l));
        const float mag_r = std::sqrt(power(r));

        // Mid, rotated side and the reference the phase step pulls towards.
        const Bin mid{(l.re + r.re) * 0.5f, (l.im + r.im) * 0.5f};
        // This is half of r - l turned by 90 degrees. For equal levels the plain difference stands
        // at right angles to the mid, so the turned one lies along it and can take over as
        // reference where the mid fades. For l = 1 and r = -1 the mid is 0, ws is practically 1
        // and ref becomes the side, (0, -1).
        const Bin side{-(r.im - l.im) * 0.5f, (r.re - l.re) * 0.5f};
        const float mag_mid = std::sqrt(power(mid));
        const float q_mid = std::sqrt(power(mid) + kTiny);
        const float q_side = std::sqrt(power(side) + kTiny);
        const float ws = q_side / (q_mid + q_side);
        Bin ref = mid;
        if (ws >= 0.5f) {
            const float u = 2.0f * (ws - 0.5f);
            ref = Bin{(1.0f - u) * mid.re + u * side.re, (1.0f - u) * mid.im + u * side.im};
        }
        const float avg = (mag_l + mag_r) * 0.5f;
        // rho is the phase agreement: 1 for channels in phase or with one of them silent, 0 for
        // equal and opposed ones. The clamp removes rounding that would make the width negative.
        const float rho = std::min(mag_mid / (avg + kTiny), 1.0f);
        sums.in += avg;
        sums.in_width += avg * (1.0f - rho);

        float m = mag_l;
        float h = mag_r;
        if (steps.phase_on) {
            const float p = phase_weight(tables.phase[k], k, steps);
            float keep = 0.0f;
            // An angle limit of practically 0 leaves keep at 0, which puts both channels on the
            // reference phase.
            if (steps.max_angle > 0.001f) {
                // A bin whose channels are in phase (rho = 1) keeps its own phase fully.
                const float open = 1.0f - rho * rho;
                // With rho = 0.6, open is 0.64, so a table value of 0.32 gives 0.5 and one of 0.64
                // or more limits nothing.
                const float angle_part = open > 0.0f ? std::min(tables.angle[k] / open, 1.0f) : 1.0f;
                // With pull_start = 0.36 and rho = 0.09, toward is 0.75 and leaves a factor of 1 -
                // 0.5625 = 0.44; from rho = 0.36 upwards there is no extra pull.
                const float toward = std::max((steps.pull_start - rho) * steps.pull_scale, 0.0f);
                keep = angle_part * (1.0f - toward * toward) * p;
            }
            pull_phase(l, r, mag_l, mag_r, keep, ref);
            m = std::sqrt(power(l));
            h = std::sqrt(power(r));
        }
        // pull_phase keeps the magnitudes, so these sums still describe the levels that came into
        // the loop.
        sums.diff_in += std::fabs(m - h);
        sums.level += m + h;

        if (steps.bass_mono && k <= steps.bass_hi) mono_bass(l, r, k, steps);
        if (steps.separation_on) separate(l, r, m, h, tables.separation[k]);
        if (steps.channel_max) {
            const float top = std::max(m, h);
            l = scaled(l, top / (m + kTiny));
            r = scaled(r, top / (h + kTiny));
        }

        const float out_l = std::sqrt(power(l));
        const float out_r = std::sqrt(power(r));
        sums.diff_out += std::fabs(out_l - out_r);
        // The rotation leaves magnitudes alone, so out_l and out_r may be taken ahead of it;
        // out_mid has to follow it for the output width to show the turn.
        if (steps.rotation_on) {
            r = Bin{r.re * steps.rotation.re - r.im * steps.rotation.im,
                    r.re * steps.rotation.im + r.im * steps.rotation.re};
        }
        const float o = (out_l + out_r) * 0.5f;
        const Bin out_mid{(l.re + r.re) * 0.5f, (l.im + r.im) * 0.5f};
        sums.out += o;
        sums.out_width += o * (1.0f - std::sqrt(power(out_mid)) / (o + kTiny));
        // Coming after the sums, the level mode does not show in the output measures.
        if (steps.level_on) shift_levels(l, r, out_l, out_r, steps.level_mode);

        left[2 * k] = l.re;
        left[2 * k + 1] = l.im;
        right[2 * k] = r.re;
        right[2 * k + 1] = r.im;
    }
    return sums;
}

}  // namespace

void StereoImage::StepPhaseFix(float hop_time) {
    const StereoMatrixSettings& st = params_.matrix;
    if (st.phase_fix_on) {
        // Each timer restarts from 0 as soon as its condition fails, so only an unbroken run
        // counts. The width was measured ahead of the rotation, so a flip does not hide the
        // condition that called for it. A bad threshold of 90 is compared as a width of 0.5.
        good_time = input_width < st.phase_fix_good_width ? good_time + hop_time : 0.0f;
        bad_time = input_width > st.phase_fix_bad_threshold / 180.0f ? bad_time + hop_time : 0.0f;
        // A partial flip falls back as soon as the bad run ends, while a full flip of 1 stays
        // until the good run outlasts its hold time.
        if (bad_time > st.phase_fix_bad_hold) {
            flip_amount = std::min(flip_amount + st.phase_fix_step, 1.0f);
        } else if (good_time > st.phase_fix_good_hold || flip_amount < 1.0f) {
            flip_amount = std::max(flip_amount - st.phase_fix_step, 0.0f);
        }
    } else {
        flip_amount = std::max(flip_amount - st.phase_fix_step, 0.0f);
    }
    // A NaN step (or a NaN width) must not stick in the carried amount.
    if (!std::isfinite(flip_amount)) flip_amount = 0.0f;
}

void StereoImage::ProcessFft(float* channels, uint8_t* order_flag) {
    // Cleared first, so that a refused or silent block leaves these measures at 0.
    input_width = 0.0f;
    output_width = 0.0f;
    input_level_difference = 0.0f;
    output_level_difference = 0.0f;
    if (channels == nullptr) return;
    if (fft_.log2_size < kMinOrder || fft_.log2_size > kMaxOrder) return;
    if (fft_setups[fft_.log2_size] == nullptr) return;
    uint8_t local_flag = 0;
    if (order_flag == nullptr) order_flag = &local_flag;

    const StereoMatrixSettings& st = params_.matrix;
    const int32_t n = fft_.size;
    const int32_t bins = fft_.half;
    // A rate the framing has not filled in yet is taken as 44.1 kHz rather
    // than dividing by it.
    const float fs = sample_rate > 0.0f && std::isfinite(sample_rate) ? sample_rate : 44100.0f;
    float* left = channels;
    float* right = channels + kStride;

    TransformPass(channels, order_flag, true);

    const AngleLimits limits = angle_limits(st);
    // The tables must be current before the bin loop reads them, and the plan takes the same
    // limits so that both agree.
    UpdateTables(limits.max_angle, limits.to_centre, st.phase_multiplier, st.separation_multiplier, bins, fs);
    const BinSteps steps = plan_bin_steps(st, limits, flip_amount, n, fs);

    bool azimuth_ran = false;
    if (StereoAzimuth::Enabled(st)) {
        // Runs ahead of the bin loop, so whatever it changes in the spectra is already part of the
        // input measures.
        azimuth_ran = azimuth.Process(st, left, right, n, fs, overlap_shift);
    }

    const WidthSums sums = shape_bins(left, right, bins, steps, BinTables{angle_table, separation_table, phase_table});

    input_width = sums.in != 0.0f ? sums.in_width / sums.in : 0.0f;
    output_width = sums.out != 0.0f ? sums.out_width / sums.out : 0.0f;
    if (sums.level > 0.0f) {
        input_level_difference = sums.diff_in / sums.level;
        output_level_difference = sums.diff_out / sums.level;
    }
    // Relaxed order suffices because no other data hangs on these values, but a reader on another
    // thread can see a mix of two blocks.
    meter_values[0].store(input_width, std::memory_order_relaxed);
    meter_values[1].store(output_width, std::memory_order_relaxed);
    meter_values[2].store(input_level_difference, std::memory_order_relaxed);
    meter_values[3].store(output_level_difference, std::memory_order_relaxed);
    if (azimuth_ran) azimuth.PushHistory();

    // Inverted-channel automation; the new amount acts from the next block.
    StepPhaseFix(static_cast<float>(bins) / fs);

    TransformPass(channels, order_flag, false);
}

void StereoImage::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    if (services.fft != nullptr) fft_.AttachFftBuffers(services.fft);
    ScratchPool* pool = services.pool;
    if (block.channels() < 2) return;
    const StereoImageEnvelope envelope = params_.envelope;
    // Only kWithPhaseLimit with the phase limit switched off skips the envelope stage, and with it
    // the need for a scratch set.
    const bool limited = envelope != StereoImageEnvelope::kWithPhaseLimit || (params_.matrix.limit_phase_on & 1);
    float* channels = block.channel(0);
    uint8_t order = block.order();
    azimuth.step_factor = 3.0f;
    if (!limited) {
        ProcessFft(channels, &order);
        // The two passes of ProcessFft cancel each other's toggle, and a refused block toggles
        // nothing, so the order is normally unchanged here.
        if ((order ^ block.order()) & 1) block.FlipOrder();
        return;
    }
    if (pool == nullptr) return;
    float* dry = claim_ss(pool, "stereo_image_dry");
    if (dry == nullptr) return;  // reported by the pool; the block passes unchanged

    // Covers the longer of block and transform; the cap at the stride keeps one channel's copy out
    // of the next. The copy has to be taken now, since ProcessFft overwrites the channels.
    const int32_t copy = std::min(std::max(block.length(), fft_.size), kStride);
    for (int32_t ch = 0; ch < 2; ch++) {
        std::memcpy(dry + ch * kStride, channels + ch * kStride, sizeof(float) * std::max(copy, 0));
    }

    ProcessFft(channels, &order);
    if ((order ^ block.order()) & 1) block.FlipOrder();

    if (core != nullptr) {
        // Set for this one call and cleared after it, so the choice follows the record copied at
        // the top. Without a core the spectral result stands as it is.
        core->wide_envelope = envelope == StereoImageEnvelope::kWide ? 1 : 0;
        core->sample_rate = sample_rate;
        // The next block starts where this one's overlap began: both ends
        // join the neighbouring blocks over the framing's overlap.
        core->Process(services.fft, pool, channels, dry, fft_.log2_size, block_overlap_, block_overlap_,
                      params_.matrix.channel_max);
        core->wide_envelope = 0;
    }
    release_ss(pool, dry);
}

void StereoImage::ReportMeters(MeterSink& sink) const {
    // ProcessFft stores the values as two (input, output) pairs, so the order of its four stores
    // and these two pointers must change together.
    sink.Levels("stereo_phase", meter_values);
    sink.Levels("stereo_width", meter_values + 2);
}
