#include "model/widgets/int_widget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "model/model.h"
#include "model/widget_types.h"

namespace {

// Size of a value or plain text buffer (at most 8,192 characters and the zero).
constexpr size_t kTextSize = static_cast<size_t>(kModelTextMax) + 1;

// 2^63 and 2^64 as doubles.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// A whole-numbered double as int64, saturated at the 64-bit ends.
int64_t saturate_to_int64(double d) {
    if (d >= kTwo63) return INT64_MAX;
    if (d <= -kTwo63) return INT64_MIN;
    return static_cast<int64_t>(d);
}

}  // namespace

// ---------------------------------------------------------------------------
// IntWidget

IntWidget::IntWidget(Model* model, const Desc& d)
    : ValueSource(nullptr),
      ValueText(nullptr, d.format),
      ValueWidget<int64_t>(model, PartOf(d, d.type, d.key ? check_key8(d.key) : nullptr)),
      minimum(d.minimum),
      maximum(d.maximum),
      position_scale(d.position_scale) {
    ValueSource::widget = this;
    ValueText::widget = this;
    number_kind = NumberKind::Int;
    InitValue(d.value);
}

int64_t IntWidget::GetValue(const IntWidget* widget) {
    return widget ? widget->GetValue(kValueCurrent) : 0;
}

int32_t IntWidget::GetMaximum() const {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(maximum)));
}

IntWidget* IntWidget::SetMinimum(int64_t v) {
    if (v != minimum) {
        minimum = v;
        MarkChangedAll(true);
    }
    return this;
}

void IntWidget::SetDisplayOffset(int64_t offset) {
    if (offset == display_offset) return;
    display_offset = offset;
    MarkChangedAll(true);
}

IntWidget* IntWidget::SetSpecialValueText(int64_t v, const char* text) {
    high_special_text = text;
    high_special_value = v;
    Finish();
    MarkChangedAll(true);
    return this;
}

void IntWidget::SetDefault(int64_t v) {
    if (ValuesEqual(runtime_default, v)) return;
    StoreValue(&runtime_default, v);
    default_changed = true;
    MarkChangedAll(true);
}

double IntWidget::Span() const {
    if (IsUnbounded()) return kTwo64 - 1.0;
    return static_cast<double>(maximum) - static_cast<double>(minimum);
}

int64_t IntWidget::Shown(int64_t v) const {
    return static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(display_offset));
}

char* IntWidget::ValueBuffer(int32_t view) const {
    const int32_t v = view >= 0 && view < kViewCount ? view : 0;
    return model->view_text[v];
}

char* IntWidget::PlainBuffer(int32_t view) const {
    const int32_t v = view >= 0 && view < kViewCount ? view : 0;
    return model->view_text[v] + kModelTextSize / 2;
}

// ---- ValueSource ----------------------------------------------------------------------

float IntWidget::GetPosition(int32_t index) const {
    const double span = Span();
    if (!(span > 0.0)) return 0.0f;  // no steps: every value sits at the left end
    const int64_t v = GetValue(index);
    const double offset = IsUnbounded()
                              ? static_cast<double>(static_cast<uint64_t>(v))
                              : static_cast<double>(v) - static_cast<double>(minimum);
    return static_cast<float>(offset / span);
}

float IntWidget::GetStepCount() const { return static_cast<float>(Span()); }

void IntWidget::SetFromPosition(int32_t view, float position) {
    if (!std::isfinite(position)) return;
    int64_t v;
    if (position >= 1.0f && high_special_text) {
        v = high_special_value;
    } else {
        // The step index in 64 bits, so ranges beyond 2^31 steps keep their values.
        const double steps = std::trunc(Span() * static_cast<double>(position) + 0.5);
        if (IsUnbounded()) {
            const uint64_t u = steps <= 0.0 ? 0
                               : steps >= kTwo64 ? UINT64_MAX
                                                 : static_cast<uint64_t>(steps);
            v = static_cast<int64_t>(u);
        } else {
            const int64_t offset = steps <= 0.0 ? 0 : saturate_to_int64(steps);
            if (__builtin_add_overflow(minimum, offset, &v)) v = INT64_MAX;
        }
    }
    SetValueByUser(view, v);
}

void IntWidget::WriteUpdate(UpdateWords& out) { WriteSliderWords(*this, out); }

// ---- ValueText ------------------------------------------------------------------------

int32_t IntWidget::GetTextWidthBase() const { return text_width_base; }

bool IntWidget::ReadTypedText(const char* text, int64_t& v) const {
    return parse_typed_int(text, display_offset, v);
}

bool IntWidget::SetFromText(int32_t view, const char* text, bool) {
    int64_t v = 0;
    if (!ReadTypedText(text, v)) return false;
    return SetValueByUser(view, v);
}

bool IntWidget::RefusesText(const char* text) const {
    int64_t v = 0;
    return !ReadTypedText(text, v) || !IsValidValue(v);
}

const char* IntWidget::GetPlainText(int32_t view) const {
    return format_int_plain(PlainBuffer(view), kTextSize, Shown(value));
}

// ---- Widget ---------------------------------------------------------------------------

void IntWidget::Finish() {
    const size_t len = std::strlen(GetValueText(0, kValueCurrent));
    const size_t plain = IsBlank() ? 0 : std::strlen(GetPlainText(0));
    int32_t w = static_cast<int32_t>(len) - static_cast<int32_t>(plain) + digits;
    if (high_special_text) w = std::max(w, static_cast<int32_t>(std::strlen(high_special_text)));
    if (w == text_width && digits == text_width_base) return;
    const bool unmeasured = text_width == -1;
    text_width = w;
    text_width_base = digits;
    if (!unmeasured) MarkChangedAll(true);
}

int32_t IntWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    return ApplySliderUpdate(*this, request, numbers, count);
}

void IntWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    WriteValueUpdate(*this, request, out);
}

const char* IntWidget::GetShortValueText() const {
    thread_local char buffer[kIntShortTextSize];
    return format_int_short(buffer, Shown(value), false);
}

float IntWidget::GetValueAsFloat() const {
    if (position_scale == 0) return 0.0f;
    return static_cast<float>(value) / static_cast<float>(position_scale);
}

bool IntWidget::SetValueFromFloat(float x) {
    if (!std::isfinite(x)) return false;
    return ValueWidget<int64_t>::SetValueFromFloat(x);
}

const char* IntWidget::GetEntryValueText(int32_t) const {
    return format_int_entry(text_buffer, kTextSize, value);
}

void IntWidget::Translate() {
    Widget::Translate();
    if (model) translate_value_format(*this, model->Translations(), format_english, format);
}

void IntWidget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    Widget::ExportTexts(file, exported);
    if (model) model->Translations().ExportLine(file, exported, format_english, kKeyFormat);
}

void IntWidget::AppendJson(const WebRequest& request, char* reply) {
    ValueWidget<int64_t>::AppendJson(request, reply);
    append_json_member(reply, "value", IsBlank() ? "" : GetPlainText(request.view));
    append_json_member(reply, "type", "int");
}

// ---- Value operations -----------------------------------------------------------------

bool IntWidget::SetValue(const int64_t& v) {
    int64_t x = v;
    if (high_special_text && x > high_special_value) x = high_special_value;
    return ValueWidget<int64_t>::SetValue(x);
}

const char* IntWidget::FormatValue(int32_t view, const int64_t& v) const {
    char* out = ValueBuffer(view);
    if (high_special_text && v >= high_special_value) {
        std::snprintf(out, kTextSize, "%s", high_special_text);
        return out;
    }
    return format_int_number(out, kTextSize, format, Shown(v));
}

bool IntWidget::IsOwnType() const {
    return type == TYPE_DEC || type == TYPE_HEX || type == TYPE_INT || type == TYPE_LISTMANAGER;
}

bool IntWidget::ValuesEqual(const int64_t& a, const int64_t& b) const { return a == b; }

void IntWidget::StoreValue(int64_t* destination, const int64_t& v) { *destination = v; }

int64_t IntWidget::ParseValue(const char* text) const { return text ? parse_int_entry(text) : 0; }

bool IntWidget::TextHoldsValue(const char* text) const { return int_entry_holds_number(text); }

int64_t IntWidget::ValueFromFloat(float x) const {
    if (!std::isfinite(x)) return value;
    // The eighth guards a value stored a hair below its integer (2.9999 is
    // 3); it is taken toward the sign, so negative values do not lose one.
    const float scaled = x * static_cast<float>(position_scale);
    const float t = std::trunc(scaled + (scaled < 0.0f ? -0.125f : 0.125f));
    int64_t v = saturate_to_int64(static_cast<double>(t));
    if (!IsUnbounded()) v = std::clamp(v, minimum, std::max(minimum, maximum));
    return v;
}

// Every whole number is a value a road may take: one beyond the range is
// held at its nearest end (HeldInRange). A widget without a range takes none.
bool IntWidget::IsValidValue(const int64_t&) const { return minimum <= maximum; }

bool IntWidget::SetFromJson(const WebRequest& request, const char* text) {
    if (text && !is_decimal_number_text(text)) return false;
    return ValueWidget<int64_t>::SetFromJson(request, text);
}

int64_t IntWidget::HeldInRange(const int64_t& v) const {
    if (IsUnbounded() || maximum < minimum || v == base_default || v == runtime_default) return v;
    return std::clamp(v, minimum, maximum);
}

// ---------------------------------------------------------------------------
// DecWidget

namespace {

int64_t decimal_maximum(int32_t digits) {
    if (digits <= 0) return 0;
    return saturate_to_int64(std::trunc(std::pow(10.0, digits) - 1.0));
}

int64_t hex_maximum(int32_t digits) {
    if (digits <= 0) return 0;
    if (digits >= 16) return -1;  // all 64 bits
    return static_cast<int64_t>((uint64_t{1} << (4 * digits)) - 1);
}

// The IntWidget part of a decimal or hexadecimal widget: its range runs from 0
// to the largest number of its digits, which also scales the slider.
template <class DigitDesc>
IntWidget::Desc digit_widget_desc(const DigitDesc& d, int32_t type, int64_t maximum) {
    return {.views = d.views,
            .id = d.id,
            .type = type,
            .label = d.label,
            .key = d.key,
            .section = d.section,
            .name = d.name,
            .minimum = 0,
            .maximum = maximum,
            .value = d.value,
            .format = d.format,
            .position_scale = maximum};
}

}  // namespace

DecWidget::DecWidget(Model* model, const Desc& d)
    : IntWidget(model, digit_widget_desc(d, TYPE_DEC, decimal_maximum(d.digits))) {
    digits = d.digits;
}

const char* DecWidget::GetShortValueText() const {
    thread_local char buffer[kIntShortTextSize];
    return format_int_short(buffer, value, false);
}

bool DecWidget::ReadTypedText(const char* text, int64_t& v) const { return parse_typed_dec(text, v); }

const char* DecWidget::GetPlainText(int32_t view) const {
    return format_int_plain(PlainBuffer(view), kTextSize, value);
}

bool DecWidget::IsOwnType() const { return type == TYPE_DEC; }

// ---------------------------------------------------------------------------
// HexWidget

HexWidget::HexWidget(Model* model, const Desc& d)
    : IntWidget(model, digit_widget_desc(d, TYPE_HEX, hex_maximum(d.digits))),
      colour_index(d.colour_index) {
    digits = d.digits;
}

const char* HexWidget::GetShortValueText() const {
    thread_local char buffer[kIntShortTextSize];
    return format_int_short(buffer, value, true);
}

bool HexWidget::ReadTypedText(const char* text, int64_t& v) const {
    uint64_t u = 0;
    if (!parse_hex_digits(text, u)) return false;
    v = static_cast<int64_t>(u);
    return true;
}

const char* HexWidget::GetPlainText(int32_t view) const {
    return format_hex_plain(PlainBuffer(view), kTextSize, value, digits, colour_index);
}

int64_t HexWidget::ParseValue(const char* text) const {
    int64_t v = 0;
    if (!text || !parse_hex_entry(text, v)) return value;
    return v;
}

bool HexWidget::TextHoldsValue(const char* text) const {
    int64_t v = 0;
    return text && parse_hex_entry(text, v);
}

bool HexWidget::SetFromJson(const WebRequest& request, const char* text) {
    return IntWidget::SetFromJson(request, text);
}

bool HexWidget::IsOwnType() const { return type == TYPE_HEX; }

bool HexWidget::IsValidValue(const int64_t& v) const {
    const uint64_t u = static_cast<uint64_t>(v);
    return static_cast<uint64_t>(minimum) <= u && u <= static_cast<uint64_t>(maximum);
}

bool HexWidget::SetValueFromFloat(float x) {
    if (!std::isfinite(x)) return false;
    if (digits >= 16) return false;  // a float cannot carry 64 bits
    if (digits == 6) {
        // Colours come back from the browser through a float: a difference of
        // one is rounding, not a new colour.
        const uint64_t t = static_cast<uint64_t>(ValueFromFloat(x));
        const uint64_t c = static_cast<uint64_t>(value);
        if ((t > c ? t - c : c - t) < 2) return false;
    }
    return IntWidget::SetValueFromFloat(x);
}
