// Number texts of the numeric widgets, and the text side (ValueText) that the
// numeric and text widgets share.
//
// A float or integer widget turns its value into four kinds of text and reads
// two kinds back:
//   value text      the browser's value display ("12.5 dB", "/ 2.00", "Unlimited")
//   plain text      a bare number without unit (JSON "value", the edit field)
//   settings text   the value written into settings files ("0.100000001", "0 (off)")
//   short text      at most 4 (float) or 7 (integer) characters
//   typed text      a number a user typed in the browser (update message kind 3)
//   settings read   a value read back from a settings file or preset
//
// The functions here hold the rules; the widget classes hand them their fields.
// Every function writes into a caller buffer of the given size (the Model's
// per-view text buffer for value and plain texts) and never writes past it.
//
// Values that reach the processing must be finite. Every parser here
// therefore refuses texts that give a value that is not finite ("nan", "inf",
// "1e39" for a float); the float parsers limit the result to the limits they
// are given (FloatLimits; the widgets pass none, so a value outside the
// slider's range is kept), letting a set special value through. Integer
// parsers never wrap: a number beyond 64 bits saturates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/translation.h"  // kFormatCapacity (48)
#include "model/value_widget.h"
#include "model/web_forms.h"

class Widget;

// Longest text a user may type in one update message.
constexpr int32_t kTypedTextMax = 2048;
// Short-text buffers (terminating zero included).
constexpr int32_t kFloatShortTextSize = 5;
constexpr int32_t kIntShortTextSize = 8;
// A typed float (in processing units) outside +-4e19 is refused.
constexpr double kTypedValueLimit = 4e19;
// Longest special-text pattern " (%s)" searched in a settings text.
constexpr int32_t kSpecialPatternMax = 30;

// ---------------------------------------------------------------------------
// ValueText: the text side of a value widget (float, integer, text widgets).
//
// The widget classes derive from it next to their ValueWidget base and
// override what their kind needs. `format` is the displayed (translated)
// format, `format_english` the constructor's format and translation key; both
// hold at most 47 characters.
class ValueText {
public:
    // Copies at most 47 characters of the format (null: empty) into both
    // format buffers. A class whose Widget part comes after ValueText passes
    // null and sets `widget` in its constructor body.
    ValueText(Widget* widget, const char* format);
    ValueText(const ValueText&) = delete;
    ValueText& operator=(const ValueText&) = delete;
    virtual ~ValueText();

    // Virtual operations, in slot order.
    // The widget's value text of the view for value index 5.
    virtual const char* GetText(int32_t view) const;
    virtual int32_t GetTextWidthBase() const;                               // -1
    // A text typed in the view; true when the value changed.
    virtual bool SetFromText(int32_t view, const char* text, bool by_user);  // false
    // Whether SetFromText would refuse the text as holding no value the widget
    // takes (no number, or one its validity test rejects), as against a value
    // that is simply the current one.
    virtual bool RefusesText(const char* text) const;                       // false
    virtual bool IsBlank() const;                                           // false
    virtual bool IsDontStore() const;                                       // false
    virtual int32_t GetHashPartner() const;                                 // -1
    virtual bool SupportsNewline() const;                                   // false
    // Static words of the control (numeric widgets: ValueSource::WriteSliderWords).
    virtual void WriteUpdate(UpdateWords& out);                             // nothing
    // The bare value text of the view (JSON "value", the browser's edit field).
    virtual const char* GetPlainText(int32_t view) const;                   // ""

    // The text value words of the view: value text, plain text (empty when
    // blank), flags word and the stored value's text (write_value_words).
    void WriteValueWords(int32_t view, UpdateWords& out) const;

    Widget* widget;                      // the widget part of the same object; not owned
    char format[kFormatCapacity];        // displayed format
    char format_english[kFormatCapacity];  // format as constructed; translation key
    int32_t text_width = -1;             // widest value text in characters; -1 unmeasured
};

// ---------------------------------------------------------------------------
// Float texts

// Display rounding of a shown value. The first set flag decides; none set
// returns x. Rounding is half away from zero, in single precision.
//   three_digit: >= 10,000 to 100s; >= 1,000 to 10s; >= 100 to 1; >= 10 to 0.1
//   coarse:      > 1,000 to 100s; > 500 to 50s; > 100 to 10s; > 50 to 5s;
//                > 10 to 1; > 5 to 0.2; > 1 to 0.1
//   half:        to 0.5
// Negative values pass three_digit and coarse unchanged.
float round_display_value(bool three_digit, bool coarse, bool half, float x);

// The shown value is value x display_factor x extra_factor + display_offset
// (in float, in that order).
struct FloatScale {
    float display_factor = 1.0f;
    float extra_factor = 1.0f;
    float display_offset = 0.0f;

    float Shown(float value) const { return value * display_factor * extra_factor + display_offset; }
};

// The special texts of a float widget. A text is in force when its pointer is
// not null. Value texts and plain texts compare with the thresholds, settings
// texts with the values themselves.
struct FloatSpecials {
    const char* low_text = nullptr;
    float low_value = 1.17549435e-38f;
    float low_threshold = 1.17549435e-38f;
    const char* high_text = nullptr;
    float high_value = 3.40282347e38f;
    float high_threshold = 3.40282347e38f;
};

// The range a float setting is held in (for FloatDbWidget in offset-by-one
// mode: the unshifted range).
struct FloatLimits {
    float minimum = -3.40282347e38f;
    float maximum = 3.40282347e38f;
};

// False for a value that is not finite. Otherwise clamps v into the limits,
// except that a value at or beyond a set special value on its side (at or
// below the low special value, at or above the high one) becomes that special
// value; returns true.
bool limit_float_value(float& v, const FloatLimits& limits, const FloatSpecials& specials);

struct FloatRounding {
    bool three_digit = false;
    bool coarse = false;
    bool half_steps = false;
};

// The linked formula of the dynamic speed limits: c_value is the current value
// of the multiplier widget, a and b the values of the two linked widgets
// already multiplied by their factors.
struct LinkedFormula {
    float c_value = 1.0f;
    float a = 0.0f;
    float b = 0.0f;
    bool divide = false;
};

// The value text of FloatWidget and FloatRevWidget (special texts are tested by
// the caller): shown value, ratio prefix "x " or "/ " (ratio_mode), display
// rounding, the format (with four numbers X, rounded v, A, B when linked is
// given, else the rounded v), then the '$' marker, sign and unity clean-ups.
// Returns out.
const char* format_float_number(char* out, size_t size, const char* format, float value,
                                const FloatScale& scale, const FloatRounding& rounding,
                                bool ratio_mode, const LinkedFormula* linked);

// Writes the format with its one fixed-point field ("%f", "%.2f", "%+4.1f":
// flag '+', a width, a precision) given x, as snprintf would; "%%" gives '%'.
// False, with out unspecified, for any other field, a second field, a value
// that is not finite or a text that does not fit: the caller then leaves it
// to snprintf.
bool format_one_fixed(char* out, size_t size, const char* format, double x);

// Clean-ups of a printed value text, in place:
// '$' marker: the last '$' after the first character is removed; when the
// characters before it are digits with a decimal point (not at the start of
// the text), trailing zeros and then a bare point are removed ("1.50$ ms" ->
// "1.5 ms", "2.00$ ms" -> "2 ms").
void trim_zero_marker(char* text);
// Sign: a '+' or '-' followed only by '0' and '.' up to a space or the end
// becomes a space ("-0.0 dB" -> " 0.0 dB").
void clean_zero_signs(char* text);
// Unity ratio: an 'x' or '/' followed by a space, "1." and only zeros up to a
// space or the end becomes a space ("x 1.00" -> "  1.00").
void clean_unity_ratio(char* text);

// The plain number rule: "%g"; a negative exponent is written out in fixed
// notation with all its digits (1.5e-05 -> 0.000015), a positive one with
// "%.0f" (2e+06 -> 2000000).
void format_plain_number(char* buffer, size_t size, double x);

// Plain text of FloatWidget, FloatInvDispWidget, FloatRevWidget: the low
// special text at or below its threshold, the high one at or above its
// threshold (high wins), else format_plain_number of the shown value.
const char* format_float_plain(char* out, size_t size, float value, const FloatScale& scale,
                               const FloatSpecials& specials);

// Plain text of FloatDbWidget: specials as above; else the dB of
// (value + 1 when reference <= 0, else value / reference) x extra_factor +
// display_offset, rounded to 0.5 dB; -99 at or below -99 dB and for a
// non-positive ratio.
const char* format_db_plain(char* out, size_t size, float value, float reference,
                            const FloatScale& scale, const FloatSpecials& specials);

// "%.*f" of x with the given decimals, the text snprintf writes (cut to
// size), without its cost for a text that fits.
void format_fixed(char* out, size_t size, double x, int decimals);

// Settings-file text of a float: "%.09f" without trailing zeros and point,
// then " (text)" of the high special text when value >= its value, else of
// the low one when value <= its value.
const char* format_float_entry(char* out, size_t size, float value, const FloatSpecials& specials);
// Its number written through the decimals for every value (format_float_entry
// writes whole numbers below 1e9 without them, as the same text).
const char* format_float_entry_decimals(char* out, size_t size, float value);

// Whether the text starts with a number strtod reads (after white space;
// "inf" and "nan" count: the range tests refuse them) that is a decimal
// number: a hexadecimal one ("0x10") or one with a decimal comma ("12,5",
// which would read as 12) is none.
bool text_starts_with_number(const char* text);
// Whether the number at the start of the text is written in a form no road
// takes: hexadecimal ("0x10", "-0X1p3") or with a decimal comma ("12,5").
bool number_form_refused(const char* text);
// Whether the whole text (spaces around it aside) is one decimal number:
// an optional sign, digits with an optional point and decimals, an optional
// exponent ("25", "-14.5", ".5", "1e30").
bool is_plain_decimal_text(const char* text);

// Settings-file value of a float: the number at the start; a text holding
// " (low text)" gives the low special value, else " (high text)" the high
// one. False (out untouched) for a text with neither a number nor a special
// text, or a result that is not finite; else it is limited (limit_float_value).
bool parse_float_entry(const char* text, const FloatSpecials& specials, const FloatLimits& limits,
                       float& out);

// Longest special text read_back_float_entry takes.
constexpr size_t kReadBackSpecialMax = 1000;
// parse_float_entry of the text format_float_entry writes for `value`, told
// without making the text: `read` and `out` as parse_float_entry gives them.
// False (nothing told) for a value that is not finite or a special text
// longer than kReadBackSpecialMax.
bool read_back_float_entry(float value, const FloatSpecials& specials, const FloatLimits& limits, float& out,
                           bool& read);

// Typed text of FloatWidget, FloatInvDispWidget, FloatRevWidget. False (nothing
// to set) for a text that starts with no number and no special text, or a
// value outside +-4e19 or not finite. A text starting with a special text
// gives its special value; otherwise the number at the start in display units,
// converted back:
// (v - display_offset) / (display_factor x extra_factor), then limited.
bool parse_typed_float(const char* text, const FloatScale& scale, const FloatSpecials& specials,
                       const FloatLimits& limits, float& out);

// Typed text of FloatDbWidget: specials as above; otherwise d dB (float) gives
// b = 10^(d x 0.05) and the value (b x (offset_by_one + reference) -
// (offset_by_one + display_offset)) / extra_factor, then limited. False for a
// text without a number, |d| > 4e19 or a result that is not finite.
bool parse_typed_db(const char* text, float offset_by_one, float reference,
                    const FloatScale& scale, const FloatSpecials& specials,
                    const FloatLimits& limits, float& out);

// Short text of a float: the shown value with "%.Nf", N the exponent (0 when
// negative), in a buffer of at least kFloatShortTextSize bytes (4 characters).
const char* format_float_short(char* out, float value, const FloatScale& scale, int32_t exponent);

// ---------------------------------------------------------------------------
// Integer texts

// The value text of the integer widgets: the format applied to v. Integer
// conversions of the format (d i u o x X, any length) are given the full
// 64-bit value, so large counts show correctly; a format without a conversion
// is printed as it is.
const char* format_int_number(char* out, size_t size, const char* format, int64_t v);

// Plain texts: IntWidget "%lld" of v + offset (the caller adds it); DecWidget
// "%lld" of v; HexWidget "%llX" with colour index 5, else upper-case digits
// zero-padded to the digit count.
const char* format_int_plain(char* out, size_t size, int64_t v);
const char* format_hex_plain(char* out, size_t size, int64_t v, int32_t digits, int32_t colour_index);

// Short texts into a buffer of at least kIntShortTextSize bytes (7 characters):
// decimal "%lld" (IntWidget with the offset added, DecWidget) or "%llx" (hex).
const char* format_int_short(char* out, int64_t v, bool hex);

// Settings-file text of every integer widget: "%lld".
const char* format_int_entry(char* out, size_t size, int64_t v);

// Settings-file value of IntWidget and DecWidget: the decimal number at the
// start (0 without one); saturates at the 64-bit ends.
int64_t parse_int_entry(const char* text);
// Whether strtoll finds a decimal number at the start of the text (and it
// is not of a form number_form_refused names).
bool int_entry_holds_number(const char* text);
// Whether the whole text (spaces around it aside) is one whole decimal
// number with an optional sign.
bool is_decimal_number_text(const char* text);
// Settings-file value of HexWidget, exact for all 64 bits: a decimal integer
// ("-1" and "18446744073709551615" both give all ones); a text in decimal
// floating notation ("1e3", "12.0") is converted from its double value.
// False (out untouched) for a text with no number or one that is not finite.
bool parse_hex_entry(const char* text, int64_t& out);

// Typed text of IntWidget: the decimal number at the start minus the display
// offset (64-bit, saturating). False for a text that starts with no number.
bool parse_typed_int(const char* text, int64_t display_offset, int64_t& out);
// Typed text of DecWidget: the first run of decimal digits anywhere (no sign,
// no offset; saturating). False when there is none.
bool parse_typed_dec(const char* text, int64_t& out);
// Hex digits of a typed text: characters before the first hexadecimal digit
// are skipped, the digits up to the first other character are accumulated
// ("1f" and "#1F" give 31; "0x1F" gives 0). False when there is no digit or
// more than 64 bits of digits (leading zeros do not count).
bool parse_hex_digits(const char* text, uint64_t& out);
// Typed text of HexWidget: parse_hex_digits, then Widget::SetValueByUser
// (view, value); false when no value was read, else its result.
bool parse_hex_text(ValueWidget<int64_t>& widget, int32_t view, const char* text);

// ---------------------------------------------------------------------------
// Update messages of kinds 3 (typed text) and 99 (revert)

// numbers[0] is the command word and numbers[1..count] the data; numbers[1]
// is the kind. `consumed` is the index of the next number to read (2 for these
// kinds: the length word of kind 3) and is advanced past the numbers used.
//
// Kind 3: the length L and L character numbers. A message whose L is negative
// or larger than the numbers received is refused whole (false; consumed moves
// past the end). The text is cut to min(L, text_width, 2048) characters (an
// unmeasured width gives the empty text), unless the widget refuses the
// longer text (ValueText::RefusesText sees it with one character more). When the widget is editable in the
// view and not a tilt control, the result is ValueText::SetFromText (view,
// text, true), else false. A text the widget refuses (ValueText::RefusesText)
// changes nothing, sets *refused (when given) and marks the widget changed in
// the view, so that the reply shows the value in force again.
// Kind 99: when editable in the view, reset allowed and the value differs from
// the stored settings-file value, Widget::SelectValue (view, 2, true) (which
// marks the instance dirty on a change); the result is then
// Widget::IsResetAllowed. Otherwise false.
// Other kinds: false.
bool apply_text_or_revert(ValueText& text_part, int32_t view, int32_t kind, const int32_t* numbers,
                          int32_t count, int32_t& consumed, bool* refused = nullptr);
