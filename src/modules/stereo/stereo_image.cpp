#include "modules/stereo/stereo_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/block_descriptor.h"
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

StereoImage::StereoImage(const StereoMatrixSettings* settings_in) : settings(settings_in) {
    overlap_shift = 0;  // also the azimuth search's step selector: the finest step
    SetFftSize(11);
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

void StereoImage::Reset() {
    DspModule::Reset();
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
    SetSizeFields(order);
    overlap = half;
}

void StereoImage::SetFftSizeIfChanged(int32_t order) {
    if (order != log2_size) SetFftSize(order);
}

void StereoImage::UpdateTables(float f, float a, float c1, float s, int32_t bins, float fs) {
    const StereoMatrixSettings& st = *settings;
    const TableKey key{f, a, c1, s, bins, st.ramp_start, st.ramp_end, fs};
    if (key.max_angle == table_key.max_angle &&
        key.max_angle_to_centre == table_key.max_angle_to_centre &&
        key.phase_multiplier == table_key.phase_multiplier &&
        key.separation_multiplier == table_key.separation_multiplier && key.bins == table_key.bins &&
        key.ramp_start == table_key.ramp_start && key.ramp_end == table_key.ramp_end &&
        key.sample_rate == table_key.sample_rate) {
        return;
    }
    table_key = key;
    const float n = static_cast<float>(size);
    const int32_t b1 = bin_floor(key.ramp_start * n / fs);
    const int32_t b2 = bin_floor(key.ramp_end * n / fs);
    if (b1 > 0 || b2 > 0) {
        const float span = static_cast<float>(std::max(b2 - b1, 1));
        for (int32_t k = 0; k < bins; k++) {
            const float t = std::clamp(static_cast<float>(k - b1) / span, 0.0f, 1.0f);
            angle_table[k] = 1.0f + t * (f - 1.0f);
            const float step = t * (s - 1.0f);
            const float factor = 1.0f + step;
            separation_table[k] = {factor, step < -0.99f ? 100.0f : 1.0f / factor};
            phase_table[k] = 1.0f + t * (c1 - 1.0f);
        }
    } else {
        const float inverse = s < 0.00999999f ? 100.0f : 1.0f / s;
        for (int32_t k = 0; k < bins; k++) {
            angle_table[k] = f;
            separation_table[k] = {s, inverse};
            phase_table[k] = c1;
        }
    }
}

void StereoImage::TransformPass(float* channels, uint8_t* order_flag, bool forward) {
    const RealFftSetup* setup = fft_setups[log2_size];
    float* work = fft_work;
    const int32_t n = size;
    const bool backwards = (*order_flag & 1) != 0;
    *order_flag ^= 1;
    for (int32_t step = 0; step < 2; step++) {
        float* x = channels + (backwards ? 1 - step : step) * kStride;
        if (forward) {
            RealFftSetup::Forward(setup, x, x, work);
            x[n] = x[1];
            x[1] = 0.0f;
            x[n + 1] = 0.0f;
        } else {
            x[1] = x[n];
            RealFftSetup::Inverse(setup, x, x, work);
            const float scale = 1.0f / static_cast<float>(n);
            for (int32_t i = 0; i < n; i++) x[i] *= scale;
        }
    }
}

void StereoImage::ProcessFft(float* channels, uint8_t* order_flag) {
    input_width = 0.0f;
    output_width = 0.0f;
    input_level_difference = 0.0f;
    output_level_difference = 0.0f;
    if (channels == nullptr || settings == nullptr) return;
    if (log2_size < kMinOrder || log2_size > kMaxOrder) return;
    if (fft_setups[log2_size] == nullptr) return;
    uint8_t local_flag = 0;
    if (order_flag == nullptr) order_flag = &local_flag;

    const StereoMatrixSettings& st = *settings;
    const int32_t n = size;
    const int32_t bins = half;
    // A rate the descriptor has not filled in yet is taken as 44.1 kHz rather
    // than dividing by it.
    const float fs = sample_rate > 0.0f && std::isfinite(sample_rate) ? sample_rate : 44100.0f;
    float* left = channels;
    float* right = channels + kStride;

    TransformPass(channels, order_flag, true);

    // Effective angle limits.
    float f = 1.0f;
    float a = 1.0f;
    if (st.limit_phase_on || st.enabled) {
        f = st.max_angle;
        a = st.max_angle_to_centre;
        if (a < 0.0f) a = (f + 1.0f) * 0.5f;
    }
    const float b7 = 1.0f - a * a;
    const float dw = a * a < 1.0f ? 1.0f / b7 : 1.0f;
    const float c1 = st.phase_multiplier;
    const float s = st.separation_multiplier;
    UpdateTables(f, a, c1, s, bins, fs);

    // Which steps run in this block.
    const bool bass_flag = st.centre_bass_align || st.centre_bass_mono;
    const bool phase_on = !(c1 > 0.991f && c1 < 1.009f && f >= 0.999f && a >= 0.999f && !bass_flag);
    const bool separation_on = s <= 0.991f || s >= 1.009f;
    const float turn = flip_amount + st.phase_shift;
    const bool rotation_on = std::fabs(turn) >= 0.01f;
    const float theta = kPi * turn;
    const Bin rotation{std::cos(theta), -std::sin(theta)};
    const float level_mode = st.level_mode;
    const bool level_on = std::fabs(level_mode) >= 0.01f;

    bool azimuth_ran = false;
    if (StereoAzimuth::Enabled(st)) {
        azimuth_ran = azimuth.Process(st, left, right, n, fs, overlap_shift);
    }

    // Bass bounds in bins.
    const float bin_hz = static_cast<float>(n) / fs;
    int32_t lo = 6;
    int32_t hi = 12;
    if (st.centre_bass_mono) {
        lo = bin_floor(st.centre_bass_frequency * bin_hz);
        hi = bin_floor(1.5f * st.centre_bass_frequency * bin_hz);
    } else if (st.centre_bass_align) {
        lo = std::max(bin_floor(200.0f * bin_hz), 6);
        hi = std::max(bin_floor(400.0f * bin_hz), 12);
    }
    const float bass_span = static_cast<float>(hi - lo) + 0.5f;
    const float cw = 1.0f / bass_span;

    float in_sum = 0.0f, in_width_sum = 0.0f;
    float out_sum = 0.0f, out_width_sum = 0.0f;
    float level_sum = 0.0f, diff_in_sum = 0.0f, diff_out_sum = 0.0f;

    for (int32_t k = 0; k < bins; k++) {
        Bin l{left[2 * k], left[2 * k + 1]};
        Bin r{right[2 * k], right[2 * k + 1]};
        const float mag_l = std::sqrt(power(l));
        const float mag_r = std::sqrt(power(r));

        // Mid, rotated side and the reference the phase step pulls towards.
        const Bin mid{(l.re + r.re) * 0.5f, (l.im + r.im) * 0.5f};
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
        const float rho = std::min(mag_mid / (avg + kTiny), 1.0f);
        in_sum += avg;
        in_width_sum += avg * (1.0f - rho);

        float m = mag_l;
        float h = mag_r;
        if (phase_on) {
            float p = phase_table[k];
            if (bass_flag) {
                if (k <= lo) {
                    p = 0.0f;
                } else if (k <= hi) {
                    p = p * static_cast<float>(k - lo) / bass_span;
                }
            } else if (p > 1.0f) {
                if (k <= lo) {
                    p = 1.0f;
                } else if (k <= hi) {
                    p = 1.0f + (p - 1.0f) * static_cast<float>(k - lo) / bass_span;
                }
            }
            float y = 0.0f;
            if (f > 0.001f) {
                // A bin whose channels are in phase (rho = 1) keeps its own phase fully.
                const float open = 1.0f - rho * rho;
                const float angle_part = open > 0.0f ? std::min(angle_table[k] / open, 1.0f) : 1.0f;
                const float toward = std::max((b7 - rho) * dw, 0.0f);
                y = angle_part * (1.0f - toward * toward) * p;
            }
            const float q_ref = std::sqrt(power(ref) + kTiny);
            const Bin ref_unit{ref.re / q_ref, ref.im / q_ref};
            const Bin nl{y * l.re + (1.0f - y) * mag_l * ref_unit.re,
                         y * l.im + (1.0f - y) * mag_l * ref_unit.im};
            const Bin nr{y * r.re + (1.0f - y) * mag_r * ref_unit.re,
                         y * r.im + (1.0f - y) * mag_r * ref_unit.im};
            l = scaled(nl, mag_l / std::sqrt(power(nl) + kTiny));
            r = scaled(nr, mag_r / std::sqrt(power(nr) + kTiny));
            m = std::sqrt(power(l));
            h = std::sqrt(power(r));
        }
        diff_in_sum += std::fabs(m - h);
        level_sum += m + h;

        if (st.centre_bass_mono && k <= hi) {
            const Bin centre{(l.re + r.re) * 0.5f, (l.im + r.im) * 0.5f};
            if (k <= lo) {
                l = centre;
                r = centre;
            } else {
                const float g = static_cast<float>(k - lo) * cw;
                l = Bin{g * l.re + (1.0f - g) * centre.re, g * l.im + (1.0f - g) * centre.im};
                r = Bin{g * r.re + (1.0f - g) * centre.re, g * r.im + (1.0f - g) * centre.im};
            }
        }

        if (separation_on) {
            const float sum = m + h;
            float d = 0.0f;
            float d_minus_1 = -1.0f;
            if (sum > 0.0f) {
                d = std::fabs(m - h) / sum;
                d_minus_1 = d - 1.0f;
            }
            const SeparationEntry sep = separation_table[k];
            float e = std::min(d * sep.factor, 1.0f);
            if (sep.factor > 1.0f) e = e * (2.0f + d_minus_1 * sep.inverse - e);
            const float louder = sum * (1.0f + e) * 0.5f;
            const float quieter = sum * (1.0f - e) * 0.5f;
            const bool left_louder = m >= h;
            l = scaled(l, (left_louder ? louder : quieter) / (m + kTiny));
            r = scaled(r, (left_louder ? quieter : louder) / (h + kTiny));
        }

        if (st.channel_max) {
            const float top = std::max(m, h);
            l = scaled(l, top / (m + kTiny));
            r = scaled(r, top / (h + kTiny));
        }

        const float a5 = std::sqrt(power(l));
        const float a3 = std::sqrt(power(r));
        diff_out_sum += std::fabs(a5 - a3);

        if (rotation_on) {
            r = Bin{r.re * rotation.re - r.im * rotation.im, r.re * rotation.im + r.im * rotation.re};
        }

        const float o = (a5 + a3) * 0.5f;
        const Bin out_mid{(l.re + r.re) * 0.5f, (l.im + r.im) * 0.5f};
        out_sum += o;
        out_width_sum += o * (1.0f - std::sqrt(power(out_mid)) / (o + kTiny));

        if (level_on) {
            const bool left_quieter = a5 * a5 <= a3 * a3;
            const float q = left_quieter ? a5 : a3;
            const float big = left_quieter ? a3 : a5;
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
            l = scaled(l, new_l / (a5 + kTiny));
            r = scaled(r, new_r / (a3 + kTiny));
        }

        left[2 * k] = l.re;
        left[2 * k + 1] = l.im;
        right[2 * k] = r.re;
        right[2 * k + 1] = r.im;
    }

    input_width = in_sum != 0.0f ? in_width_sum / in_sum : 0.0f;
    output_width = out_sum != 0.0f ? out_width_sum / out_sum : 0.0f;
    if (level_sum > 0.0f) {
        input_level_difference = diff_in_sum / level_sum;
        output_level_difference = diff_out_sum / level_sum;
    }
    meter_values[0].store(input_width, std::memory_order_relaxed);
    meter_values[1].store(output_width, std::memory_order_relaxed);
    meter_values[2].store(input_level_difference, std::memory_order_relaxed);
    meter_values[3].store(output_level_difference, std::memory_order_relaxed);
    if (azimuth_ran) azimuth.PushHistory();

    // Inverted-channel automation; the new amount acts from the next block.
    const float hop_time = static_cast<float>(bins) / fs;
    if (st.phase_fix_on) {
        good_time = input_width < st.phase_fix_good_width ? good_time + hop_time : 0.0f;
        bad_time = input_width > st.phase_fix_bad_threshold / 180.0f ? bad_time + hop_time : 0.0f;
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

    TransformPass(channels, order_flag, false);
}

void StereoImage::Process(const FftBufferPair* buffers, float* static_buffer_in,
                          const BlockFormat& format, float* channels, uint8_t* order_toggle,
                          int32_t mode) {
    static_buffer = static_buffer_in;
    if (buffers != nullptr) AttachFftBuffers(buffers);
    sample_rate = format.rate;
    ScratchPool* pool = format.pool;
    if (pool == nullptr || channels == nullptr) return;

    // A block order the module cannot frame passes unchanged.
    if (format.log2_size < kMinOrder || format.log2_size > kMaxOrder) return;
    float* dry = claim_ss(pool, "stereo_image_dry");
    if (dry == nullptr) return;  // reported by the pool; the block passes unchanged

    SetFftSizeIfChanged(format.log2_size);
    const int32_t copy = std::min(std::max(format.length, size), kStride);
    for (int32_t ch = 0; ch < 2; ch++) {
        std::memcpy(dry + ch * kStride, channels + ch * kStride, sizeof(float) * std::max(copy, 0));
    }

    azimuth.step_factor = 3.0f;
    ProcessFft(channels, order_toggle);

    if (core != nullptr) {
        core->wide_envelope = static_cast<uint8_t>(mode);
        core->sample_rate = sample_rate;
        core->Process(buffers, pool, channels, dry, log2_size, format.overlap, format.overlap2,
                      settings != nullptr ? settings->channel_max : 0);
        core->wide_envelope = 0;
    }
    release_ss(pool, dry);
}

void StereoImage::ReportMeters(MeterSink& sink) const {
    sink.Levels("stereo_phase", meter_values);
    sink.Levels("stereo_width", meter_values + 2);
}
