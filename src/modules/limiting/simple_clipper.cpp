#include "modules/limiting/simple_clipper.h"

#include <algorithm>
#include <cmath>

namespace {

float clamp_or_low(float v, float lo, float hi) {
    if (!(v >= lo)) return lo;  // also a value that is not a number
    return v > hi ? hi : v;
}

}  // namespace

float SimpleClipper::Drive(float pre_amp) {
    return clamp_or_low(pre_amp, SimpleClipperSettings::kPreAmpMin, SimpleClipperSettings::kPreAmpMax);
}

float SimpleClipper::PreLimitVolume(float volume) {
    return clamp_or_low(volume, SimpleClipperSettings::kPreLimitVolumeMin, SimpleClipperSettings::kPreLimitVolumeMax);
}

// The lowest value of each window. The fast form builds, in place, the
// lowest of windows of 1, 2, 4, ... values looking ahead, joins two
// overlapping ones to the width r + 1, and does the same looking back over
// the result: the window [i - r, i + r] is [k, k + r] for k in [i - r, i].
// Every step keeps the left value of two that compare equal, as the direct
// scan keeps the first it met, so even zeros of either sign come out the
// same. A value that is not a number is passed over by the direct scan; it
// stands as 1 (which no window minimum is above) in the fast form.
void SimpleClipper::WindowMinimum(const float* in, float* out, int32_t n, int32_t r, bool direct) {
    if (direct) {
        for (int32_t i = 0; i < n; i++) {
            float g = 1.0f;
            const int32_t lo = std::max(0, i - r), hi = std::min(n - 1, i + r);
            for (int32_t j = lo; j <= hi; j++) g = std::min(g, in[j]);
            out[i] = g;
        }
        return;
    }
    for (int32_t i = 0; i < n; i++) out[i] = in[i] == in[i] ? in[i] : 1.0f;
    int32_t width = 1;  // the largest power of two not above r + 1
    while (2 * width <= r + 1) width *= 2;
    // Looking ahead: out[i] = lowest of out[i .. i + width - 1] (cut at n).
    for (int32_t w = 1; w < width; w *= 2) {
        for (int32_t i = 0; i + w < n; i++) out[i] = std::min(out[i], out[i + w]);
    }
    const int32_t join = r + 1 - width;  // 0 .. width - 1
    if (join > 0) {
        for (int32_t i = 0; i + join < n; i++) out[i] = std::min(out[i], out[i + join]);
    }
    // Looking back: out[i] = lowest of out[i - width + 1 .. i] (cut at 0).
    for (int32_t w = 1; w < width; w *= 2) {
        for (int32_t i = n - 1; i - w >= 0; i--) out[i] = std::min(out[i - w], out[i]);
    }
    if (join > 0) {
        for (int32_t i = n - 1; i - join >= 0; i--) out[i] = std::min(out[i - join], out[i]);
    }
    for (int32_t i = 0; i < n; i++) out[i] = std::min(1.0f, out[i]);
}

// The mean of each window. A running sum (add the value coming in, take off
// the one going out) is exact, and so gives the bits of a fresh sum, when
// every value is a multiple of one step q and every partial sum stays within
// 2^53 steps: with all values zero or of magnitude 2^-20 .. 1, q = 2^-43 and
// r + 2 <= 1,024 values bound the sums. Any other block takes the direct form.
void SimpleClipper::WindowMean(const float* in, float* out, int32_t n, int32_t half, bool direct) {
    constexpr float kSmallest = 0x1p-20f;
    constexpr int32_t kLongestWindow = 1022;
    bool exact = !direct && 2 * half + 3 <= kLongestWindow + 2;
    for (int32_t i = 0; exact && i < n; i++) {
        const float m = std::fabs(in[i]);
        exact = m == 0.0f || (m >= kSmallest && m <= 1.0f);
    }
    if (!exact) {
        for (int32_t i = 0; i < n; i++) {
            const int32_t lo = std::max(0, i - half), hi = std::min(n - 1, i + half);
            double sum = 0.0;
            for (int32_t j = lo; j <= hi; j++) sum += in[j];
            out[i] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
        }
        return;
    }
    double sum = 0.0;
    int32_t lo = 0, hi = std::min(n - 1, half);
    for (int32_t j = lo; j <= hi; j++) sum += in[j];
    for (int32_t i = 0; i < n; i++) {
        const int32_t want_lo = std::max(0, i - half), want_hi = std::min(n - 1, i + half);
        while (hi < want_hi) sum += in[++hi];
        while (lo < want_lo) sum -= in[lo++];
        out[i] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
    }
}

void SimpleClipper::PreLimit(float* channels, int32_t channel_count, int32_t length, float rate, float ceiling,
                            const float* window) {
    // Reduction wanted at each sample, from the louder channel.
    for (int32_t i = 0; i < length; i++) {
        float peak = 0.0f;
        for (int32_t c = 0; c < channel_count; c++) peak = std::max(peak, std::fabs(channels[c * kChannelStride + i]));
        const float limit = ceiling * (window ? window[i] : 1.0f);
        work_[i] = peak > limit ? limit / peak : 1.0f;
    }
    // The lowest reduction within the ramp on either side, then a moving
    // average over the same width: the curve starts to fall a ramp before a
    // peak and is back at the peak's own reduction (or lower) at the peak.
    const int32_t r = std::clamp(static_cast<int32_t>(std::lround(kRampSeconds * (rate > 0.0f ? rate : 48000.0f))), 1,
                                 length);
    WindowMinimum(work_, gain_, length, r, false);
    // Moving average of width r + 1 centred on each sample, never above the
    // sample's own minimum of the window (so every peak is met).
    WindowMean(gain_, work_, length, r / 2, false);
    for (int32_t c = 0; c < channel_count; c++) {
        float* x = channels + c * kChannelStride;
        for (int32_t i = 0; i < length; i++) x[i] *= work_[i];
    }
}

void SimpleClipper::Process(float* channels, int32_t channel_count, int32_t length, float rate,
                            const float* window) {
    if (!settings || !channels || length < 1 || length > kMaxLength) return;
    channel_count = std::clamp(channel_count, 1, 2);
    const float drive = Drive(settings->pre_amp);
    const float ceiling = kFullScale;
    for (int32_t c = 0; c < channel_count; c++) {
        float* x = channels + c * kChannelStride;
        for (int32_t i = 0; i < length; i++) x[i] *= drive;
    }
    if (settings->pre_limit & 1)
        PreLimit(channels, channel_count, length, rate, ceiling * PreLimitVolume(settings->pre_limit_volume), window);
    const bool between = !(settings->low_cpu & 1);
    for (int32_t c = 0; c < channel_count; c++) {
        float* x = channels + c * kChannelStride;
        for (int32_t i = 0; i < length; i++) {
            const float v = x[i];
            const float limit = ceiling * (window ? window[i] : 1.0f);
            x[i] = v > limit ? limit : (v < -limit ? -limit : (v == v ? v : 0.0f));
        }
        if (!between) continue;
        // Peaks between samples: the half-sample point from the four samples
        // around it; where it passes the ceiling both neighbours come down by
        // the factor that would bring it to the ceiling on its own.
        for (int32_t i = 1; i + 2 < length; i++) {
            const float m = (9.0f * (x[i] + x[i + 1]) - (x[i - 1] + x[i + 2])) * 0.0625f;
            const float a = std::fabs(m);
            const float limit = window ? 0.5f * ceiling * (window[i] + window[i + 1]) : ceiling;
            if (a > limit) {
                const float f = limit / a;
                x[i] *= f;
                x[i + 1] *= f;
            }
        }
    }
}
