#include "modules/limiting/simple_clipper.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/spectrum_layout.h"
#include "runtime/simd4.h"

namespace {

float clamp_or_low(float v, float lo, float hi) {
    if (!(v >= lo)) return lo;  // also a value that is not a number
    return v > hi ? hi : v;
}

// The sample passes of the clipper four samples at a time, written once over
// a lane type: the vector form and the lane-by-lane form do, in every lane,
// the scalar loop's single operations in the same order (std::max and std::min
// with their operand order, the clip's comparisons), so all three give the
// same bits. Each returns the first index it did not handle.
template <class O>
struct ClipLanes;

template <>
struct ClipLanes<Simd4Generic> {
    using O = Simd4Generic;
    using V = O::V;
    template <class F>
    static V each(V a, V b, F f) {
        V r;
        for (int j = 0; j < 4; j++) r.f[j] = f(a.f[j], b.f[j]);
        return r;
    }
    static V abs(V a) { return each(a, a, [](float x, float) { return std::fabs(x); }); }
    static V max_std(V a, V b) { return each(a, b, [](float x, float y) { return std::max(x, y); }); }
    static V min_std(V a, V b) { return each(a, b, [](float x, float y) { return std::min(x, y); }); }
    // peak > limit ? limit / peak : 1
    static V reduction(V peak, V limit) {
        return each(peak, limit, [](float p, float l) { return p > l ? l / p : 1.0f; });
    }
    static V clip(V v, V limit) {
        return each(v, limit, [](float x, float l) { return x > l ? l : (x < -l ? -l : (x == x ? x : 0.0f)); });
    }
    // Any lane of a above b.
    static bool any_greater(V a, V b) {
        bool any = false;
        for (int j = 0; j < 4; j++) any = any || a.f[j] > b.f[j];
        return any;
    }
    // Lanes within [lo, 1] (numbers only).
    static bool within(V a, float lo) {
        bool all = true;
        for (int j = 0; j < 4; j++) all = all && a.f[j] >= lo && a.f[j] <= 1.0f;
        return all;
    }
};

#if defined(__GNUC__) || defined(__clang__)
template <>
struct ClipLanes<Simd4Native> {
    using O = Simd4Native;
    using V = O::V;
    using I = O::I;
    static V abs(V a) { return (V)((I)a & 0x7FFFFFFF); }
    static V max_std(V a, V b) { return (a < b) ? b : a; }
    static V min_std(V a, V b) { return (b < a) ? b : a; }
    static V reduction(V peak, V limit) { return (peak > limit) ? limit / peak : O::set1(1.0f); }
    static V clip(V v, V limit) {
        const V low = -limit;
        const V inside = (v == v) ? v : O::set1(0.0f);
        return (v > limit) ? limit : ((v < low) ? low : inside);
    }
    static bool any_greater(V a, V b) {
        const I gt = a > b;
        return (gt[0] | gt[1] | gt[2] | gt[3]) != 0;
    }
    static bool within(V a, float lo) {
        const I in = (a >= O::set1(lo)) & (a <= O::set1(1.0f));
        return (in[0] & in[1] & in[2] & in[3]) != 0;
    }
};
#else
template <>
struct ClipLanes<Simd4Native> : ClipLanes<Simd4Generic> {};
#endif

// The clip of every sample to the ceiling (times the window).
template <class O>
int32_t clip_run(float* x, const float* window, float ceiling, int32_t n) {
    using L = ClipLanes<O>;
    const typename O::V c = O::set1(ceiling);
    int32_t i = 0;
    for (; n - i >= 4; i += 4) {
        const typename O::V limit = window ? c * O::loadu(window + i) : c;
        O::storeu(x + i, L::clip(O::loadu(x + i), limit));
    }
    return i;
}

// One step of the clip between samples at i: the half-sample point from the
// four samples around it; where it passes the ceiling both neighbours come
// down by the factor that would bring it to the ceiling on its own.
inline void between_step(float* x, const float* window, float ceiling, int32_t i) {
    const float m = (9.0f * (x[i] + x[i + 1]) - (x[i - 1] + x[i + 2])) * 0.0625f;
    const float a = std::fabs(m);
    const float limit = window ? 0.5f * ceiling * (window[i] + window[i + 1]) : ceiling;
    if (a > limit) {
        const float f = limit / a;
        x[i] *= f;
        x[i + 1] *= f;
    }
}

// The steps at i = 1 .. length - 3 in order, four at a time where none of
// the four points passes its ceiling (then none of them changes a sample, so
// each is measured on the samples the step by step order would see); a group
// with a point above its ceiling goes step by step.
template <class O>
void between_samples(float* x, const float* window, float ceiling, int32_t length) {
    using L = ClipLanes<O>;
    using V = typename O::V;
    const V nine = O::set1(9.0f), sixteenth = O::set1(0.0625f), c = O::set1(ceiling),
            half_c = O::set1(0.5f * ceiling);
    int32_t i = 1;
    while (i + 5 < length) {
        const V m = (nine * (O::loadu(x + i) + O::loadu(x + i + 1)) - (O::loadu(x + i - 1) + O::loadu(x + i + 2))) *
                    sixteenth;
        const V limit = window ? half_c * (O::loadu(window + i) + O::loadu(window + i + 1)) : c;
        if (!L::any_greater(L::abs(m), limit)) {
            i += 4;
            continue;
        }
        for (const int32_t end = i + 4; i < end; i++) between_step(x, window, ceiling, i);
    }
    for (; i + 2 < length; i++) between_step(x, window, ceiling, i);
}

// The reduction each sample wants from the louder channel, with the lowest
// reduction (in any order: it is only compared with 1, and only when every
// reduction is a number) and whether every one lies in [floor, 1].
template <class O>
int32_t reduction_run(const float* channels, int32_t channel_count, int32_t stride, const float* window,
                      float ceiling, float floor, int32_t n, float* work, float& lowest, bool& ordered) {
    using L = ClipLanes<O>;
    using V = typename O::V;
    const V c = O::set1(ceiling);
    V low = O::set1(1.0f);
    bool in = true;
    int32_t i = 0;
    for (; n - i >= 4; i += 4) {
        V peak = O::set1(0.0f);
        for (int32_t ch = 0; ch < channel_count; ch++) peak = L::max_std(peak, L::abs(O::loadu(channels + ch * stride + i)));
        const V limit = window ? c * O::loadu(window + i) : c;
        const V w = L::reduction(peak, limit);
        O::storeu(work + i, w);
        low = L::min_std(low, w);
        in = in && L::within(w, floor);
    }
    for (int j = 0; j < 4; j++) lowest = std::min(lowest, O::lane(low, j));
    ordered = ordered && in;
    return i;
}

}  // namespace

float SimpleClipper::Drive(float pre_amp) {
    return clamp_or_low(pre_amp, SimpleClipperSettings::kPreAmpMin, SimpleClipperSettings::kPreAmpMax);
}

float SimpleClipper::PreLimitVolume(float volume) {
    return clamp_or_low(volume, SimpleClipperSettings::kPreLimitVolumeMin, SimpleClipperSettings::kPreLimitVolumeMax);
}

// The window minimum and the centred average, sample by sample over the whole
// width of each window.
void SimpleClipper::DirectCurve(int32_t length, int32_t r) {
    for (int32_t i = 0; i < length; i++) {
        float g = 1.0f;
        const int32_t lo = std::max(0, i - r), hi = std::min(length - 1, i + r);
        for (int32_t j = lo; j <= hi; j++) g = std::min(g, work_[j]);
        gain_[i] = g;
    }
    // Moving average of width r + 1 centred on each sample, never above the
    // sample's own minimum of the window (so every peak is met).
    double sum = 0.0;
    const int32_t half = r / 2;
    for (int32_t i = 0; i < length; i++) {
        const int32_t lo = std::max(0, i - half), hi = std::min(length - 1, i + half);
        sum = 0.0;
        for (int32_t j = lo; j <= hi; j++) sum += gain_[j];
        work_[i] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
    }
}

// The same curve in time linear in the block. The window minimum comes from
// running minima forwards and backwards within spans of the window's width
// and, for the windows at the block's end, from one running minimum (the
// minimum of a set does not depend on the order it is taken in, and every
// value is an ordinary positive number). The average keeps one running sum:
// every reduction is a multiple of 2^-39 in [2^-16, 1], so with at most
// kSlidingMaxWidth terms every sum and difference is exact in a double and
// equals the sum taken afresh over the window.
void SimpleClipper::SlidingCurve(int32_t length, int32_t r) {
    const int32_t w = 2 * r + 1;
    float* const up = span_;     // minimum from the start of i's span to i
    float* const down = gain_;   // minimum from i to the end of its span (or of the block)
    for (int32_t start = 0; start < length; start += w) {
        const int32_t end = std::min(start + w, length);
        // The running minimum stays in a register: read back from the array
        // it would wait on its own store at every sample.
        float m = work_[start];
        up[start] = m;
        for (int32_t i = start + 1; i < end; i++) up[i] = m = std::min(m, work_[i]);
        m = work_[end - 1];
        down[end - 1] = m;
        for (int32_t i = end - 2; i >= start; i--) down[i] = m = std::min(m, work_[i]);
    }
    // Windows that reach the block's end: one running minimum from the end,
    // growing by one reduction a window. Each window's minimum replaces its
    // sample's reduction, which no window still ahead reads.
    const int32_t right = std::max(length - 1 - r, 0);
    float g = 1.0f;
    int32_t from = length;
    for (int32_t i = length - 1; i >= right; i--) {
        const int32_t want = std::max(0, i - r);
        while (from > want) g = std::min(g, work_[--from]);
        work_[i] = g;
    }
    // Windows from the block's start lie in its first span; the others span
    // two neighbouring spans (or fill one exactly).
    for (int32_t i = 0; i < std::min(r, right); i++) work_[i] = up[i + r];
    for (int32_t i = r; i < right; i++) work_[i] = std::min(down[i - r], up[i + r]);
    const int32_t half = r / 2;
    double sum = 0.0;
    int32_t lo = 0, hi = -1;
    auto average = [&](int32_t i) {
        const int32_t want_lo = std::max(0, i - half), want_hi = std::min(length - 1, i + half);
        while (hi < want_hi) sum += work_[++hi];
        while (lo < want_lo) sum -= work_[lo++];
        gain_[i] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
    };
    // Where the window lies inside the block it moves on by one sample at
    // each end (the same addition, then subtraction) and keeps its width.
    const int32_t inner_first = half + 1, inner_last = length - 1 - half;
    int32_t i = 0;
    for (; i < std::min(inner_first, length); i++) average(i);
    if (i <= inner_last) {
        const double width = static_cast<double>(2 * half + 1);
        // The sample that enters less the one that leaves, then one addition:
        // both steps are exact (see above), so the sum is the same as adding
        // and subtracting in turn, with half the additions in its chain.
        for (; i <= inner_last; i++) {
            sum += static_cast<double>(work_[i + half]) - static_cast<double>(work_[i - half - 1]);
            gain_[i] = static_cast<float>(sum / width);
        }
        hi = inner_last + half;
        lo = inner_last - half;
    }
    for (; i < length; i++) average(i);
    std::memcpy(work_, gain_, sizeof(float) * static_cast<size_t>(length));
}

bool SimpleClipper::Prepare(const BlockSpec& spec, const ModuleServices&) {
    length_ = 0;
    rate_ = spec.rate;
    window_ = spec.window;
    if (spec.length < 1 || spec.length > kMaxLength) return false;
    length_ = spec.length;
    // The lowest reduction within the ramp on either side, then a moving
    // average over the same width: the curve starts to fall a ramp before a
    // peak and is back at the peak's own reduction (or lower) at the peak.
    ramp_ = std::clamp(static_cast<int32_t>(std::lround(kRampSeconds * (rate_ > 0.0f ? rate_ : 48000.0f))), 1, length_);
    return true;
}

void SimpleClipper::PreLimit(StereoBlock& block, int32_t length, float ceiling) {
    const bool vec = optimised_path();
    const float* window = window_;
    const float* channels = block.channel(0);
    const int32_t channel_count = block.channels();
    // Reduction wanted at each sample, from the louder channel; the lowest
    // reduction and whether every one is a number in [kSlidingFloor, 1].
    float lowest = 1.0f;
    bool ordered = true;
    int32_t i = vec ? reduction_run<Simd4Native>(channels, channel_count, kBlockChannelStride, window, ceiling,
                                                 kSlidingFloor, length, work_, lowest, ordered)
                    : reduction_run<Simd4Generic>(channels, channel_count, kBlockChannelStride, window, ceiling,
                                                  kSlidingFloor, length, work_, lowest, ordered);
    for (; i < length; i++) {
        float peak = 0.0f;
        for (int32_t c = 0; c < channel_count; c++) peak = std::max(peak, std::fabs(block.channel(c)[i]));
        const float limit = ceiling * (window ? window[i] : 1.0f);
        const float w = peak > limit ? limit / peak : 1.0f;
        work_[i] = w;
        lowest = std::min(lowest, w);
        ordered = ordered && w >= kSlidingFloor && w <= 1.0f;
    }
    const int32_t r = std::min(ramp_, length);
    // A block with no sample over the limit keeps unity everywhere: the curve,
    // its average and the product are all exact ones.
    if (ordered && lowest == 1.0f) return;
    if (ordered && r / 2 * 2 + 1 <= kSlidingMaxWidth)
        SlidingCurve(length, r);
    else
        DirectCurve(length, r);
    for (int32_t c = 0; c < channel_count; c++) {
        float* x = block.channel(c);
        simd4_multiply(x, x, work_, length);
    }
}

void SimpleClipper::Process(StereoBlock& block) {
    const int32_t length = std::min(block.length(), length_);
    if (length < 1) return;
    const float* window = window_;
    const float drive = Drive(params_.pre_amp);
    const float ceiling = kFullScale;
    const bool vec = optimised_path();
    for (int32_t c = 0; c < block.channels(); c++) scale_samples_by(block.channel(c), length, drive);
    if (params_.pre_limit & 1) PreLimit(block, length, ceiling * PreLimitVolume(params_.pre_limit_volume));
    const bool between = !(params_.low_cpu & 1);
    for (int32_t c = 0; c < block.channels(); c++) {
        float* x = block.channel(c);
        for (int32_t i = vec ? clip_run<Simd4Native>(x, window, ceiling, length)
                             : clip_run<Simd4Generic>(x, window, ceiling, length);
             i < length; i++) {
            const float v = x[i];
            const float limit = ceiling * (window ? window[i] : 1.0f);
            x[i] = v > limit ? limit : (v < -limit ? -limit : (v == v ? v : 0.0f));
        }
        if (!between) continue;
        // Peaks between samples.
        if (vec) {
            between_samples<Simd4Native>(x, window, ceiling, length);
        } else {
            for (int32_t i = 1; i + 2 < length; i++) between_step(x, window, ceiling, i);
        }
    }
}
