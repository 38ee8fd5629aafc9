// Slider side of the numeric widgets: step counts and sizes, value <-> position
// maps (power, ratio, reciprocal, dB), the dB range fitting, and the drag and
// step moves with their update messages and words.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "model/fake_model_host.h"
#include "model/model.h"
#include "model/model_test_support.h"
#include "model/value_widget.h"
#include "model/widget_types.h"
#include "model/widgets/number_format.h"
#include "model/widgets/slider_map.h"

namespace {

// ---------------------------------------------------------------------------
// Step counts and sizes

TEST(StepCounts, FloatAndDbCounts) {
    // Half steps with exponent 1 on 0.5..2: trunc(2 x 10 x 1.5 + 0.5) = 30.
    EXPECT_EQ(float_step_count(0.5f, 2.0f, false, 10.0f, 1.0f, true), 30.0f);
    // Ratio mode 0.5..2: span 2 - 2 + 1/0.5 = 2.
    EXPECT_EQ(float_step_count(0.5f, 2.0f, true, 100.0f, 1.0f, false), 200.0f);
    // Percentages: the display factor counts.
    EXPECT_EQ(float_step_count(0.0f, 1.0f, false, 1.0f, 100.0f, false), 100.0f);
    EXPECT_EQ(float_step_count(0.0f, 16000.0f, false, 1.0f, 1.0f, false), 16000.0f);
    EXPECT_EQ(float_step_count(0.1f, 5.0f, false, 10.0f, 1.0f, false), 49.0f);  // trunc(49 + 0.5)
    // An empty range has no steps.
    EXPECT_EQ(float_step_count(3.0f, 3.0f, false, 10.0f, 1.0f, false), 0.0f);
    EXPECT_EQ(float_step_count(0.0f, 2.0f, true, 10.0f, 1.0f, false), 0.0f);  // 1/0 in ratio mode

    // dB: 1e-5..1 is 100 dB.
    EXPECT_EQ(db_step_count(1e-5f, 1.0f, 1.0f, false), 100.0f);
    EXPECT_EQ(db_step_count(1e-5f, 1.0f, 10.0f, false), 1000.0f);
    EXPECT_EQ(db_step_count(1e-5f, 1.0f, 10.0f, true), 2000.0f);
    EXPECT_EQ(db_step_count(0.25f, 2.0f, 10.0f, false),
              static_cast<float>(std::round(10.0 * 8.685889638065035 * std::log(8.0))));
    // The minimum counts as at least 1e-6.
    EXPECT_EQ(db_step_count(0.0f, 1.0f, 1.0f, false), 120.0f);
    EXPECT_EQ(db_step_count(1.0f, 1.0f, 1.0f, false), 0.0f);
}

// The three step sizes a slider moves by (fine, normal, large steps of its
// step count n). For every count: each step at least one, the large step the
// largest, no size shrinking as the count grows, and the large step at most a
// tenth of the slider once it has ten steps, so that no step jumps across
// most of the range. The dB sliders size their steps by the exponent of
// their display instead; the same order holds there, growing with the
// exponent and with the count.
TEST(StepSizes, FloatAndDbSizesFitTheSliderAndGrowWithIt) {
    int32_t p1 = 1, p2 = 1, p3 = 1;
    for (int32_t n = 0; n <= 200000; n++) {
        int32_t s1 = 0, s2 = 0, s3 = 0;
        float_step_sizes(n, s1, s2, s3);
        ASSERT_GE(s1, 1) << n;
        ASSERT_GE(s2, 1) << n;
        ASSERT_LE(s1, s3) << n;
        ASSERT_LE(s2, s3) << n;
        ASSERT_TRUE(s1 >= p1 && s2 >= p2 && s3 >= p3) << n;
        if (n >= 10) {
            ASSERT_LE(10 * s3, n) << n;
        }
        p1 = s1;
        p2 = s2;
        p3 = s3;
    }
    // Counts from real slider ranges: a percentage, a frequency in Hz, a
    // ratio, half steps.
    for (float n : {float_step_count(0.0f, 1.0f, false, 1.0f, 100.0f, false),
                    float_step_count(0.0f, 16000.0f, false, 1.0f, 1.0f, false),
                    float_step_count(0.5f, 2.0f, true, 100.0f, 1.0f, false),
                    float_step_count(0.5f, 2.0f, false, 10.0f, 1.0f, true)}) {
        int32_t s1 = 0, s2 = 0, s3 = 0;
        float_step_sizes(round_to_int(n), s1, s2, s3);
        EXPECT_LE(10.0f * static_cast<float>(s3), n) << n;
    }
    int32_t last_large = 0;
    for (int32_t exponent = -2; exponent <= 4; exponent++) {
        int32_t q1 = 1, q2 = 1, q3 = 1;
        for (int32_t n = 0; n <= 20000; n++) {
            int32_t s1 = 0, s2 = 0, s3 = 0;
            db_step_sizes(exponent, n, s1, s2, s3);
            ASSERT_GE(s1, 1) << exponent << "/" << n;
            ASSERT_GE(s2, 1) << exponent << "/" << n;
            ASSERT_LE(s1, s3) << exponent << "/" << n;
            ASSERT_LE(s2, s3) << exponent << "/" << n;
            ASSERT_TRUE(s1 >= q1 && s2 >= q2 && s3 >= q3) << exponent << "/" << n;
            q1 = s1;
            q2 = s2;
            q3 = s3;
        }
        EXPECT_GE(q3, last_large) << exponent;
        last_large = q3;
    }
}

TEST(StepMoves, RoundingAndTargetIndex) {
    EXPECT_EQ(round_to_int(2.5), 3);
    EXPECT_EQ(round_to_int(-2.5), -3);
    EXPECT_EQ(round_to_int(2.49), 2);
    EXPECT_EQ(round_to_int(std::nan("")), 0);
    EXPECT_EQ(round_to_int(1e30), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(round_to_int(-1e30), std::numeric_limits<int32_t>::min());

    struct Case {
        float s, position;
        int64_t r, delta;
        int32_t step;
        int64_t expected;
    };
    const Case cases[] = {
        {100, 0.37f, 37, -10, 10, 30},  // to the multiple below the start, not 27
        {100, 0.37f, 37, -3, 10, 34},   // not past a multiple: stays
        {100, 0.37f, 37, 10, 10, 40},   // 47 >= 37 + 10: down to a multiple
        {100, 0.37f, 37, 3, 10, 40},    // lands on a multiple
        {100, 0.37f, 37, 5, 10, 42},
        {100, 0.40f, 40, -10, 10, 30},
        {100, 0.37f, 37, 1, 1, 38},
        {100, 0.37f, 37, -50, 10, 0},   // below the start
        {100, 0.37f, 37, 500, 10, 100}, // beyond the end
        {100, 0.37f, 37, 0, 10, 37},
        {7.6f, 0.5f, 4, 10, 1, 8},      // the end is round(S)
        {100, 0.37f, 37, -10, 0, 27},   // a step below 1 counts as 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(slider_target_index(c.s, c.position, c.r, c.delta, c.step), c.expected)
            << c.r << " + " << c.delta << " step " << c.step;
    }
}

// ---------------------------------------------------------------------------
// Float mappings

FloatSliderRange linear(float a, float b, float power = 1.0f) {
    FloatSliderRange r;
    r.effective_minimum = a;
    r.effective_maximum = b;
    r.curve_power = power;
    return r;
}

TEST(FloatMapping, PowerTaper) {
    const FloatSliderRange lin = linear(0.0f, 10.0f);
    EXPECT_FLOAT_EQ(float_value_to_position(lin, 2.5f), 0.25f);
    EXPECT_EQ(float_value_to_position(lin, -5.0f), 0.0f);
    EXPECT_EQ(float_value_to_position(lin, 50.0f), 1.0f);
    EXPECT_FLOAT_EQ(float_position_to_value(lin, 0.25f), 2.5f);

    FloatSliderRange rev = lin;
    rev.reversed = true;
    EXPECT_FLOAT_EQ(float_value_to_position(rev, 2.5f), 0.75f);
    EXPECT_FLOAT_EQ(float_position_to_value(rev, 0.75f), 2.5f);

    const FloatSliderRange square = linear(0.0f, 100.0f, 2.0f);
    EXPECT_FLOAT_EQ(float_value_to_position(square, 25.0f), 0.5f);
    EXPECT_FLOAT_EQ(float_position_to_value(square, 0.5f), 25.0f);
}

TEST(FloatMapping, SteepTapersStretchTheLowEnd) {
    // Power 20: position 0.1 goes back through the square roots of the
    // thresholds 0.125, 0.25, 0.5 and 0.75 before the power is applied.
    const FloatSliderRange steep = linear(0.0f, 1000.0f, 20.0f);
    float y = 0.1f;
    for (float t : {0.125f, 0.25f, 0.5f, 0.75f}) {
        if (y < t) y = t * std::sqrt(y / t);
    }
    const float expected = 0.0f + 1000.0f * std::pow(y, 20.0f);
    const float value = float_position_to_value(steep, 0.1f);
    EXPECT_EQ(value, expected);
    EXPECT_NEAR(float_value_to_position(steep, value), 0.1f, 2e-6f);

    // Round trips on both threshold lists, and the plain power law at 5.
    for (float power : {5.0f, 10.0f, 20.0f}) {
        const FloatSliderRange r = linear(0.0f, 20000.0f, power);
        for (float p : {0.01f, 0.1f, 0.2f, 0.3f, 0.5f, 0.7f, 0.9f, 1.0f}) {
            const float v = float_position_to_value(r, p);
            EXPECT_NEAR(float_value_to_position(r, v), p, 5e-6f) << power << " at " << p;
        }
    }
    // Power 10 uses the thresholds 0.75 and 0.25 only.
    const FloatSliderRange medium = linear(0.0f, 1.0f, 10.0f);
    float ym = 0.2f;
    for (float t : {0.25f, 0.75f}) {
        if (ym < t) ym = t * std::sqrt(ym / t);
    }
    EXPECT_EQ(float_position_to_value(medium, 0.2f), std::pow(ym, 10.0f));
}

TEST(FloatMapping, RatioTaper) {
    FloatSliderRange r = linear(0.5f, 2.0f);
    r.ratio_mode = true;
    EXPECT_FLOAT_EQ(float_value_to_position(r, 0.5f), 0.0f);
    EXPECT_FLOAT_EQ(float_value_to_position(r, 1.0f), 0.5f);
    EXPECT_FLOAT_EQ(float_value_to_position(r, 2.0f), 1.0f);
    EXPECT_FLOAT_EQ(float_position_to_value(r, 0.25f), 1.0f / 1.5f);
    EXPECT_FLOAT_EQ(float_position_to_value(r, 0.75f), 1.5f);
    EXPECT_FLOAT_EQ(float_position_to_value(r, 0.5f), 1.0f);
    // Values below 1 take the scale of their reciprocals.
    EXPECT_FLOAT_EQ(float_value_to_position(r, 1.0f / 1.5f), 0.25f);
    // Shown as "/ 1.5" by "%.1f".
    char text[32];
    format_float_number(text, sizeof(text), "%.1f", float_position_to_value(r, 0.25f), FloatScale(),
                        FloatRounding(), true, nullptr);
    EXPECT_STREQ(text, "/ 1.5");
    // Reversed gives the reciprocal value.
    r.reversed = true;
    EXPECT_FLOAT_EQ(float_position_to_value(r, 0.75f), 1.0f / 1.5f);
}

TEST(FloatMapping, SpecialValuesAtTheEnds) {
    FloatSliderRange r = linear(0.0f, 100.0f);
    r.low_special = true;
    r.low_special_value = -1.0f;
    r.high_special = true;
    r.high_special_value = 1000.0f;
    EXPECT_EQ(float_position_to_value(r, 0.0f), -1.0f);
    EXPECT_EQ(float_position_to_value(r, -0.5f), -1.0f);
    EXPECT_EQ(float_position_to_value(r, 1.0f), 1000.0f);
    EXPECT_FLOAT_EQ(float_position_to_value(r, 0.5f), 50.0f);
}

TEST(FloatMapping, EmptyRangeDoesNotDivideByZero) {
    for (float power : {1.0f, 20.0f}) {
        const FloatSliderRange r = linear(3.0f, 3.0f, power);
        EXPECT_EQ(float_value_to_position(r, 3.0f), 0.0f);
        EXPECT_EQ(float_value_to_position(r, 7.0f), 0.0f);
        EXPECT_EQ(float_position_to_value(r, 0.5f), 3.0f);
    }
    FloatSliderRange ratio = linear(1.0f, 1.0f);
    ratio.ratio_mode = true;
    EXPECT_EQ(float_value_to_position(ratio, 2.0f), 0.0f);
    EXPECT_EQ(rev_value_to_position(linear(1.0f, 1.0f), 2.0f), 0.0f);
    EXPECT_TRUE(std::isfinite(rev_position_to_value(linear(0.0f, 0.0f), 0.5f)));
}

TEST(FloatMapping, ReciprocalTaperOfRatios) {
    FloatSliderRange r = linear(1.0f, 1000.0f);
    EXPECT_EQ(rev_value_to_position(r, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(rev_value_to_position(r, 1000.0f), 1.0f);
    EXPECT_FLOAT_EQ(rev_value_to_position(r, 2.0f), 1000.0f * 0.5f / 999.0f);
    // The value moves with the square of itself per position, so the float
    // error of a position grows towards the top.
    for (float x : {1.0f, 1.5f, 2.0f, 4.0f, 10.0f, 100.0f, 1000.0f}) {
        EXPECT_NEAR(rev_position_to_value(r, rev_value_to_position(r, x)), x, x * 1e-6f + x * x * 1e-7f) << x;
    }
    r.high_special = true;
    r.high_special_value = 1000.0f;
    EXPECT_EQ(rev_position_to_value(r, 1.0f), 1000.0f);
    EXPECT_EQ(rev_value_to_position(r, 0.5f), 0.0f);  // below the range: clamped
}

// ---------------------------------------------------------------------------
// FloatDbWidget

TEST(DbRange, FittingToWholeDecibels) {
    // 0..1 at reference 1: the minimum becomes 10^(-100/20).
    DbRangeFit f = fit_db_range(0.0f, 1.0f, 1.0f, false, 0.0f);
    EXPECT_TRUE(f.db_mapping);
    EXPECT_TRUE(f.zero_minimum);
    EXPECT_TRUE(f.minimum_changed);
    EXPECT_FALSE(f.maximum_changed);
    EXPECT_FLOAT_EQ(f.minimum, 1e-5f);
    EXPECT_FLOAT_EQ(f.effective_minimum, 1e-5f);
    EXPECT_EQ(f.maximum, 1.0f);

    // 200 is 46 dB: no mapping, range unchanged.
    f = fit_db_range(0.0f, 200.0f, 1.0f, false, 0.0f);
    EXPECT_FALSE(f.db_mapping);
    EXPECT_FALSE(f.minimum_changed || f.maximum_changed);
    EXPECT_EQ(f.minimum, 0.0f);
    EXPECT_EQ(f.maximum, 200.0f);

    // 0.3 is -10.46 dB, 2 is 6.02 dB: whole dB are -10 and 6.
    f = fit_db_range(0.3f, 2.0f, 1.0f, false, 0.0f);
    EXPECT_TRUE(f.db_mapping);
    EXPECT_FALSE(f.zero_minimum);
    EXPECT_FLOAT_EQ(f.minimum, std::pow(10.0f, -0.5f));
    EXPECT_FLOAT_EQ(f.maximum, std::pow(10.0f, 0.3f));
    EXPECT_TRUE(f.minimum_changed && f.maximum_changed);

    // Relative to full scale.
    f = fit_db_range(0.25f * 32768.0f, 2.0f * 32768.0f, 32768.0f, false, 0.0f);
    EXPECT_TRUE(f.db_mapping);
    EXPECT_FLOAT_EQ(f.minimum, 32768.0f * std::pow(10.0f, -12.0f / 20.0f));

    // Offset by one (reference 0): ends of the shifted range.
    f = fit_db_range(0.0f, 3.0f, 0.0f, false, 0.0f);
    EXPECT_TRUE(f.db_mapping);
    EXPECT_FALSE(f.zero_minimum);
    EXPECT_EQ(f.minimum, 1.0f);  // 0 + 1 is 0 dB
    EXPECT_TRUE(f.minimum_changed);
    EXPECT_FLOAT_EQ(f.maximum, std::pow(10.0f, 12.0f / 20.0f));

    // The effective maximum is capped at a high special value.
    f = fit_db_range(0.3f, 2.0f, 1.0f, true, 1.5f);
    EXPECT_FLOAT_EQ(f.maximum, std::pow(10.0f, 0.3f));
    EXPECT_EQ(f.effective_maximum, 1.5f);

    // Ranges that do not fit the dB limits, or are not positive.
    EXPECT_FALSE(fit_db_range(1e-6f, 1.0f, 1.0f, false, 0.0f).db_mapping);
    EXPECT_FALSE(fit_db_range(-1.0f, 1.0f, 1.0f, false, 0.0f).db_mapping);
}

DbSliderRange db_range_of(const DbRangeFit& f, float offset_by_one, float step_count) {
    DbSliderRange r;
    r.offset_by_one = offset_by_one;
    r.effective_minimum = f.effective_minimum;
    r.effective_maximum = f.effective_maximum;
    r.log2_effective_minimum = std::log2(f.effective_minimum);
    r.log2_effective_maximum = std::log2(f.effective_maximum);
    r.zero_minimum = f.zero_minimum;
    r.step_count = step_count;
    return r;
}

TEST(DbMapping, LogarithmicPositions) {
    const DbRangeFit f = fit_db_range(0.0f, 1.0f, 1.0f, false, 0.0f);
    const float steps = db_step_count(f.effective_minimum, f.effective_maximum, 1.0f, false);
    ASSERT_EQ(steps, 100.0f);
    const DbSliderRange r = db_range_of(f, 0.0f, steps);
    EXPECT_EQ(db_value_to_position(r, 1.0f), 1.0f);
    EXPECT_NEAR(db_value_to_position(r, 1e-5f), 0.0f, 1e-6f);
    EXPECT_NEAR(db_value_to_position(r, 0.01f), 0.6f, 1e-5f);  // -40 dB of a 100 dB range
    EXPECT_EQ(db_value_to_position(r, 0.0f), 0.0f);
    EXPECT_EQ(db_value_to_position(r, -1.0f), 0.0f);
    EXPECT_EQ(db_value_to_position(r, 5.0f), 1.0f);

    EXPECT_NEAR(db_position_to_value(r, 0.6f), 0.01f, 1e-7f);
    EXPECT_EQ(db_position_to_value(r, 1.0f), 1.0f);
    // Below half a step from the left end: 0.
    EXPECT_EQ(db_position_to_value(r, 0.0049f), 0.0f);
    EXPECT_EQ(db_position_to_value(r, 0.0f), 0.0f);
    EXPECT_GT(db_position_to_value(r, 0.0051f), 0.0f);
    for (float p : {0.1f, 0.35f, 0.5f, 0.9f}) {
        EXPECT_NEAR(db_value_to_position(r, db_position_to_value(r, p)), p, 2e-6f) << p;
    }

    // Without a zero minimum position 0 is the effective minimum.
    const DbRangeFit g = fit_db_range(0.3f, 2.0f, 1.0f, false, 0.0f);
    const DbSliderRange rg = db_range_of(g, 0.0f, 16.0f);
    EXPECT_EQ(db_position_to_value(rg, 0.0f), g.effective_minimum);
    EXPECT_EQ(db_position_to_value(rg, 1.0f), g.effective_maximum);

    // Special values apply at the ends.
    DbSliderRange special = r;
    special.low_special = true;
    special.low_special_value = 0.5f;
    special.high_special = true;
    special.high_special_value = 7.0f;
    EXPECT_EQ(db_position_to_value(special, 0.0f), 0.5f);
    EXPECT_EQ(db_position_to_value(special, 1.0f), 7.0f);
}

TEST(DbMapping, OffsetByOneShiftsTheValue) {
    const DbRangeFit f = fit_db_range(0.0f, 3.0f, 0.0f, false, 0.0f);  // shifted 1 .. 3.98
    const DbSliderRange r = db_range_of(f, 1.0f, 12.0f);
    EXPECT_EQ(db_value_to_position(r, 0.0f), 0.0f);  // value 0 is shifted 1, the left end
    EXPECT_EQ(db_position_to_value(r, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(db_position_to_value(r, 1.0f), std::pow(10.0f, 0.6f) - 1.0f);
    EXPECT_NEAR(db_value_to_position(r, std::pow(10.0f, 0.3f) - 1.0f), 0.5f, 1e-6f);  // 6 of 12 dB
    EXPECT_NEAR(db_position_to_value(r, 0.5f), std::pow(10.0f, 0.3f) - 1.0f, 1e-6f);
}

// ---------------------------------------------------------------------------
// Moves and messages on a widget

using kvtest::message_count;
using kvtest::record;

const TextRecord kSliderSection = record("S");
const TextRecord kSliderName = record("N");

// A linear slider over lo..hi with one step per unit, like the integer widgets,
// built on the shared slider and text sides.
class TestSlider : public ValueSource, public ValueText, public kvtest::PlainFloatValue {
public:
    TestSlider(Model* model, float lo, float hi, float value)
        : ValueSource(nullptr),
          ValueText(nullptr, "%g"),
          PlainFloatValue(model, {.views = ~0ull,
                                  .id = 400,
                                  .type = TYPE_FLOAT,
                                  .label = "Slider",
                                  .key = "SliderK1",
                                  .section = &kSliderSection,
                                  .name = &kSliderName}),
          lo(lo),
          hi(hi) {
        ValueSource::widget = this;
        ValueText::widget = this;
        InitValue(value);
        text_width = 16;
    }
    float lo, hi;
    int set_calls = 0;

    float GetPosition(int32_t index) const override {
        if (hi == lo) return 0.0f;
        return (GetValue(index) - lo) / (hi - lo);
    }
    float GetStepCount() const override { return hi - lo; }
    void SetFromPosition(int32_t view, float p) override {
        ++set_calls;
        SetValueByUser(view, lo + std::round(GetStepCount() * p));
    }
    void GetStepSizes(int32_t& s1, int32_t& s2, int32_t& s3) override {
        float_step_sizes(static_cast<int32_t>(GetStepCount()), s1, s2, s3);
    }
    void WriteUpdate(UpdateWords& out) override { WriteSliderWords(*this, out); }
    int32_t GetTextWidthBase() const override { return 42; }
    bool SetFromText(int32_t view, const char* text, bool) override {
        float v = 0.0f;
        if (!parse_typed_float(text, FloatScale(), FloatSpecials(), FloatLimits{lo, hi}, v)) return false;
        return SetValueByUser(view, v);
    }
    const char* GetPlainText(int32_t view) const override {
        format_plain_number(model->view_text[view], kModelTextMax, value);
        return model->view_text[view];
    }
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override {
        return ApplySliderUpdate(*this, request, numbers, count);
    }
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override {
        WriteValueUpdate(*this, request, out);
    }

    const char* FormatValue(int32_t view, const float& v) const override {
        std::snprintf(model->view_text[view], kModelTextMax, "%g u", static_cast<double>(v));
        return model->view_text[view];
    }
};

int32_t float_bits(float x) { return std::bit_cast<int32_t>(x); }

class SliderMessages : public ::testing::Test {
protected:
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    WebRequest request;

    int32_t Send(TestSlider& w, std::vector<int32_t> m) {
        return w.ApplyUpdate(request, m.data(), message_count(m));
    }
};

TEST_F(SliderMessages, StepMessagesUseTheStepSizes) {
    TestSlider w(model.get(), 0.0f, 100.0f, 37.0f);  // 100 steps: sizes 5, 1, 10
    // Mode 2, number -1, from index 37: to 30.
    EXPECT_EQ(Send(w, {400, 2, float_bits(-1.0f), 2}), 1);
    EXPECT_EQ(w.GetValue(5), 30.0f);
    EXPECT_EQ(w.step1, 5);
    EXPECT_EQ(w.step3, 10);
    // Mode 1: single steps; other modes: step1.
    EXPECT_EQ(Send(w, {400, 2, float_bits(2.4f), 1}), 1);
    EXPECT_EQ(w.GetValue(5), 32.0f);
    EXPECT_EQ(Send(w, {400, 2, float_bits(1.0f), 0}), 1);
    EXPECT_EQ(w.GetValue(5), 35.0f);
    EXPECT_EQ(Send(w, {400, 2, float_bits(-100.0f), 7}), 1);
    EXPECT_EQ(w.GetValue(5), 0.0f);
    EXPECT_EQ(host.dirty, 4);
}

TEST_F(SliderMessages, DragMessagesMoveTowardsTheTarget) {
    // 1..10: a mode-0 drag to 0.34 moves round(9 x 0.34) = 3 steps.
    TestSlider w(model.get(), 1.0f, 10.0f, 1.0f);
    EXPECT_EQ(Send(w, {400, 1, float_bits(0.34f), 0}), 1);
    EXPECT_EQ(w.GetValue(5), 4.0f);

    TestSlider big(model.get(), 0.0f, 1000.0f, 0.0f);  // sizes 10, 10, 100
    // Mode 0: steps of step2.
    EXPECT_EQ(Send(big, {400, 1, float_bits(0.237f), 0}), 1);
    EXPECT_EQ(big.GetValue(5), 230.0f);
    // Mode 2: steps of step3 (rounded up when moving down past a multiple).
    EXPECT_EQ(Send(big, {400, 1, float_bits(0.05f), 2}), 1);
    EXPECT_EQ(big.GetValue(5), 100.0f);
    // Mode 1: the distance times step2, in single steps.
    EXPECT_EQ(Send(big, {400, 1, float_bits(0.5f), 1}), 1);
    EXPECT_EQ(big.GetValue(5), 104.0f);  // round(0.4 x 10)
    // Other modes: single steps of the full distance.
    EXPECT_EQ(Send(big, {400, 1, float_bits(0.777f), 5}), 1);
    EXPECT_EQ(big.GetValue(5), 777.0f);
    // Beyond the ends.
    EXPECT_EQ(Send(big, {400, 1, float_bits(3.0f), 5}), 1);
    EXPECT_EQ(big.GetValue(5), 1000.0f);
}

TEST_F(SliderMessages, RefusedMessagesChangeNothing) {
    TestSlider w(model.get(), 0.0f, 100.0f, 37.0f);
    EXPECT_EQ(w.ApplyUpdate(request, nullptr, 3), 0);
    EXPECT_EQ(Send(w, {400}), 0);                          // count 0
    EXPECT_EQ(Send(w, {400, 2, float_bits(1.0f)}), 0);     // mode missing
    EXPECT_EQ(Send(w, {400, 1}), 0);                       // number missing
    EXPECT_EQ(Send(w, {400, 2, float_bits(std::nanf("")), 0}), 0);
    EXPECT_EQ(Send(w, {400, 1, float_bits(INFINITY), 0}), 0);
    EXPECT_EQ(Send(w, {400, 5, 0, 0}), 0);                 // unknown kind
    request.view = 3;
    w.editable[3] = false;
    EXPECT_EQ(Send(w, {400, 2, float_bits(1.0f), 0}), 0);  // not editable in the view
    EXPECT_EQ(Send(w, {400, 1, float_bits(0.9f), 0}), 0);
    EXPECT_EQ(w.GetValue(5), 37.0f);
    EXPECT_EQ(w.set_calls, 0);
    // Huge step counts saturate instead of overflowing.
    request.view = 0;
    EXPECT_EQ(Send(w, {400, 2, float_bits(3e9f), 2}), 1);
    EXPECT_EQ(w.GetValue(5), 100.0f);
    EXPECT_EQ(Send(w, {400, 2, float_bits(-3e9f), 0}), 1);
    EXPECT_EQ(w.GetValue(5), 0.0f);
}

TEST_F(SliderMessages, EmptyRangeMovesNothing) {
    TestSlider w(model.get(), 5.0f, 5.0f, 5.0f);
    EXPECT_EQ(Send(w, {400, 2, float_bits(1.0f), 0}), 1);
    EXPECT_EQ(Send(w, {400, 1, float_bits(1.0f), 0}), 1);
    w.MoveBySteps(0, 3, 1);
    EXPECT_EQ(w.set_calls, 0);
    EXPECT_EQ(w.GetValue(5), 5.0f);
}

TEST_F(SliderMessages, TypedTextAndRevertArePassedOn) {
    TestSlider w(model.get(), 0.0f, 100.0f, 37.0f);
    w.SetEntryFromText(0, "20");
    EXPECT_EQ(Send(w, {400, 3, 4, '5', '5', '.', '5'}), 1);
    EXPECT_EQ(w.GetValue(5), 55.5f);
    EXPECT_EQ(Send(w, {400, 3, 9, '5'}), 0);  // declared length beyond the words
    EXPECT_EQ(Send(w, {400, 99}), 1);
    EXPECT_EQ(w.GetValue(5), 20.0f);
}

TEST_F(SliderMessages, StaticAndValueWords) {
    TestSlider w(model.get(), 0.0f, 100.0f, 37.0f);
    uint16_t words[128] = {};
    UpdateWords out{words, 128, 0, false};
    w.WriteUpdate(out);
    const std::vector<uint16_t> static_words = {5, 1, 10, 42, 0, 0, 0, 1, 0xFFFF, 0xFFFF};
    EXPECT_EQ(std::vector<uint16_t>(words, words + out.position), static_words);
    w.SetResetFlags(2);
    out.position = 0;
    w.WriteUpdate(out);
    EXPECT_EQ(words[7], 0);

    // Value words: step count, current index, stored index, then the texts.
    w.SetResetFlags(3);
    w.SetEntryFromText(0, "20");
    w.SetValue(37.25f);
    out.position = 0;
    w.WriteUpdateIfChanged(request, out);
    const std::vector<uint16_t> head = {100, 0, 37, 0, 20, 0};
    ASSERT_GE(out.position, 6);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 6), head);
    // "37.25 u" then the plain "37.25", flags (editable, reset allowed, differs
    // from the stored value), and the stored text "20 u".
    const std::vector<uint16_t> texts = {7,      0x3337, 0x2E32, 0x3520, 0x7500, 5, 0x3337,
                                         0x2E32, 0x3500, 3,      4,      0x3230, 0x2075};
    EXPECT_EQ(std::vector<uint16_t>(words + 6, words + out.position), texts);

    // Nothing changed since: nothing written, unless the reply is complete.
    out.position = 0;
    w.WriteUpdateIfChanged(request, out);
    EXPECT_EQ(out.position, 0);
    request.full_reply = true;
    w.WriteUpdateIfChanged(request, out);
    EXPECT_EQ(out.position, 6 + static_cast<int32_t>(texts.size()));
}

TEST_F(SliderMessages, StepSizesFollowTheStepCount) {
    TestSlider w(model.get(), 0.0f, 50.0f, 0.0f);
    w.RefreshStepSizes();
    EXPECT_EQ(w.cached_step_count, 50.0f);
    EXPECT_EQ(w.step1, 1);
    w.hi = 600.0f;  // range changed: the sizes follow on the next use
    EXPECT_EQ(w.step1, 1);
    w.RefreshStepSizes();
    EXPECT_EQ(w.cached_step_count, 600.0f);
    EXPECT_EQ(w.step1, 5);
    EXPECT_EQ(w.step2, 5);
    EXPECT_EQ(w.step3, 10);
}

}  // namespace
