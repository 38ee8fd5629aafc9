// Float settings: exponent codes, special values, the value texts of the four
// classes, validity, the range guard on values from settings files and the web,
// JSON members (checked with jq) and update words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/fake_model_host.h"
#include "model/model.h"
#include "model/model_test_support.h"
#include "model/translation.h"
#include "model/web_forms.h"
#include "model/widget_types.h"
#include "model/widgets/float_widget.h"
#include "support/test_support.h"

namespace {

using kvtest::clear_changed;
using kvtest::jq;
using kvtest::json_reply;
using kvtest::kAllViews;
using kvtest::slider_message;
using kvtest::typed_message;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string c_printf(const char* format, double a, double b) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

std::vector<uint16_t> words_of(const UpdateWords& out, const std::vector<uint16_t>& storage) {
    return std::vector<uint16_t>(storage.begin(), storage.begin() + out.position);
}

bool all_changed(const Widget& w) {
    for (bool c : w.changed)
        if (!c) return false;
    return true;
}

class FloatWidgetTest : public ::testing::Test {
protected:
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    TextRecord section{};
    TextRecord name{};

    void SetUp() override {
        section.Init("Test section", nullptr);
        name.Init("Test setting", nullptr);
    }

    std::unique_ptr<FloatWidget> make_float(float minimum, float maximum, float value,
                                            const char* format, int32_t exponent_code = 1,
                                            float display_factor = 1.0f, float curve_power = 1.0f,
                                            bool ratio_mode = false, int32_t id = 100) {
        return std::make_unique<FloatWidget>(
            model.get(), FloatWidget::Desc{.views = kAllViews,
                                           .id = id,
                                           .label = "Test",
                                           .key = "TestKey",
                                           .section = &section,
                                           .name = &name,
                                           .minimum = minimum,
                                           .maximum = maximum,
                                           .value = value,
                                           .format = format,
                                           .exponent_code = exponent_code,
                                           .display_factor = display_factor,
                                           .position_scale = 10.0f,
                                           .curve_power = curve_power,
                                           .ratio_mode = ratio_mode});
    }
};

// ---------------------------------------------------------------------------
// Exponent codes

TEST(FloatWidgetExponent, CodesSelectRoundingAndExponent) {
    struct Case {
        int32_t code;
        bool three_digit, coarse, half;
        int32_t exponent;
    };
    const Case cases[] = {
        {0x11FFFFFF, true, false, false, -1},
        {0x12000000, true, false, false, 0},
        {0x11FFFF9C, true, false, false, -100},
        {0x11000000, false, true, false, 0},
        {0x11FFFF9B, false, true, false, 0xFFFF9B},
        {0x10FFFF9C, false, true, false, -100},
        {0x10000001, false, false, true, 1},
        {0x0FFFFF9C, false, false, true, -100},
        {0x0FFFFF9B, false, false, false, 0x0FFFFF9B},
        {-2, false, false, false, -2},
        {0, false, false, false, 0},
        {6, false, false, false, 6},
    };
    for (const Case& c : cases) {
        const ExponentCode d = decode_exponent_code(c.code);
        EXPECT_EQ(d.three_digit, c.three_digit) << std::hex << c.code;
        EXPECT_EQ(d.coarse, c.coarse) << std::hex << c.code;
        EXPECT_EQ(d.half_steps, c.half) << std::hex << c.code;
        EXPECT_EQ(d.exponent, c.exponent) << std::hex << c.code;
    }
}

TEST_F(FloatWidgetTest, ConstructorTakesTheExponentCodeApart) {
    auto w = make_float(0.0f, 20000.0f, 12345.0f, "%.0f Hz", 0x11FFFFFF);
    EXPECT_TRUE(w->three_digit_rounding);
    EXPECT_FALSE(w->coarse_rounding);
    EXPECT_EQ(w->exponent, -1);
    EXPECT_FLOAT_EQ(w->exponent_scale, 0.1f);
    // Three-digit rounding shows 12,345 as 12,300.
    EXPECT_STREQ(w->GetValueText(0, 5), "12300 Hz");

    auto ratio = make_float(0.5f, 2.0f, 1.5f, "%.2f", 0x11000000, 1.0f, 1.0f, true);
    EXPECT_TRUE(ratio->coarse_rounding);
    EXPECT_EQ(ratio->exponent, 0);
    EXPECT_EQ(ratio->type, TYPE_FLOAT);
    // All four value copies take the constructor's value.
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(ratio->GetValue(i), 1.5f) << i;
}

// ---------------------------------------------------------------------------
// Special values

TEST_F(FloatWidgetTest, OffAtZeroSnapsOnlyAtAndBelowZero) {
    auto w = make_float(0.0f, 2.0f, 1.0f, "%.2f ms", 2);
    w->SetLowSpecialText("off", 0.0f);
    EXPECT_TRUE(w->IsWithinLinkedLimits());

    EXPECT_TRUE(w->SetValue(-0.5f));
    EXPECT_EQ(w->GetValue(5), 0.0f);
    EXPECT_FALSE(std::signbit(w->GetValue(5)));
    EXPECT_FALSE(w->IsWithinLinkedLimits());
    EXPECT_STREQ(w->GetValueText(0, 5), "off");
    EXPECT_STREQ(w->GetPlainText(0), "off");
    EXPECT_STREQ(w->GetEntryValueText(0), "0 (off)");

    // The threshold of a special value 0 is 0 itself.
    EXPECT_TRUE(w->SetValue(0.0000001f));
    EXPECT_EQ(w->GetValue(5), 0.0000001f);
    EXPECT_TRUE(w->IsWithinLinkedLimits());
    EXPECT_STREQ(w->GetEntryValueText(0), "0.0000001");
}

TEST_F(FloatWidgetTest, UnlimitedAtTopSnapsWithinItsThreshold) {
    auto w = make_float(1.0f, 50.0f, 10.0f, "%.1f dB", 1);
    w->SetHighSpecialText("unlimited", 49.0f);
    EXPECT_EQ(w->effective_maximum, 49.0f);
    EXPECT_FLOAT_EQ(w->high_threshold, 49.0f - 49.0f * 1e-6f);

    EXPECT_TRUE(w->SetValue(48.99996f));
    EXPECT_EQ(w->GetValue(5), 49.0f);
    EXPECT_STREQ(w->GetValueText(0, 5), "unlimited");
    EXPECT_STREQ(w->GetEntryValueText(0), "49 (unlimited)");
    EXPECT_FALSE(w->IsWithinLinkedLimits());

    EXPECT_TRUE(w->SetValue(48.9f));
    EXPECT_EQ(w->GetValue(5), 48.9f);
    EXPECT_STREQ(w->GetValueText(0, 5), "48.9 dB");
    EXPECT_TRUE(w->IsWithinLinkedLimits());

    // A settings-file text naming the special text reads back as its value.
    EXPECT_TRUE(w->SetEntryFromText(0, "49 (unlimited)"));
    EXPECT_EQ(w->GetValue(5), 49.0f);
    EXPECT_EQ(w->GetValue(2), 49.0f);
}

TEST_F(FloatWidgetTest, SpecialTextSettersMarkAndMeasure) {
    auto w = make_float(0.0f, 24000.0f, 1000.0f, "%.0f Hz", 0);
    w->Finish();
    clear_changed(*w);
    w->SetHighSpecialText("off", 23999.99f);
    EXPECT_TRUE(all_changed(*w));
    EXPECT_EQ(w->value_source, kSourceDirect);
    EXPECT_EQ(w->effective_maximum, 23999.99f);
    // A longer special text widens the measured text.
    w->SetLowSpecialText("switched off completely, really, for sure, no doubt", 0.0f);
    EXPECT_EQ(w->text_width, 51);
}

// ---------------------------------------------------------------------------
// Value texts of the four classes

TEST_F(FloatWidgetTest, DbWidgetShowsDecibelsAndPercent) {
    const char* format = "%+.1f dB (%.0f %%)";
    FloatDbWidget w(model.get(), {.views = kAllViews,
                                  .id = 101,
                                  .label = "Gain",
                                  .key = "DbKey",
                                  .section = &section,
                                  .name = &name,
                                  .minimum = 0.25f,
                                  .maximum = 2.0f,
                                  .value = 0.5f,
                                  .format = format,
                                  .exponent_code = 1,
                                  .display_factor = 100.0f,
                                  .position_scale = 10.0f});
    EXPECT_EQ(w.type, TYPE_FLOATDB);
    EXPECT_TRUE(w.db_mapping);
    // The range is fitted to whole dB: -12 dB and +6 dB.
    EXPECT_FLOAT_EQ(w.minimum, std::pow(10.0f, -12.0f / 20.0f));
    EXPECT_FLOAT_EQ(w.maximum, std::pow(10.0f, 6.0f / 20.0f));

    EXPECT_STREQ(w.GetValueText(0, 5), "-6.0 dB (50 %)");
    EXPECT_EQ(std::string(w.GetValueText(0, 5)), c_printf(format, -6.0, 50.0));
    EXPECT_STREQ(w.GetPlainText(0), "-6");
    // At unity the "+0.0" loses its sign.
    w.SetValue(1.0f);
    EXPECT_STREQ(w.GetValueText(0, 5), " 0.0 dB (100 %)");
    // The settings file holds the linear value.
    EXPECT_STREQ(w.GetEntryValueText(0), "1");

    // Typed dB: -3 dB is about 0.708.
    w.Finish();
    EXPECT_TRUE(w.SetFromText(0, "-3", true));
    EXPECT_NEAR(w.GetValue(5), 0.70795f, 1e-4f);
}

TEST_F(FloatWidgetTest, InvDispWidgetShowsValueAndInverse) {
    const char* format = "%.4f s (%.0f Hz)";
    FloatInvDispWidget w(model.get(), {.views = kAllViews,
                                       .id = 102,
                                       .label = "Rise time",
                                       .key = "RiseKey",
                                       .section = &section,
                                       .name = &name,
                                       .minimum = 0.0001f,
                                       .maximum = 0.03f,
                                       .value = 0.001f,
                                       .format = format,
                                       .exponent_code = 4,
                                       .inverse_numerator = 0.5f});
    EXPECT_EQ(w.type, TYPE_FLOATINVDISP);
    EXPECT_STREQ(w.GetValueText(0, 5), "0.0010 s (500 Hz)");
    EXPECT_EQ(std::string(w.GetValueText(0, 5)), c_printf(format, 0.001f, 0.5f / 0.001f));
    // The inverse is bounded at 1e-6 for a value of 0.
    EXPECT_EQ(std::string(w.FormatValue(0, 0.0f)), c_printf(format, 0.0, 0.5f / 1e-6f));
}

TEST_F(FloatWidgetTest, RevWidgetShowsRatiosWithTrimmedZeros) {
    FloatRevWidget w(model.get(), {.views = kAllViews,
                                   .id = 103,
                                   .label = "Ratio",
                                   .key = "RatioKy",
                                   .section = &section,
                                   .name = &name,
                                   .minimum = 1.0f,
                                   .maximum = 1000.0f,
                                   .value = 4.0f,
                                   .format = "%.1f$ : 1",
                                   .exponent_code = 0x11000000,
                                   .position_scale = 10000.0f,
                                   .curve_power = 5.0f});
    w.SetHighSpecialText("INF", 1000.0f);
    EXPECT_EQ(w.type, TYPE_FLOATREV);
    EXPECT_STREQ(w.GetValueText(0, 5), "4 : 1");
    w.SetValue(2.5f);
    EXPECT_STREQ(w.GetValueText(0, 5), "2.5 : 1");
    w.SetValue(1000.0f);
    EXPECT_STREQ(w.GetValueText(0, 5), "INF");
    // The reciprocal taper: 1 at the left end, the top at the right, and back.
    EXPECT_FLOAT_EQ(w.ValueToPosition(1.0f), 0.0f);
    EXPECT_FLOAT_EQ(w.ValueToPosition(1000.0f), 1.0f);
    EXPECT_NEAR(w.PositionToValue(w.ValueToPosition(4.0f)), 4.0f, 1e-3f);
    EXPECT_EQ(w.PositionToValue(1.0f), 1000.0f);
}

TEST_F(FloatWidgetTest, RatioModeAndLinkedFormula) {
    auto ratio = make_float(0.5f, 2.0f, 0.5f, "%.2f", 2, 1.0f, 1.0f, true);
    EXPECT_STREQ(ratio->GetValueText(0, 5), "/ 2.00");
    ratio->SetValue(2.0f);
    EXPECT_STREQ(ratio->GetValueText(0, 5), "x 2.00");

    // The dynamic speed limit shows X = (c - 1) x v + 1.
    auto multiplier = make_float(0.0f, 4.0f, 2.0f, "%.1f", 1, 1.0f, 1.0f, false, 104);
    auto limit = make_float(0.0f, 1.0f, 0.5f, "x%.2f", 2, 1.0f, 1.0f, false, 105);
    limit->SetLinkedWidgets(nullptr, 0.0f, nullptr, 0.0f, multiplier.get(), false);
    EXPECT_STREQ(limit->GetValueText(0, 5), "x1.50");
    multiplier->SetValue(3.0f);
    EXPECT_STREQ(limit->GetValueText(0, 5), "x2.00");
}

TEST_F(FloatWidgetTest, DisplayFactorAndOffsetMoveTheShownValue) {
    auto w = make_float(0.0f, 1.0f, 0.25f, "%.0f%%", 0, 100.0f);
    EXPECT_STREQ(w->GetValueText(0, 5), "25%");
    clear_changed(*w);
    w->SetDisplayFactor(2.0f);
    EXPECT_TRUE(all_changed(*w));
    EXPECT_STREQ(w->GetValueText(0, 5), "50%");
    clear_changed(*w);
    w->SetDisplayFactor(2.0f);  // same factor: nothing marked
    EXPECT_FALSE(w->changed[0]);
    w->SetDisplayOffset(-10.0f);
    EXPECT_TRUE(all_changed(*w));
    EXPECT_STREQ(w->GetValueText(0, 5), "40%");
    EXPECT_STREQ(w->GetPlainText(0), "40");
    // Typed text is in display units: (60 + 10) / 200.
    w->Finish();
    EXPECT_TRUE(w->SetFromText(0, "60 %", true));
    EXPECT_FLOAT_EQ(w->GetValue(5), 0.35f);
}

TEST_F(FloatWidgetTest, TranslatedFormatIsUsed) {
    auto w = make_float(0.0f, 20.0f, 12.5f, "%.1f dB");
    model->Translations().Store(translation_key("%.1f dB", kKeyFormat), "{0} Dezibel");
    w->Translate();
    EXPECT_STREQ(w->format, "%.1f Dezibel");
    EXPECT_STREQ(w->format_english, "%.1f dB");
    EXPECT_STREQ(w->GetValueText(0, 5), "12.5 Dezibel");
}

TEST_F(FloatWidgetTest, ExportWritesLabelThenFormat) {
    auto w = make_float(0.0f, 20.0f, 12.5f, "%.1f dB");
    ExportedKeys exported;
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    w->ExportTexts(f, exported);
    w->ExportTexts(f, exported);  // keys already written are not repeated
    std::rewind(f);
    std::string text;
    char buffer[1024];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
    std::fclose(f);
    const size_t label = text.find("Test ");
    const size_t format = text.find(translation_key("%.1f dB", kKeyFormat));
    ASSERT_NE(label, std::string::npos) << text;
    ASSERT_NE(format, std::string::npos) << text;
    EXPECT_LT(label, format);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

    // A label that is not translated is not exported; the format still is.
    w->SetTranslatable(false);
    ExportedKeys fresh;
    f = std::tmpfile();
    w->ExportTexts(f, fresh);
    std::rewind(f);
    text.clear();
    while (size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
    std::fclose(f);
    EXPECT_EQ(text.find("Test "), std::string::npos) << text;
    EXPECT_NE(text.find(translation_key("%.1f dB", kKeyFormat)), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Other texts and setters

TEST_F(FloatWidgetTest, EntryShortTextsAndWidth) {
    auto w = make_float(0.0f, 20.0f, 0.1f, "%.1f dB");
    EXPECT_STREQ(w->GetEntryValueText(0), "0.100000001");
    w->SetValue(12.5f);
    EXPECT_STREQ(w->GetShortValueText(), "12.5");
    // Width: "12.5 dB" (7) - "12.5" (4) + exponent 1 + 39.
    EXPECT_EQ(w->text_width, -1);
    clear_changed(*w);
    w->Finish();
    EXPECT_EQ(w->text_width, 43);
    EXPECT_EQ(w->text_width_base, 40);
    EXPECT_FALSE(w->changed[0]);  // the first measurement marks nothing
    w->SetDisplayOffset(1000.0f);  // longer value text: 1012.5 dB
    clear_changed(*w);
    w->Finish();
    EXPECT_EQ(w->text_width, 43);  // the plain text grew as much
    w->SetLowSpecialText("nothing at all here", -1.0f);
    EXPECT_EQ(w->text_width, 43);
    w->SetHighSpecialText("a much longer special text than the value text itself", 30.0f);
    EXPECT_EQ(w->text_width, 53);
}

TEST_F(FloatWidgetTest, DefaultsMinimumMaximumAndFloatForms) {
    auto w = make_float(-1.0f, 1.0f, 0.0f, "%.2f");
    clear_changed(*w);
    w->SetValueChecked(0.5f);
    EXPECT_EQ(w->GetValue(0), 0.5f);
    EXPECT_EQ(w->GetValue(1), 0.5f);
    EXPECT_EQ(w->GetValue(5), 0.0f);
    EXPECT_TRUE(all_changed(*w));

    clear_changed(*w);
    w->SetDefault(0.25f);
    EXPECT_EQ(w->GetValue(3), 0.25f);
    EXPECT_EQ(w->GetValue(4), 0.25f);
    EXPECT_TRUE(w->default_changed);
    EXPECT_TRUE(w->changed[0]);

    // Value as a float: value / position scale (+0.5 with a negative minimum).
    w->SetValue(0.5f);
    EXPECT_FLOAT_EQ(w->GetValueAsFloat(), 0.55f);
    EXPECT_FLOAT_EQ(w->ValueFromFloat(0.55f), 0.5f);

    clear_changed(*w);
    w->SetMinimum(-2.0f);
    EXPECT_EQ(w->effective_minimum, -2.0f);
    EXPECT_TRUE(all_changed(*w));
    w->SetLowSpecialText("off", -1.5f);
    EXPECT_EQ(w->effective_minimum, -1.5f);
    w->SetMinimum(-1.0f);
    EXPECT_EQ(w->effective_minimum, -1.0f);
    w->SetMaximum(3.0f);
    EXPECT_EQ(w->effective_maximum, 3.0f);
}

TEST_F(FloatWidgetTest, IsNearZeroReadsTheDisplayInterval) {
    auto wave = make_float(0.0025f, 10.0f, 0.0025f, "%.4f sec");
    EXPECT_TRUE(FloatWidget::IsNearZero(wave.get()));
    wave->SetValue(0.0025025f);
    EXPECT_TRUE(FloatWidget::IsNearZero(wave.get()));
    wave->SetValue(0.003f);
    EXPECT_FALSE(FloatWidget::IsNearZero(wave.get()));
    EXPECT_FALSE(FloatWidget::IsNearZero(nullptr));
}

TEST_F(FloatWidgetTest, OwnTypes) {
    auto w = make_float(0.0f, 1.0f, 0.0f, "%.1f");
    for (int32_t t : {TYPE_FLOAT, TYPE_FLOATDB, TYPE_FLOATINVDISP, TYPE_FLOATREV, TYPE_TILT}) {
        w->type = t;
        EXPECT_TRUE(w->IsOwnType()) << t;
    }
    for (int32_t t : {TYPE_INT, TYPE_BOOL, TYPE_WAVE}) {
        w->type = t;
        EXPECT_FALSE(w->IsOwnType()) << t;
    }
    FloatDbWidget db(model.get(), {.views = kAllViews,
                                   .id = 106,
                                   .key = "k",
                                   .section = &section,
                                   .name = &name,
                                   .minimum = 0.25f,
                                   .maximum = 2.0f,
                                   .value = 1.0f,
                                   .format = "%.1f",
                                   .exponent_code = 1,
                                   .position_scale = 10.0f});
    EXPECT_TRUE(db.IsOwnType());
    db.type = TYPE_FLOAT;
    EXPECT_FALSE(db.IsOwnType());
}

// ---------------------------------------------------------------------------
// Validity: the sign test of a user's change

TEST_F(FloatWidgetTest, ValiditySignTest) {
    auto positive = make_float(0.0f, 2.0f, 1.0f, "%.1f");
    EXPECT_FALSE(positive->IsValidValue(-1.0f));
    EXPECT_TRUE(positive->IsValidValue(0.0f));
    positive->Finish();
    EXPECT_FALSE(positive->SetFromText(0, "-1", true));
    EXPECT_FALSE(positive->SetValueByUser(0, -1.0f));
    EXPECT_EQ(positive->GetValue(5), 1.0f);

    auto negative = make_float(-1.0f, 0.0f, -0.5f, "%.1f");
    EXPECT_FALSE(negative->IsValidValue(0.5f));
    EXPECT_TRUE(negative->IsValidValue(-1.0f));
    negative->SetHighSpecialText("bypass", 0.5f);
    EXPECT_TRUE(negative->IsValidValue(0.5f));

    auto both = make_float(-1.0f, 1.0f, 0.0f, "%.1f");
    EXPECT_TRUE(both->IsValidValue(-1e30f));
    EXPECT_TRUE(both->IsValidValue(1e30f));

    for (float bad : {kNaN, kInf, -kInf}) {
        EXPECT_FALSE(positive->IsValidValue(bad));
        EXPECT_FALSE(negative->IsValidValue(bad));
        EXPECT_FALSE(both->IsValidValue(bad));
    }
}

// A settings file's value is held in the range (beyond either end at the
// nearest end, also on the wrong side of zero: the file is not a user's
// change, so nothing is refused for its sign); a text with no number, or
// whose number is not finite, changes nothing.
TEST_F(FloatWidgetTest, SettingsFileValuesAreHeldInTheRange) {
    struct Case {
        const char* text;
        bool changes;
        float expected;
    };
    const Case cases[] = {
        {"nan", false, 1.0f},  {"NAN", false, 1.0f},  {"inf", false, 1.0f},  {"-inf", false, 1.0f},
        {"1e39", false, 1.0f}, {"5", true, 2.0f},     {"-3", true, 0.0f},    {"1.5", true, 1.5f},
        {"0 (off)", true, 0.0f}, {"", false, 1.0f},   {"garbage", false, 1.0f}, {"1e30", true, 2.0f},
        {"3.4e38", true, 2.0f},
    };
    for (const Case& c : cases) {
        auto w = make_float(0.0f, 2.0f, 1.0f, "%.2f");
        w->SetLowSpecialText("off", 0.0f);  // -3 is at or below "off": it becomes 0
        EXPECT_EQ(w->SetEntryFromText(0, c.text), c.changes) << c.text;
        EXPECT_EQ(w->GetValue(5), c.expected) << c.text;
        EXPECT_EQ(w->GetValue(2), c.expected) << c.text;
    }
    // Without a special text a number below the range is held at its
    // bottom; the export writes the value held.
    auto w = make_float(20.0f, 16000.0f, 1000.0f, "%.0f Hz", 0);
    for (const auto& [text, held] : {std::pair{"-3", "20"}, {"30000", "16000"}, {"10", "20"}, {"440", "440"}}) {
        EXPECT_TRUE(w->SetEntryFromText(0, text)) << text;
        EXPECT_STREQ(w->GetEntryValueText(0), held) << text;
    }
    // The setting's own defaults stand, also where the page starts a
    // setting outside its slider's range (an export of the defaults reads
    // back as written).
    auto outside = make_float(1.0f, 2.0f, 5.0f, "%.2f");
    EXPECT_FALSE(outside->SetEntryFromText(0, "5"));
    EXPECT_EQ(outside->GetValue(5), 5.0f);
    EXPECT_TRUE(outside->SetEntryFromText(0, "6"));
    EXPECT_EQ(outside->GetValue(5), 2.0f);
}

// A settings file without the entry: the widget reads its own entry text
// back. KeepEntryValue skips the text where it can; it must leave the widget
// exactly as the text would, bit for bit.
TEST_F(FloatWidgetTest, KeepEntryValueMatchesReadingTheEntryTextBack) {
    const float denormal = std::numeric_limits<float>::denorm_min();
    const float values[] = {0.0f,        -0.0f,     1.0f,       0.1f,       1.0f / 3.0f, -7.25f,     123456.789f,
                            1e30f,       -3.0f,     1e-7f,      denormal,   3e-39f,      2.0f,       16777217.0f,
                            0.5f,        0.4999999f, 1.8f,      1.80001f,   -9.999995f,  -10.0f,     -11.0f,
                            std::numeric_limits<float>::min(),  std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(), kNaN,       kInf};
    // Special words: none, each alone, a negative high value (its threshold
    // lies above it), both, and a high word whose pattern holds the low one's.
    struct Words {
        const char* low;
        float low_value;
        const char* high;
        float high_value;
    };
    const std::string long_word(1200, 'w');
    const Words words[] = {{nullptr, 0.0f, nullptr, 0.0f},  {"off", 0.0f, nullptr, 0.0f},
                           {nullptr, 0.0f, "max", 2.0f},     {nullptr, 0.0f, "top", -10.0f},
                           {"low", 0.5f, "high", 1.8f},      {"b", 0.5f, "a (b", 1.8f},
                           {long_word.c_str(), 0.5f, nullptr, 0.0f}};
    auto bits = [](float x) {
        uint32_t b = 0;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    for (const Words& ws : words) {
        for (const float v : values) {
            std::unique_ptr<FloatWidget> w[2];
            for (auto& one : w) {
                one = make_float(-20.0f, 2.0f, 1.5f, "%.2f");
                if (ws.low) one->SetLowSpecialText(ws.low, ws.low_value);
                if (ws.high) one->SetHighSpecialText(ws.high, ws.high_value);
                one->SetValue(v);  // the stored value stays 1.5
                one->value = v;    // also what SetValue refuses or moves
                clear_changed(*one);
            }
            const std::string text = w[1]->GetEntryValueText(0);
            const bool kept = w[0]->KeepEntryValue(0);
            const bool read = w[1]->SetEntryFromText(0, text.c_str());
            const std::string where = text.substr(0, 40) + " (" + (ws.low ? ws.low : "-") + "/" +
                                      (ws.high ? ws.high : "-") + ")";
            EXPECT_EQ(kept, read) << where;
            EXPECT_EQ(bits(w[0]->value), bits(w[1]->value)) << where;
            EXPECT_EQ(bits(w[0]->stored_value), bits(w[1]->stored_value)) << where;
            EXPECT_EQ(w[0]->value_source, w[1]->value_source) << where;
            EXPECT_EQ(std::vector<bool>(std::begin(w[0]->changed), std::end(w[0]->changed)),
                      std::vector<bool>(std::begin(w[1]->changed), std::end(w[1]->changed)))
                << where;
            EXPECT_STREQ(w[0]->GetEntryValueText(0), w[1]->GetEntryValueText(0)) << where;
        }
    }
}

// A user's change (JSON, typed text, slider) is checked by the sign test:
// a number on the wrong side of zero is refused, one beyond the range on
// the right side is held at the range's nearest end; the slider cannot
// leave its range. What is not finite is refused everywhere.
TEST_F(FloatWidgetTest, UserValuesPassTheSignTestAndAreHeldInTheRange) {
    auto w = make_float(0.0f, 2.0f, 1.0f, "%.2f");
    w->Finish();
    WebRequest request;
    struct Case {
        const char* json;
        float expected;
    };
    const Case cases[] = {{"nan", 1.0f}, {"inf", 1.0f}, {"-inf", 1.0f}, {"1e39", 1.0f},
                          {"-7", 1.0f},  {"1e30", 2.0f}, {"0.5", 0.5f}};
    for (const Case& c : cases) {
        w->SetFromJson(request, c.json);
        EXPECT_EQ(w->GetValue(5), c.expected) << c.json;
    }
    EXPECT_EQ(host.dirty, 2);

    // Typed text and slider messages of the update channel.
    w->SetValue(1.0f);
    for (const char* bad : {"nan", "inf", "1e39", "-1"}) {
        const auto m = typed_message(w->id, bad);
        EXPECT_EQ(w->ApplyUpdate(request, m.data(), static_cast<int32_t>(m.size()) - 1), 0) << bad;
        EXPECT_EQ(w->GetValue(5), 1.0f) << bad;
    }
    const auto big = typed_message(w->id, "300");
    EXPECT_EQ(w->ApplyUpdate(request, big.data(), static_cast<int32_t>(big.size()) - 1), 1);
    EXPECT_EQ(w->GetValue(5), 2.0f);
    w->SetFromPosition(0, 1.5f);
    EXPECT_EQ(w->GetValue(5), 2.0f);  // positions are clamped
    for (float bad : {kNaN, kInf}) {
        const auto m = slider_message(w->id, 1, bad, 0);
        w->ApplyUpdate(request, m.data(), 3);
        EXPECT_EQ(w->GetValue(5), 2.0f);
    }

    // The direct setters refuse what is not finite.
    EXPECT_FALSE(w->SetValue(kNaN));
    EXPECT_FALSE(w->SetValue(kInf));
    EXPECT_FALSE(w->SetValueByUser(0, kNaN));
    EXPECT_FALSE(w->SetValueFromFloat(kNaN));
    EXPECT_EQ(w->GetValue(5), 2.0f);

    // "off" at 0 below a range that starts at 20 Hz: a user's -1 snaps to it.
    auto f = make_float(20.0f, 16000.0f, 1000.0f, "%.0f Hz", 0);
    f->SetLowSpecialText("off", 0.0f);
    f->SetFromJson(request, "-1");
    EXPECT_EQ(f->GetValue(5), 0.0f);
    f->SetFromJson(request, "5");
    EXPECT_EQ(f->GetValue(5), 20.0f);
}

// A dB slider's range is fitted to whole dB; values are held in the page's
// own range, which the fit may narrow.
TEST_F(FloatWidgetTest, DbWidgetHoldsValuesInThePageRange) {
    // A zero minimum keeps 0 reachable although the slider starts at -100 dB.
    FloatDbWidget gain(model.get(), {.views = kAllViews,
                                     .id = 107,
                                     .key = "k",
                                     .section = &section,
                                     .name = &name,
                                     .minimum = 0.0f,
                                     .maximum = 1.0f,
                                     .value = 0.5f,
                                     .format = "%.1f dB",
                                     .exponent_code = 1,
                                     .position_scale = 10.0f});
    ASSERT_TRUE(gain.db_mapping);
    ASSERT_TRUE(gain.zero_minimum);
    EXPECT_FLOAT_EQ(gain.minimum, 1e-5f);
    WebRequest request;
    gain.SetFromJson(request, "0");
    EXPECT_EQ(gain.GetValue(5), 0.0f);
    gain.SetFromJson(request, "4");
    EXPECT_EQ(gain.GetValue(5), 1.0f);  // beyond the +0 dB end: held there
    EXPECT_FALSE(gain.SetEntryFromText(0, "nan"));
    EXPECT_EQ(gain.GetValue(5), 1.0f);

    // Offset-by-one mode: the range fields hold value + 1, the value does not.
    FloatDbWidget threshold(model.get(), {.views = kAllViews,
                                          .id = 108,
                                          .key = "k",
                                          .section = &section,
                                          .name = &name,
                                          .minimum = 0.0f,
                                          .maximum = 3.0f,
                                          .value = 0.0f,
                                          .format = "%.1f dB",
                                          .exponent_code = 1,
                                          .reference = 0.0f,
                                          .position_scale = 10.0f});
    ASSERT_TRUE(threshold.db_mapping);
    EXPECT_FLOAT_EQ(threshold.minimum, 1.0f);
    EXPECT_TRUE(threshold.SetEntryFromText(0, "2"));
    EXPECT_EQ(threshold.GetValue(5), 2.0f);
    EXPECT_TRUE(threshold.SetEntryFromText(0, "9"));
    EXPECT_EQ(threshold.GetValue(5), 3.0f);  // beyond the page's end: held there
    // Typing 0 dB in offset-by-one mode sets 0.
    threshold.Finish();
    EXPECT_TRUE(threshold.SetFromText(0, "0", true));
    EXPECT_EQ(threshold.GetValue(5), 0.0f);
}

// The number forms of each road: a decimal number is read; a hexadecimal
// one and one with a decimal comma are no number on any road (they once read
// as 16 and as 12); the JSON channel takes the decimal number alone (or with
// the special text a settings file writes), the browser and a file also
// read a unit after it. A number below "off" is "off"; one beyond the range
// is held at its end.
TEST_F(FloatWidgetTest, EveryRoadReadsDecimalNumbersOnly) {
    struct Case {
        const char* text;
        float json;   // NaN: refused
        float typed;
        float file;
    };
    const float no = kNaN;
    const Case cases[] = {
        {"25", 25.0f, 25.0f, 25.0f},        {"-0.5", 0.0f, 0.0f, 0.0f},          {"1e1", 10.0f, 10.0f, 10.0f},
        {".5", 0.5f, 0.5f, 0.5f},           {"0x10", no, no, no},             {"-0X1p3", no, no, no},
        {"12,5", no, no, no},               {"12,x", no, 12.0f, 12.0f},       {"25 Hz", no, 25.0f, 25.0f},
        {"0 (off)", 0.0f, 0.0f, 0.0f},      {"1e30", 100.0f, no, 100.0f},     {"abc", no, no, no},
        {"500", 100.0f, 100.0f, 100.0f},
    };
    WebRequest request;
    for (const Case& c : cases) {
        auto j = make_float(0.0f, 100.0f, 50.0f, "%.1f Hz");
        j->SetLowSpecialText("off", 0.0f);
        j->Finish();
        const bool json_taken = j->SetFromJson(request, c.text);
        EXPECT_EQ(json_taken, !std::isnan(c.json)) << "JSON " << c.text;
        EXPECT_EQ(j->GetValue(5), std::isnan(c.json) ? 50.0f : c.json) << "JSON " << c.text;

        auto t = make_float(0.0f, 100.0f, 50.0f, "%.1f Hz");
        t->SetLowSpecialText("off", 0.0f);
        t->Finish();
        const auto m = typed_message(t->id, c.text);
        t->ApplyUpdate(request, m.data(), static_cast<int32_t>(m.size()) - 1);
        EXPECT_EQ(t->GetValue(5), std::isnan(c.typed) ? 50.0f : c.typed) << "typed " << c.text;

        auto f = make_float(0.0f, 100.0f, 50.0f, "%.1f Hz");
        f->SetLowSpecialText("off", 0.0f);
        f->SetEntryFromText(0, c.text);
        EXPECT_EQ(f->GetValue(5), std::isnan(c.file) ? 50.0f : c.file) << "file " << c.text;
    }
}

TEST_F(FloatWidgetTest, ZeroSpanHasNoStepsAndNoDivision) {
    auto w = make_float(1.0f, 1.0f, 1.0f, "%.1f");
    EXPECT_EQ(w->GetStepCount(), 0.0f);
    EXPECT_EQ(w->GetPosition(5), 0.0f);
    w->SetFromPosition(0, 0.5f);
    EXPECT_EQ(w->GetValue(5), 1.0f);
    WebRequest request;
    const auto drag = slider_message(w->id, 1, 0.9f, 0);
    EXPECT_EQ(w->ApplyUpdate(request, drag.data(), 3), 1);
    const auto step = slider_message(w->id, 2, 1.0f, 0);
    EXPECT_EQ(w->ApplyUpdate(request, step.data(), 3), 1);
    EXPECT_EQ(w->GetValue(5), 1.0f);

    std::vector<uint16_t> storage(64);
    UpdateWords out{storage.data(), 64};
    request.full_reply = true;
    w->Finish();
    w->WriteUpdateIfChanged(request, out);
    const auto words = words_of(out, storage);
    ASSERT_GE(words.size(), 6u);
    EXPECT_EQ(std::vector<uint16_t>(words.begin(), words.begin() + 6),
              (std::vector<uint16_t>{0, 0, 0, 0, 0, 0}));

    FloatDbWidget db(model.get(), {.views = kAllViews,
                                   .id = 109,
                                   .key = "k",
                                   .section = &section,
                                   .name = &name,
                                   .minimum = 1.0f,
                                   .maximum = 1.0f,
                                   .value = 1.0f,
                                   .format = "%.1f dB",
                                   .exponent_code = 1,
                                   .position_scale = 10.0f});
    EXPECT_EQ(db.GetStepCount(), 0.0f);
    EXPECT_TRUE(std::isfinite(db.GetPosition(5)));
    db.SetFromPosition(0, 0.5f);
    EXPECT_TRUE(std::isfinite(db.GetValue(5)));
}

// ---------------------------------------------------------------------------
// Web forms

TEST_F(FloatWidgetTest, JsonMembersPassJq) {
    auto w = make_float(0.0f, 20.0f, 12.5f, "%.1f dB");
    const std::string reply = json_reply(*w, nullptr);
    EXPECT_EQ(jq(reply, ".[\"100\"].value_text"), "12.5 dB") << reply;
    EXPECT_EQ(jq(reply, ".[\"100\"].value"), "12.5");
    EXPECT_EQ(jq(reply, ".[\"100\"].type"), "float");
    EXPECT_EQ(jq(reply, ".[\"100\"].text"), "Test");
    EXPECT_EQ(reply,
              "{\"100\": { \"enabled\": \"1\", \"active\": \"1\", \"value_text\": \"12.5 dB\", "
              "\"value\": \"12.5\", \"type\": \"float\", \"text\": \"Test\"}}");

    // A new value from the client is parsed, checked and shown; one beyond
    // the range shows the end it is held at.
    const std::string set = json_reply(*w, "15");
    EXPECT_EQ(jq(set, ".[\"100\"].value"), "15");
    EXPECT_EQ(w->GetValue(5), 15.0f);
    EXPECT_EQ(jq(json_reply(*w, "30"), ".[\"100\"].value"), "20");
    EXPECT_EQ(w->GetValue(5), 20.0f);

    // A quote in the value text stays valid JSON.
    auto quoted = make_float(0.0f, 20.0f, 3.0f, "%.0f \"units\"", 0, 1.0f, 1.0f, false, 110);
    EXPECT_EQ(jq(json_reply(*quoted, nullptr), ".[\"110\"].value_text"), "3 \"units\"");

    // The special text is the plain value.
    w->SetLowSpecialText("off", 0.0f);
    w->SetValue(0.0f);
    const std::string off = json_reply(*w, nullptr);
    EXPECT_EQ(jq(off, ".[\"100\"].value_text"), "off");
    EXPECT_EQ(jq(off, ".[\"100\"].value"), "off");
}

TEST_F(FloatWidgetTest, UpdateWords) {
    // 0..1 shown as a percentage: 100 steps, sizes 5, 1, 10.
    auto w = make_float(0.0f, 1.0f, 0.0f, "%.0f%%", 0, 100.0f);
    w->Finish();
    EXPECT_EQ(w->text_width_base, 39);

    std::vector<uint16_t> storage(128);
    UpdateWords out{storage.data(), 128};
    w->WriteUpdate(out);
    EXPECT_EQ(words_of(out, storage),
              (std::vector<uint16_t>{5, 1, 10, 39, 0, 0, 0, 1, 0xFFFF, 0xFFFF}));

    clear_changed(*w);
    w->SetValue(0.25f);
    out.position = 0;
    WebRequest request;
    w->WriteUpdateIfChanged(request, out);
    EXPECT_EQ(words_of(out, storage), (std::vector<uint16_t>{
                                          100, 0,                  // step count
                                          25, 0,                   // index of the value
                                          0, 0,                    // index of the stored value
                                          3, 0x3235, 0x2500,       // "25%"
                                          2, 0x3235,               // "25"
                                          3,                       // resettable, differs
                                          2, 0x3025,               // stored "0%"
                                      }));
    // Nothing changed since: no words, unless the reply is complete.
    out.position = 0;
    w->WriteUpdateIfChanged(request, out);
    EXPECT_EQ(out.position, 0);
    request.full_reply = true;
    w->WriteUpdateIfChanged(request, out);
    EXPECT_EQ(out.position, 14);

    // The dB widget takes its step sizes from the exponent: 500 steps with
    // exponent 1 give 5, 1, 10 (an ordinary float gives 5, 5, 10).
    FloatDbWidget db(model.get(), {.views = kAllViews,
                                   .id = 111,
                                   .key = "k",
                                   .section = &section,
                                   .name = &name,
                                   .minimum = std::pow(10.0f, -50.0f / 20.0f),
                                   .maximum = 1.0f,
                                   .value = 0.5f,
                                   .format = "%.1f dB",
                                   .exponent_code = 1,
                                   .position_scale = 10.0f});
    db.Finish();
    EXPECT_EQ(db.GetStepCount(), 500.0f);
    out.position = 0;
    db.WriteUpdate(out);
    EXPECT_EQ(words_of(out, storage),
              (std::vector<uint16_t>{5, 1, 10, 40, 0, 0, 0, 1, 0xFFFF, 0xFFFF}));
}

TEST_F(FloatWidgetTest, UpdateMessagesMoveAndTypeAndRevert) {
    auto w = make_float(0.0f, 1.0f, 0.0f, "%.0f%%", 0, 100.0f);
    w->Finish();
    WebRequest request;
    // Drag to the middle in steps of 1.
    const auto drag = slider_message(w->id, 1, 0.5f, 3);
    EXPECT_EQ(w->ApplyUpdate(request, drag.data(), 3), 1);
    EXPECT_FLOAT_EQ(w->GetValue(5), 0.5f);
    EXPECT_EQ(host.dirty, 1);
    // One big step (step3 = 10) down.
    const auto step = slider_message(w->id, 2, -1.0f, 2);
    EXPECT_EQ(w->ApplyUpdate(request, step.data(), 3), 1);
    EXPECT_FLOAT_EQ(w->GetValue(5), 0.4f);
    // Typed text; the unit is ignored.
    const auto typed = typed_message(w->id, "75 %");
    EXPECT_EQ(w->ApplyUpdate(request, typed.data(), static_cast<int32_t>(typed.size()) - 1), 1);
    EXPECT_FLOAT_EQ(w->GetValue(5), 0.75f);
    // Revert to the stored settings-file value.
    const std::vector<int32_t> revert = {w->id, 99};
    EXPECT_EQ(w->ApplyUpdate(request, revert.data(), 1), 1);
    EXPECT_EQ(w->GetValue(5), 0.0f);
    // Not editable in the view: no move.
    w->SetEditable(false);
    EXPECT_EQ(w->ApplyUpdate(request, drag.data(), 3), 0);
    EXPECT_EQ(w->GetValue(5), 0.0f);
}

}  // namespace
