/*
 * Implements a slider for a float value and three subclasses that change its text or its mapping.
 * Input comes as a slider position, typed text, a settings entry or JSON. Positions and typed text
 * go through SetValueByUser, while entries are first held in the range. Values at or beyond a
 * threshold count as a special value and show its text. The range setters keep an effective range
 * that the slider functions read. FloatDbWidget also keeps logarithms of it, to be refreshed after
 * each range change. Formatted texts go to per-view buffers of the model, so a later call can
 * overwrite them.
 */
#include "model/widgets/float_widget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "model/model.h"
#include "model/widget_types.h"

namespace {

// Size of a value or plain text buffer (at most 8,192 characters and the zero).
constexpr size_t kTextSize = static_cast<size_t>(kModelTextMax) + 1;

// The FloatWidget descriptor of a subclass's descriptor: the subclass's type
// code and a slider that is neither reversed nor in ratio mode.
template <typename SubDesc>
FloatWidget::Desc float_desc(const SubDesc& d, int32_t type) {
    // SubDesc needs each member named here, and the initialisers must stay in the declaration
    // order of FloatWidget::Desc or this does not compile.
    return FloatWidget::Desc{.views = d.views,
                             .id = d.id,
                             .type = type,
                             .label = d.label,
                             .key = d.key,
                             .section = d.section,
                             .name = d.name,
                             .minimum = d.minimum,
                             .maximum = d.maximum,
                             .value = d.value,
                             .format = d.format,
                             .exponent_code = d.exponent_code,
                             .display_factor = d.display_factor,
                             .position_scale = d.position_scale,
                             .curve_power = d.curve_power,
                             .reversed = false,
                             .ratio_mode = false};
}

// The value moved by 1e-6 of its magnitude in the given direction; 0 and 1
// stay exact, so "off" at 0 only catches 0 and below.
float special_threshold(float v, float direction) {
    if (v == 0.0f || v == 1.0f) return v;
    // fabs keeps the direction right for negative values: -100 with direction 1 gives -99.9999. A
    // value that arithmetic left a hair above -100 therefore still passes the test x <= threshold.
    return v + direction * std::fabs(v) * 1e-6f;
}

}  // namespace

// Splits a packed code into an exponent and at most one rounding flag. The bands are tested from
// the highest down, so the order of the branches matters; a code below them all is the plain
// exponent and may be negative.
ExponentCode decode_exponent_code(int32_t code) {
    ExponentCode c;
    if (code > 0x11FFFF9B) {
        c.three_digit = true;
        c.exponent = code - kExponentThreeDigit;
    } else if (code >= 0x10FFFF9C) {
        c.coarse = true;
        c.exponent = code - kExponentCoarse;
    } else if (code >= 0x0FFFFF9C) {
        c.half_steps = true;
        c.exponent = code - kExponentHalfSteps;
    } else {
        c.exponent = code;
    }
    return c;
}

// ---------------------------------------------------------------------------
// FloatWidget

FloatWidget::FloatWidget(Model* model, const Desc& d)
    : ValueSource(nullptr),
      ValueText(nullptr, d.format),
      ValueWidget<float>(model, PartOf(d, d.type, d.key ? check_key8(d.key) : nullptr)),
      minimum(d.minimum),
      maximum(d.maximum),
      hold_minimum(d.minimum),
      hold_maximum(d.maximum),
      effective_minimum(d.minimum),
      effective_maximum(d.maximum),
      position_scale(d.position_scale),
      curve_power(std::fabs(d.curve_power)),
      display_factor(d.display_factor),
      reversed(d.reversed),
      ratio_mode(d.ratio_mode) {
    // Both bases were constructed with a null widget and get their pointer back to this object
    // here, before InitValue runs.
    ValueSource::widget = this;
    ValueText::widget = this;
    number_kind = NumberKind::Float;
    const ExponentCode code = decode_exponent_code(d.exponent_code);
    three_digit_rounding = code.three_digit;
    coarse_rounding = code.coarse;
    half_steps = code.half_steps;
    exponent = code.exponent;
    // Exponent 0 gives 1 and exponent -2 gives 0.01. The step counts are computed from this scale,
    // so it must change together with the exponent.
    exponent_scale = std::pow(10.0f, static_cast<float>(exponent));
    // Comes last, when range and rounding are set. Virtual calls made during this constructor
    // reach the FloatWidget versions, even while a subclass is being built.
    InitValue(d.value);
}

// Changes just the shown number; the stored value stays. The early return avoids marking the
// widget changed when nothing differs.
void FloatWidget::SetDisplayOffset(float offset) {
    if (offset == display_offset) return;
    display_offset = offset;
    MarkChangedAll(true);
}

void FloatWidget::SetDisplayFactor(float factor) {
    if (factor == extra_factor) return;
    extra_factor = factor;
    MarkChangedAll(true);
}

// Moves the slider's lower end without touching the current value.
void FloatWidget::SetMinimum(float v) {
    if (v == minimum) return;
    minimum = v;
    // The hold range only widens. With a minimum of 0, raising it to 10 leaves hold_minimum at 0,
    // so a saved 5 is still accepted; lowering it to -5 moves hold_minimum to -5. Subtracting
    // range_shift turns a range field of the offset-by-one mode back into a plain value.
    hold_minimum = std::min(hold_minimum, v - range_shift);
    // With a special text the slider range starts at the special value if that lies higher:
    // minimum 0 and special value 2 give 2.
    effective_minimum = low_special_text ? std::max(minimum, low_special_value) : minimum;
    MarkChangedAll(true);
}

// The mirror of SetMinimum: hold_maximum can only grow, and the effective maximum is the lower of
// the maximum and the special value.
void FloatWidget::SetMaximum(float v) {
    if (v == maximum) return;
    maximum = v;
    hold_maximum = std::max(hold_maximum, v - range_shift);
    effective_maximum = high_special_text ? std::min(maximum, high_special_value) : maximum;
    MarkChangedAll(true);
}

// Keeps the pointer and not a copy, so the text must outlive its use here. The current value is
// not moved, even if it now lies beyond the threshold; EntryValue allows for that when saving.
void FloatWidget::SetLowSpecialText(const char* text, float v) {
    low_special_value = v;
    low_threshold = special_threshold(v, 1.0f);
    low_special_text = text;
    effective_minimum = std::max(minimum, v);
    // Needs the new text in place, because the measured width must have room for it.
    Finish();
    MarkChangedAll(true);
}

void FloatWidget::SetHighSpecialText(const char* text, float v) {
    high_special_value = v;
    // The high threshold lies below the value: 20000 gives about 19999.98, and everything from
    // there up shows the text.
    high_threshold = special_threshold(v, -1.0f);
    high_special_text = text;
    effective_maximum = std::min(maximum, v);
    Finish();
    MarkChangedAll(true);
}

// Stores the pointers without owning them; FormatNumber reads their current values on each call,
// so the linked widgets must live as long as this one is formatted. Any of them may be null.
void FloatWidget::SetLinkedWidgets(FloatWidget* a, float fa, FloatWidget* b, float fb,
                                   FloatWidget* c, bool divide) {
    linked_on = true;
    linked_a = a;
    factor_a = fa;
    linked_b = b;
    factor_b = fb;
    linked_c = c;
    linked_divide = divide;
}

// True while the current value lies strictly between the special values that have a text. It
// compares with the exact values, not the thresholds; a value equal to one of them gives false.
// Without special texts the result is true.
bool FloatWidget::IsWithinLinkedLimits() const {
    if (low_special_text && !(value > low_special_value)) return false;
    if (high_special_text && !(value < high_special_value)) return false;
    return true;
}

// Changes the base default, not the current value.
void FloatWidget::SetValueChecked(float v) {
    if (ValuesEqual(base_default, v)) return;
    // Visibility must be read before the store; comparing it afterwards tells whether a redraw is
    // due as well.
    const bool before = IsShown();
    StoreValue(&base_default, v);
    MarkChangedAll(true);
    if (IsShown() != before) MarkRedraw(-1, true);
}

// Sets the run-time default alone and leaves the current value as it is. HeldInRange lets this
// default through even when it lies outside the range.
void FloatWidget::SetDefault(float v) {
    if (ValuesEqual(runtime_default, v)) return;
    StoreValue(&runtime_default, v);
    default_changed = true;
    MarkChangedAll(true);
}

// False for null and for a widget whose value is not a float, since the cast yields null for both.
// Negative values also count as near zero.
bool FloatWidget::IsNearZero(Widget* widget) {
    const auto* w = dynamic_cast<const ValueWidget<float>*>(widget);
    if (!w) return false;
    return w->GetValue(kValueCurrent) <= kWaveOffInterval;
}

// A view outside the valid range falls back to view 0. The buffer belongs to the model and is
// shared by its widgets, so copy a text that must survive the next formatting call for that view.
char* FloatWidget::ValueBuffer(int32_t view) const {
    const int32_t v = view >= 0 && view < kViewCount ? view : 0;
    return model->view_text[v];
}

// Uses the second half of the view's buffer, so the formatted text and the plain text of one view
// can be held at the same time.
char* FloatWidget::PlainBuffer(int32_t view) const {
    const int32_t v = view >= 0 && view < kViewCount ? view : 0;
    return model->view_text[v] + kModelTextSize / 2;
}

FloatSpecials FloatWidget::Specials() const {
    FloatSpecials s;
    s.low_text = low_special_text;
    s.low_value = low_special_value;
    s.low_threshold = low_threshold;
    s.high_text = high_special_text;
    s.high_value = high_special_value;
    s.high_threshold = high_threshold;
    return s;
}

// Built afresh on each call, so the mapping functions see the range as it is now. The slider spans
// the effective range, not minimum to maximum.
FloatSliderRange FloatWidget::SliderRange() const {
    FloatSliderRange r;
    r.effective_minimum = effective_minimum;
    r.effective_maximum = effective_maximum;
    r.curve_power = curve_power;
    r.reversed = reversed;
    r.ratio_mode = ratio_mode;
    r.low_special = low_special_text != nullptr;
    r.low_special_value = low_special_value;
    r.high_special = high_special_text != nullptr;
    r.high_special_value = high_special_value;
    return r;
}

// Null means that x is to be shown as a number. The low text wins if both thresholds match. NaN
// matches neither.
const char* FloatWidget::SpecialTextFor(float x) const {
    if (low_special_text && x <= low_threshold) return low_special_text;
    if (high_special_text && x >= high_threshold) return high_special_text;
    return nullptr;
}

const char* FloatWidget::FormatNumber(int32_t view, float x) const {
    LinkedFormula linked;
    if (linked_on) {
        // An absent widget contributes a neutral value: 1 for c, and 0 for a and b.
        linked.c_value = linked_c ? linked_c->GetValue(kValueCurrent) : 1.0f;
        linked.a = linked_a ? linked_a->GetValue(kValueCurrent) * factor_a : 0.0f;
        linked.b = linked_b ? linked_b->GetValue(kValueCurrent) * factor_b : 0.0f;
        linked.divide = linked_divide;
    }
    FloatRounding rounding;
    rounding.three_digit = three_digit_rounding;
    rounding.coarse = coarse_rounding;
    rounding.half_steps = half_steps;
    return format_float_number(ValueBuffer(view), kTextSize, format, x, Scale(), rounding,
                               ratio_mode, linked_on ? &linked : nullptr);
}

float FloatWidget::ValueToPosition(float x) const { return float_value_to_position(SliderRange(), x); }

float FloatWidget::PositionToValue(float p) const { return float_position_to_value(SliderRange(), p); }

// ---- ValueSource ----------------------------------------------------------------------

float FloatWidget::GetPosition(int32_t index) const { return ValueToPosition(GetValue(index)); }

float FloatWidget::GetStepCount() const {
    return float_step_count(effective_minimum, effective_maximum, ratio_mode, exponent_scale,
                            display_factor, half_steps);
}

// The user route, as for typed text, so the position is turned into a value and then handled by
// the same rules.
void FloatWidget::SetFromPosition(int32_t view, float position) {
    SetValueByUser(view, PositionToValue(position));
}

void FloatWidget::GetStepSizes(int32_t& s1, int32_t& s2, int32_t& s3) {
    float_step_sizes(round_to_int(GetStepCount()), s1, s2, s3);
}

void FloatWidget::WriteUpdate(UpdateWords& out) { WriteSliderWords(*this, out); }

// ---- ValueText ------------------------------------------------------------------------

int32_t FloatWidget::GetTextWidthBase() const { return text_width_base; }

bool FloatWidget::ReadTypedText(const char* text, float& v) const {
    return parse_typed_float(text, Scale(), Specials(), FloatLimits{}, v);
}

// The last parameter is ignored. Unreadable text returns false and leaves the value alone.
bool FloatWidget::SetFromText(int32_t view, const char* text, bool) {
    float v = 0.0f;
    // Typed numbers are checked by SetValueByUser (IsValidValue), so a number
    // on the wrong side of zero is refused rather than moved to the nearest end.
    if (!ReadTypedText(text, v)) return false;
    return SetValueByUser(view, v);
}

// Tells in advance whether SetFromText would fail on the text or the sign, without changing
// anything. Both use ReadTypedText, so they agree on what can be read.
bool FloatWidget::RefusesText(const char* text) const {
    float v = 0.0f;
    return !ReadTypedText(text, v) || !IsValidValue(v);
}

const char* FloatWidget::GetPlainText(int32_t view) const {
    return format_float_plain(PlainBuffer(view), kTextSize, value, Scale(), Specials());
}

// ---- Widget ---------------------------------------------------------------------------

void FloatWidget::Finish() {
    const size_t len = std::strlen(GetValueText(0, kValueCurrent));
    const size_t plain = IsBlank() ? 0 : std::strlen(GetPlainText(0));
    // The characters around the number, plus a fixed room for the number itself. A text of 8
    // characters with a plain number of 5 and exponent 2 gives 8 - 5 + 2 + 39 = 44, against a base
    // of 41. Longer special texts raise the width below.
    int32_t w = static_cast<int32_t>(len) - static_cast<int32_t>(plain) + exponent + 39;
    if (high_special_text) w = std::max(w, static_cast<int32_t>(std::strlen(high_special_text)));
    if (low_special_text) w = std::max(w, static_cast<int32_t>(std::strlen(low_special_text)));
    const int32_t base = exponent + 39;
    if (w == text_width && base == text_width_base) return;
    // A width of -1 means never measured. The first measurement is stored silently; later ones
    // mark the widget changed for the views.
    const bool unmeasured = text_width == -1;
    text_width = w;
    text_width_base = base;
    if (!unmeasured) MarkChangedAll(true);
}

int32_t FloatWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    return ApplySliderUpdate(*this, request, numbers, count);
}

void FloatWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    WriteValueUpdate(*this, request, out);
}

float FloatWidget::EntryValue() const {
    // A value beyond a special threshold (a start value the page set before
    // its special text) is written as the special value it stands for: that
    // is what reading the text back gives, so a saved file reads back as
    // written.
    float x = value;
    if (low_special_text && x <= low_threshold) x = low_special_value;
    if (high_special_text && x >= high_threshold) x = high_special_value;
    return x;
}

const char* FloatWidget::GetEntryValueText(int32_t) const {
    return format_float_entry(text_buffer, kTextSize, EntryValue(), Specials());
}

// One buffer per thread serves all float widgets, so the next call on the same thread overwrites
// the result, even when made on another widget.
const char* FloatWidget::GetShortValueText() const {
    thread_local char buffer[kFloatShortTextSize];
    return format_float_short(buffer, value, Scale(), exponent);
}

// Scales the value and, for a range that starts below zero, centres it on 0.5. With position_scale
// 10 and minimum -5, the value 2.5 gives 0.75 and -5 gives 0. ValueFromFloat undoes this, so both
// must change together; position_scale must not be 0.
float FloatWidget::GetValueAsFloat() const {
    float x = value / position_scale;
    if (minimum < 0.0f) x += 0.5f;
    return x;
}

void FloatWidget::Translate() {
    Widget::Translate();
    // Starts from the English format each time, not from the last translation, so the language can
    // be switched repeatedly.
    if (model) translate_value_format(*this, model->Translations(), format_english, format);
}

void FloatWidget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    Widget::ExportTexts(file, exported);
    if (model) model->Translations().ExportLine(file, exported, format_english, kKeyFormat);
}

void FloatWidget::AppendJson(const WebRequest& request, char* reply) {
    ValueWidget<float>::AppendJson(request, reply);
    append_json_member(reply, "value", IsBlank() ? "" : GetPlainText(request.view));
    append_json_member(reply, "type", "float");
}

bool FloatWidget::SetFromJson(const WebRequest& request, const char* text) {
    if (text) {
        const char* open = std::strstr(text, " (");
        const std::string number = open ? std::string(text, static_cast<size_t>(open - text)) : std::string(text);
        const size_t length = std::strlen(text);
        if (!is_plain_decimal_text(number.c_str()) || (open && (length < 2 || text[length - 1] != ')'))) return false;
    }
    return ValueWidget<float>::SetFromJson(request, text);
}

// ---- Value operations -----------------------------------------------------------------

bool FloatWidget::SetValue(const float& v) {
    float x = v;
    if (low_special_text && x <= low_threshold) x = low_special_value;
    if (high_special_text && x >= high_threshold) x = high_special_value;
    // Tested after the special values on purpose: minus infinity becomes the low special value if
    // there is one, and is refused otherwise. NaN fails both comparisons above and is refused
    // here.
    if (!std::isfinite(x)) return false;
    return ValueWidget<float>::SetValue(x);
}


const char* FloatWidget::FormatValue(int32_t view, const float& x) const {
    if (const char* special = SpecialTextFor(x)) {
        char* out = ValueBuffer(view);
        // Printing through a %s field keeps a percent sign in the special text literal.
        std::snprintf(out, kTextSize, "%s", special);
        return out;
    }
    return FormatNumber(view, x);
}

// Relies on the numeric order of the type codes: any code between TYPE_FLOAT and TYPE_FLOATREV
// counts as a float widget here.
bool FloatWidget::IsOwnType() const {
    return (type >= TYPE_FLOAT && type <= TYPE_FLOATREV) || type == TYPE_TILT;
}

// Exact comparison without tolerance. NaN differs from itself, so it never counts as unchanged.
bool FloatWidget::ValuesEqual(const float& a, const float& b) const { return a == b; }

void FloatWidget::StoreValue(float* destination, const float& v) { *destination = v; }

bool FloatWidget::KeepEntryValue(int32_t entry) {
    // What ParseValue would read from GetEntryValueText, told without the text.
    float v = 0.0f;
    bool read = false;
    // False here means that the read-back could not be told without the text, so the base class
    // does the work.
    if (!read_back_float_entry(EntryValue(), Specials(), FloatLimits{}, v, read))
        return ValueWidget<float>::KeepEntryValue(entry);
    // NaN stands for an entry that cannot be read, as in ParseValue. The range is applied here
    // because this path does not go through SetEntryFromText.
    return SetEntryValue(read ? HeldInRange(v) : std::numeric_limits<float>::quiet_NaN());
}

// Returns NaN for null or unreadable text. TextHoldsValue relies on that, and also rejects an
// infinite result.
float FloatWidget::ParseValue(const char* text) const {
    float v = 0.0f;
    // The number as written (SetEntryFromText holds it in the range).
    if (!text || !parse_float_entry(text, Specials(), FloatLimits{}, v))
        return std::numeric_limits<float>::quiet_NaN();
    return v;
}

bool FloatWidget::TextHoldsValue(const char* text) const { return std::isfinite(ParseValue(text)); }

float FloatWidget::ValueFromFloat(float x) const {
    return (minimum < 0.0f ? x - 0.5f : x) * position_scale;
}

// Clamps a read value to the hold range, with exceptions tested first. For a hold range of 0 to
// 100, 150 becomes 100, but stays 150 if it is one of the defaults or lies at or beyond a special
// threshold. Values that are not finite pass through unchanged.
float FloatWidget::HeldInRange(const float& x) const {
    if (!std::isfinite(x)) return x;
    if (low_special_text && x <= low_threshold) return x;
    if (high_special_text && x >= high_threshold) return x;
    if (x == base_default || x == runtime_default) return x;
    // std::clamp is undefined when the lower bound exceeds the upper one, so a reversed range
    // leaves x as it is.
    if (!(hold_minimum <= hold_maximum)) return x;
    return std::clamp(x, hold_minimum, hold_maximum);
}

// Checks the sign, not the range. For 1 to 10, 500 is valid and -1 is not; a range on both sides
// of zero takes any finite number. For -60 to 0, 3 is refused unless it is exactly a special value
// with a text.
bool FloatWidget::IsValidValue(const float& x) const {
    if (!std::isfinite(x)) return false;
    if (minimum >= 0.0f) return x >= 0.0f;
    if (maximum > 0.0f) return true;
    if (x <= 0.0f) return true;
    return (low_special_text && x == low_special_value) ||
           (high_special_text && x == high_special_value);
}

// ---------------------------------------------------------------------------
// FloatDbWidget

FloatDbWidget::FloatDbWidget(Model* model, const Desc& d)
    : FloatWidget(model, float_desc(d, TYPE_FLOATDB)),
      offset_by_one(d.reference == 0.0f ? 1.0f : 0.0f),
      reference(d.reference) {
    // Decides whether the range suits a decibel slider. If not, the range stays as described and
    // the slider works like that of FloatWidget, while the text still shows a level.
    const DbRangeFit fit = fit_db_range(minimum, maximum, reference, high_special_text != nullptr,
                                        high_special_value);
    db_mapping = fit.db_mapping;
    if (db_mapping) {
        zero_minimum = fit.zero_minimum;
        if (fit.minimum_changed) {
            minimum = fit.minimum;
            effective_minimum = fit.effective_minimum;
            MarkChangedAll(true);
        }
        if (fit.maximum_changed) {
            maximum = fit.maximum;
            effective_maximum = fit.effective_maximum;
            MarkChangedAll(true);
        }
        // The fitted range fields hold value + 1 in the offset-by-one mode.
        range_shift = offset_by_one;
    }
    // Must follow the fitting above, since the logarithms are taken from the fitted range.
    RefreshLogarithms();
}

// A range end of 0 gives minus infinity and a negative one NaN. The position functions use these
// fields only while db_mapping is set.
void FloatDbWidget::RefreshLogarithms() {
    log2_minimum = std::log2(minimum);
    log2_maximum = std::log2(maximum);
    log2_effective_minimum = std::log2(effective_minimum);
    log2_effective_maximum = std::log2(effective_maximum);
}

// Like the three setters below, it refreshes after the base class has updated the effective range.
// Without that, positions would still be mapped over the old range.
void FloatDbWidget::SetMinimum(float v) {
    FloatWidget::SetMinimum(v);
    RefreshLogarithms();
}

void FloatDbWidget::SetMaximum(float v) {
    FloatWidget::SetMaximum(v);
    RefreshLogarithms();
}

void FloatDbWidget::SetLowSpecialText(const char* text, float v) {
    FloatWidget::SetLowSpecialText(text, v);
    RefreshLogarithms();
}

void FloatDbWidget::SetHighSpecialText(const char* text, float v) {
    FloatWidget::SetHighSpecialText(text, v);
    RefreshLogarithms();
}

DbSliderRange FloatDbWidget::DbRange() const {
    DbSliderRange r;
    r.offset_by_one = Shift();
    r.log2_effective_minimum = log2_effective_minimum;
    r.log2_effective_maximum = log2_effective_maximum;
    r.effective_minimum = effective_minimum;
    r.effective_maximum = effective_maximum;
    r.zero_minimum = zero_minimum;
    r.step_count = GetStepCount();
    r.low_special = low_special_text != nullptr;
    r.low_special_value = low_special_value;
    r.high_special = high_special_text != nullptr;
    r.high_special_value = high_special_value;
    return r;
}

// Must take the same branch as PositionToValue, or a slider position would not lead back to its
// value.
float FloatDbWidget::ValueToPosition(float x) const {
    return db_mapping ? db_value_to_position(DbRange(), x) : FloatWidget::ValueToPosition(x);
}

float FloatDbWidget::PositionToValue(float p) const {
    return db_mapping ? db_position_to_value(DbRange(), p) : FloatWidget::PositionToValue(p);
}

float FloatDbWidget::GetStepCount() const {
    if (!db_mapping) return FloatWidget::GetStepCount();
    return db_step_count(effective_minimum, effective_maximum, exponent_scale, half_steps);
}

void FloatDbWidget::GetStepSizes(int32_t& s1, int32_t& s2, int32_t& s3) {
    db_step_sizes(exponent, round_to_int(GetStepCount()), s1, s2, s3);
}

bool FloatDbWidget::ReadTypedText(const char* text, float& v) const {
    return parse_typed_db(text, offset_by_one, reference, Scale(), Specials(), FloatLimits{}, v);
}

const char* FloatDbWidget::GetPlainText(int32_t view) const {
    return format_db_plain(PlainBuffer(view), kTextSize, value, reference, Scale(), Specials());
}

// Shows the value as a level in decibels relative to the reference. With reference 1, 0.5 gives
// about -6.02; with reference 0 the value is a change around 1, so 1 gives 20 * log10(2), about
// 6.02, both before rounding.
const char* FloatDbWidget::FormatValue(int32_t view, const float& x) const {
    char* out = ValueBuffer(view);
    if (const char* special = SpecialTextFor(x)) {
        std::snprintf(out, kTextSize, "%s", special);
        return out;
    }
    const float c = reference <= 0.0f ? x + 1.0f : x / reference;
    // The floor of the display, kept for a ratio of zero or below, which has no logarithm.
    float g = -100.0f;
    if (c > 0.0f) {
        // A negative display offset can push the sum to zero or below; 1e-9 keeps the logarithm
        // finite. It would give -180, which the next line lifts to -100.
        const float level = std::max(c * extra_factor + display_offset, 1e-9f);
        g = std::max(20.0f * std::log10(level), -100.0f);
        g = round_display_value(false, false, true, g);
    }
    // A format of one field takes only the level.
    if (!format_one_fixed(out, kTextSize, format, static_cast<double>(g)))
        std::snprintf(out, kTextSize, format, static_cast<double>(g), static_cast<double>(Scale().Shown(x)));
    // A level such as -0.04 printed with one decimal reads -0.0, so this works on the finished
    // text, not on the number.
    clean_zero_signs(out);
    return out;
}

bool FloatDbWidget::IsOwnType() const { return type == TYPE_FLOATDB; }

// ---------------------------------------------------------------------------
// FloatInvDispWidget

FloatInvDispWidget::FloatInvDispWidget(Model* model, const Desc& d)
    : FloatWidget(model, float_desc(d, TYPE_FLOATINVDISP)), inverse_numerator(d.inverse_numerator) {}

// Prints the scaled value and its inverse, so the format needs two floating-point fields in that
// order. Numerator 1000 and x 4 give 250 as the second. An x of zero or below is divided as 1e-6,
// which avoids a division by zero.
const char* FloatInvDispWidget::FormatValue(int32_t view, const float& x) const {
    char* out = ValueBuffer(view);
    std::snprintf(out, kTextSize, format, static_cast<double>(x * display_factor),
                  static_cast<double>(inverse_numerator / std::max(x, 1e-6f)));
    return out;
}

bool FloatInvDispWidget::IsOwnType() const { return type == TYPE_FLOATINVDISP; }

// ---------------------------------------------------------------------------
// FloatRevWidget

FloatRevWidget::FloatRevWidget(Model* model, const Desc& d)
    : FloatWidget(model, float_desc(d, TYPE_FLOATREV)) {}

// Replaces the mapping in both directions; the two functions must stay inverses of each other, as
// GetPosition uses one and SetFromPosition the other.
float FloatRevWidget::ValueToPosition(float x) const { return rev_value_to_position(SliderRange(), x); }

float FloatRevWidget::PositionToValue(float p) const { return rev_position_to_value(SliderRange(), p); }

bool FloatRevWidget::IsOwnType() const { return type == TYPE_FLOATREV; }
