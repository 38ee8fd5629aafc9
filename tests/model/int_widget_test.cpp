// Whole-number settings: ranges and special text, DecWidget and HexWidget rules,
// 64-bit exactness of texts and settings entries, the linear slider, JSON
// members (checked with jq) and update words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/fake_model_host.h"
#include "model/model.h"
#include "model/model_test_support.h"
#include "model/web_forms.h"
#include "model/widget_types.h"
#include "model/widgets/int_widget.h"
#include "support/test_support.h"

namespace {

using kvtest::clear_changed;
using kvtest::jq;
using kvtest::json_reply;
using kvtest::kAllViews;
using kvtest::slider_message;

// The C library formats the full 64-bit value here, so expected texts do not depend on the
// widget's own number formatting. The format must hold exactly one long long conversion such as
// %lld; a result longer than 255 characters is cut.
std::string lld(const char* format, long long v) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, v);
    return buffer;
}

// Unsigned twin for %llX and the like. A negative setting value has to be cast by the caller and
// then shows its two's complement bits: -1 gives FFFFFFFFFFFFFFFF.
std::string llx(const char* format, unsigned long long v) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, v);
    return buffer;
}

// The member order matters: the model receives the address of host, so host is declared first and
// destroyed last. Widgets built in a test body are locals and die before the model and the two
// text records they point to. GoogleTest makes a new fixture for each test, so counters such as
// host.dirty start afresh.
class IntWidgetTest : public ::testing::Test {
protected:
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    TextRecord section{};
    TextRecord name{};

    void SetUp() override {
        section.Init("Test section", nullptr);
        name.Init("Test setting", nullptr);
    }

    // The scale is the factor between a float and a value and is independent of the maximum, so a
    // test can let a float reach beyond the range. The id is the one slider messages address and
    // the key of the JSON reply; tests that address a second widget pass another id.
    std::unique_ptr<IntWidget> make_int(int64_t minimum, int64_t maximum, int64_t scale,
                                        int64_t value, const char* format, int32_t id = 200) {
        return std::make_unique<IntWidget>(
            model.get(), IntWidget::Desc{.views = kAllViews,
                                         .id = id,
                                         .label = "Count",
                                         .key = "IntKey",
                                         .section = &section,
                                         .name = &name,
                                         .minimum = minimum,
                                         .maximum = maximum,
                                         .value = value,
                                         .format = format,
                                         .position_scale = scale});
    }
    // No range is passed: the widget derives it from the digit count, 0 to 10^digits - 1.
    std::unique_ptr<DecWidget> make_dec(int32_t digits, int64_t value, const char* format,
                                        int32_t id = 201) {
        return std::make_unique<DecWidget>(
            model.get(), DecWidget::Desc{.views = kAllViews,
                                         .id = id,
                                         .label = "Port",
                                         .key = "DecKey",
                                         .section = &section,
                                         .name = &name,
                                         .digits = digits,
                                         .value = value,
                                         .format = format});
    }
    // The maximum follows from the digits as 16^digits - 1, except that 16 digits mean no range at
    // all. A colour index other than kHexNoColour turns on the colour rules: padded plain texts
    // and tolerance for a float that is off by one.
    std::unique_ptr<HexWidget> make_hex(int32_t digits, int64_t value, const char* format,
                                        int16_t colour = kHexNoColour, int32_t id = 202) {
        return std::make_unique<HexWidget>(
            model.get(), HexWidget::Desc{.views = kAllViews,
                                         .id = id,
                                         .label = "Code",
                                         .key = "HexKey",
                                         .section = &section,
                                         .name = &name,
                                         .digits = digits,
                                         .value = value,
                                         .format = format,
                                         .colour_index = colour});
    }
};

// ---------------------------------------------------------------------------
// Ranges, special text and the linear slider

TEST_F(IntWidgetTest, DecWidgetRangeFollowsItsDigits) {
    auto port = make_dec(5, 8854, "%d");
    EXPECT_EQ(port->type, TYPE_DEC);
    EXPECT_EQ(port->minimum, 0);
    EXPECT_EQ(port->maximum, 99999);
    EXPECT_EQ(port->position_scale, 99999);
    EXPECT_EQ(port->digits, 5);
    EXPECT_EQ(port->GetStepCount(), 99999.0f);
    // Half of 99999 is 49999.5, which rounds up to 50000; plain truncation would give 49999.
    port->SetFromPosition(0, 0.5f);
    EXPECT_EQ(port->GetValue(5), 50000);
    EXPECT_EQ(port->HeldInRange(100000), 99999);
    EXPECT_EQ(port->HeldInRange(-1), 0);

    auto count = make_dec(10, 0, "%d packets");
    EXPECT_EQ(count->maximum, 9999999999LL);
    // GetMaximum gives the low 32 bits of the range end: 9999999999 - 8589934592 = 1410065407.
    // Code that handles ten digits has to read the 64-bit maximum field instead.
    EXPECT_EQ(count->GetMaximum(), static_cast<int32_t>(9999999999LL - 2 * 4294967296LL));
}

TEST_F(IntWidgetTest, HexWidgetRanges) {
    auto pi = make_hex(4, 0xC201, "%04llX");
    EXPECT_EQ(pi->type, TYPE_HEX);
    EXPECT_EQ(pi->maximum, 0xFFFF);
    // 0x10000 is the first value that needs a fifth digit, one above the maximum of 65535.
    EXPECT_FALSE(pi->IsValidValue(0x10000));
    EXPECT_FALSE(pi->IsValidValue(-1));

    // 16 digits: all 64 bits, no clamping, every value valid, never moved by a float.
    auto mask = make_hex(16, 0x1234, "0x%llX");
    EXPECT_TRUE(mask->IsUnbounded());
    // All 64 bits set read as -1 in a signed field, so this maximum cannot be used as an upper
    // bound in a comparison.
    EXPECT_EQ(mask->maximum, -1);
    for (int64_t v : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max()})
        EXPECT_TRUE(mask->IsValidValue(v)) << v;
    EXPECT_EQ(mask->ValueFromFloat(5.0f), -5);  // 5 x (-1), the guard toward the sign, not clamped
    EXPECT_FALSE(mask->SetValueFromFloat(0.5f));
    EXPECT_FALSE(mask->SetValueFromFloat(0.0f));
    // Both refused floats must leave the mask as built; a float has 24 significant bits and could
    // not carry 64.
    EXPECT_EQ(mask->GetValue(5), 0x1234);
    // The position must stay a usable number even though the maximum lies below the minimum.
    EXPECT_TRUE(std::isfinite(mask->GetPosition(5)));
}

TEST_F(IntWidgetTest, ColourIgnoresFloatRoundingOfOne) {
    auto colour = make_hex(6, 3368601, "%06llX", 2);
    EXPECT_EQ(colour->maximum, 0xFFFFFF);
    // The fraction .3 keeps the scaled float clear of the integer boundary, so truncation lands on
    // the intended number. The two floats stand for values one and two above the current 3368601.
    const float near = 3368602.3f / 16777215.0f;
    const float far = 3368603.3f / 16777215.0f;
    // These two checks are fatal on failure because the rest proves nothing unless the inputs
    // really are one and two steps away.
    ASSERT_EQ(colour->ValueFromFloat(near), 3368602);
    ASSERT_EQ(colour->ValueFromFloat(far), 3368603);
    // A difference of one counts as float rounding and is dropped, so a colour that comes back as
    // a float does not drift. The next float differs by two and is taken.
    EXPECT_FALSE(colour->SetValueFromFloat(near));
    EXPECT_EQ(colour->GetValue(5), 3368601);
    EXPECT_TRUE(colour->SetValueFromFloat(far));
    EXPECT_EQ(colour->GetValue(5), 3368603);
}

TEST_F(IntWidgetTest, SpecialTextIsAnUpperBound) {
    auto blocks = make_int(0, 6, 10, 3, "%d blocks");
    IntWidget* chained = blocks->SetMinimum(1)->SetSpecialValueText(6, "Unlimited");
    EXPECT_EQ(chained, blocks.get());
    EXPECT_EQ(blocks->minimum, 1);

    // 9 is above both the maximum and the special value, so the widget holds 6 and reports a
    // change from 3.
    EXPECT_TRUE(blocks->SetValue(9));
    EXPECT_EQ(blocks->GetValue(5), 6);
    EXPECT_STREQ(blocks->GetValueText(0, 5), "Unlimited");
    EXPECT_STREQ(blocks->GetPlainText(0), "6");  // plain texts do not show it
    EXPECT_STREQ(blocks->GetEntryValueText(0), "6");

    blocks->SetValue(2);
    EXPECT_STREQ(blocks->GetValueText(0, 5), "2 blocks");
    EXPECT_TRUE(blocks->SetValueByUser(0, 0));  // below the new minimum: held at it
    EXPECT_EQ(blocks->GetValue(5), 1);
    // The full position maps to the top of the range, which here is also the special value.
    blocks->SetFromPosition(0, 1.0f);
    EXPECT_EQ(blocks->GetValue(5), 6);
    blocks->Finish();
    // Finish measures the texts, and the width has to leave room for the nine letters of
    // "Unlimited" as well as for the numbers.
    EXPECT_GE(blocks->text_width, 9);
}

// A negative value set as a float keeps its integer: the guard against a
// value stored a hair below it goes toward the sign (-9999 once became -9998).
TEST_F(IntWidgetTest, NegativeFloatValuesKeepTheirInteger) {
    // Sixteen digits give a scale of -1, so a positive float yields a negative value and the
    // reverse; one widget covers both signs.
    auto mask = make_hex(16, 0, "0x%llX");
    for (float x : {1.0f, 2.0f, 9999.0f, 2.9999f}) {
        // 2.9999f stands for a value stored slightly short: with the 0.125 guard it becomes 3.1249
        // and truncates to 3, the same as lround. Adding the guard upward to a negative number
        // would turn -9999 into -9998.875 and lose one.
        const int64_t want = static_cast<int64_t>(std::lround(x));
        EXPECT_EQ(mask->ValueFromFloat(x), -want) << x;
        EXPECT_EQ(mask->ValueFromFloat(-x), want) << x;
    }
}

TEST_F(IntWidgetTest, ValueFromFloatAndDrag) {
    auto ms = make_int(0, 40, 500, 0, "%d ms");
    EXPECT_EQ(ms->ValueFromFloat(0.5f), 40);  // trunc(250.125), clamped
    // 0.01f is stored slightly below 0.01, so the product may fall just short of 5; the guard
    // keeps truncation from giving 4.
    EXPECT_EQ(ms->ValueFromFloat(0.01f), 5);
    // The scaled value is -500, which is held at the minimum.
    EXPECT_EQ(ms->ValueFromFloat(-1.0f), 0);
    EXPECT_FLOAT_EQ(ms->GetValueAsFloat(), 0.0f);
    EXPECT_TRUE(ms->SetValueFromFloat(0.5f));
    EXPECT_EQ(ms->GetValue(5), 40);
    // NaN has to be refused before the conversion, since turning it into an integer is undefined
    // behaviour in C++.
    EXPECT_FALSE(ms->SetValueFromFloat(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(ms->GetValue(5), 40);

    // A drag of mode 0 to 0.34 on 1..10 from 1 moves round(9 x 0.34) = 3 steps.
    auto band = make_int(1, 10, 10, 1, "band %d", 203);
    WebRequest request;
    const auto drag = slider_message(band->id, 1, 0.34f, 0);
    EXPECT_EQ(band->ApplyUpdate(request, drag.data(), 3), 1);
    EXPECT_EQ(band->GetValue(5), 4);
    // The drag marked the host dirty once; this is checked before the step message can add to it.
    EXPECT_EQ(host.dirty, 1);
    // A step message moves by one.
    const auto step = slider_message(band->id, 2, 1.0f, 1);
    EXPECT_EQ(band->ApplyUpdate(request, step.data(), 3), 1);
    EXPECT_EQ(band->GetValue(5), 5);
    // Positions count from the minimum, so 5 on 1..10 is (5 - 1) / 9.
    EXPECT_FLOAT_EQ(band->GetPosition(5), 4.0f / 9.0f);
}

TEST_F(IntWidgetTest, ZeroSpanHasNoStepsAndNoDivision) {
    // With minimum equal to maximum the position formula would be 0 / 0, so the widget must answer
    // 0 without dividing.
    auto w = make_int(5, 5, 5, 5, "%d");
    EXPECT_EQ(w->GetStepCount(), 0.0f);
    EXPECT_EQ(w->GetPosition(5), 0.0f);
    w->SetFromPosition(0, 0.7f);
    EXPECT_EQ(w->GetValue(5), 5);
    WebRequest request;
    const auto drag = slider_message(w->id, 1, 0.9f, 0);
    // The message still counts as handled, with the usual return of 1, although the value has
    // nowhere to go.
    EXPECT_EQ(w->ApplyUpdate(request, drag.data(), 3), 1);
    EXPECT_EQ(w->GetValue(5), 5);

    std::vector<uint16_t> storage(64);
    UpdateWords out{storage.data(), 64};
    // The full reply makes the widget write its words whether or not a change is pending.
    request.full_reply = true;
    w->Finish();
    w->WriteUpdateIfChanged(request, out);
    ASSERT_GE(out.position, 6);
    // The first six words are three 32-bit numbers: step count, index of the value and index of
    // the stored value. The indexes count from the minimum, so a value of 5 on 5..5 has index 0.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(storage[i], 0) << i;

    // The value is 3, and dividing it by a scale of 0 would give infinity; the answer must be 0.
    auto zero_scale = make_int(0, 10, 0, 3, "%d", 204);
    EXPECT_EQ(zero_scale->GetValueAsFloat(), 0.0f);
}

// ---------------------------------------------------------------------------
// Texts

TEST_F(IntWidgetTest, OffsetTypedTextAndShortText) {
    auto band = make_int(0, 9, 10, 0, "band %d");
    // The flags are cleared first so that the one checked below can come from the offset alone:
    // the value stays 0, but its shown text changes.
    clear_changed(*band);
    band->SetDisplayOffset(1);
    EXPECT_TRUE(band->changed[0]);
    EXPECT_STREQ(band->GetValueText(0, 5), "band 1");
    EXPECT_STREQ(band->GetPlainText(0), "1");
    EXPECT_STREQ(band->GetShortValueText(), "1");
    EXPECT_STREQ(band->GetEntryValueText(0), "0");  // settings files hold the value itself
    band->Finish();
    // Typed numbers are in shown terms, so the offset is taken off again: 3 - 1 = 2.
    EXPECT_TRUE(band->SetFromText(0, "3", true));
    EXPECT_EQ(band->GetValue(5), 2);
    EXPECT_FALSE(band->SetFromText(0, "", true));
    // 42 - 1 = 41 is held at 9, which is shown as 10.
    EXPECT_TRUE(band->SetFromText(0, "42", true));  // beyond the range: held at its end
    EXPECT_EQ(band->GetValue(5), 9);
    EXPECT_STREQ(band->GetPlainText(0), "10");
}

TEST_F(IntWidgetTest, DecAndHexTypedText) {
    auto dec = make_dec(5, 0, "%d ms");
    // Leading blanks and a trailing unit are skipped, so a user may type the text as it is shown.
    EXPECT_TRUE(dec->SetFromText(0, " 42ms", true));
    EXPECT_EQ(dec->GetValue(5), 42);
    // A text without digits must not read as 0, which would overwrite the 42.
    EXPECT_FALSE(dec->SetFromText(0, "ms", true));
    EXPECT_FALSE(dec->SetFromText(0, "", true));
    EXPECT_EQ(dec->GetValue(5), 42);
    EXPECT_TRUE(dec->SetFromText(0, "123456", true));  // above 99,999: held at it
    EXPECT_EQ(dec->GetValue(5), 99999);

    auto hex = make_hex(4, 0, "%04llX");
    struct Case {
        const char* text;
        bool changes;
        int64_t expected;
    };
    // The rows run in order on one widget, so the flag depends on the row before. "#1F" is 31
    // again and reports no change. "0x1F" is read as far as the x and gives 0, which changes 31 to
    // 0. "10000" is one past the range and leaves 0xFFFF.
    const Case cases[] = {{"1f", true, 31},   {"#1F", false, 31}, {"0x1F", true, 0},
                          {"zz", false, 0},   {"FFFF", true, 0xFFFF},
                          {"10000", false, 0xFFFF}};
    for (const Case& c : cases) {
        EXPECT_EQ(hex->SetFromText(0, c.text, true), c.changes) << c.text;
        EXPECT_EQ(hex->GetValue(5), c.expected) << c.text;
    }
}

TEST_F(IntWidgetTest, HexTexts) {
    auto colour = make_hex(6, 0x036699, "%06llX", 0);
    EXPECT_STREQ(colour->GetValueText(0, 5), llx("%06llX", 0x036699).c_str());
    EXPECT_STREQ(colour->GetPlainText(0), "036699");  // a skin colour: padded to its digits
    // Settings entries are decimal even for colours: 0x036699 is 3 x 65536 + 26265 = 222873.
    EXPECT_STREQ(colour->GetEntryValueText(0), "222873");
    // The short text drops the leading zero that the plain text keeps.
    EXPECT_STREQ(colour->GetShortValueText(), "36699");

    auto code = make_hex(4, 0xA, "0x%llX");
    EXPECT_STREQ(code->GetValueText(0, 5), "0xA");
    EXPECT_STREQ(code->GetPlainText(0), "A");  // not a colour: no padding
}

// Counts beyond 2^31 keep every digit in their texts.
TEST_F(IntWidgetTest, LargeValuesAreNotCutTo32Bits) {
    const int64_t big = 4000000000LL;
    auto packets = make_dec(10, big, "%d packets");
    // The widget was given %d, yet its text must match one made with %lld, so the format cannot be
    // applied to a 32-bit argument.
    EXPECT_EQ(std::string(packets->GetValueText(0, 5)), lld("%lld packets", big));
    EXPECT_STREQ(packets->GetPlainText(0), "4000000000");
    EXPECT_STREQ(packets->GetEntryValueText(0), "4000000000");
    // 4294967297 is 2^32 + 1; a cut to 32 bits would leave 1.
    EXPECT_TRUE(packets->SetFromText(0, "4294967297 pkts", true));
    EXPECT_EQ(packets->GetValue(5), 4294967297LL);
    // Half of 9999999999 is 4999999999.5, which rounds up.
    packets->SetFromPosition(0, 0.5f);
    EXPECT_EQ(packets->GetValue(5), 5000000000LL);
    EXPECT_TRUE(packets->SetEntryFromText(0, "9999999999"));
    EXPECT_EQ(packets->GetValue(5), 9999999999LL);

    // The value is the largest 32-bit integer, so adding the display offset of 10 overflows unless
    // the sum is made in 64 bits.
    auto counter = make_int(0, std::numeric_limits<int64_t>::max(), 1, 2147483647LL, "%d",
                            205);
    counter->SetDisplayOffset(10);
    EXPECT_STREQ(counter->GetValueText(0, 5), "2147483657");
    EXPECT_STREQ(counter->GetPlainText(0), "2147483657");
    counter->Finish();
    // The offset comes off in 64 bits too: 6000000010 - 10.
    EXPECT_TRUE(counter->SetFromText(0, "6000000010", true));
    EXPECT_EQ(counter->GetValue(5), 6000000000LL);

    // A plain whole-number widget also accepts a hex format and keeps its lower case.
    auto hash = make_int(0, 0x1000000, 0x1000000, 0xABCDEF, "%x", 206);
    EXPECT_STREQ(hash->GetValueText(0, 5), "abcdef");
}

// 16-digit masks go through settings files without a double on the way.
TEST_F(IntWidgetTest, SixteenDigitHexRoundTripsExactly) {
    // The list takes in both ends of the signed range and numbers a double cannot hold: 2^53 + 1
    // is the first whole number that would be rounded.
    const int64_t values[] = {
        static_cast<int64_t>(0xFEDCBA9876543211ULL),
        std::numeric_limits<int64_t>::max(),
        static_cast<int64_t>(0x20000000000001ULL),  // 2^53 + 1
        -1,
        std::numeric_limits<int64_t>::min(),
        0,
    };
    for (int64_t v : values) {
        auto source = make_hex(16, v, "0x%llX");
        const std::string entry = source->GetEntryValueText(0);
        EXPECT_EQ(entry, lld("%lld", v));
        // The target starts at 7, a value not in the list, so an entry that was not taken would
        // show. It also has its own id, as the source is still alive.
        auto target = make_hex(16, 7, "0x%llX", kHexNoColour, 207);
        target->SetEntryFromText(0, entry.c_str());
        EXPECT_EQ(target->GetValue(5), v) << entry;
        // Reading an entry sets the stored value along with the current one, so both are compared.
        EXPECT_EQ(target->GetValue(2), v) << entry;
        EXPECT_EQ(std::string(source->GetValueText(0, 5)),
                  llx("0x%llX", static_cast<unsigned long long>(v)));
        EXPECT_EQ(std::string(source->GetPlainText(0)),
                  llx("%llX", static_cast<unsigned long long>(v)));
    }
    // The same through the JSON channel, in unsigned notation too.
    auto mask = make_hex(16, 0, "0x%llX");
    WebRequest request;
    // 2^64 - 1 does not fit a signed 64-bit number; its bits are kept, which reads as -1.
    mask->SetFromJson(request, "18446744073709551615");
    EXPECT_EQ(mask->GetValue(5), -1);
    mask->SetFromJson(request, "-81985529216486895");
    EXPECT_EQ(mask->GetValue(5), static_cast<int64_t>(0xFEDCBA9876543211ULL));
    // A text that is no finite number leaves the mask alone.
    EXPECT_FALSE(mask->SetEntryFromText(0, "nan"));
    EXPECT_EQ(mask->GetValue(5), static_cast<int64_t>(0xFEDCBA9876543211ULL));
}

// A number beyond the range is held at its nearest end on every road: a
// settings file (also one past 64 bits), the JSON channel and typed text; a
// text that is no whole decimal number is refused and changes nothing.
TEST_F(IntWidgetTest, ValuesBeyondTheRangeAreHeldOnEveryRoad) {
    struct Case {
        const char* text;
        int64_t expected;
    };
    // The two long numbers lie one past either end of a signed 64-bit integer. Wrapping 2^63 would
    // turn it negative and give 0 instead of 40.
    const Case cases[] = {{"99", 40},
                          {"-5", 0},
                          {"41", 40},
                          {"9223372036854775808", 40},
                          {"-9223372036854775809", 0},
                          {"40", 40},
                          {"7", 7}};
    for (const Case& c : cases) {
        // A new widget for each row starts at 20, which no row expects, so an entry that was
        // ignored cannot pass.
        auto ms = make_int(0, 40, 500, 20, "%d ms");
        ms->SetEntryFromText(0, c.text);
        EXPECT_EQ(ms->GetValue(5), c.expected) << c.text;
        EXPECT_EQ(ms->GetValue(2), c.expected) << c.text;
        // The entry written back holds the corrected number, not the text that was read.
        EXPECT_EQ(std::strtoll(ms->GetEntryValueText(0), nullptr, 10), c.expected) << c.text;
    }
    // With a special text the value is lowered to it.
    auto blocks = make_int(1, 6, 6, 2, "%d");
    blocks->SetSpecialValueText(6, "Unlimited");
    blocks->SetEntryFromText(0, "9");
    EXPECT_EQ(blocks->GetValue(5), 6);

    struct Sent {
        const char* text;
        bool taken;
        int64_t expected;  // the value in force afterwards
    };
    // Here the flag means accepted, not changed: "41" is taken although the value stays 40.
    // Fractions, exponents, hex prefixes and digits followed by other characters are refused as a
    // whole rather than read up to the first odd character.
    const Sent json[] = {{"41", true, 40},  {"-1", true, 0},    {"99", true, 40},
                         {"7", true, 7},    {"-999999999", true, 0}, {"9223372036854775808", true, 40},
                         {"7.5", false, 40}, {"1e1", false, 40},  {"0x10", false, 40},
                         {"12,5", false, 40}, {"abc", false, 40}, {"", false, 40}};
    auto ms = make_int(0, 40, 500, 20, "%d ms");
    WebRequest request;
    for (const Sent& c : json) {
        // Starting again from 40 makes a refusal visible, because the number before the odd
        // character, such as 7 in "7.5", would differ.
        ms->SetValue(40);
        EXPECT_EQ(ms->SetFromJson(request, c.text), c.taken) << c.text;
        EXPECT_EQ(ms->GetValue(5), c.taken ? c.expected : 40) << c.text;
    }
    ms->Finish();
    // These rows are not reset in between, so "abc" expects the 7 left by the row before it.
    const Sent typed[] = {{"4000000000", true, 40}, {"41", true, 40}, {"-5", true, 0}, {"7", true, 7}, {"abc", false, 7}};
    for (const Sent& c : typed) {
        ms->SetFromText(0, c.text, true);
        EXPECT_EQ(ms->GetValue(5), c.expected) << c.text;
        // A number outside the range is not a refused text; it is accepted and then held.
        EXPECT_EQ(ms->RefusesText(c.text), !c.taken) << c.text;
    }
}

TEST_F(IntWidgetTest, OwnTypesAndDefaults) {
    auto w = make_int(0, 10, 10, 0, "%d");
    // The base widget answers to four type codes, while the derived widgets below reject TYPE_INT.
    // The type field can be rewritten after construction, so it has to be checked before code
    // relies on the class.
    for (int32_t t : {TYPE_INT, TYPE_DEC, TYPE_HEX, TYPE_LISTMANAGER}) {
        w->type = t;
        EXPECT_TRUE(w->IsOwnType()) << t;
    }
    w->type = TYPE_FLOAT;
    EXPECT_FALSE(w->IsOwnType());
    auto dec = make_dec(3, 1, "%d");
    EXPECT_TRUE(dec->IsOwnType());
    dec->type = TYPE_INT;
    EXPECT_FALSE(dec->IsOwnType());
    auto hex = make_hex(2, 1, "%02llX");
    EXPECT_TRUE(hex->IsOwnType());
    hex->type = TYPE_INT;
    EXPECT_FALSE(hex->IsOwnType());

    // The loop and the check after it left a foreign type behind; it is put back before the widget
    // is used further.
    w->type = TYPE_INT;
    clear_changed(*w);
    // A new default fills the slots read with 3 and 4 and marks the view changed, but the current
    // value stays 0, as the static GetValue shows.
    w->SetDefault(4);
    EXPECT_EQ(w->GetValue(3), 4);
    EXPECT_EQ(w->GetValue(4), 4);
    EXPECT_TRUE(w->default_changed);
    EXPECT_TRUE(w->changed[0]);
    EXPECT_EQ(IntWidget::GetValue(w.get()), 0);
    w->SetValue(3);
    EXPECT_EQ(IntWidget::GetValue(w.get()), 3);
}

// ---------------------------------------------------------------------------
// Web forms

TEST_F(IntWidgetTest, JsonMembersPassJq) {
    auto ms = make_int(0, 40, 500, 20, "%d ms");
    // With a null value the reply just reports the state. Numbers travel as JSON strings, and the
    // member name is the widget's id.
    const std::string reply = json_reply(*ms, nullptr);
    EXPECT_EQ(reply,
              "{\"200\": { \"enabled\": \"1\", \"active\": \"1\", \"value_text\": \"20 ms\", "
              "\"value\": \"20\", \"type\": \"int\", \"text\": \"Count\"}}");
    EXPECT_EQ(jq(reply, ".[\"200\"].value_text"), "20 ms");
    EXPECT_EQ(jq(reply, ".[\"200\"].value"), "20");
    EXPECT_EQ(jq(reply, ".[\"200\"].type"), "int");

    // A text as second argument is applied before the reply is built, so the reply already shows
    // the new value.
    const std::string set = json_reply(*ms, "33");
    EXPECT_EQ(jq(set, ".[\"200\"].value_text"), "33 ms");

    auto colour = make_hex(6, 0x036699, "#%06llX", 0);
    const std::string hex = json_reply(*colour, nullptr);
    EXPECT_EQ(jq(hex, ".[\"202\"].value_text"), "#036699");
    // The value member follows the plain text: no "#" from the format, but padded to six digits
    // because this is a colour. The type is still "int".
    EXPECT_EQ(jq(hex, ".[\"202\"].value"), "036699");
    EXPECT_EQ(jq(hex, ".[\"202\"].type"), "int");
}

TEST_F(IntWidgetTest, UpdateWords) {
    auto ms = make_int(0, 40, 500, 0, "%d ms");
    std::vector<uint16_t> storage(128);
    UpdateWords out{storage.data(), 128};
    // Called before Finish on purpose, to pin down what an unmeasured widget sends; 0xFFFF is -1
    // in 16 bits.
    ms->WriteUpdate(out);
    // Before the measurement the width base is -1.
    EXPECT_EQ(std::vector<uint16_t>(storage.begin(), storage.begin() + out.position),
              (std::vector<uint16_t>{1, 1, 10, 0xFFFF, 0, 0, 0, 1, 0xFFFF, 0xFFFF}));
    ms->Finish();
    EXPECT_EQ(ms->text_width, 23);  // "0 ms" (4) - "0" (1) + 20
    EXPECT_EQ(ms->text_width_base, 20);
    out.position = 0;
    ms->WriteUpdate(out);
    EXPECT_EQ(std::vector<uint16_t>(storage.begin(), storage.begin() + out.position),
              (std::vector<uint16_t>{1, 1, 10, 20, 0, 0, 0, 1, 0xFFFF, 0xFFFF}));

    // Pending flags are cleared so that the words below result from the SetValue alone.
    clear_changed(*ms);
    ms->SetValue(20);
    out.position = 0;
    WebRequest request;
    ms->WriteUpdateIfChanged(request, out);
    // Numbers of 32 bits go low word first. A text is its byte count followed by two characters
    // per word, the first in the high byte: "20 ms" has 5 bytes, and the last word, 0x7300, is "s"
    // padded with zero.
    EXPECT_EQ(std::vector<uint16_t>(storage.begin(), storage.begin() + out.position),
              (std::vector<uint16_t>{
                  40, 0,                         // step count
                  20, 0,                         // index of the value
                  0, 0,                          // index of the stored value
                  5, 0x3230, 0x206D, 0x7300,     // "20 ms"
                  2, 0x3230,                     // "20"
                  3,                             // resettable, differs from the stored value
                  4, 0x3020, 0x6D73,             // stored "0 ms"
              }));
    out.position = 0;
    // The first write used up the change flag, so a second one without a new change adds no words.
    ms->WriteUpdateIfChanged(request, out);
    EXPECT_EQ(out.position, 0);

    // A 10-digit count: the step index is carried as far as 32 bits go.
    auto packets = make_dec(10, 4000000000LL, "%d");
    request.full_reply = true;
    out.position = 0;
    packets->WriteUpdateIfChanged(request, out);
    ASSERT_GE(out.position, 6);
    // The range has 9999999999 steps, more than a signed 32-bit number holds. It is capped at
    // 0x7FFFFFFF, low word first, rather than wrapped to a wrong smaller count.
    EXPECT_EQ(storage[0], 0xFFFF);  // step count saturated at 2^31 - 1
    EXPECT_EQ(storage[1], 0x7FFF);
}

}  // namespace
