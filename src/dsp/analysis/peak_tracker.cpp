#include "dsp/analysis/peak_tracker.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <new>

#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"

namespace {

constexpr float kFull = 32767.0f;

// Lays a linear ramp of `steps` - 1 entries onto the envelope ring, from the
// position `from` toward `target`, walking with position(n) for n = steps - 1
// down to 1. An entry below the ramp is raised to it; an entry between the
// ramp and the line from 32,767 toward the target restarts the ramp from that
// entry, aimed at the target over the remaining steps.
template <class Position>
void envelope_ramp(float* envelope, float target, int32_t steps, float inv_steps, Position position) {
    if (steps <= 1) return;
    float m = 0.0f;
    float j = target * inv_steps;
    float o = kFull;
    const float k = (target - kFull) * inv_steps;
    for (int32_t n = steps - 1; n >= 1; n--) {
        const int32_t q = position(n) & (PeakLimiterState::kEnvelopeSize - 1);
        m = m + j;
        o = o + k;
        const float e = envelope[q];
        if (m >= e) {
            envelope[q] = m;
        } else if (o > e) {
            m = e;
            j = (target - e) / static_cast<float>(n);
        }
    }
}

// The largest and the smallest of `count` floats folded into top and bottom
// with std::max / std::min: a NaN never enters, so any order gives the same
// result; four lanes at a time on the vector type.
void fold_extremes(const float* v, int32_t count, float& top, float& bottom) {
    int32_t k = 0;
#if defined(__GNUC__) || defined(__clang__)
    if (count >= 8) {
        using S = Simd4Native;
        S::V t = S::set1(top), b = S::set1(bottom);
        for (; k + 4 <= count; k += 4) {
            const S::V x = S::loadu(v + k);
            t = (t < x) ? x : t;
            b = (x < b) ? x : b;
        }
        for (int q = 0; q < 4; q++) {
            top = std::max(top, t[q]);
            bottom = std::min(bottom, b[q]);
        }
    }
#endif
    for (; k < count; k++) {
        top = std::max(top, v[k]);
        bottom = std::min(bottom, v[k]);
    }
}

// `count` limiter steps: step j takes input(j) and hands its output and gain
// to output(j, value, gain). The samples before the next envelope entry run
// here on locals - the step is then only the delay line, the excess ramp and
// the gain, the same operations as peak_limiter_step - and the entry itself
// goes through peak_limiter_step. Off the optimised path every sample does.
// With a delay line of at least four samples those runs go four samples at a
// time where the four delay positions do not wrap: input4(j) gives the inputs
// j .. j + 3 as one vector, output4(j, values, gains) takes the four results;
// the excess still steps sample by sample, the gains, the products and the
// delay line move four lanes at once (lane q does step j + q's operations).
template <class Input, class Output, class Input4, class Output4>
void limiter_steps(PeakLimiterState* s, int32_t count, float* gain, Input input, Output output, Input4 input4,
                   Output4 output4) {
    const bool runs = optimised_path();
    int32_t j = 0;
    while (j < count) {
        const int32_t plain = runs ? std::min(count - j, s->period - 1 - s->period_count) : 0;
        if (plain > 0) {
            const int32_t mask = s->delay_mask;
            const float step = s->excess_step;
            const bool subtract = s->subtract_mode != 0;
            float* delay = s->delay;
            int32_t pos = s->delay_pos;
            float excess = s->excess;
            float g = *gain;
            const int32_t end = j + plain;
            // One step of the delay line and the gain.
            auto step_one = [&](int32_t at) {
                const float x = input(at);
                const float delayed = delay[pos];
                delay[pos] = x;
                excess = excess + step;
                g = kFull / (excess + kFull);
                pos = (pos + 1) & mask;
                output(at, subtract ? (1.0f - g) * delayed : g * delayed, g);
            };
#if defined(__GNUC__) || defined(__clang__)
            if (mask >= 3) {
                using S = Simd4Native;
                const S::V full = S::set1(kFull), one = S::set1(1.0f);
                // No step of the excess in this run and an excess too small
                // to move 32,767 (none, or what a release left below its
                // last rounding step): the excess stays what its first step
                // makes it, every gain is 32,767 / 32,767 = 1 exactly, and
                // the run is the delay line alone.
                const bool unity = step == 0.0f && (excess + step) + kFull == kFull && !subtract;
                while (j + 4 <= end) {
                    if (pos + 3 > mask) {  // the delay positions wrap: one step alone
                        step_one(j);
                        j++;
                        continue;
                    }
                    const S::V x = input4(j);
                    const S::V delayed = S::loadu(delay + pos);
                    S::storeu(delay + pos, x);
                    pos = (pos + 4) & mask;
                    if (unity) {
                        excess = excess + step;
                        g = 1.0f;
                        output4(j, delayed, one);
                        j += 4;
                        continue;
                    }
                    const float e0 = excess + step;
                    const float e1 = e0 + step;
                    const float e2 = e1 + step;
                    const float e3 = e2 + step;
                    excess = e3;
                    const S::V gv = full / (S::V{e0, e1, e2, e3} + full);
                    g = gv[3];
                    output4(j, subtract ? (one - gv) * delayed : gv * delayed, gv);
                    j += 4;
                }
            }
#endif
            for (; j < end; j++) step_one(j);
            s->delay_pos = pos;
            s->excess = excess;
            s->period_count += plain;
            *gain = g;
        }
        if (j < count) {
            const float y = peak_limiter_step(s, gain, input(j));
            output(j, y, *gain);
            j++;
        }
    }
}

// The largest magnitude of `count` samples, at least `floor` (which is not
// NaN): a NaN sample never wins, like std::max(m, |x|) sample by sample.
float largest_magnitude(const float* x, int32_t count, float floor) {
    float m = floor;
    int32_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
    if (count >= 8) {
        using S = Simd4Native;
        const S::V sign = S::set1(-0.0f);
        S::V t = S::set1(floor);
        for (; i + 4 <= count; i += 4) {
            const S::V a = S::V(~S::I(sign) & S::I(S::loadu(x + i)));
            t = (t < a) ? a : t;
        }
        for (int q = 0; q < 4; q++) m = std::max(m, t[q]);
    }
#endif
    for (; i < count; i++) m = std::max(m, std::fabs(x[i]));
    return m;
}

}  // namespace

float PeakLimiterState::Step(float* gain, float x) { return peak_limiter_step(this, gain, x); }

float peak_limiter_step(PeakLimiterState* s, float* gain, float x) {
    constexpr int32_t kEnvMask = PeakLimiterState::kEnvelopeSize - 1;
    const int32_t i = s->delay_pos;
    const float delayed = s->delay[i];
    s->delay[i] = x;

    s->period_count++;
    if (s->period_count >= s->period) {
        s->period_count = 0;
        float top = 0.0f;
        float bottom = 0.0f;
        if (optimised_path()) {
            // The same extremes over the ring positions i - period .. i - 1:
            // the whole ring when the period reaches around it, else up to two
            // runs of the ring (order does not change a largest or smallest).
            const int32_t length = s->delay_mask + 1;
            if (s->period >= length) {
                fold_extremes(s->delay, length, top, bottom);
            } else {
                const int32_t from = (i - s->period) & s->delay_mask;
                if (from < i) {
                    fold_extremes(s->delay + from, i - from, top, bottom);
                } else {
                    fold_extremes(s->delay + from, length - from, top, bottom);
                    fold_extremes(s->delay, i, top, bottom);
                }
            }
        } else {
            for (int32_t k = 1; k <= s->period; k++) {
                const float v = s->delay[(i - k) & s->delay_mask];
                top = std::max(top, v);
                bottom = std::min(bottom, v);
            }
        }
        const int32_t p = s->envelope_pos;
        const float w = std::max(s->positive_scale * top, -(s->negative_scale * bottom));
        s->envelope[p] = w;

        const int32_t a = s->attack_steps;
        envelope_ramp(s->envelope, w, a, s->inv_attack, [p](int32_t n) { return p - n; });

        const int32_t b = p - a;
        const float base = s->envelope[b & kEnvMask];
        envelope_ramp(s->envelope, base, s->release_steps, s->inv_release,
                      [b](int32_t n) { return b + n; });

        float target = std::max(std::max(s->envelope[(b + 1) & kEnvMask], s->envelope[(b + 2) & kEnvMask]),
                                0.0f);
        if (a > 3) {
            const float level = s->excess + kFull;
            for (int32_t q = p - 1; q >= b + 3; q--) {
                const float e = s->envelope[q & kEnvMask];
                if (e > target && level > target) target = std::min(level, e);
            }
        }
        const float t = target >= kFull ? target - kFull : 0.0f;
        s->envelope_pos = (p + 1) & kEnvMask;
        s->excess_step = (t - s->excess) * s->inv_period;
    }

    s->excess = s->excess + s->excess_step;
    const float g = kFull / (s->excess + kFull);
    *gain = g;
    s->delay_pos = (i + 1) & s->delay_mask;
    return s->subtract_mode ? (1.0f - g) * delayed : g * delayed;
}

PeakTracker::PeakTracker(const PeakTrackerSettings* stage_settings) : settings(stage_settings) {
    for (int32_t c = 0; c < 2; c++) {
        min_gain[c][0] = min_gain[c][1] = 1.0f;
        peak[c][0] = peak[c][1] = 0.0f;
        std::fill(std::begin(peak_ring[c]), std::end(peak_ring[c]), 0.0f);
    }
    void* memory = aligned_malloc(static_cast<int32_t>(sizeof(PeakLimiterState)), 64, "CLASS");
    state = memory != nullptr ? new (memory) PeakLimiterState() : nullptr;
    DspModule::Reset();
    limiting = 0;
    last_level = 1.0f;
}

PeakTracker::~PeakTracker() {
    aligned_free(state);
    state = nullptr;
}

void PeakTracker::Reset() {
    DspModule::Reset();
    limiting = 0;
    last_level = 1.0f;
}

void PeakTracker::ProcessBlock(int32_t n, int32_t log2n, float block_rate, float* block,
                               int32_t channels, uint8_t* toggle) {
    const PeakTrackerSettings& st = *settings;
    if (!(st.active & 1)) return;

    rate = block_rate;
    if (log2n != log2_size) SetSizeFields(log2n);

    const bool limit_on = st.limit_on & 1;
    const bool mode = st.mode & 1;
    const bool held = hold & 1;
    const bool forced = !limit_on && mode && !held && (st.force & 1);
    // Without its limiter state (failed allocation) the module can only apply
    // the level.
    const bool limiter = state != nullptr && ((limit_on && !held && mode) || forced);

    const bool backwards = *toggle & 1;
    *toggle ^= 1;

    if (!limiter) {
        limiting = (!limit_on && mode && held) ? hold : st.mode;
        last_level = st.level;
        const float g = (unity_level & 1) ? 1.0f : st.level;
        for (int32_t k = 0; k < channels; k++) {
            const int32_t c = backwards ? channels - 1 - k : k;
            float* x = block + c * kChannelStride;
            for (int32_t i = 0; i < size; i++) x[i] *= g;
        }
        return;
    }

    limiting = 1;
    last_level = st.level;
    const float p = st.threshold / std::max(st.level, 0.01f);
    const float r = 1.0f / p;
    const float out_scale = (unity_level & 1) ? p : p * st.level;
    // The removed part is only given out when limiting was asked for, not when
    // it is forced.
    state->subtract_mode = (!forced && mode && (st.output_removed & 1)) ? 1 : 0;

    for (int32_t k = 0; k < channels; k++) {
        const int32_t c = backwards ? channels - 1 - k : k;
        LimitChannel(block + c * kChannelStride, c, n, r, out_scale);
    }
}

void PeakTracker::LimitChannel(float* x, int32_t channel, int32_t n, float in_scale, float out_scale) {
    PeakLimiterState* s = state;
    // Parameters within what the step can run on: a period of at least one
    // sample (a zero period would divide by zero), a look-ahead of a power of
    // two no longer than the delay line, ramps of at least one entry (a zero
    // ramp would aim the target at stale envelope entries).
    const int32_t d = std::max(s->period, 1);
    s->period = d;
    int32_t h = std::clamp(s->window / 2, 1, PeakLimiterState::kMaxDelay);
    while (h & (h - 1)) h &= h - 1;  // round down to a power of two
    const int32_t w = 2 * h;
    const int32_t ramp = std::max((w / d) / 2, 1);
    s->attack_steps = ramp;
    s->release_steps = ramp;
    s->inv_period = 1.0f / static_cast<float>(d);
    s->inv_attack = 1.0f / static_cast<float>(ramp);
    s->inv_release = 1.0f / static_cast<float>(ramp);
    if (h != s->delay_length) {
        s->delay_length = h;
        s->delay_mask = h - 1;
        std::fill(std::begin(s->delay), std::end(s->delay), 0.0f);
        std::fill(std::begin(s->envelope), std::end(s->envelope), 0.0f);
        s->envelope_pos = 0;
        s->excess = 0.0f;
        s->excess_step = 0.0f;
        s->period_count = -1;
        s->delay_pos = 0;
    }

    // Prime the look-ahead with the w samples around the block start (the
    // block's own end, wrapped, then its beginning); the outputs are dropped.
    using S = Simd4Native;
    float g = 0.0f;
    const int32_t wrap = n - 1;
    const S::V in_v = S::set1(in_scale), out_v = S::set1(out_scale);
    auto primed = [&](int32_t j) { return in_scale * x[(h - w + j) & wrap]; };
    limiter_steps(
        s, w, &g, primed, [](int32_t, float, float) {},
        [&](int32_t j) {
            return in_v * S::V{x[(h - w + j) & wrap], x[(h - w + j + 1) & wrap], x[(h - w + j + 2) & wrap],
                               x[(h - w + j + 3) & wrap]};
        },
        [](int32_t, S::V, S::V) {});

    // Sample i is read at i + h before the output overwrites i (a group of
    // four reads i + h .. i + h + 3 before it writes i .. i + 3).
    // The smallest gain, of the single steps in `smallest` and of the groups
    // of four lane by lane (a NaN gain never enters either, so the order of
    // the comparisons does not change the result).
    float smallest = 1e16f;
    S::V smallest4 = S::set1(1e16f);
    limiter_steps(
        s, std::max(n - h, 0), &g, [&](int32_t i) { return in_scale * x[i + h]; },
        [&](int32_t i, float y, float gi) {
            x[i] = y * out_scale;
            smallest = std::min(smallest, gi);
        },
        [&](int32_t i) { return in_v * S::loadu(x + i + h); },
        [&](int32_t i, S::V y, S::V gv) {
            S::storeu(x + i, y * out_v);
            smallest4 = (gv < smallest4) ? gv : smallest4;
        });
    for (int q = 0; q < 4; q++) smallest = std::min(smallest, S::lane(smallest4, q));
    // Flush the look-ahead with silence.
    const int32_t tail = std::max(n - h, 0);
    limiter_steps(
        s, n - tail, &g, [](int32_t) { return 0.0f; }, [&](int32_t i, float y, float) { x[tail + i] = y * out_scale; },
        [](int32_t) { return S::set1(0.0f); }, [&](int32_t i, S::V y, S::V) { S::storeu(x + tail + i, y * out_v); });

    if (channel > 1) return;  // the meters hold two channels
    min_gain[channel][0] = std::min(min_gain[channel][0], smallest);
    min_gain[channel][1] = std::min(min_gain[channel][1], smallest);

    if (!(stats_enable & 1)) return;
    // One more sample into the current ring entry; a full entry starts the next.
    auto count_sample = [&] {
        peak_count++;
        if (peak_count > kRunLength - 1) {
            peak_index = (peak_index + 1) & (kRingEntries - 1);
            peak_ring[0][peak_index] = 0.0f;
            peak_ring[1][peak_index] = 0.0f;
            peak_count = 0;
        }
    };
    // A magnitude joins the ring entry and both maxima.
    auto note_peak = [&](float a) {
        peak_ring[channel][peak_index] = std::max(peak_ring[channel][peak_index], a);
        peak[channel][0] = std::max(peak[channel][0], a);
        peak[channel][1] = std::max(peak[channel][1], a);
    };
    if (optimised_path()) {
        // The samples up to the next ring entry as one run: its largest
        // magnitude joins the three maxima at once (a NaN sample never wins,
        // a magnitude is never -0, so the result is the sample-by-sample one).
        int32_t i = 0;
        while (i < n) {
            const int32_t run = std::min(n - i, kRunLength - 1 - peak_count);
            if (run <= 0) {
                count_sample();
                note_peak(std::fabs(x[i]));
                i++;
                continue;
            }
            const float a = largest_magnitude(x + i, run, 0.0f);
            peak_count += run;
            note_peak(a);
            i += run;
        }
        return;
    }
    for (int32_t i = 0; i < n; i++) {
        count_sample();
        note_peak(std::fabs(x[i]));
    }
}
