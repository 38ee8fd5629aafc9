// Number texts of the numeric widgets: display rounding, value texts with their
// clean-ups, plain, settings-file and short texts, parsing of settings files and
// typed texts, and the typed-text / revert update messages.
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
#include "model/value_widget.h"
#include "model/widget_types.h"
#include "model/widgets/number_format.h"

namespace {

// Checks the functions that turn numbers into texts and back, mostly with tables of inputs and
// expected results. Where a formatter works without the C library, a slow reference built on
// snprintf and strtod (cleaned_printf, plain_by_printf, entry_by_printf) is compared with it at
// several buffer sizes. Parsers that can refuse must leave their output alone, which the tests
// detect by presetting a value no success would give. The last part sends word messages to small
// test widgets and checks the value, the consumed words and the host's dirty count.
constexpr size_t kOut = 256;

std::string printf_double(const char* format, double x) {
    // The text is cut to 255 characters, and the returned string is a copy, so the local buffer
    // may go away.
    char buffer[kOut];
    std::snprintf(buffer, sizeof(buffer), format, x);
    return buffer;
}

// ---------------------------------------------------------------------------
// Display rounding

struct RoundCase {
    bool three_digit, coarse, half;
    float x;
    float expected;
};

// Three-digit rounding keeps three leading digits from 10 upwards and leaves smaller values alone.
// The coarse steps grow with the value: 77 goes to 75 in steps of 5, 333 to 330 in steps of 10,
// 777 to 800 in steps of 100. Half steps round ties away from zero and also serve negative values:
// 2.26 x 2 = 4.52, which rounds to 5 and gives 2.5.
TEST(RoundDisplayValue, ModesFollowTheirTables) {
    const RoundCase cases[] = {
        // three-digit rounding
        {true, false, false, 12345.0f, 12300.0f},
        {true, false, false, 1234.5f, 1230.0f},
        {true, false, false, 123.45f, 123.0f},
        {true, false, false, 12.345f, 12.3f},
        {true, false, false, 1.2345f, 1.2345f},
        {true, false, false, -12345.0f, -12345.0f},  // negative values pass unchanged
        {true, false, false, 9999.6f, 10000.0f},
        // coarse rounding
        {false, true, false, 1234.0f, 1200.0f},
        {false, true, false, 777.0f, 800.0f},
        {false, true, false, 333.0f, 330.0f},
        {false, true, false, 77.0f, 75.0f},
        {false, true, false, 33.3f, 33.0f},
        {false, true, false, 7.75f, 7.8f},
        {false, true, false, 3.33f, 3.3f},
        {false, true, false, 0.777f, 0.777f},
        {false, true, false, 500.0f, 500.0f},  // the 100 to 500 row
        {false, true, false, 1000.0f, 1000.0f},
        {false, true, false, -777.0f, -777.0f},
        // half steps
        {false, false, true, 2.26f, 2.5f},
        {false, false, true, -0.25f, -0.5f},
        {false, false, true, 0.25f, 0.5f},
        // the first set flag decides
        {true, true, true, 33.3f, 33.3f},
        {false, true, true, 2.26f, 2.3f},
        // none
        {false, false, false, 1.2345f, 1.2345f},
    };
    for (const RoundCase& c : cases) {
        const float got = round_display_value(c.three_digit, c.coarse, c.half, c.x);
        // The tolerance is relative, a little more than one float step, and no expected value is
        // 0, so it does not shrink to nothing.
        EXPECT_NEAR(got, c.expected, std::fabs(c.expected) * 2e-7f)
            << c.x << " three " << c.three_digit << " coarse " << c.coarse << " half " << c.half;
    }
}

// ---------------------------------------------------------------------------
// Float value texts

struct NumberCase {
    const char* format;
    float value;
    FloatScale scale;
    FloatRounding rounding;
    bool ratio;
    const char* expected;
};

// The clean-ups act on the printed text, not on the value: -0.04 prints as -0.0 and then loses its
// sign, while 0.06 prints as +0.1 and keeps it. In ratio mode a value below 1 is shown as its
// reciprocal behind a slash, so 0.5 becomes / 2.00. Exactly 1 gets no prefix, but 0.999 does, and
// since its text reads 1.00 the prefix is blanked.
TEST(FormatFloatNumber, CleanUpsRatioAndScaling) {
    const FloatScale one;
    const FloatRounding none;
    FloatRounding coarse;
    coarse.coarse = true;
    // The shown value is the stored one times both factors plus the offset: 1 with {2, 3, -10}
    // gives 1 x 2 x 3 - 10 = -4. The dollar marker drops trailing zeros in front of it, and the
    // point too when nothing is left behind it.
    const NumberCase cases[] = {
        // sign clean-up
        {"%+.1f", 0.0f, one, none, false, " 0.0"},
        {"%+.1f", -0.04f, one, none, false, " 0.0"},
        {"%+.1f", 0.06f, one, none, false, "+0.1"},
        {"%+.1f dB", -0.04f, one, none, false, " 0.0 dB"},
        {"%+.1f dB", -1.5f, one, none, false, "-1.5 dB"},
        // ratio mode
        {"%.2f", 0.5f, one, none, true, "/ 2.00"},
        {"%.2f", 1.0f, one, none, true, "1.00"},
        {"%.2f", 1.004f, one, none, true, "  1.00"},
        {"%.2f", 2.0f, one, none, true, "x 2.00"},
        {"%.1f", 1.0f / 1.5f, one, none, true, "/ 1.5"},
        {"%.2f", 0.999f, one, none, true, "  1.00"},
        // '$' marker
        {"%.1f$ : 1", 10.0f, one, none, false, "10 : 1"},
        {"%.1f$ : 1", 2.5f, one, none, false, "2.5 : 1"},
        {"%.1f$ : 1", 4.0f, one, none, false, "4 : 1"},
        {"x%.2f$", 3.10f, one, none, false, "x3.1"},
        {"%.2f$ ms", 1.5f, one, none, false, "1.5 ms"},
        {"%.2f$ ms", 2.0f, one, none, false, "2 ms"},
        {"%.2f$ ms", 2.25f, one, none, false, "2.25 ms"},
        {"%.0f$ Hz", 100.0f, one, none, false, "100 Hz"},
        // shown value and rounding
        {"%.0f%%", 0.5f, {100.0f, 1.0f, 0.0f}, none, false, "50%"},
        {"%.1f deg", 0.125f, {180.0f, 1.0f, 0.0f}, none, false, "22.5 deg"},
        {"%.1f", 1.0f, {2.0f, 3.0f, -10.0f}, none, false, "-4.0"},
        {"%.0f Hz", 777.0f, one, coarse, false, "800 Hz"},
        {"%.1f : 1", 7.75f, one, coarse, false, "7.8 : 1"},
    };
    for (const NumberCase& c : cases) {
        char out[kOut];
        format_float_number(out, sizeof(out), c.format, c.value, c.scale, c.rounding, c.ratio, nullptr);
        EXPECT_STREQ(out, c.expected) << c.format << " of " << c.value;
    }
}

TEST(FormatFloatNumber, PlainFormatsMatchPrintf) {
    const char* formats[] = {"%.1f dB", "%.3f s", "%.0f Hz", "%8.2f|", "%.2f%%", "%g ms"};
    const float values[] = {0.001f, 1.5f, -2.75f, 123.456f, 16000.0f, 1e-7f};
    for (const char* f : formats) {
        for (float v : values) {
            char out[kOut];
            format_float_number(out, sizeof(out), f, v, FloatScale(), FloatRounding(), false, nullptr);
            // The value -2.75 is compared with its sign. The one text passed over below is the %g
            // form of 1e-7, whose exponent carries a minus.
            std::string expected = printf_double(f, v);
            // Only values without a zero sign: the clean-up is tested above.
            if (expected.find('-') != std::string::npos && std::fabs(v) < 0.05f) continue;
            EXPECT_EQ(out, expected) << f << " of " << v;
        }
    }
}

// The C library's value text of a one-number format, printed into size bytes
// and then cleaned up.
std::string cleaned_printf(const char* format, float v, size_t size) {
    char text[kOut];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The text is cut to size before the clean-ups, so they see what is left. The format %.3f$ ms
    // with 0.05 in 4 bytes leaves 0.0: the marker is gone and the zero stays.
    std::snprintf(text, size, format, static_cast<double>(v));
#pragma GCC diagnostic pop
    trim_zero_marker(text);
    clean_zero_signs(text);
    clean_unity_ratio(text);
    return text;
}

// The value text of one fixed-point field is printed without snprintf; it must
// be the C library's text with the clean-ups, for the field shapes the pages
// use and those left to snprintf, at rounding ties, signs of zero, and values
// too long for the buffer.
TEST(FormatFloatNumber, OneFieldFormatsMatchPrintfAndCleanUps) {
    // Plain fixed-point fields stand beside shapes with flags, exponents, no field at all or text
    // around the number, so both ways of printing meet the same reference.
    const char* formats[] = {"%.0f",    "%.1f dB",   "%+.1f dB", "%.2f%%", "%7.5f s", "%3.f",
                             "%+4.2f",  "%8.6f",     "%.3f$ ms", "%f",     "%.7f",    "%5.0f Hz",
                             "%+4.f",   "%4.1f%%%%", "no field", "%.2f$",  "%-5.1f|", "%05.1f",
                             "%.1e",    "%g",        "x %.2f",   "/ %.1f : 1"};
    const float values[] = {0.0f,   -0.0f,  0.05f,  -0.05f, 9.995f,      -9.995f, 0.125f, 0.375f,
                            2.5f,   -2.5f,  0.5f,   1.005f, 99.95f,      -99.95f, 1e-7f,  1e-45f,
                            1.0f,   100.0f, 999.5f, -0.0004f, 123456.789f, 1e20f, -1e30f, 3.4e38f};
    for (const char* f : formats) {
        for (float v : values) {
            // Size 1 has room for the terminator alone; 4 and 9 cut inside the number or the unit.
            for (size_t size : {kOut, size_t{1}, size_t{4}, size_t{9}}) {
                char out[kOut];
                // The fill makes a write past the given size visible at out[size].
                std::memset(out, 'Z', sizeof(out));
                // An offset of -0 keeps the sign of a -0 value.
                const FloatScale keep_sign{1.0f, 1.0f, -0.0f};
                format_float_number(out, size, f, v, keep_sign, FloatRounding(), false, nullptr);
                // The reference gets the shown value, because the formatter applies the scale
                // itself.
                EXPECT_EQ(out, cleaned_printf(f, keep_sign.Shown(v), size)) << f << " of " << v << " in " << size;
                // At the full size there is no element behind the buffer to look at.
                if (size < kOut) {
                    EXPECT_EQ(out[size], 'Z');
                }
            }
        }
    }
}

TEST(FormatFloatNumber, LinkedFormulaPassesFourNumbers) {
    char out[kOut];
    // X = (1.5 - 1) x 2 + 1 = 2; A = 10 x 2; B = 4 x 2.
    LinkedFormula linked{1.5f, 10.0f, 4.0f, false};
    format_float_number(out, sizeof(out), "%.2f %.1f %.1f %.1f", 2.0f, FloatScale(), FloatRounding(),
                        false, &linked);
    EXPECT_STREQ(out, "2.00 2.0 20.0 8.0");
    // Now A and B are divided by X: 10 / 2 = 5 and 4 / 2 = 2.
    linked.divide = true;
    format_float_number(out, sizeof(out), "%.2f %.1f %.1f %.1f", 2.0f, FloatScale(), FloatRounding(),
                        false, &linked);
    EXPECT_STREQ(out, "2.00 2.0 5.0 2.0");
    // The speed limits print X only.
    format_float_number(out, sizeof(out), "x%.2f", 2.0f, FloatScale(), FloatRounding(), false, &linked);
    EXPECT_STREQ(out, "x2.00");
    // Dividing by an X of 0 multiplies instead.
    linked = {0.0f, 3.0f, 5.0f, true};  // X = -1 x 1 + 1 = 0
    format_float_number(out, sizeof(out), "%.1f %.1f %.1f %.1f", 1.0f, FloatScale(), FloatRounding(),
                        false, &linked);
    // X is 0 and the value is 1 here, which shows the order of the numbers: X first, then the
    // value, then A and B.
    EXPECT_STREQ(out, "0.0 1.0 0.0 0.0");
}

TEST(FormatFloatNumber, RatioFormatIsCutTo47Characters) {
    // A 47-character format plus the two-character prefix loses its last two.
    std::string format = "%.1f";
    format += std::string(43, 'a');
    ASSERT_EQ(format.size(), 47u);
    char out[kOut];
    format_float_number(out, sizeof(out), format.c_str(), 2.0f, FloatScale(), FloatRounding(), true,
                        nullptr);
    // The format has 4 + 43 = 47 characters and 49 with the prefix. Cut back to 47 it keeps the
    // prefix, the field and 41 letters.
    EXPECT_EQ(std::string(out), "x 2.0" + std::string(41, 'a'));
}

TEST(FormatFloatNumber, NeverWritesPastTheBuffer) {
    char out[16];
    std::memset(out, 'Z', sizeof(out));
    // Eight bytes hold seven characters and the terminator, so the text ends right after the
    // space.
    format_float_number(out, 8, "%.3f long unit text", 12.5f, FloatScale(), FloatRounding(), false, nullptr);
    EXPECT_STREQ(out, "12.500 ");
    EXPECT_EQ(out[8], 'Z');
}

struct CleanCase {
    // The clean-ups edit the text in place and return nothing, so they may shorten or blank
    // characters but have no room to grow.
    void (*clean)(char*);
    const char* in;
    const char* out;
};

TEST(TextCleanUps, MarkerSignsAndUnityRatio) {
    // A sign is blanked when no digit other than 0 follows it in its number, so -0.0 changes but
    // -0.01 and the exponent of 1e-05 do not. The ratio clean-up looks for the prefix letter, a
    // space and a 1 with a point and nothing but zeros. It matches inside a word too, as the last
    // row shows.
    const CleanCase cases[] = {
        {trim_zero_marker, "1.50$ ms", "1.5 ms"},
        {trim_zero_marker, "2.00$ ms", "2 ms"},
        {trim_zero_marker, "100$ ms", "100 ms"},      // no point: zeros stay
        {trim_zero_marker, "$1.50", "$1.50"},         // a marker first is kept
        {trim_zero_marker, ".50$", ".50"},            // point at the start: marker removed only
        {trim_zero_marker, "1.0$ a$b", "1.0$ ab"},    // only the last marker
        {trim_zero_marker, "-0.50$", "-0.5"},
        {trim_zero_marker, "no marker", "no marker"},
        {clean_zero_signs, "-0.0 dB (0 %)", " 0.0 dB (0 %)"},
        {clean_zero_signs, "+0", " 0"},
        {clean_zero_signs, "-0.01", "-0.01"},
        {clean_zero_signs, "a - b", "a   b"},          // a bare sign
        {clean_zero_signs, "-", " "},
        {clean_zero_signs, "1e-05", "1e-05"},
        {clean_unity_ratio, "x 1.00", "  1.00"},
        {clean_unity_ratio, "/ 1.0 ms", "  1.0 ms"},
        {clean_unity_ratio, "x 1.01", "x 1.01"},
        {clean_unity_ratio, "x 1", "x 1"},
        {clean_unity_ratio, "x1.00", "x1.00"},
        {clean_unity_ratio, "max 1.", "ma  1."},
    };
    for (const CleanCase& c : cases) {
        // A writable copy is needed because the table holds string literals.
        char text[64];
        std::snprintf(text, sizeof(text), "%s", c.in);
        c.clean(text);
        EXPECT_STREQ(text, c.out) << c.in;
    }
}

// ---------------------------------------------------------------------------
// Plain texts

TEST(FormatPlainNumber, ExponentsAreWrittenOut) {
    struct Case {
        double x;
        const char* expected;
    };
    // The decimals follow from the short exponent text: 1.25e-07 has exponent 7 and two mantissa
    // decimals, so nine decimals give 0.000000125.
    const Case cases[] = {
        {0.00001f, "0.00001"},  {1.5e-05, "0.000015"}, {-1.5e-05, "-0.000015"},
        {2000000.0, "2000000"}, {1e7, "10000000"},     {1.25e-7, "0.000000125"},
        {0.25, "0.25"},         {12.5, "12.5"},        {1000.0, "1000"},
        {0.0, "0"},             {-3.0, "-3"},
    };
    for (const Case& c : cases) {
        char out[kOut];
        format_plain_number(out, sizeof(out), c.x);
        EXPECT_STREQ(out, c.expected) << c.x;
        // Texts without an exponent are the C library's "%g".
        const std::string g = printf_double("%g", c.x);
        if (g.find('e') == std::string::npos) {
            EXPECT_EQ(out, g);
        }
    }
}

// The plain number rule as printf gives it, the definition the faster
// formatter must reproduce.
std::string plain_by_printf(double x, size_t size) {
    char buffer[kOut];
    // The first print is cut to size as well, and the exponent is looked for in what remains. In 3
    // bytes 1.5e-05 becomes "1.", has no e and is returned like that.
    std::snprintf(buffer, size, "%g", x);
    const char* e = std::strchr(buffer, 'e');
    if (!e) return buffer;
    // Reads the sign and digits behind the e, -5 for e-05. If the cut left nothing there the
    // result is 0: 1e-38 in 3 bytes becomes "1e" and then prints as 0.
    const int exponent = std::atoi(e + 1);
    if (exponent < 0) {
        const char* point = std::strchr(buffer, '.');
        // Counts the mantissa decimals, none when there is no point in front of the e.
        const int decimals = (point && point < e) ? static_cast<int>(e - point - 1) : 0;
        // For 1.5e-05 the precision is 5 + 1 = 6, which gives 0.000015 with no digit lost.
        std::snprintf(buffer, size, "%.*f", -exponent + decimals, x);
    } else {
        // Large values print as whole numbers with their full digits: 1234567 becomes 1234567, not
        // the six digits of the %g text.
        std::snprintf(buffer, size, "%.0f", x);
    }
    return buffer;
}

TEST(FormatPlainNumber, MatchesThePrintfRule) {
    // The values sit around the limits where %g changes form: 999999 stays plain while 999999.5
    // rounds to 1e+06, and 1e-4 stays plain while 9.99999e-5 gets an exponent.
    const double values[] = {0.0,      -0.0,        1.0,       -1.0,       9.995,      -9.995,
                             0.125,    2.5,         999999.5,  1e6,        999999.0,   -999999.5,
                             123456.5, 1234567.0,   1e-4,      9.99999e-5, 0.0001234565, 1.5e-5,
                             1e-38,    1.17549435e-38, 3.4e38, -3.4e38,   16000.0f,   0.1f,
                             1e-45,    4e19,        0.3333333f, 2.0f / 3.0f, 100.5,    12345.65};
    for (double x : values) {
        for (size_t size : {kOut, size_t{1}, size_t{3}, size_t{8}}) {
            char out[kOut];
            format_plain_number(out, size, x);
            EXPECT_EQ(out, plain_by_printf(x, size)) << x << " in " << size;
        }
    }
}

TEST(FormatFloatPlain, SpecialTextsAndShownValue) {
    FloatSpecials sp;
    sp.low_text = "off";
    sp.low_value = sp.low_threshold = 0.0f;
    sp.high_text = "unlimited";
    sp.high_value = 49.0f;
    // The threshold lies a millionth below the value, about 48.99995, so that 48.99996 still shows
    // the special text.
    sp.high_threshold = 49.0f - 49.0f * 1e-6f;
    char out[kOut];
    EXPECT_STREQ(format_float_plain(out, sizeof(out), 0.0f, FloatScale(), sp), "off");
    EXPECT_STREQ(format_float_plain(out, sizeof(out), 48.99996f, FloatScale(), sp), "unlimited");
    // The special texts are chosen by the stored value, not the shown one: 0.5 is shown as 50,
    // which is above the high threshold of 49, and still prints as a number.
    EXPECT_STREQ(format_float_plain(out, sizeof(out), 0.5f, {100.0f, 1.0f, 0.0f}, sp), "50");
    EXPECT_STREQ(format_float_plain(out, sizeof(out), 2e-5f, FloatScale(), sp), "0.00002");
    // The high text wins when both apply.
    sp.low_threshold = 100.0f;
    // 50 is below the new low threshold of 100 and above the high one.
    EXPECT_STREQ(format_float_plain(out, sizeof(out), 50.0f, FloatScale(), sp), "unlimited");
}

TEST(FormatDbPlain, HalfDecibelsAndFloor) {
    struct Case {
        float value, reference;
        const char* expected;
    };
    // The level is 20 log10(value / reference), rounded to half decibels: 1.3 gives 2.28, doubled
    // 4.56, rounded 5, so 2.5. A reference of 0 adds one to the value first, so 1 becomes 2 and
    // shows 6. Results below -99, and values with no logarithm, show -99.
    const Case cases[] = {
        {0.5f, 1.0f, "-6"},      // -6.02 dB
        {2.0f, 1.0f, "6"},
        {1.4f, 1.0f, "3"},       // 2.92 dB
        {1.3f, 1.0f, "2.5"},     // 2.28 dB
        {16384.0f, 32768.0f, "-6"},
        {0.0f, 1.0f, "-99"},     // no level
        {1e-6f, 1.0f, "-99"},    // below -99 dB
        {-1.0f, 1.0f, "-99"},
        {0.0f, 0.0f, "0"},       // offset by one: 0 is 0 dB
        {1.0f, 0.0f, "6"},
    };
    for (const Case& c : cases) {
        char out[kOut];
        format_db_plain(out, sizeof(out), c.value, c.reference, FloatScale(), FloatSpecials());
        EXPECT_STREQ(out, c.expected) << c.value << " ref " << c.reference;
    }
    FloatSpecials sp;
    sp.low_text = "off";
    sp.low_value = sp.low_threshold = 0.0f;
    char out[kOut];
    // The special text comes before the floor; without it a value of 0 would show -99.
    EXPECT_STREQ(format_db_plain(out, sizeof(out), 0.0f, 1.0f, FloatScale(), sp), "off");
}

// ---------------------------------------------------------------------------
// Settings-file texts

TEST(FormatFloatEntry, NineDecimalsTrimmedWithSpecialSuffix) {
    FloatSpecials none;
    FloatSpecials off;
    off.low_text = "off";
    off.low_value = 0.0f;
    off.low_threshold = 0.0f;
    FloatSpecials both = off;
    both.high_text = "INF";
    both.high_value = 1000.0f;
    both.high_threshold = 999.999f;
    struct Case {
        float value;
        const FloatSpecials* sp;
        const char* expected;
    };
    // The suffix depends on the special value itself and not on its threshold, so 999.9995 is
    // written as a plain number although it lies beyond the threshold of 999.999.
    const Case cases[] = {
        {0.1f, &none, "0.100000001"},
        {0.5f, &none, "0.5"},
        {100.0f, &none, "100"},
        {0.0f, &none, "0"},
        {-2.5f, &none, "-2.5"},
        {0.0f, &off, "0 (off)"},
        {0.001f, &off, "0.001"},
        {1000.0f, &both, "1000 (INF)"},
        {999.9995f, &both, "999.999511719"},  // beyond the threshold, below the value
    };
    for (const Case& c : cases) {
        char out[kOut];
        EXPECT_STREQ(format_float_entry(out, sizeof(out), c.value, *c.sp), c.expected) << c.value;
    }
    // The high text wins when both apply.
    FloatSpecials overlap = both;
    // With a low value of 2000, 1000 meets both the low and the high condition.
    overlap.low_value = 2000.0f;
    char out[kOut];
    EXPECT_STREQ(format_float_entry(out, sizeof(out), 1000.0f, overlap), "1000 (INF)");
}

TEST(FormatFloatEntry, MatchesTrimmedPrintf) {
    const float values[] = {0.1f, 1.0f / 3.0f, 12345.678f, 1e-7f, -0.75f, 3e9f};
    for (float v : values) {
        std::string expected = printf_double("%.09f", v);
        while (expected.back() == '0') expected.pop_back();
        // The point stops the trimming of zeros, so 3e9 keeps its own zeros and loses the point
        // last.
        if (expected.back() == '.') expected.pop_back();
        char out[kOut];
        EXPECT_EQ(format_float_entry(out, sizeof(out), v, FloatSpecials()), expected);
    }
}

// Whole numbers are written without the decimals: the same text as through
// them, for every whole float up to 2^17 and both signs, the powers of two
// and their neighbours up to 2^31, the floats around 1e9, and the values next
// to whole numbers (which take the decimals), with a special text after some.
TEST(FormatFloatEntry, WholeNumbersAreTheTextOfTheirDecimals) {
    // Infinities and NaN go through the same comparison, as do 16777216, where floats begin to
    // skip whole numbers, and 2147483520, the largest float below 2^31.
    std::vector<float> values = {0.0f, -0.0f, 1e9f, -1e9f, 999999936.0f, -999999936.0f, 1.0000001e9f,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), 16777216.0f, 16777218.0f, 2147483520.0f};
    for (int32_t i = -131072; i <= 131072; ++i) values.push_back(static_cast<float>(i));
    for (int e = 0; e <= 31; ++e) {
        const float p = std::ldexp(1.0f, e);
        // From 2^24 upwards adding 1 can round back to the same float, so the neighbours are also
        // taken with nextafter.
        for (const float v : {p, std::nextafter(p, 0.0f), std::nextafter(p, 1e10f), p + 1.0f, p - 1.0f}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    // Values just beside a whole number must not be taken for it. They catch a test for wholeness
    // that allows a tolerance.
    for (const float w : {0.0f, 1.0f, 7.0f, 100.0f, 5000.0f, 65535.0f}) {
        values.push_back(std::nextafter(w, 1e10f));
        values.push_back(std::nextafter(w, -1e10f));
        values.push_back(w + 0.5f);
    }
    const FloatSpecials none;
    FloatSpecials both;
    both.low_text = "off";
    both.low_value = 0.0f;
    both.high_text = "INF";
    both.high_value = 1000.0f;
    for (const float v : values) {
        // The cast gives both list entries one pointer type, which the braced list needs.
        for (const FloatSpecials* specials : {&none, static_cast<const FloatSpecials*>(&both)}) {
            char want[kOut];
            format_float_entry_decimals(want, sizeof want, v);
            std::string expected = want;
            // The high text is tested first, as in the formatter. Both comparisons are false for
            // NaN, so it gets no suffix, while -0 counts as at or below 0 and does.
            if (specials == &both && v >= 1000.0f) expected += " (INF)";
            else if (specials == &both && v <= 0.0f) expected += " (off)";
            char out[kOut];
            // Fatal on purpose: one broken rule would otherwise report many thousands of values.
            ASSERT_EQ(format_float_entry(out, sizeof out, v, *specials), expected) << v;
        }
    }
}

// Small values lose digits in nine decimals; their texts get as many more as
// they need to read back as the same float (a saved file loads as written).
TEST(FormatFloatEntry, SmallValuesGetTheDecimalsTheyNeedToReadBack) {
    const float values[] = {1.2345678e-7f, 3.3333333e-6f, 0.0019952620f * 1e-3f, 1.1754944e-38f, 1e-45f,
                            -7.654321e-8f};
    for (float v : values) {
        char out[kOut];
        format_float_entry(out, sizeof(out), v, FloatSpecials());
        EXPECT_EQ(std::strchr(out, 'e'), nullptr) << out;  // still plain decimals
        // The text is read as a double and then narrowed, and the float must match exactly, not
        // nearly.
        EXPECT_EQ(static_cast<float>(std::strtod(out, nullptr)), v) << out;
        const std::string nine = printf_double("%.09f", v);
        // Keeps the table honest: a value that nine decimals already restore would not exercise
        // the longer form.
        EXPECT_NE(static_cast<float>(std::strtod(nine.c_str(), nullptr)), v) << "case needs no extra digits: " << v;
    }
}

TEST(FormatFixed, MatchesPrintf) {
    // Unlike the value texts, this formatter keeps the sign of a rounded zero: -0.0 and -1e-45
    // print with a minus, as in the C library.
    const double values[] = {0.0, -0.0, 9.995, -9.995, 0.125, 2.5, -2.5, 1e-9, 0.30000001192092896,
                             123456.789, 3.4028234663852886e38, -1e-45, 0.5, 1.0 / 3.0};
    for (double x : values) {
        // With 60 decimals the largest value takes 39 + 1 + 60 characters, which fits the full
        // buffer, so the cut is tested by the small sizes alone.
        for (int decimals : {0, 1, 2, 7, 9, 20, 60}) {
            for (size_t size : {kOut, size_t{1}, size_t{3}, size_t{10}}) {
                char out[kOut];
                format_fixed(out, size, x, decimals);
                char expected[kOut];
                std::snprintf(expected, size, "%.*f", decimals, x);
                EXPECT_STREQ(out, expected) << x << " with " << decimals << " in " << size;
            }
        }
    }
}

// The settings-file number as printf and strtod define it: "%.09f", more
// decimals until the text reads back, then trailing zeros and point trimmed.
std::string entry_by_printf(float v, size_t size) {
    char out[kOut];
    std::snprintf(out, size, "%.09f", static_cast<double>(v));
    // Stops at the first precision whose text reads back as the same float. When size cuts the
    // text, more decimals change nothing and the loop runs to its limit of 60.
    for (int decimals = 10; decimals <= 60 && static_cast<float>(std::strtod(out, nullptr)) != v; ++decimals) {
        std::snprintf(out, size, "%.*f", decimals, static_cast<double>(v));
    }
    // Zeros may go only behind a point. A text cut inside its whole part has no point, and its
    // zeros are digits of the number.
    if (std::strchr(out, '.')) {
        size_t n = std::strlen(out);
        while (n > 0 && out[n - 1] == '0') out[--n] = '\0';
        // With 1e-20 in 12 bytes every try leaves 0.000000000; the zeros go first, then the point,
        // and the result is 0.
        if (n > 0 && out[n - 1] == '.') out[--n] = '\0';
    }
    return out;
}

TEST(FormatFloatEntry, MatchesThePrintfDefinition) {
    const float values[] = {0.0f,  -0.0f,  1.0f,     -1.0f,     9.995f,   -9.995f,  0.125f,   0.1f,
                            2.5f,  1e-9f,  5e-10f,   -4.9e-10f, 1.5e-10f, 1e-20f,   1e-40f,   1e-45f,
                            1.17549435e-38f, 3.4028235e38f, -3.4e38f, 16777217.0f, 0.30000001f,
                            123456.789f, 1e-5f, 0.0019952620f};
    for (float v : values) {
        // At 2 bytes one character is left, so the cut falls inside the whole part or directly
        // behind the first digit or sign.
        for (size_t size : {kOut, size_t{2}, size_t{6}, size_t{12}}) {
            char out[kOut];
            format_float_entry(out, size, v, FloatSpecials());
            EXPECT_EQ(out, entry_by_printf(v, size)) << v << " in " << size;
        }
    }
}

FloatSpecials off_and_inf() {
    FloatSpecials sp;
    sp.low_text = "off";
    sp.low_value = sp.low_threshold = 0.0f;
    sp.high_text = "INF";
    sp.high_value = 1000.0f;
    // The threshold is a millionth below 1000, that is 999.999, so the high text covers values
    // that are 1000 but for rounding.
    sp.high_threshold = 1000.0f - 1000.0f * 1e-6f;
    return sp;
}

TEST(ParseFloatEntry, NumbersSpecialsAndRefusals) {
    const FloatSpecials sp = off_and_inf();
    const FloatLimits limits{0.0f, 1000.0f};
    struct Case {
        const char* text;
        bool ok;
        float expected;
    };
    // The pattern is a space and the text in brackets, found anywhere, and it outranks the number
    // in front of it: 7 (off) gives 0, and nan (off) is accepted because the number is not used.
    // Without a pattern the number must be finite as a float, and is then clamped to the limits.
    const Case cases[] = {
        {"0.5", true, 0.5f},
        {"0.100000001", true, 0.1f},
        {"", false, 0.0f},          // no number: nothing to set
        {"abc", false, 0.0f},
        {" (off)", true, 0.0f},     // a special text alone is a value
        {"0 (off)", true, 0.0f},
        {"7 (off)", true, 0.0f},    // the pattern decides
        {"1000 (INF)", true, 1000.0f},
        {"x (INF) y", true, 1000.0f},
        {"5 (offline)", true, 5.0f},  // not the pattern
        {"2000", true, 1000.0f},    // clamped into the range
        {"-3", true, 0.0f},
        {"nan", false, 0.0f},       // not finite: refused
        {"inf", false, 0.0f},
        {"-inf", false, 0.0f},
        {"1e39", false, 0.0f},      // beyond the float range
        {"nan (off)", true, 0.0f},  // the special value is finite
    };
    for (const Case& c : cases) {
        // A preset value outside the limits shows whether a refused text left the output alone.
        float out = -123.0f;
        EXPECT_EQ(parse_float_entry(c.text, sp, limits, out), c.ok) << c.text;
        EXPECT_FLOAT_EQ(out, c.ok ? c.expected : -123.0f) << c.text;
    }
}

TEST(ParseFloatEntry, LimitsLetSpecialValuesThrough) {
    // "off" at 0 below a range that starts at 20.
    FloatSpecials sp;
    sp.low_text = "off";
    sp.low_value = sp.low_threshold = 0.0f;
    const FloatLimits limits{20.0f, 20000.0f};
    float out = 0.0f;
    ASSERT_TRUE(parse_float_entry("0 (off)", sp, limits, out));
    EXPECT_EQ(out, 0.0f);
    // -5 is at or below the low threshold of 0, so it becomes the special value and is not raised
    // to 20.
    ASSERT_TRUE(parse_float_entry("-5", sp, limits, out));
    EXPECT_EQ(out, 0.0f);
    // 10 lies between the special value and the range, so here the lower limit applies.
    ASSERT_TRUE(parse_float_entry("10", sp, limits, out));
    EXPECT_EQ(out, 20.0f);
    ASSERT_TRUE(parse_float_entry("30000", sp, limits, out));
    EXPECT_EQ(out, 20000.0f);
}

TEST(ParseFloatEntry, SpecialPatternIsCutToThirtyCharacters) {
    FloatSpecials sp;
    sp.low_text = "a very long special text that goes on";  // " (" + 28 characters kept
    sp.low_value = sp.low_threshold = -1.0f;
    const FloatLimits limits{-1.0f, 1.0f};
    float out = 0.0f;
    // The kept pattern ends in "tha", so the two texts may differ after that and still match.
    ASSERT_TRUE(parse_float_entry("0.5 (a very long special text that is cut)", sp, limits, out));
    EXPECT_EQ(out, -1.0f);
    // This text stops one letter before the end of the kept pattern, so the number in front
    // counts.
    ASSERT_TRUE(parse_float_entry("0.5 (a very long special text th", sp, limits, out));
    EXPECT_EQ(out, 0.5f);
}

TEST(ParseFloatEntry, RoundTripsTheSettingsText) {
    const FloatSpecials sp = off_and_inf();
    const FloatLimits limits{0.0f, 1000.0f};
    // The list takes in both special values, which are written with a suffix, 999, which stays
    // below the high threshold, and 1e-7, which needs more than nine decimals.
    const float values[] = {0.0f, 0.1f, 1.0f / 3.0f, 0.5f, 123.456f, 999.0f, 1000.0f, 1e-7f};
    for (float v : values) {
        char text[kOut];
        format_float_entry(text, sizeof(text), v, sp);
        float back = -1.0f;
        ASSERT_TRUE(parse_float_entry(text, sp, limits, back)) << text;
        // The comparison is exact: saving and loading must not shift a value by even one float
        // step.
        EXPECT_EQ(back, v) << text;
    }
}

// ---------------------------------------------------------------------------
// Typed float texts

TEST(ParseTypedFloat, DisplayUnitsSpecialsAndRefusals) {
    const FloatSpecials sp = off_and_inf();
    const FloatLimits limits{0.0f, 1000.0f};
    const FloatScale percent{100.0f, 1.0f, 0.0f};
    const FloatScale offset{1.0f, 2.0f, 10.0f};
    struct Case {
        const char* text;
        FloatScale scale;
        bool ok;
        float expected;
    };
    // Typed texts are in display units, so the scale is undone: 50% with factor 100 gives 0.5. A
    // special text matches at the start of the input, without the brackets of the settings file
    // and with its case, so INF is accepted while inf is read as a number and refused. The finite
    // and 4e19 checks come before the clamp, so 5e19 is refused but 5000 is clamped.
    const Case cases[] = {
        {"12.5 dB", FloatScale(), true, 12.5f},  // unit ignored
        {"50%", percent, true, 0.5f},
        {"30", offset, true, 10.0f},             // (30 - 10) / 2
        {"off", FloatScale(), true, 0.0f},
        {"offset", FloatScale(), true, 0.0f},    // starts with the special text
        {"INF", FloatScale(), true, 1000.0f},
        {"abc", FloatScale(), false, 0.0f},      // no number: nothing to set
        {" ", FloatScale(), false, 0.0f},
        {"5000", FloatScale(), true, 1000.0f},   // clamped
        {"", FloatScale(), false, 0.0f},
        {"nan", FloatScale(), false, 0.0f},
        {"inf", FloatScale(), false, 0.0f},
        {"5e19", FloatScale(), false, 0.0f},     // beyond 4e19
        {"-5e19", FloatScale(), false, 0.0f},
        {"3", {0.0f, 1.0f, 0.0f}, false, 0.0f},  // a zero factor gives no value
    };
    for (const Case& c : cases) {
        float out = -7.0f;
        EXPECT_EQ(parse_typed_float(c.text, c.scale, sp, limits, out), c.ok) << c.text;
        EXPECT_FLOAT_EQ(out, c.ok ? c.expected : -7.0f) << c.text;
    }
    float out = 0.0f;
    // A null text is refused like one without a number.
    EXPECT_FALSE(parse_typed_float(nullptr, FloatScale(), sp, limits, out));
}

TEST(ParseTypedDb, DecibelsToLinearValues) {
    const FloatLimits wide{0.0f, 1e6f};
    const FloatSpecials none;
    struct Case {
        const char* text;
        float offset_by_one, reference;
        bool ok;
        float expected;
    };
    // The value is 10^(dB / 20) times the reference; with an offset of one and reference 0 it is
    // that power minus 1. So 6 gives 1.995 x 1 in the second row and 1.995 - 1 in the fifth. The
    // power must be finite before clamping: 200 dB is 10^10 and becomes 1e6, while 1e10 dB is
    // refused.
    const Case cases[] = {
        {"-3", 0.0f, 1.0f, true, std::pow(10.0f, -3.0f * 0.05f)},  // about 0.708
        {"6", 0.0f, 1.0f, true, std::pow(10.0f, 0.3f)},           // about 1.995
        {"-6 dB", 0.0f, 32768.0f, true, std::pow(10.0f, -0.3f) * 32768.0f},
        {"0", 1.0f, 0.0f, true, 0.0f},                            // offset by one
        {"6", 1.0f, 0.0f, true, std::pow(10.0f, 0.3f) - 1.0f},
        {"200", 0.0f, 1.0f, true, 1e6f},                          // clamped
        {"", 0.0f, 1.0f, false, 0.0f},
        {"abc", 0.0f, 1.0f, false, 0.0f},                         // no number (not 0 dB)
        {"nan", 0.0f, 1.0f, false, 0.0f},
        {"1e30", 0.0f, 1.0f, false, 0.0f},                        // beyond 4e19
        {"1e10", 0.0f, 1.0f, false, 0.0f},                        // 10^(5e8) is not finite
    };
    for (const Case& c : cases) {
        float out = -7.0f;
        EXPECT_EQ(parse_typed_db(c.text, c.offset_by_one, c.reference, FloatScale(), none, wide, out), c.ok)
            << c.text;
        if (c.ok) {
            EXPECT_FLOAT_EQ(out, c.expected) << c.text;
        } else {
            // An exact comparison is right here, because the preset value must be untouched.
            EXPECT_EQ(out, -7.0f) << c.text;
        }
    }
    float out = 0.0f;
    ASSERT_TRUE(parse_typed_db("-3", 0.0f, 1.0f, FloatScale(), none, wide, out));
    EXPECT_NEAR(out, 0.708f, 0.001f);
    FloatSpecials off;
    off.low_text = "off";
    off.low_value = off.low_threshold = 0.0f;
    // The special value is taken directly; no decibel figure converts to exactly 0.
    ASSERT_TRUE(parse_typed_db("off", 0.0f, 1.0f, FloatScale(), off, wide, out));
    EXPECT_EQ(out, 0.0f);
}

TEST(FormatFloatShort, ExponentSetsTheDecimals) {
    struct Case {
        float value;
        int32_t exponent;
        const char* format;
    };
    // A positive exponent is the number of decimals; 0 and negative ones print whole numbers, so
    // 7.6 with -1 gives 8.
    const Case cases[] = {
        {1.25f, 1, "%.1f"}, {3.14159f, 2, "%.2f"}, {7.6f, -1, "%.0f"}, {12345.6f, 0, "%.0f"}, {0.5f, 0, "%.0f"},
    };
    for (const Case& c : cases) {
        // The formatter gets no size, so four spare bytes show whether it respects its fixed
        // length.
        char out[kFloatShortTextSize + 4];
        std::memset(out, 'Z', sizeof(out));
        format_float_short(out, c.value, FloatScale(), c.exponent);
        char expected[kFloatShortTextSize];
        std::snprintf(expected, sizeof(expected), c.format, static_cast<double>(c.value));
        EXPECT_STREQ(out, expected) << c.value;
        EXPECT_EQ(out[kFloatShortTextSize], 'Z');
    }
    char out[kFloatShortTextSize];
    // The scale is applied first: 0.25 x 100 = 25.
    EXPECT_STREQ(format_float_short(out, 0.25f, {100.0f, 1.0f, 0.0f}, 0), "25");
}

// ---------------------------------------------------------------------------
// Integer texts

TEST(FormatIntNumber, MatchesPrintfAndKeepsAll64Bits) {
    char out[kOut];
    char expected[kOut];
    // The reference texts use arguments of the type the format names, as printf requires, while
    // the function takes a 64-bit value for all of them.
    std::snprintf(expected, sizeof(expected), "%d ms", 40);
    EXPECT_STREQ(format_int_number(out, sizeof(out), "%d ms", 40), expected);
    std::snprintf(expected, sizeof(expected), "%x", 0xABCDEF);
    EXPECT_STREQ(format_int_number(out, sizeof(out), "%x", 0xABCDEF), expected);
    std::snprintf(expected, sizeof(expected), "%06llX", 0x336699ull);
    EXPECT_STREQ(format_int_number(out, sizeof(out), "%06llX", 0x336699), expected);
    std::snprintf(expected, sizeof(expected), "0x%llX", 0xFFFFFFFFFFFFFFFFull);
    // Hexadecimal fields read the value as unsigned, so -1 prints as sixteen F digits.
    EXPECT_STREQ(format_int_number(out, sizeof(out), "0x%llX", -1), expected);
    std::snprintf(expected, sizeof(expected), "band %-3d|%5d|%%", 7, 7);
    EXPECT_STREQ(format_int_number(out, sizeof(out), "band %-3d|%5d|%%", 7), expected);
    std::snprintf(expected, sizeof(expected), "%+d packets", -12);
    EXPECT_STREQ(format_int_number(out, sizeof(out), "%+d packets", -12), expected);
    // A 10-digit count beyond 2^31 shows whole.
    EXPECT_STREQ(format_int_number(out, sizeof(out), "%d packets", 5000000000LL), "5000000000 packets");
    EXPECT_STREQ(format_int_number(out, sizeof(out), "%u", 4294967296LL), "4294967296");
    // Fields that take no integer are written as they stand.
    EXPECT_STREQ(format_int_number(out, sizeof(out), "%s %n %f %d", 3), "%s %n %f 3");
    EXPECT_STREQ(format_int_number(out, sizeof(out), "%", 3), "%");
    // Bounded by the buffer.
    char small[6];
    // Six bytes hold five digits and the terminator; the unit is lost with the rest.
    EXPECT_STREQ(format_int_number(small, sizeof(small), "%d ms", 123456), "12345");
}

TEST(IntegerPlainAndShortTexts, FormsOfTheThreeClasses) {
    char out[kOut];
    char expected[kOut];
    EXPECT_STREQ(format_int_plain(out, sizeof(out), 5000000000LL), "5000000000");
    EXPECT_STREQ(format_int_plain(out, sizeof(out), -42), "-42");
    std::snprintf(expected, sizeof(expected), "%llX", 0x1Full);
    // With a last argument of 5 the text has no leading zeros; with 0 below it is filled up to the
    // six digits given.
    EXPECT_STREQ(format_hex_plain(out, sizeof(out), 0x1F, 6, 5), expected);
    std::snprintf(expected, sizeof(expected), "%06llX", 0x1Full);
    EXPECT_STREQ(format_hex_plain(out, sizeof(out), 0x1F, 6, 0), expected);
    EXPECT_STREQ(format_hex_plain(out, sizeof(out), -1, 16, 3), "FFFFFFFFFFFFFFFF");
    EXPECT_STREQ(format_int_entry(out, sizeof(out), -1), "-1");

    char short_text[kIntShortTextSize + 2];
    std::memset(short_text, 'Z', sizeof(short_text));
    // The short text keeps seven characters and cuts the rest without a mark, so an 8-digit number
    // loses its last digit.
    EXPECT_STREQ(format_int_short(short_text, 12345678, false), "1234567");
    EXPECT_EQ(short_text[kIntShortTextSize], 'Z');
    // Short hexadecimal texts use small letters, unlike the plain ones above.
    EXPECT_STREQ(format_int_short(short_text, 0xABCDEF12, true), "abcdef1");
    EXPECT_STREQ(format_int_short(short_text, -5, false), "-5");
}

TEST(ParseIntegerEntries, DecimalAndExactHex) {
    EXPECT_EQ(parse_int_entry("123"), 123);
    EXPECT_EQ(parse_int_entry("-5 ms"), -5);
    EXPECT_EQ(parse_int_entry(""), 0);
    // This parser has no way to refuse: a text without a number gives 0, and one that is too large
    // gives the largest 64-bit value.
    EXPECT_EQ(parse_int_entry("abc"), 0);
    EXPECT_EQ(parse_int_entry("99999999999999999999"), std::numeric_limits<int64_t>::max());

    struct Case {
        const char* text;
        bool ok;
        int64_t expected;
    };
    // Despite the name, digits are read as decimal unless 0x stands in front, so D00F is no
    // number. Values above the signed range are taken as the unsigned bit pattern, which makes
    // 18446744073709551615 equal -1. Fractions are cut, so 12.7 gives 12.
    const Case cases[] = {
        {"123", true, 123},
        {"-1", true, -1},
        {"18446744073709551615", true, -1},  // all ones written unsigned
        {"1e3", true, 1000},
        {"12.7", true, 12},
        {"0x1F", true, 31},
        {"", false, 0},     // no number: nothing to set
        {"abc", false, 0},
        {"D00F", false, 0},
        {"nan", false, 0},
        {"inf", false, 0},
    };
    for (const Case& c : cases) {
        int64_t out = 77;
        EXPECT_EQ(parse_hex_entry(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.expected : 77) << c.text;
    }
}

TEST(ParseIntegerEntries, SixteenDigitMasksRoundTripExactly) {
    // The masks use more than the 53 bits a double can hold. Near 2^60 doubles are 256 apart, so
    // 0x123456789ABCDEF1 would come back ending in DF00.
    const int64_t values[] = {0,
                              1,
                              std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int64_t>::min(),
                              -1,
                              static_cast<int64_t>(0x123456789ABCDEF1ull),
                              static_cast<int64_t>(0xFFFFFFFFFFFFFFFEull),
                              (1LL << 53) + 1};
    for (int64_t v : values) {
        char text[kOut];
        // The mask is saved as a signed decimal text, with a minus when the top bit is set, and
        // must come back through the hex widget's reader.
        format_int_entry(text, sizeof(text), v);
        int64_t back = 0;
        ASSERT_TRUE(parse_hex_entry(text, back)) << text;
        EXPECT_EQ(back, v) << text;
    }
    // The same text through a double would lose the low bits.
    EXPECT_NE(static_cast<int64_t>(std::strtod("1311768467463790321", nullptr)), 0x123456789ABCDEF1LL);
}

TEST(ParseTypedIntegers, IntDecAndHexRules) {
    int64_t out = 0;
    EXPECT_FALSE(parse_typed_int("", 0, out));
    ASSERT_TRUE(parse_typed_int("42", 0, out));
    EXPECT_EQ(out, 42);
    ASSERT_TRUE(parse_typed_int("42 ms", 10, out));
    // The second argument is subtracted from the number typed: 42 - 10 = 32.
    EXPECT_EQ(out, 32);
    out = 7;
    EXPECT_FALSE(parse_typed_int("abc", 10, out));  // no number: nothing to set
    EXPECT_EQ(out, 7);
    ASSERT_TRUE(parse_typed_int("5000000000", 0, out));  // not cut to 32 bits
    EXPECT_EQ(out, 5000000000LL);
    // Subtracting 1 from the smallest 64-bit value would overflow, so the result stays at that
    // value.
    ASSERT_TRUE(parse_typed_int("-9223372036854775808", 1, out));  // saturates, no wrap
    EXPECT_EQ(out, std::numeric_limits<int64_t>::min());

    struct DecCase {
        const char* text;
        bool ok;
        int64_t expected;
    };
    // Takes the first run of digits and skips everything in front of it, including a minus: -7
    // gives 7 and a1b2 gives 1. Runs too long for 64 bits stop at the largest value.
    const DecCase dec[] = {
        {" 42ms", true, 42}, {"-7", true, 7},   {"a1b2", true, 1}, {"port 8080", true, 8080},
        {"letters", false, 0}, {"", false, 0}, {"99999999999999999999999", true, std::numeric_limits<int64_t>::max()},
    };
    for (const DecCase& c : dec) {
        int64_t v = -5;
        EXPECT_EQ(parse_typed_dec(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.expected : -5) << c.text;
    }

    struct HexCase {
        const char* text;
        bool ok;
        uint64_t expected;
    };
    // Leading spaces and a # are skipped and reading ends at the first character that is no hex
    // digit, so 0x1F stops at the x and gives 0. Length is judged without leading zeros: 21 digits
    // ending in 1 pass, while a 1 with 16 zeros behind it is refused.
    const HexCase hex[] = {
        {"1f", true, 31},
        {"#1F", true, 31},
        {"0x1F", true, 0},
        {"  ff00 rest", true, 0xFF00},
        {"FFFFFFFFFFFFFFFF", true, 0xFFFFFFFFFFFFFFFFull},
        {"000000000000000000001", true, 1},  // leading zeros do not count
        {"10000000000000000", false, 0},     // 17 digits: beyond 64 bits
        {"zz", false, 0},
        {"", false, 0},
    };
    for (const HexCase& c : hex) {
        uint64_t v = 5;
        EXPECT_EQ(parse_hex_digits(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.expected : 5u) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Widgets for the update messages

using kvtest::message_count;
using kvtest::record;

// The widget descriptors hold pointers to these two records, so they live at file level and
// outlast the widgets of the tests.
const TextRecord kWidgetSection = record("S");
const TextRecord kWidgetName = record("N");

// A 64-bit value widget that accepts 0..1000.
class TestHex : public ValueWidget<int64_t> {
public:
    explicit TestHex(Model* model)
        : ValueWidget<int64_t>(model, {.views = ~0ull,
                                       .id = 300,
                                       .type = TYPE_HEX,
                                       .label = "Hex",
                                       .key = "HexKey01",
                                       .section = &kWidgetSection,
                                       .name = &kWidgetName}) {
        InitValue(0);
    }
    const char* FormatValue(int32_t view, const int64_t& v) const override {
        // The text is made in the view's shared buffer, so it holds until the next text is made
        // for that view.
        return format_int_plain(model->view_text[view], kModelTextMax, v);
    }
    bool IsOwnType() const override { return true; }
    bool ValuesEqual(const int64_t& a, const int64_t& b) const override { return a == b; }
    void StoreValue(int64_t* d, const int64_t& v) override { *d = v; }
    int64_t ParseValue(const char* text) const override { return parse_int_entry(text); }
    int64_t ValueFromFloat(float x) const override { return static_cast<int64_t>(x); }
    // Both ends are allowed. This range is what refuses FFFF, 65535, in the hex text test.
    bool IsValidValue(const int64_t& v) const override { return v >= 0 && v <= 1000; }
};

// A float widget with a text side that records the typed texts it gets.
class TypedFloat : public ValueText, public kvtest::PlainFloatValue {
public:
    // The text base comes first in construction order, when the widget part does not exist yet. It
    // therefore starts with a null widget and is linked in the body.
    TypedFloat(Model* model, int32_t type = TYPE_FLOAT)
        : ValueText(nullptr, "%.1f"),
          PlainFloatValue(model, {.views = ~0ull,
                                  .id = 301,
                                  .type = type,
                                  .label = "Typed",
                                  .key = "TypedKey",
                                  .section = &kWidgetSection,
                                  .name = &kWidgetName}) {
        ValueText::widget = this;
        InitValue(1.0f);
    }
    // Keeps the texts as they arrive, after any cutting, including those that set nothing.
    std::vector<std::string> typed;
    bool SetFromText(int32_t view, const char* text, bool by_user) override {
        // Recorded before parsing, so a refused text still counts as delivered.
        typed.emplace_back(text);
        float v = 0.0f;
        // Refusal returns before the setter is called; accepted numbers are clamped to 0 to 10.
        if (!parse_typed_float(text, FloatScale(), FloatSpecials(), FloatLimits{0.0f, 10.0f}, v)) return false;
        return SetValueByUser(view, v);
    }
    const char* FormatValue(int32_t view, const float& v) const override {
        std::snprintf(model->view_text[view], kModelTextMax, "%.1f", static_cast<double>(v));
        return model->view_text[view];
    }
};

class UpdateMessages : public ::testing::Test {
protected:
    kvtest::FakeModelHost host;
    // Declared after the host, so it is built from a living host and destroyed before it.
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);

    // numbers[0] the command word, then the kind, the length and the characters.
    static std::vector<int32_t> TypedMessage(const std::string& text, int32_t declared = -1) {
        // 301 is the id of TypedFloat. Another declared length lets a test announce more
        // characters than it sends.
        return kvtest::typed_message(301, text, declared);
    }
};

TEST_F(UpdateMessages, TypedTextIsCutToTheMeasuredWidth) {
    TypedFloat w(model.get());
    w.text_width = 8;
    const auto m = TypedMessage("1.5 and much more!!");  // 19 characters
    // The command word and the kind are already read, so the next word to read is the length at
    // index 2.
    int32_t consumed = 2;
    EXPECT_TRUE(apply_text_or_revert(w, 0, 3, m.data(), message_count(m), consumed));
    ASSERT_EQ(w.typed.size(), 1u);
    // The width counts characters: eight of the nineteen reach the widget, and the number in them
    // is still 1.5.
    EXPECT_EQ(w.typed[0], "1.5 and ");
    EXPECT_EQ(consumed, 3 + 19);  // past every character word
    EXPECT_EQ(w.GetValue(5), 1.5f);
    EXPECT_EQ(host.dirty, 1);

    // Unmeasured: the empty text, which sets nothing.
    w.text_width = -1;
    consumed = 2;
    // The setter is still called, with an empty text, and its refusal is what comes back as false.
    EXPECT_FALSE(apply_text_or_revert(w, 0, 3, m.data(), message_count(m), consumed));
    ASSERT_EQ(w.typed.size(), 2u);
    EXPECT_EQ(w.typed[1], "");

    // At most 2,048 characters.
    w.text_width = 5000;
    const auto long_message = TypedMessage(std::string(3000, '7'));
    consumed = 2;
    apply_text_or_revert(w, 0, 3, long_message.data(), message_count(long_message), consumed);
    EXPECT_EQ(w.typed.back().size(), 2048u);
    // The words beyond the cap are consumed too, or they would be taken for the next part of the
    // message.
    EXPECT_EQ(consumed, 3 + 3000);
}

TEST_F(UpdateMessages, LengthBeyondTheWordsReceivedIsRefused) {
    TypedFloat w(model.get());
    w.text_width = 8;
    // -1 asks the helper for the real length, so the negative case passes -2 and then overwrites
    // the length word by hand.
    for (int32_t declared : {20, 1000000, -1 - 1}) {
        auto m = TypedMessage("2.5", declared);
        if (declared < 0) m[2] = -5;
        int32_t consumed = 2;
        EXPECT_FALSE(apply_text_or_revert(w, 0, 3, m.data(), message_count(m), consumed)) << declared;
        // The read position ends past the last word, so nothing behind a bad length is left to be
        // read as a message.
        EXPECT_GT(consumed, message_count(m));
    }
    // No length word at all.
    const std::vector<int32_t> bare = {301, 3};
    int32_t consumed = 2;
    // The count of 1 covers just the kind, so index 2 is already outside and must not be read as a
    // length.
    EXPECT_FALSE(apply_text_or_revert(w, 0, 3, bare.data(), 1, consumed));
    EXPECT_TRUE(w.typed.empty());
    EXPECT_EQ(w.GetValue(5), 1.0f);
}

TEST_F(UpdateMessages, TypedTextNeedsAnEditableNonTiltWidget) {
    TypedFloat w(model.get());
    w.text_width = 8;
    const auto m = TypedMessage("2.5");
    w.editable[4] = false;
    int32_t consumed = 2;
    EXPECT_FALSE(apply_text_or_revert(w, 4, 3, m.data(), message_count(m), consumed));
    // The length word at index 2 and three character words bring the position to 6, although the
    // text is dropped.
    EXPECT_EQ(consumed, 6);  // the words are still consumed
    EXPECT_TRUE(w.typed.empty());
    consumed = 2;
    // The same message works from view 3, so the refusal above came from view 4 alone.
    EXPECT_TRUE(apply_text_or_revert(w, 3, 3, m.data(), message_count(m), consumed));

    // Differs from the first widget in its type alone, so the refusal comes from that.
    TypedFloat tilt(model.get(), TYPE_TILT);
    tilt.text_width = 8;
    consumed = 2;
    EXPECT_FALSE(apply_text_or_revert(tilt, 0, 3, m.data(), message_count(m), consumed));
    EXPECT_TRUE(tilt.typed.empty());
}

TEST_F(UpdateMessages, RevertSelectsTheStoredValue) {
    TypedFloat w(model.get());
    ASSERT_TRUE(w.SetEntryFromText(0, "4.5"));  // stored and current 4.5
    // Changes the current value and leaves the stored 4.5, which gives the revert something to
    // undo.
    w.SetValue(7.0f);
    const std::vector<int32_t> m = {301, 99};
    int32_t consumed = 2;
    // Kind 99 asks for the revert and carries no further words.
    EXPECT_TRUE(apply_text_or_revert(w, 0, 99, m.data(), 1, consumed));
    EXPECT_EQ(w.GetValue(5), 4.5f);
    EXPECT_EQ(host.dirty, 1);
    // Already at the stored value.
    EXPECT_FALSE(apply_text_or_revert(w, 0, 99, m.data(), 1, consumed));
    // Not in an editable view, or without the reset flag.
    w.SetValue(7.0f);
    w.editable[2] = false;
    EXPECT_FALSE(apply_text_or_revert(w, 2, 99, m.data(), 1, consumed));
    w.SetResetFlags(2);
    EXPECT_FALSE(apply_text_or_revert(w, 0, 99, m.data(), 1, consumed));
    // Neither refused revert touched the current value.
    EXPECT_EQ(w.GetValue(5), 7.0f);
    // Other kinds do nothing.
    EXPECT_FALSE(apply_text_or_revert(w, 0, 4, m.data(), 1, consumed));
}

TEST_F(UpdateMessages, HexTextGoesThroughTheUserSetter) {
    TestHex w(model.get());
    EXPECT_TRUE(parse_hex_text(w, 0, "#1F"));
    EXPECT_EQ(w.GetValue(5), 31);
    // The text parses, but the value is 31 already, so false here means no change and not a bad
    // text.
    EXPECT_FALSE(parse_hex_text(w, 0, "1f"));   // unchanged
    EXPECT_FALSE(parse_hex_text(w, 0, "FFFF"));  // refused by the widget's range
    EXPECT_EQ(w.GetValue(5), 31);
    EXPECT_FALSE(parse_hex_text(w, 0, "xyz"));
    // One accepted change among four texts leaves one dirty mark.
    EXPECT_EQ(host.dirty, 1);
}

TEST_F(UpdateMessages, ValueWordsCopyTheValueTextBeforeThePlainText) {
    // Both texts are made in the view's buffer; the words must carry both.
    class TwoTexts : public TypedFloat {
    public:
        using TypedFloat::TypedFloat;
        const char* GetPlainText(int32_t view) const override {
            // Overwrites the buffer that holds the value text. If both texts were fetched before
            // the first was copied, the words would carry "plain" twice.
            std::snprintf(model->view_text[view], kModelTextMax, "plain");
            return model->view_text[view];
        }
    };
    TwoTexts w(model.get());
    uint16_t words[64] = {};
    UpdateWords out{words, 64, 0, false};
    w.WriteValueWords(0, out);
    // "1.0": 3, '1''.', '0'0; "plain": 5, 'p''l', 'a''i', 'n'0.
    const std::vector<uint16_t> expected_head = {3, 0x312E, 0x3000, 5, 0x706C, 0x6169, 0x6E00};
    // Fatal, and a lower bound: words may follow the two texts, but fewer than seven would make
    // the comparison pointless.
    ASSERT_GE(out.position, 7);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 7), expected_head);
}

}  // namespace
