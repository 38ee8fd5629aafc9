/*
 * Turns float and integer widget values into text and reads typed or stored text back into values.
 * Float output passes through scaling, rounding and printing, then through clean-up steps that
 * work on the finished text; float input is read as a number or a special word and then held to
 * the limits. Parsers with an output argument write it only on success, so a caller keeps its old
 * value after a refusal. ValueText ties these texts to a widget, and apply_text_or_revert at the
 * end carries out the browser's messages through it. The number functions themselves keep no state
 * and write into the caller's buffer.
 */
#include "model/widgets/number_format.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "model/widget.h"
#include "model/widget_types.h"

namespace {

// Copies text into out (size bytes), cut and terminated.
const char* copy_text(char* out, size_t size, const char* text) {
    if (size == 0) return out;
    std::snprintf(out, size, "%s", text ? text : "");
    return out;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex_digit accepts; anything else gives a meaningless number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool starts_with(const char* text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    // An empty prefix matches nothing. Otherwise an empty special word would claim every typed
    // text.
    return n > 0 && std::strncmp(text, prefix, n) == 0;
}

// The " (text)" pattern of a special text, cut to kSpecialPatternMax characters.
bool contains_special(const char* text, const char* special) {
    if (!special) return false;
    char pattern[kSpecialPatternMax + 1];
    // A longer pattern is cut by snprintf, so it is then found by its first kSpecialPatternMax
    // characters, without the closing bracket.
    std::snprintf(pattern, sizeof(pattern), " (%s)", special);
    return std::strstr(text, pattern) != nullptr;
}

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
    // On overflow the sign of b tells the direction: subtracting a negative number can only run
    // over the top, subtracting a positive one only below the bottom.
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
}

// A double as a 64-bit pattern: negative values as signed, the rest as
// unsigned, saturated at the ends.
int64_t double_to_bits(double d) {
    // The ends are tested before the casts because converting a double beyond the target type is
    // undefined. 1.8e19 fits only the unsigned type and comes back as the negative number with the
    // same bits; from 2^64 on the result is -1, all bits set. NaN must be sorted out by the
    // caller.
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    if (d < 0) return static_cast<int64_t>(d);
    if (d >= 18446744073709551616.0) return -1;
    return static_cast<int64_t>(static_cast<uint64_t>(d));
}

}  // namespace

// std::to_chars prints a fixed precision exactly as "%.*f" does.
bool format_one_fixed(char* out, size_t size, const char* format, double x) {
    // Fast path for literal text, "%%" and at most one field of the form %[+][width][.precision]f.
    // Anything else returns false, possibly with a part already written and not terminated, and
    // the caller must print again with snprintf. "%+6.1f dB" with 2.5 gives "+2.5", padded with
    // two spaces on the left to width 6.
    if (!std::isfinite(x)) return false;
    size_t n = 0;
    bool field_done = false;
    for (const char* p = format; *p;) {
        if (*p != '%' || p[1] == '%') {
            if (n + 1 >= size) return false;
            out[n++] = *p;
            p += *p == '%' ? 2 : 1;
            continue;
        }
        // One value is at hand, so a second field is refused.
        if (field_done) return false;
        field_done = true;
        const char* q = p + 1;
        const bool plus = *q == '+';
        if (plus) ++q;
        int width = 0;
        while (*q >= '0' && *q <= '9') {
            if (*q == '0' && width == 0) return false;  // zero padding
            width = width * 10 + (*q++ - '0');
            if (width > 99) return false;
        }
        int precision = 6;
        if (*q == '.') {
            ++q;
            precision = 0;
            while (*q >= '0' && *q <= '9') {
                precision = precision * 10 + (*q++ - '0');
                if (precision > 99) return false;
            }
        }
        if (*q != 'f') return false;
        p = q + 1;
        // Large enough for the longest case: a sign, 309 digits before the point, the point and 99
        // decimals make 410 characters.
        char number[512];
        size_t len = 0;
        // The sign is written here: std::to_chars drops the one of -0.
        if (std::signbit(x)) {
            number[len++] = '-';
        } else if (plus) {
            number[len++] = '+';
        }
        const auto r = std::to_chars(number + len, number + sizeof(number), std::fabs(x),
                                     std::chars_format::fixed, precision);
        if (r.ec != std::errc()) return false;
        len = static_cast<size_t>(r.ptr - number);
        const size_t pad = len < static_cast<size_t>(width) ? static_cast<size_t>(width) - len : 0;
        // A text that does not fit with its terminator is refused rather than cut here; the
        // cutting is left to snprintf.
        if (n + pad + len + 1 > size) return false;
        std::memset(out + n, ' ', pad);
        std::memcpy(out + n + pad, number, len);
        n += pad + len;
    }
    if (size == 0) return false;
    out[n] = '\0';
    return true;
}

namespace {

// std::to_chars of x into buffer (size bytes) in the given notation and
// precision, which matches the printf conversion of the same letter; false
// when it does not fit (the caller then prints with snprintf, which cuts).
bool to_chars_text(char* buffer, size_t size, double x, std::chars_format notation, int precision) {
    if (!std::isfinite(x) || size < 2) return false;
    // The sign is written here: std::to_chars drops the one of -0.
    char* start = buffer;
    if (std::signbit(x)) *start++ = '-';
    // One byte is kept back because std::to_chars writes no terminator.
    const auto r = std::to_chars(start, buffer + size - 1, std::fabs(x), notation, precision);
    if (r.ec != std::errc()) return false;
    *r.ptr = '\0';
    return true;
}


// Whether the number at the start of text reads back as v, as strtod and a
// cast to float give it (std::from_chars rounds the same, and faster).
bool reads_back_as(const char* text, float v) {
    const char* end = text + std::strlen(text);
    double d = 0.0;
    const auto r = std::from_chars(text, end, d);
    // std::from_chars must take the whole text; where it does not, for instance at a leading plus
    // or a trailing word, strtod decides.
    if (r.ec != std::errc() || r.ptr != end) d = std::strtod(text, nullptr);
    return static_cast<float>(d) == v;
}

}  // namespace

// ---------------------------------------------------------------------------
// ValueText

ValueText::ValueText(Widget* widget, const char* format) : widget(widget) {
    // Both buffers are zeroed and at most kFormatCapacity - 1 characters copied, so a format that
    // strncpy cuts is still terminated.
    std::memset(this->format, 0, sizeof(this->format));
    std::memset(format_english, 0, sizeof(format_english));
    if (format) {
        std::strncpy(this->format, format, kFormatCapacity - 1);
        std::strncpy(format_english, format, kFormatCapacity - 1);
    }
}

ValueText::~ValueText() = default;

const char* ValueText::GetText(int32_t view) const {
    return widget ? widget->GetValueText(view, 5) : "";
}
int32_t ValueText::GetTextWidthBase() const { return -1; }
// The defaults describe a part that takes no typed text. RefusesText lets the text through,
// SetFromText changes nothing, and apply_text_or_revert then marks the view so that the value in
// force is sent.
bool ValueText::SetFromText(int32_t, const char*, bool) { return false; }
bool ValueText::RefusesText(const char*) const { return false; }
bool ValueText::IsBlank() const { return false; }
bool ValueText::IsDontStore() const { return false; }
int32_t ValueText::GetHashPartner() const { return -1; }
bool ValueText::SupportsNewline() const { return false; }
void ValueText::WriteUpdate(UpdateWords&) {}
const char* ValueText::GetPlainText(int32_t) const { return ""; }

void ValueText::WriteValueWords(int32_t view, UpdateWords& out) const {
    if (!widget) return;
    // The value text and the plain text are both made in the view's text
    // buffer, so the first is copied before the second is made.
    const std::string value_text(GetText(view));
    const bool blank = IsBlank();
    const char* plain = blank ? "" : GetPlainText(view);
    write_value_words(*widget, view, value_text, plain, blank, out);
}

// ---------------------------------------------------------------------------
// Float texts

float round_display_value(bool three_digit, bool coarse, bool half, float x) {
    // Rounds for display only. The modes exclude each other in the order three_digit, coarse,
    // half. With three_digit, 12345 becomes 12300 and 12.34 becomes 12.3. Negative values fail the
    // comparisons of the first two modes and come back unrounded.
    if (three_digit) {
        if (x >= 10000.0f) return std::round(x * 0.01f) * 100.0f;
        if (x >= 1000.0f) return std::round(x * 0.1f) * 10.0f;
        if (x >= 100.0f) return std::round(x);
        if (x >= 10.0f) return std::round(x * 10.0f) * 0.1f;
        return x;
    }
    // The step grows with the value: 734 goes to 750 (steps of 50), 137 to 140, 73 to 75 and 7.33
    // to 7.4 (steps of 0.2). The bounds are exclusive, so exactly 500 still uses steps of 10.
    if (coarse) {
        if (x > 1000.0f) return std::round(x * 0.01f) * 100.0f;
        if (x > 500.0f) return std::round(x * 0.02f) * 50.0f;
        if (x > 100.0f) return std::round(x * 0.1f) * 10.0f;
        if (x > 50.0f) return std::round(x * 0.2f) * 5.0f;
        if (x > 10.0f) return std::round(x);
        if (x > 5.0f) return std::round(x * 5.0f) * 0.2f;
        if (x > 1.0f) return std::round(x * 10.0f) * 0.1f;
        return x;
    }
    if (half) return std::round(x * 2.0f) / 2.0f;
    return x;
}

// Changes v in place and returns false for a value that is not finite. The two limits may be given
// in either order.
bool limit_float_value(float& v, const FloatLimits& limits, const FloatSpecials& specials) {
    if (!std::isfinite(v)) return false;
    const float lo = std::min(limits.minimum, limits.maximum);
    const float hi = std::max(limits.minimum, limits.maximum);
    // The special values are tested before the range because they may lie outside it. With a range
    // of -60 .. 0 and a low special value of -99, -120 becomes -99, while -80 lies above the
    // special value and becomes -60. A null text switches its special value off.
    if (specials.high_text && v >= specials.high_value) {
        v = specials.high_value;
    } else if (specials.low_text && v <= specials.low_value) {
        v = specials.low_value;
    } else if (v < lo) {
        v = lo;
    } else if (v > hi) {
        v = hi;
    }
    // A special value or limit that is itself infinite ends here as a refusal.
    return std::isfinite(v);
}

// A '$' in the format asks for the trailing zeros of the number before it to go: "2.50$ dB"
// becomes "2.5 dB", "3.00$" becomes "3" and "100$" becomes "100". The last marker counts, and one
// at the very start of the text is not looked for.
void trim_zero_marker(char* text) {
    const size_t len = std::strlen(text);
    size_t k = len;
    for (size_t i = len; i-- > 1;) {
        if (text[i] == '$') {
            k = i;
            break;
        }
    }
    if (k == len) return;
    std::memmove(text + k, text + k + 1, len - k);  // moves the terminator too
    // The run of digits and points that ends just before the marker.
    size_t start = k;
    while (start > 0 && ((text[start - 1] >= '0' && text[start - 1] <= '9') || text[start - 1] == '.')) {
        --start;
    }
    size_t point = k;
    for (size_t i = start; i < k; ++i) {
        if (text[i] == '.') point = i;
    }
    // Without a point the zeros belong to the whole number and must stay. A text that begins with
    // the point is left as well.
    if (point == k || point == 0) return;
    size_t end = k;
    while (end > point + 1 && text[end - 1] == '0') --end;
    // All decimals were zeros, so the point goes with them.
    if (end == point + 1) end = point;
    if (end < k) std::memmove(text + end, text + k, std::strlen(text + k) + 1);
}

// Replaces the sign of a number that shows as zero by a space, which keeps the width: "-0.0 dB"
// becomes " 0.0 dB". The zeros must be followed by a space or the end, so "-0.05" keeps its sign,
// and so does "-0.0dB".
void clean_zero_signs(char* text) {
    for (char* p = text; *p; ++p) {
        if (*p != '+' && *p != '-') continue;
        const char* q = p + 1;
        while (*q == '0' || *q == '.') ++q;
        if (*q == ' ' || *q == '\0') *p = ' ';
    }
}

// A ratio that rounds to one needs no direction: "x 1.00" becomes "  1.00", while "x 1.05" stays.
// The point after the 1 is required. The tests run from left to right and stop at the terminator,
// so a short text is not read past its end.
void clean_unity_ratio(char* text) {
    for (char* p = text; *p; ++p) {
        if (*p != 'x' && *p != '/') continue;
        if (p[1] != ' ' || p[2] != '1' || p[3] != '.') continue;
        const char* q = p + 4;
        while (*q == '0') ++q;
        if (*q == ' ' || *q == '\0') *p = ' ';
    }
}

// Makes the display text: scale the value, turn it into a ratio if asked, round, print, clean up.
// The format is used as a printf format, so its fields must suit doubles.
const char* format_float_number(char* out, size_t size, const char* format, float value,
                                const FloatScale& scale, const FloatRounding& rounding,
                                bool ratio_mode, const LinkedFormula* linked) {
    if (size == 0) return out;
    if (!format) format = "";
    float v = scale.Shown(value);
    char combined[kFormatCapacity];
    const char* use = format;
    // Values below one are shown as their reciprocal: 0.25 with "%.2f" prints as "/ 4.00", and 4
    // as "x 4.00".
    if (ratio_mode) {
        const char* prefix = "";
        if (v > 1.0f) {
            prefix = "x ";
        } else if (v < 1.0f) {
            prefix = "/ ";
            v = 1.0f / v;
        } else {
            v = 1.0f;  // exactly 1, or not a number
        }
        std::snprintf(combined, sizeof(combined), "%s%s", prefix, format);
        use = combined;
    }
    // Rounding comes after the reciprocal, so it applies to the digits that are shown.
    const float r = round_display_value(rounding.three_digit, rounding.coarse, rounding.half_steps, v);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format may use up to four numbers, in the order x, rounded value, a, b; printf ignores
    // those it has no field for. With c_value = 3 and v = 0.5, x is 2, and an a of 100 becomes 50
    // when dividing and 200 otherwise. x uses the unrounded v.
    if (linked) {
        const float x = (linked->c_value - 1.0f) * v + 1.0f;
        float a = linked->a;
        float b = linked->b;
        // An x of 0 falls to the multiplication, which avoids dividing by zero.
        if (linked->divide && x != 0.0f) {
            a /= x;
            b /= x;
        } else {
            a *= x;
            b *= x;
        }
        std::snprintf(out, size, use, static_cast<double>(x), static_cast<double>(r),
                      static_cast<double>(a), static_cast<double>(b));
    } else if (!format_one_fixed(out, size, use, static_cast<double>(r))) {
        // Takes what the fast path refused: infinity, NaN, other field forms and texts that have
        // to be cut.
        std::snprintf(out, size, use, static_cast<double>(r));
    }
#pragma GCC diagnostic pop
    // The marker must go first. A '$' after the zeros would keep the next two steps from seeing
    // the space or end they look for.
    trim_zero_marker(out);
    clean_zero_signs(out);
    clean_unity_ratio(out);
    return out;
}

// Prints six significant digits but no exponent. 1234567 first gives "1.23457e+06" and is printed
// again as "1234567"; 0.000015 gives "1.5e-05", whose exponent 5 and one decimal make six
// decimals: "0.000015". Infinity and NaN contain no 'e' and stay as printed.
void format_plain_number(char* buffer, size_t size, double x) {
    if (size == 0) return;
    if (!to_chars_text(buffer, size, x, std::chars_format::general, 6)) std::snprintf(buffer, size, "%g", x);
    const char* e = std::strchr(buffer, 'e');
    if (!e) return;
    const int exponent = std::atoi(e + 1);
    if (exponent < 0) {
        const char* point = std::strchr(buffer, '.');
        // Counted before the buffer is written again, since point and e refer to its old contents.
        const int decimals = (point && point < e) ? static_cast<int>(e - point - 1) : 0;
        if (!to_chars_text(buffer, size, x, std::chars_format::fixed, -exponent + decimals))
            std::snprintf(buffer, size, "%.*f", -exponent + decimals, x);
    } else if (!to_chars_text(buffer, size, x, std::chars_format::fixed, 0)) {
        std::snprintf(buffer, size, "%.0f", x);
    }
}

const char* format_float_plain(char* out, size_t size, float value, const FloatScale& scale,
                               const FloatSpecials& specials) {
    // The raw value, not the scaled one, is compared, and with the thresholds; format_float_entry
    // compares with the special values instead.
    if (specials.high_text && value >= specials.high_threshold) return copy_text(out, size, specials.high_text);
    if (specials.low_text && value <= specials.low_threshold) return copy_text(out, size, specials.low_text);
    format_plain_number(out, size, static_cast<double>(scale.Shown(value)));
    return out;
}

// Shows the value as a level in dB, rounded to half a dB. A reference of 0 or less means that the
// value counts from one, so value + 1 is the ratio. A value of 0.5 against a reference of 1,
// unscaled, gives -6.02 and shows as "-6".
const char* format_db_plain(char* out, size_t size, float value, float reference,
                            const FloatScale& scale, const FloatSpecials& specials) {
    if (specials.high_text && value >= specials.high_threshold) return copy_text(out, size, specials.high_text);
    if (specials.low_text && value <= specials.low_threshold) return copy_text(out, size, specials.low_text);
    const float c = reference <= 0.0f ? value + 1.0f : value / reference;
    double shown = -99.0;
    if (c > 0.0f) {
        const float arg = c * scale.extra_factor + scale.display_offset;
        // A ratio at or below zero has no level: it shows as the lowest one.
        if (arg > 0.0f) {
            const float t = std::log(arg);
            // This bound is -99 dB as a natural logarithm (-99 / 8.685889), so quieter ratios keep
            // the preset -99.
            if (t >= -11.397797f) {
                const float d = t * 8.685889f;
                shown = static_cast<double>(std::round(d * 2.0f) / 2.0f);
            }
        }
    }
    format_plain_number(out, size, shown);
    return out;
}

void format_fixed(char* out, size_t size, double x, int decimals) {
    if (!to_chars_text(out, size, x, std::chars_format::fixed, decimals))
        std::snprintf(out, size, "%.*f", decimals, x);
}

// Writes a number that reads back as the same float. For 1.5e-10 nine and ten decimals are not
// enough, and eleven give "0.00000000015".
const char* format_float_entry_decimals(char* out, size_t size, float value) {
    if (size == 0) return out;
    const double x = static_cast<double>(value);
    format_fixed(out, size, x, 9);
    // Nine decimals hold every value of ordinary size; a small value whose
    // nine-decimal text would read back as another float gets as many more
    // decimals as it needs (at most 60 reach the smallest normal floats).
    for (int decimals = 10; decimals <= 60 && std::isfinite(value) && !reads_back_as(out, value);
         ++decimals) {
        format_fixed(out, size, x, decimals);
    }
    // Zeros are stripped only behind a point. A text without one, such as "inf", stays whole.
    if (std::strchr(out, '.')) {
        size_t n = std::strlen(out);
        while (n > 0 && out[n - 1] == '0') out[--n] = '\0';
        if (n > 0 && out[n - 1] == '.') out[--n] = '\0';
    }
    return out;
}

const char* format_float_entry(char* out, size_t size, float value, const FloatSpecials& specials) {
    if (size == 0) return out;
    // Below 1e9 the number fits uint32_t and has at most nine digits, so 16 bytes hold it with its
    // sign and terminator. That is why the result of to_chars below needs no error check.
    if (size >= 16 && std::isfinite(value) && std::fabs(value) < 1e9f && value == std::trunc(value)) {
        // A whole number: its nine decimals are zeros, which the trimming
        // takes off with the point; the sign stays (also the one of -0).
        char* p = out;
        if (std::signbit(value)) *p++ = '-';
        p = std::to_chars(p, out + size, static_cast<uint32_t>(std::fabs(value))).ptr;
        *p = '\0';
    } else {
        format_float_entry_decimals(out, size, value);
    }
    // The special word follows the number in brackets, as in "-99 (off)". finish_float_entry looks
    // for just this pattern when the text is read again, so the two must change together.
    const char* special = nullptr;
    if (specials.high_text && value >= specials.high_value) {
        special = specials.high_text;
    } else if (specials.low_text && value <= specials.low_value) {
        special = specials.low_text;
    }
    if (special) {
        const size_t n = std::strlen(out);
        if (n + 1 < size) std::snprintf(out + n, size - n, " (%s)", special);
    }
    return out;
}

namespace {

// parse_float_entry once the number at the start of `text` is read as v.
bool finish_float_entry(float v, const char* text, const FloatSpecials& specials, const FloatLimits& limits,
                        float& out) {
    // The word wins over the number before it: "-98 (off)" gives the low special value, whatever
    // the number says. The low word is looked for first.
    if (contains_special(text, specials.low_text)) {
        v = specials.low_value;
    } else if (contains_special(text, specials.high_text)) {
        v = specials.high_value;
    }
    if (!limit_float_value(v, limits, specials)) return false;
    out = v;
    return true;
}

}  // namespace

// Refuses two forms that strtod would take wrongly or only in part: "0x10", and "1,5", which would
// be read as 1. A comma with no digit right behind it is let through. Null and texts without a
// number are not refused here, so a caller has to test for those itself.
bool number_form_refused(const char* text) {
    if (!text) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    if (*p == '+' || *p == '-') ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return true;
    char* end = nullptr;
    std::strtod(text, &end);
    return end != text && end[0] == ',' && end[1] >= '0' && end[1] <= '9';
}

// strtod also accepts "inf" and "nan", and they pass here; the float parsers below turn them away
// with their range and finite tests.
bool text_starts_with_number(const char* text) {
    if (!text) return false;
    char* end = nullptr;
    std::strtod(text, &end);
    return end != text && !number_form_refused(text);
}

// Checks the whole text, not just its start. ".5", "5." and " 1e3 " pass; ".", "1e", "3 dB" and an
// empty text do not.
bool is_plain_decimal_text(const char* text) {
    if (!text) return false;
    const char* p = text;
    while (*p == ' ') ++p;
    if (*p == '+' || *p == '-') ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    bool any = p != digits;
    if (*p == '.') {
        ++p;
        const char* decimals = p;
        while (*p >= '0' && *p <= '9') ++p;
        any = any || p != decimals;
    }
    if (!any) return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        const char* exponent = p;
        while (*p >= '0' && *p <= '9') ++p;
        if (p == exponent) return false;
    }
    while (*p == ' ') ++p;
    return *p == '\0';
}

bool parse_float_entry(const char* text, const FloatSpecials& specials, const FloatLimits& limits,
                       float& out) {
    if (!text) return false;
    // A text with no number (and no special text) says nothing of the value.
    if (!text_starts_with_number(text) && !contains_special(text, specials.low_text) &&
        !contains_special(text, specials.high_text))
        return false;
    // strtod gives 0 for a text that holds only a special word; finish_float_entry then puts the
    // special value in its place. The way through double to float is the one reads_back_as tests.
    return finish_float_entry(static_cast<float>(std::strtod(text, nullptr)), text, specials, limits, out);
}

// Gives the result of writing the value with format_float_entry and parsing it again, without
// printing the number. The return value says whether this shortcut applies; read says whether the
// parse would have succeeded, and out is set only then.
bool read_back_float_entry(float value, const FloatSpecials& specials, const FloatLimits& limits, float& out,
                           bool& read) {
    read = false;
    if (!std::isfinite(value)) return false;
    const char* special = nullptr;
    if (specials.high_text && value >= specials.high_value) {
        special = specials.high_text;
    } else if (specials.low_text && value <= specials.low_value) {
        special = specials.low_text;
    }
    // A special text so long that format_float_entry may cut it is left to the text.
    if (special && std::strlen(special) > kReadBackSpecialMax) return false;
    // The number reads back as the value itself (format_float_entry writes the
    // decimals that takes) and holds no " (": the pattern of a special text
    // can only be found in what follows it.
    const std::string after = special ? std::string(" (") + special + ")" : std::string();
    read = finish_float_entry(value, after.c_str(), specials, limits, out);
    return true;
}

namespace {

// A typed text that starts with the low or the high special word stands for
// that special value.
bool special_from_text(const char* text, const FloatSpecials& specials, float& v) {
    // The start of the text is enough, so "offline" counts as "off". Case matters, and the low
    // word is tried before the high one.
    if (specials.low_text && starts_with(text, specials.low_text)) {
        v = specials.low_value;
        return true;
    }
    if (specials.high_text && starts_with(text, specials.high_text)) {
        v = specials.high_value;
        return true;
    }
    return false;
}

}  // namespace

// Undoes the display scaling. With a display factor of 100, an extra factor of 1 and no offset,
// "50" gives 0.5. Special words are tried before the number, so one that begins with a digit also
// works.
bool parse_typed_float(const char* text, const FloatScale& scale, const FloatSpecials& specials,
                       const FloatLimits& limits, float& out) {
    if (!text || !*text) return false;
    float v;
    if (!special_from_text(text, specials, v)) {
        if (!text_starts_with_number(text)) return false;
        const double typed = std::strtod(text, nullptr);
        const float factor = scale.display_factor * scale.extra_factor;
        const double value =
            (typed - static_cast<double>(scale.display_offset)) / static_cast<double>(factor);
        // The negated form also refuses NaN, and a factor of 0 ends here because its quotient is
        // infinite or NaN.
        if (!(value >= -kTypedValueLimit && value <= kTypedValueLimit)) return false;
        v = static_cast<float>(value);
    }
    if (!limit_float_value(v, limits, specials)) return false;
    out = v;
    return true;
}

// Turns typed dB into a value, the counterpart of format_db_plain. With offset_by_one = 1, a
// reference of 0, no display offset and an extra factor of 1, "6" gives 1.9953 - 1 = 0.9953, which
// format_db_plain shows as 6 again.
bool parse_typed_db(const char* text, float offset_by_one, float reference,
                    const FloatScale& scale, const FloatSpecials& specials,
                    const FloatLimits& limits, float& out) {
    if (!text || !*text) return false;
    float v;
    if (!special_from_text(text, specials, v)) {
        if (!text_starts_with_number(text)) return false;
        const float d = static_cast<float>(std::strtod(text, nullptr));
        if (!(d >= -4e19f && d <= 4e19f)) return false;
        // A large entry such as "1000" overflows to infinity here, and limit_float_value then
        // refuses it.
        const float b = std::pow(10.0f, d * 0.05f);
        v = (b * (offset_by_one + reference) - (offset_by_one + scale.display_offset)) /
            scale.extra_factor;
    }
    if (!limit_float_value(v, limits, specials)) return false;
    out = v;
    return true;
}

const char* format_float_short(char* out, float value, const FloatScale& scale, int32_t exponent) {
    // A negative exponent means no decimals. The buffer must hold kFloatShortTextSize bytes, as no
    // size is passed in.
    const int decimals = exponent < 0 ? 0 : std::min(exponent, 99);
    std::snprintf(out, kFloatShortTextSize, "%.*f", decimals, static_cast<double>(scale.Shown(value)));
    return out;
}

// ---------------------------------------------------------------------------
// Integer texts

const char* format_int_number(char* out, size_t size, const char* format, int64_t v) {
    // Prints the same value into each integer field of the format, so "%d (%X)" with 255 gives
    // "255 (FF)". The format is taken apart here, so a field of another kind is never handed to
    // printf with an integer.
    if (size == 0) return out;
    out[0] = '\0';
    if (!format) return out;
    size_t n = 0;  // characters written so far (may exceed size - 1 when cut)
    // n counts uncut lengths. Once a piece has been cut, n lies past the room, and no later,
    // shorter piece can slip in behind the gap.
    auto append = [&](const char* piece, size_t len) {
        if (n < size - 1) {
            const size_t room = size - 1 - n;
            const size_t k = std::min(room, len);
            std::memcpy(out + n, piece, k);
            out[n + k] = '\0';
        }
        n += len;
    };
    const char* p = format;
    while (*p) {
        const char* pct = std::strchr(p, '%');
        if (!pct) {
            append(p, std::strlen(p));
            break;
        }
        append(p, static_cast<size_t>(pct - p));
        if (pct[1] == '%') {
            append("%", 1);
            p = pct + 2;
            continue;
        }
        // %[flags][width][.precision][length]conversion
        const char* q = pct + 1;
        while (*q && std::strchr("-+ #0'", *q)) ++q;
        while (*q >= '0' && *q <= '9') ++q;
        if (*q == '.') {
            ++q;
            while (*q >= '0' && *q <= '9') ++q;
        }
        const char* length = q;
        while (*q && std::strchr("hlLqjzt", *q)) ++q;
        const char conversion = *q;
        // The test for the end comes first because strchr also finds the terminator. A literal
        // percent sign needs "%%": in "100% of" the space is taken as a flag and the o as an octal
        // conversion.
        if (!conversion || !std::strchr("diuoxX", conversion)) {
            // Not an integer field: written as it stands.
            const char* end = conversion ? q + 1 : q;
            append(pct, static_cast<size_t>(end - pct));
            p = end;
            continue;
        }
        // The field with its length replaced by "ll", printed with the whole value.
        char field[64];
        // Four bytes are kept for "ll", the conversion and the terminator. "%5hhd" becomes
        // "%5lld", so a short length in the format does not cut the value.
        const size_t head = std::min(static_cast<size_t>(length - pct), sizeof(field) - 4);
        std::memcpy(field, pct, head);
        field[head] = 'l';
        field[head + 1] = 'l';
        field[head + 2] = conversion;
        field[head + 3] = '\0';
        char piece[128];
        int len;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (conversion == 'd' || conversion == 'i') {
            len = std::snprintf(piece, sizeof(piece), field, static_cast<long long>(v));
        } else {
            len = std::snprintf(piece, sizeof(piece), field, static_cast<unsigned long long>(v));
        }
#pragma GCC diagnostic pop
        // snprintf returns the uncut length, so it is limited to what piece really holds.
        if (len > 0) append(piece, std::min(static_cast<size_t>(len), sizeof(piece) - 1));
        p = q + 1;
    }
    return out;
}

const char* format_int_plain(char* out, size_t size, int64_t v) {
    if (size) std::snprintf(out, size, "%lld", static_cast<long long>(v));
    return out;
}

// Prints the 64-bit pattern, so -1 gives sixteen F. The digits argument is a minimum: 255 with 4
// digits gives "00FF". A colour_index of 5 prints without leading zeros. A value of 0 with 0
// digits gives an empty text, as printf defines it.
const char* format_hex_plain(char* out, size_t size, int64_t v, int32_t digits, int32_t colour_index) {
    if (size == 0) return out;
    const unsigned long long u = static_cast<unsigned long long>(v);
    if (colour_index == 5) {
        std::snprintf(out, size, "%llX", u);
    } else {
        std::snprintf(out, size, "%.*llX", std::clamp(digits, 0, 64), u);
    }
    return out;
}

const char* format_int_short(char* out, int64_t v, bool hex) {
    if (hex) {
        std::snprintf(out, kIntShortTextSize, "%llx", static_cast<unsigned long long>(v));
    } else {
        std::snprintf(out, kIntShortTextSize, "%lld", static_cast<long long>(v));
    }
    return out;
}

const char* format_int_entry(char* out, size_t size, int64_t v) { return format_int_plain(out, size, v); }

// Null and texts without a number give 0, so int_entry_holds_number is needed to tell them from a
// real zero. strtoll stops at the first foreign character ("12.7" gives 12) and saturates at the
// ends of the range.
int64_t parse_int_entry(const char* text) {
    if (!text) return 0;
    return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

bool int_entry_holds_number(const char* text) {
    if (!text) return false;
    char* end = nullptr;
    std::strtoll(text, &end, 10);
    return end != text && !number_form_refused(text);
}

// Accepts a whole number with an optional sign and spaces around it, and nothing more: "12.5" and
// "12 dB" fail.
bool is_decimal_number_text(const char* text) {
    if (!text) return false;
    const char* p = text;
    while (*p == ' ') ++p;
    if (*p == '-' || *p == '+') ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits) return false;
    while (*p == ' ') ++p;
    return *p == '\0';
}

// Reads three notations in turn: "0x" digits, plain decimal, and floating decimal. Null counts as
// 0 and succeeds, while a text without a number fails.
bool parse_hex_entry(const char* text, int64_t& out) {
    if (!text) {
        out = 0;
        return true;
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    const bool negative = *p == '-';
    const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
    char* end = nullptr;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') && is_hex_digit(digits[2])) {
        // Hexadecimal notation, taken exactly.
        const unsigned long long u = std::strtoull(digits + 2, &end, 16);
        // The negation is done unsigned, where it wraps by definition: "-0x1" gives all bits set,
        // which is -1.
        out = static_cast<int64_t>(negative ? 0ull - u : u);
        return true;
    }
    if (*digits >= '0' && *digits <= '9') {
        errno = 0;
        int64_t v;
        if (negative) {
            v = static_cast<int64_t>(std::strtoll(p, &end, 10));
        } else {
            // The unsigned read takes values up to 2^64 - 1, so "18446744073709551615" gives -1 as
            // a bit pattern.
            v = static_cast<int64_t>(static_cast<uint64_t>(std::strtoull(digits, &end, 10)));
        }
        // A point or exponent means that only the front of the number was read: "1e3" would give
        // 1. It falls through to strtod, which gives 1000.
        if (*end != '.' && *end != 'e' && *end != 'E') {
            out = v;
            return true;
        }
    }
    // Decimal floating notation; a text with no number says nothing.
    const double d = std::strtod(p, &end);
    if (end == p) return false;
    if (!std::isfinite(d)) return false;
    out = double_to_bits(d);
    return true;
}

bool parse_typed_int(const char* text, int64_t display_offset, int64_t& out) {
    if (!int_entry_holds_number(text)) return false;
    const int64_t typed = static_cast<int64_t>(std::strtoll(text, nullptr, 10));
    // The display adds the offset, so it is taken off here: with an offset of 1 a typed "1" gives
    // 0. The subtraction saturates instead of wrapping.
    out = saturating_sub(typed, display_offset);
    return true;
}

// Takes the first run of digits and ignores what stands before it, a minus sign included: "ch 7"
// gives 7 and "-12" gives 12.
bool parse_typed_dec(const char* text, int64_t& out) {
    if (!text) return false;
    const char* p = text;
    while (*p && !(*p >= '0' && *p <= '9')) ++p;
    if (!*p) return false;
    uint64_t v = 0;
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        // The test is made before multiplying, so v cannot overflow. Once at the maximum it stays
        // there for the remaining digits.
        v = (v > (max - d) / 10) ? max : v * 10 + d;
    }
    out = static_cast<int64_t>(v);
    return true;
}

// Starts at the first hexadecimal digit anywhere in the text and stops at the next other
// character: "#1F" gives 31. Letters a to f within a word count as digits.
bool parse_hex_digits(const char* text, uint64_t& out) {
    if (!text) return false;
    const char* p = text;
    while (*p && !is_hex_digit(*p)) ++p;
    if (!*p) return false;
    uint64_t v = 0;
    for (; is_hex_digit(*p); ++p) {
        // The top four bits must be free before the next digit is shifted in. Leading zeros
        // therefore cost nothing, but a seventeenth significant digit is refused.
        if (v > (std::numeric_limits<uint64_t>::max() >> 4)) return false;  // beyond 64 bits
        v = v * 16 + static_cast<uint64_t>(hex_value(*p));
    }
    out = v;
    return true;
}

bool parse_hex_text(ValueWidget<int64_t>& widget, int32_t view, const char* text) {
    uint64_t v;
    if (!parse_hex_digits(text, v)) return false;
    return widget.SetValueByUser(view, static_cast<int64_t>(v));
}

// ---------------------------------------------------------------------------
// Update messages of kinds 3 and 99

bool apply_text_or_revert(ValueText& text_part, int32_t view, int32_t kind, const int32_t* numbers,
                          int32_t count, int32_t& consumed, bool* refused) {
    // Kind 3 brings a typed text and kind 99 asks for source 2 of the value. The return value says
    // whether the value was changed, and refused, if given, is set only when the part turns the
    // text down.
    Widget* w = text_part.widget;
    if (!w) return false;
    if (kind == 3) {
        CommandReader reader(numbers, count, consumed);
        const int32_t limit = std::clamp(std::min(text_part.text_width, kTypedTextMax), 0, kTypedTextMax);
        std::string text;
        // One character more than is kept, so that a widget that refuses a
        // text too long for it (rather than have it cut) sees the whole length.
        if (!reader.TakeText(text, limit + 1)) {
            consumed = std::max(count, 0) + 1;  // a malformed message is dropped whole
            return false;
        }
        // Moved on before the permission tests, so the caller goes on behind this text even when
        // the widget may not be edited.
        consumed = reader.Position();
        if (!w->IsEditable(view) || w->type == TYPE_TILT) return false;
        bool refuse = false;
        // The part first sees the overlong text and may refuse it. If it does not, the text is cut
        // and asked about again below in the form that would be stored.
        if (text.size() > static_cast<size_t>(limit)) {
            refuse = text_part.RefusesText(text.c_str());
            if (!refuse) text.resize(static_cast<size_t>(limit));
        }
        if (refuse || text_part.RefusesText(text.c_str())) {
            if (refused) *refused = true;
            // A refused text is still standing in the browser's field; marking the view sends the
            // old value back over it.
            if (view >= 0 && view < kViewCount) w->changed[view] = true;
            return false;
        }
        const bool changed = text_part.SetFromText(view, text.c_str(), true);
        // The reply carries the value in force also where the text was taken
        // but held at the range's end at the value it had: the field then
        // shows that value, not the text typed.
        if (!changed && view >= 0 && view < kViewCount) w->changed[view] = true;
        return changed;
    }
    if (kind == 99) {
        // If source 2 is already in force there is nothing to do, and the message ends without
        // SelectValue, so it does not count as a change by the user.
        if (!w->IsEditable(view) || !w->IsResetAllowed() || w->MatchesSource(2)) return false;
        // A change made here marks the instance dirty (SelectValue by the user).
        w->SelectValue(view, 2, true);
        return w->IsResetAllowed();
    }
    return false;
}
