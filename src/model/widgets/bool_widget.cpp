/*
 * Holds an on/off setting as a byte of 0 or 1 and converts it to and from the browser's numbers,
 * JSON, texts and floats. Input is reduced to 0 or 1 before it is stored, whichever channel it
 * comes through. Direct changes run through SetValue, which filters, to ApplyValue, which stores
 * and raises the marks; WriteUpdateIfChanged later takes a view's mark and sends the value. The
 * inverted display is a separate flag for the browser and leaves the stored value as it is.
 */
#include "model/widgets/bool_widget.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "model/widget_types.h"

BoolWidget::BoolWidget(Model* model, const Desc& d)
    : ValueWidget<uint8_t>(model, PartOf(d, TYPE_BOOL, d.key)),
      style(d.style),
      show_inverted(d.show_inverted) {
    // number_widget_cast<BoolWidget> returns null for a widget without this tag.
    number_kind = NumberKind::Bool;
    InitValue(d.value ? 1 : 0);
    if (style == kBoolStatus) {
        editable_master = false;
        saved = false;
    }
}

// Touches only the default; the current value stays, even if it equalled the old default.
void BoolWidget::SetDefault(bool v) {
    const uint8_t b = v ? 1 : 0;
    if (b == runtime_default) return;
    default_changed = true;
    runtime_default = b;
    RaiseAll(changed);
    value_source = kSourceDirect;
}

bool BoolWidget::ApplyValue(bool v) {
    // Read before the store, since the redraw depends on comparing the shown state on both sides
    // of it.
    const bool before = IsShown();
    value = v ? 1 : 0;
    RaiseAll(changed);
    value_source = kSourceDirect;
    if (IsShown() != before) MarkRedraw(-1, true);
    return true;
}

// False means nothing was stored, either because the value is the same or because changes are not
// allowed.
bool BoolWidget::SetValue(const uint8_t& v) {
    if (ValuesEqual(value, v)) return false;
    if (!change_allowed) return false;
    return ApplyValue(v != 0);
}

// ---- Web channels -------------------------------------------------------------------------

int32_t BoolWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    CommandReader reader(numbers, count);
    int32_t number = 0;
    if (!reader.Take(number)) return 0;
    // Any non-zero number counts as on, so 2 and -1 both become 1.
    const uint8_t v = number != 0 ? 1 : 0;
    if (!IsEditable(request.view)) return 0;
    return SetValueByUser(request.view, v) ? 1 : 0;
}

void BoolWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    // Taken before the test for a full reply, so that such a reply uses up the mark too and the
    // value is not sent again.
    const bool was_changed = TakeChanged(request.view);
    if (was_changed || request.full_reply) out.Put(value ? 1 : 0);
}

// A null text is accepted and changes nothing. " yes " is trimmed and raised to "YES", then passed
// on as "1"; a text of spaces only becomes empty and is refused.
bool BoolWidget::SetFromJson(const WebRequest& request, const char* text) {
    if (!text) return true;
    std::string word(text);
    word.erase(0, word.find_first_not_of(' '));
    word.erase(word.find_last_not_of(' ') + 1);
    // The cast to unsigned char is needed because toupper is undefined for negative characters.
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word != "0" && word != "1" && word != "YES" && word != "NO") return false;
    // The words become digits here because ParseValue finds no digit in "YES" and would return 0.
    return ValueWidget<uint8_t>::SetFromJson(request, word == "YES" ? "1" : word == "NO" ? "0" : word.c_str());
}

void BoolWidget::WriteUpdate(UpdateWords& out) { out.Put(show_inverted ? 1 : 0); }

int32_t BoolWidget::GetWebType() const {
    switch (style) {
    case kBoolCheckBox: return WEBTYPE_BOOL_CHECK;
    case kBoolSwitch: return WEBTYPE_BOOL_SWITCH;
    case kBoolStatus: return WEBTYPE_BOOL_STATUS;
    // An unlisted style falls back to the table, where TYPE_BOOL gives the check box.
    default: return widget_web_type(type);
    }
}

void BoolWidget::AppendJson(const WebRequest& request, char* reply) {
    ValueWidget<uint8_t>::AppendJson(request, reply);
    char piece[64];
    std::snprintf(piece, sizeof piece, ", \"value\": \"%d\", \"type\": \"bool\"", value ? 1 : 0);
    bounded_append(reply, piece, kJsonReplySize);
}

// ---- Texts ----------------------------------------------------------------------------------

const char* BoolWidget::GetEntryValueText(int32_t) const {
    // Without a buffer the result is a literal; otherwise it points into text_buffer, which the
    // next call overwrites.
    if (!text_buffer) return value ? "1" : "0";
    // "%d" of 0 or 1, without the formatter (called for every switch of a
    // settings text).
    text_buffer[0] = value ? '1' : '0';
    text_buffer[1] = '\0';
    return text_buffer;
}

const char* BoolWidget::GetShortValueText() const { return value ? "YES" : "NO"; }

float BoolWidget::GetValueAsFloat() const { return value ? 1.0f : 0.0f; }

const char* BoolWidget::FormatValue(int32_t, const uint8_t& v) const { return v ? "YES" : "NO"; }

// ---- Value kind -----------------------------------------------------------------------------

bool BoolWidget::IsOwnType() const { return type == TYPE_BOOL; }

bool BoolWidget::ValuesEqual(const uint8_t& a, const uint8_t& b) const { return a == b; }

void BoolWidget::StoreValue(uint8_t* destination, const uint8_t& v) { *destination = v; }

uint8_t BoolWidget::ParseValue(const char* text) const {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    if (*p == '+' || *p == '-') ++p;
    // Only the decimal digits before the first other character count; the value
    // is not zero as soon as one of them is not '0' (no overflow possible).
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Stopping at the first non-zero digit makes "256" true, where narrowing the number to a
        // byte would give 0. "007" is true and "-0" false.
        if (*p != '0') return 1;
    }
    return 0;
}

// The half itself rounds up to on; a NaN fails the compare and gives 0.
uint8_t BoolWidget::ValueFromFloat(float x) const { return x >= 0.5f ? 1 : 0; }
