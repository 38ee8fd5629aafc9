#include "model/widgets/slider_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "model/widget.h"
#include "model/widgets/number_format.h"

namespace {

// A step index from a rounded float product, limited to the 64-bit range: the
// step counts of the widest widgets (16 hex digits: 16^16 steps) lie beyond
// it, where a plain conversion is undefined.
int64_t saturated_index(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

float clamp01(float x) {
    if (!(x > 0.0f)) return 0.0f;  // also for NaN
    return x < 1.0f ? x : 1.0f;
}

int32_t saturate32(double x) {
    if (!(x == x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

// The quadratic low-end segments of steep tapers.
constexpr float kSteepThresholds[] = {0.75f, 0.5f, 0.25f, 0.125f};
constexpr float kMediumThresholds[] = {0.75f, 0.25f};

}  // namespace

// ---------------------------------------------------------------------------
// ValueSource

ValueSource::~ValueSource() = default;

void ValueSource::GetStepSizes(int32_t& s1, int32_t& s2, int32_t& s3) {
    s1 = 1;
    s2 = 1;
    s3 = 10;
}

void ValueSource::WriteUpdate(UpdateWords& out) {
    out.Put(static_cast<uint16_t>(step1));
    out.Put(static_cast<uint16_t>(step2));
    out.Put(static_cast<uint16_t>(step3));
}

void ValueSource::RefreshStepSizes() {
    const float count = GetStepCount();
    if (count != cached_step_count) {
        cached_step_count = count;
        GetStepSizes(step1, step2, step3);
    }
}

void ValueSource::MoveToPosition(int32_t view, float target, int32_t mode) {
    RefreshStepSizes();
    const float s = cached_step_count;
    if (!(s > 0.0f) || !std::isfinite(target)) return;
    const float d = target - GetPosition(5);
    float delta;
    int32_t step;
    switch (mode) {
        case 1:
            delta = d * static_cast<float>(step2);
            step = 1;
            break;
        case 0:
            delta = d * s;
            step = step2;
            break;
        case 2:
            delta = d * s;
            step = step3;
            break;
        default:
            delta = d * s;
            step = 1;
            break;
    }
    MoveBySteps(view, round_to_int(delta), step);
}

void ValueSource::MoveBySteps(int32_t view, int32_t delta, int32_t step) {
    const float s = cached_step_count;
    // No steps (also an empty range): nothing to move to.
    if (!(s > 0.0f) || !std::isfinite(s)) return;
    const float position = GetPosition(5);
    const int64_t r = saturated_index(std::round(static_cast<double>(s * position)));
    const int64_t index = slider_target_index(s, position, r, delta, step);
    if (index == r) return;
    SetFromPosition(view, clamp01(static_cast<float>(index) / s));
}

int32_t ValueSource::ApplySliderUpdate(ValueText& text_part, WebRequest& request,
                                       const int32_t* numbers, int32_t count) {
    if (!numbers || count < 1 || !widget) return 0;
    const int32_t kind = numbers[1];
    if (kind == kTypedText || kind == kRevertToStored) {
        int32_t consumed = 2;
        return apply_text_or_revert(text_part, request.view, kind, numbers, count, consumed, &request.text_refused) ? 1
                                                                                                        : 0;
    }
    if (kind != kSliderDrag && kind != kSliderStep) return 0;
    if (!widget->IsEditable(request.view)) return 0;
    // Kind, number and mode must all have been received.
    if (count < 3) return 0;
    const float number = std::bit_cast<float>(numbers[2]);
    const int32_t mode = numbers[3];
    if (!std::isfinite(number)) return 0;
    if (kind == kSliderDrag) {
        MoveToPosition(request.view, number, mode);
        return 1;
    }
    RefreshStepSizes();
    if (cached_step_count == 0.0f) return 1;
    const int64_t n = round_to_int(number);
    if (mode == 1) {
        MoveBySteps(request.view, static_cast<int32_t>(n), 1);
    } else if (mode == 2) {
        MoveBySteps(request.view, saturate32(static_cast<double>(n * step3)), step3);
    } else {
        MoveBySteps(request.view, saturate32(static_cast<double>(n * step1)), step1);
    }
    return 1;
}

void ValueSource::WriteSliderWords(const ValueText& text_part, UpdateWords& out) {
    RefreshStepSizes();
    out.Put(static_cast<uint16_t>(step1));
    out.Put(static_cast<uint16_t>(step2));
    out.Put(static_cast<uint16_t>(step3));
    out.Put(static_cast<uint16_t>(text_part.GetTextWidthBase()));
    out.Put(text_part.IsBlank() ? 1 : 0);
    out.Put(0);
    out.Put(0);
    out.Put(static_cast<uint16_t>((widget && widget->IsResetAllowed()) ? 1 : 0));
    out.Put32(0xFFFFFFFFu);
}

int32_t ValueSource::StepIndex(int32_t index) const {
    const float s = GetStepCount();
    const float p = GetPosition(index);
    return saturate32(std::trunc(static_cast<double>(s * p + 0.5f)));
}

void ValueSource::WriteValueUpdate(const ValueText& text_part, const WebRequest& request,
                                   UpdateWords& out) {
    if (!widget) return;
    const bool was = widget->TakeChanged(request.view);
    if (!was && !request.full_reply) return;
    out.Put32(static_cast<uint32_t>(saturate32(std::trunc(static_cast<double>(GetStepCount())))));
    out.Put32(static_cast<uint32_t>(StepIndex(5)));
    out.Put32(static_cast<uint32_t>(StepIndex(2)));
    text_part.WriteValueWords(request.view, out);
}

// ---------------------------------------------------------------------------
// Step counts and sizes

int32_t round_to_int(double x) { return saturate32(std::round(x)); }

float float_step_count(float effective_minimum, float effective_maximum, bool ratio_mode,
                       float exponent_scale, float display_factor, bool half_steps) {
    const float span = ratio_mode ? effective_maximum - 2.0f + 1.0f / effective_minimum
                                  : effective_maximum - effective_minimum;
    float n = exponent_scale * display_factor * span;
    if (half_steps) n *= 2.0f;
    const float count = std::trunc(n + 0.5f);
    if (!(count > 0.0f) || !std::isfinite(count)) return 0.0f;
    return count;
}

float db_step_count(float effective_minimum, float effective_maximum, float exponent_scale,
                    bool half_steps) {
    double n = static_cast<double>(exponent_scale) * 8.685889638065035 *
               std::log(static_cast<double>(effective_maximum) /
                        std::max(static_cast<double>(effective_minimum), 1e-6));
    if (half_steps) n *= 2.0;
    const float count = static_cast<float>(std::round(n));
    if (!(count > 0.0f) || !std::isfinite(count)) return 0.0f;
    return count;
}

void float_step_sizes(int32_t n, int32_t& step1, int32_t& step2, int32_t& step3) {
    if (n < 64) {
        step1 = 1;
        step2 = 1;
        step3 = 1;
    } else if (n < 100) {
        step1 = 2;
        step2 = 1;
        step3 = 5;
    } else if (n < 1000) {
        step1 = 5;
        step2 = n < 500 ? 1 : 5;
        step3 = 10;
    } else if (n < 15000) {
        step1 = 10;
        step2 = n < 5000 ? 10 : 50;
        step3 = 100;
    } else {
        step1 = 50;
        step2 = n <= 50000 ? 100 : 500;
        step3 = 500;
    }
}

void db_step_sizes(int32_t exponent, int32_t n, int32_t& step1, int32_t& step2, int32_t& step3) {
    if (exponent <= 0) {
        step1 = 1;
        step2 = 1;
        step3 = 5;
    } else if (exponent == 1) {
        step1 = 5;
        step2 = n <= 500 ? 1 : 5;
        step3 = 10;
    } else {
        step1 = 10;
        step2 = n <= 5000 ? 10 : 50;
        step3 = 100;
    }
}

int64_t slider_target_index(float step_count, float position, int64_t r, int64_t delta, int32_t step) {
    const int64_t st = step < 1 ? 1 : step;
    int64_t t = 0;
    if (__builtin_add_overflow(r, delta, &t))
        t = delta > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    if (t <= 0) return 0;
    const int64_t last = saturated_index(std::round(static_cast<double>(step_count)));
    if (t >= last) return last;
    if (t % st == 0) return t;
    if (delta < 0 && r - st >= t) return (t / st + 1) * st;
    if (delta > 0 && static_cast<float>(t) >= step_count * position + static_cast<float>(st)) {
        return (t / st) * st;
    }
    return t;
}

// ---------------------------------------------------------------------------
// Float mappings

float float_value_to_position(const FloatSliderRange& range, float x) {
    const float a = range.effective_minimum;
    const float b = range.effective_maximum;
    if (range.ratio_mode) {
        const float below = 1.0f / a - 1.0f;
        const float c = x < 1.0f ? 1.0f / a - 1.0f / std::max(x, 1e-9f) : x - 1.0f + below;
        const float denominator = b - 1.0f + below;
        if (denominator == 0.0f || !std::isfinite(denominator)) return 0.0f;
        return clamp01(c / denominator);
    }
    const float span = b - a;
    if (span == 0.0f || !std::isfinite(span)) return 0.0f;
    float e = std::pow(std::max((x - a) / span, 0.0f), 1.0f / range.curve_power);
    if (range.curve_power > 5.0f) {
        const bool steep = range.curve_power > 15.0f;
        const float* thresholds = steep ? kSteepThresholds : kMediumThresholds;
        const int count = steep ? 4 : 2;
        for (int i = 0; i < count; ++i) {
            const float t = thresholds[i];
            if (!(e < t)) break;
            const float q = e / t;
            e = t * (q * q);
        }
    }
    return range.reversed ? clamp01(1.0f - e) : clamp01(e);
}

float float_position_to_value(const FloatSliderRange& range, float p) {
    if (p <= 0.0f && range.low_special) return range.low_special_value;
    if (p >= 1.0f && range.high_special) return range.high_special_value;
    p = clamp01(p);
    const float a = range.effective_minimum;
    const float b = range.effective_maximum;
    if (range.ratio_mode) {
        const float v = p * (b - 2.0f + 1.0f / a) + 1.0f - 1.0f / a;
        const float d = v >= 0.0f ? v + 1.0f : 1.0f / (1.0f - v);
        return range.reversed ? 1.0f / d : d;
    }
    float y = range.reversed ? 1.0f - p : p;
    if (range.curve_power > 5.0f) {
        const bool steep = range.curve_power > 15.0f;
        const float* thresholds = steep ? kSteepThresholds : kMediumThresholds;
        const int count = steep ? 4 : 2;
        for (int i = count - 1; i >= 0; --i) {  // smallest first
            const float t = thresholds[i];
            if (y < t) y = t * std::sqrt(y / t);
        }
    }
    return a + (b - a) * std::pow(y, range.curve_power);
}

float rev_value_to_position(const FloatSliderRange& range, float x) {
    const float a = range.effective_minimum;
    const float b = range.effective_maximum;
    const float span = b - a;
    if (span == 0.0f || !std::isfinite(span)) return 0.0f;
    return clamp01(b * (1.0f - 1.0f / x) / span);
}

float rev_position_to_value(const FloatSliderRange& range, float p) {
    if (p == 0.0f && range.low_special) return range.low_special_value;
    if (p == 1.0f && range.high_special) return range.high_special_value;
    const float a = range.effective_minimum;
    const float b = range.effective_maximum;
    if (b == 0.0f) return a;
    const float v = 1.0f / (1.0f + p * (a - b) / b);
    return std::isfinite(v) ? v : b;
}

// ---------------------------------------------------------------------------
// FloatDbWidget

DbRangeFit fit_db_range(float minimum, float maximum, float reference, bool high_special,
                        float high_special_value) {
    DbRangeFit fit;
    fit.minimum = minimum;
    fit.maximum = maximum;
    fit.effective_minimum = minimum;
    fit.effective_maximum = maximum;
    float lo = minimum;
    float hi = maximum;
    float ref = reference;
    if (reference == 0.0f) {
        lo = minimum + 1.0f;
        hi = maximum + 1.0f;
        ref = 1.0f;
    }
    if (lo == 0.0f) {
        fit.zero_minimum = true;
        lo = ref * 9.628296e-06f;
    }
    const float db_lo = std::log(lo / ref) * 8.685889f;
    const float db_hi = std::log(hi / ref) * 8.685889f;
    const float m = ref * std::pow(10.0f, std::round(db_lo) / 20.0f);
    const float big_m = ref * std::pow(10.0f, std::round(db_hi) / 20.0f);
    if (!(ref * 9.618668e-06f <= m && big_m <= ref * 128.128f)) return fit;
    fit.db_mapping = true;
    if (m != minimum) {
        fit.minimum = m;
        fit.effective_minimum = m;
        fit.minimum_changed = true;
    }
    if (big_m != maximum) {
        fit.maximum = big_m;
        fit.effective_maximum = high_special ? std::min(big_m, high_special_value) : big_m;
        fit.maximum_changed = true;
    }
    return fit;
}

float db_value_to_position(const DbSliderRange& range, float x) {
    const float shifted = x + range.offset_by_one;
    if (!(shifted > 0.0f)) return 0.0f;
    const float span = range.log2_effective_maximum - range.log2_effective_minimum;
    if (span == 0.0f || !std::isfinite(span)) return 0.0f;
    return clamp01((std::log2(shifted) - range.log2_effective_minimum) / span);
}

float db_position_to_value(const DbSliderRange& range, float p) {
    if (p <= 0.0f && range.low_special) return range.low_special_value;
    if (p >= 1.0f && range.high_special) return range.high_special_value;
    const float shift = range.offset_by_one;
    if (range.zero_minimum && range.step_count > 0.0f && p < 0.5f / range.step_count) {
        return 0.0f - shift;
    }
    if (p <= 0.0f) return range.effective_minimum - shift;
    if (p >= 1.0f) return range.effective_maximum - shift;
    const float span = range.log2_effective_maximum - range.log2_effective_minimum;
    return std::exp2(range.log2_effective_minimum + p * span) - shift;
}
