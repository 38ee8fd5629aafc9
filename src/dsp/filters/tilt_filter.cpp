/*
 * Filters samples through cascaded first-order recursive sections whose poles and gain terms come
 * from two time values, a weight and the sample rate. UpdateCoefficients cleans the states, has
 * ComputeSlopes derive the tilt time, then fills the coefficients and selects the path that
 * ProcessSample takes. Both paths keep their own states from sample to sample.
 */
#include "dsp/filters/tilt_filter.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "runtime/assert_handler.h"

namespace {

constexpr float kTimeOff = 4.5f;
constexpr double kStateLimit = 4e27;
constexpr float kInputLimit = 4e9f;

// One first-order section on x with the double state s: the product is formed
// in double and added to the sample in single precision.
inline float run_section(double a, double g, double& s, float x) {
    // Formed once from the old state and used for both output and new state. With a = 0.5, g =
    // 0.5, s = 2 and x = 1, y is 2 and s becomes 1.5.
    const double product = a * s;
    const float y = x + static_cast<float>(product);
    s = product + g * static_cast<double>(x);
    return y;
}

}  // namespace

TiltFilter::TiltFilter()
    // The second section and the single-precision path are only written by
    // UpdateCoefficients; they start cleared so that nothing is read unset.
    : section_coef{0.0, 0.0, 0.0, 0.0}, fast_state{0.0f, 0.0f}, fast_coef{0.0f, 0.0f}, fast(0) {
    TiltFilter::Reset();
}

TiltFilter::~TiltFilter() = default;

// The second section's coefficients, fast_coef and fast are left as they were, so
// UpdateCoefficients has to run before the next sample.
void TiltFilter::Reset() {
    DspModule::Reset();
    time_a = 5.0f;
    tilt_time = 5.0f;
    time_b = 5.0f;
    use_a = 1;
    section_weight = 0.5f;
    std::fill(std::begin(section_state), std::end(section_state), 0.0);
    section_coef[0] = 1.0;
    section_coef[1] = 0.0;
    fast_state[0] = 0.0f;
    fast_state[1] = 0.0f;
}

void TiltFilter::ComputeSlopes() {
    const float b = time_a;
    const float a = (use_a & 1) ? time_a : time_b;
    const bool b_on = std::fabs(b) < kTimeOff;
    const bool a_on = std::fabs(a) < kTimeOff;
    if (!b_on && !a_on) {
        // A magnitude far above kTimeOff, which UpdateCoefficients takes as tilt off.
        tilt_time = -100000.0f;
        return;
    }
    const float c = b_on ? 1.0f / b : 0.0f;
    const float d = a_on ? 1.0f / a : 0.0f;
    // Times of 1 and 0.5 s give c = 1, d = 2 and a tilt time of -1; swapped, they give +1. Equal
    // times, as when use_a is set, reach about -100,000 and so turn the tilt off.
    if (c <= d) {
        tilt_time = -1.0f / std::max(d - c, 0.00001f);
    } else {
        tilt_time = std::min(1.0f / std::max(c - d, 0.00001f), 5.0f);
    }
}

void TiltFilter::UpdateCoefficients() {
    for (double& s : section_state) {
        // Written as a negated range test so that a NaN is cleared too.
        if (!(s > -kStateLimit && s < kStateLimit)) s = 0.0;
    }
    for (float& s : fast_state) {
        if (!(s > -kStateLimit && s < kStateLimit)) s = 0.0f;
    }

    ComputeSlopes();

    const bool doubled = section_weight > 0.99f;
    const double period = 1.0 / static_cast<double>(rate);
    const double weight = static_cast<double>(section_weight);
    bool single_path;

    const float t = std::fabs(tilt_time);
    if (t <= kTimeOff) {
        const double w = doubled ? 2.0 * static_cast<double>(t) : static_cast<double>(t);
        // With a time of 0.01 s at 48,000 Hz, not doubled, x = 480 / 481 and y = 0.00208; a weight
        // of 0.5 then gives a pole of 0.99896.
        const double x = w / (period + w);
        const double y = 1.0 - x;
        section_coef[0] = 1.0 - weight * y;
        section_coef[1] = tilt_time < 0.0f ? x - 1.0 : y;
        single_path = false;
    } else {
        section_coef[0] = 0.0;
        section_coef[1] = 0.0;
        single_path = true;
    }

    const float time = (use_a & 1) ? time_a : time_b;
    if (std::fabs(time) > kTimeOff) {
        section_coef[2] = 0.0;
        section_coef[3] = 0.0;
        // Zero coefficients make the section return its input, whichever path is chosen.
        fast_coef[0] = 0.0f;
        fast_coef[1] = 0.0f;
        fast = single_path ? 1 : 0;
        return;
    }
    double o = std::fabs(static_cast<double>(time));
    if (doubled) {
        o = 2.0 * o;
        // The single-precision path makes one pass only, so it cannot stand in for a section that
        // runs twice.
        single_path = false;
    }
    const double s = o / (period + o);
    const double u = 1.0 - s;
    section_coef[2] = 1.0 - weight * u;
    section_coef[3] = time < 0.0f ? s - 1.0 : u;
    fast_coef[0] = static_cast<float>(section_coef[2]);
    fast_coef[1] = static_cast<float>(section_coef[3]);
    fast = single_path ? 1 : 0;
}

float TiltFilter::ProcessSample(int32_t channel, float x) {
    if (fast & 1) {
        const float a = fast_coef[0];
        const float g = fast_coef[1];
        float& s = fast_state[channel];
        const float y = x + a * s;
        s = a * s + g * x;
        return y;
    }
    if (!(x >= -kInputLimit && x <= kInputLimit)) {
        // Runs on the audio and collect threads; the setter takes the text lock.
        set_last_error_text("TILT: GOT NAN INPUT.");
        return 0.0f;
    }
    // Read afresh for each sample, while the doubled times are in the coefficients; changing
    // section_weight therefore calls for UpdateCoefficients.
    const bool doubled = section_weight > 0.99f;
    double* st = section_state;
    float y = run_section(section_coef[0], section_coef[1], st[channel], x);
    // The repeat shares the coefficients but has its own state, as its input is the first run's
    // output. Channel 1 uses states 1, 3, 5 and 7.
    if (doubled) y = run_section(section_coef[0], section_coef[1], st[2 + channel], y);
    y = run_section(section_coef[2], section_coef[3], st[4 + channel], y);
    if (doubled) y = run_section(section_coef[2], section_coef[3], st[6 + channel], y);
    return y;
}
