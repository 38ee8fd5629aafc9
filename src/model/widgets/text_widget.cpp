/*
 * Holds texts in fixed, owned buffers and shows them in one of two ways: put into the label, or
 * run through a printf format into the Model's text buffer of a view. SetValue has the value part
 * store the text and then calls AfterTextStored, which in DisplayTextWidget recomposes the label.
 * The StoreValue overrides cut the text to max_len bytes between UTF-8 characters, while the
 * formatting paths repair the end of the output after snprintf has cut it. TakeChanged and the
 * full_reply flag then decide whether the value words go out to a view. Derived constructors have
 * to call InitText themselves, and a label can be composed only after that.
 */
#include "model/widgets/text_widget.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "model/model.h"
#include "model/translation.h"
#include "model/widget_types.h"

namespace {

// Number of continuation bytes that a lead byte announces.
int32_t utf8_follow_count(unsigned char c) {
    // A continuation byte gives 0 like ASCII, so copy_text_utf8_cut takes it without a further
    // check once its lead byte was found to fit.
    if (c >= 0xF0) return 3;
    if (c >= 0xE0) return 2;
    if (c >= 0xC0) return 1;
    return 0;
}

// True when src lies within (or reaches into) the destination buffer.
bool overlaps(const char* dst, const char* src, int32_t max_len) {
    return src >= dst && src <= dst + max_len;
}

// Shortens a text that snprintf had to cut so that it does not end inside a
// UTF-8 character.
void trim_partial_utf8(char* text, size_t length) {
    // With length 5 and the bytes 'a' 'b' 'c' E2 82, start steps from 5 to 4 and the lead byte is
    // E2 at index 3. It announces 2 continuation bytes but only 1 is present, so index 3 becomes
    // the terminator and "abc" remains.
    size_t start = length;
    // Step back over continuation bytes to the lead byte of the last character.
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    if (lead < 0xC0) return;  // ASCII or a stray continuation run: nothing to do
    const size_t have = length - start;  // continuation bytes present
    if (have < static_cast<size_t>(utf8_follow_count(lead))) text[start - 1] = '\0';
}

// The seven static words of a text widget: max_len, is_password (0),
// dont_store_password, supports_newline, resettable and the hash partner (-1)
// as two words.
void write_text_static_words(const Widget& widget, int32_t max_len, bool dont_store,
                             bool supports_newline, UpdateWords& out) {
    out.Put(static_cast<uint16_t>(max_len));
    out.Put(0);
    out.Put(dont_store ? 1 : 0);
    out.Put(supports_newline ? 1 : 0);
    out.Put(widget.IsResetAllowed() ? 1 : 0);
    out.Put32(static_cast<uint32_t>(-1));
}

// The width measurement of Widget::Finish: width = format length + max_len - 2;
// a change after the first measurement marks the widget changed.
void measure_text_width(TextValueWidget& widget, ValueText& text, int32_t max_len) {
    // The 2 taken off stands for the "%s" that the text replaces: "Name: %s" has 8 bytes, so with
    // max_len 20 the width is 8 + 20 - 2 = 26.
    const int32_t width =
        static_cast<int32_t>(strnlen(text.format, kFormatCapacity)) + max_len - 2;
    if (width == text.text_width) return;
    // A text_width of -1 means not measured yet. The first measurement only fills it in and raises
    // no change.
    if (text.text_width != -1) {
        Widget::RaiseAll(widget.changed);
        widget.value_source = kSourceDirect;
    }
    text.text_width = width;
}

// The format applied to the text, in the view's text buffer of the Model.
const char* apply_format(const Model* model, int32_t view, const char* format, const char* text) {
    // The result points into the Model, not into the widget, so the next text formatted for the
    // same view overwrites it. A view out of range uses the buffer of view 0.
    if (!model) return "";
    if (view < 0 || view >= kViewCount) view = 0;
    char* out = const_cast<Model*>(model)->view_text[view];
    const int n = std::snprintf(out, static_cast<size_t>(kModelTextMax) + 1, format, text ? text : "");
    // snprintf returns the length the full text would have had, so a larger value than
    // kModelTextMax means the output was cut, possibly inside a character.
    if (n > kModelTextMax) trim_partial_utf8(out, static_cast<size_t>(kModelTextMax));
    return out;
}

}  // namespace

// Needs max_len + 1 writable bytes at dst, because the terminator may land on dst[max_len]. A null
// src is stored as the empty text, and a negative max_len leaves just the terminator.
int32_t copy_text_utf8_cut(char* dst, const char* src, int32_t max_len) {
    if (!dst) return 0;
    if (max_len < 0) max_len = 0;
    if (!src) src = "";
    std::string copy;
    // A source inside the destination is copied out first, since the loop and the final memset
    // write over it. With src equal to dst each byte is written back onto itself, so no copy is
    // needed.
    if (overlaps(dst, src, max_len) && src != dst) {
        copy.assign(src, strnlen(src, static_cast<size_t>(max_len)));
        src = copy.c_str();
    }
    int32_t i = 0;
    while (i < max_len && src[i] != '\0') {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        // With max_len 4, "abc" followed by C3 A9 stops at i = 3 because 3 + 1 >= 4, and 3 bytes
        // are kept. With max_len 5 both bytes of the last character fit and 5 are kept.
        if (i + utf8_follow_count(c) >= max_len) break;
        dst[i] = static_cast<char>(c);
        ++i;
    }
    // Clears the whole rest of the buffer, terminator included, so nothing of a longer earlier
    // text stays behind the new one.
    std::memset(dst + i, 0, static_cast<size_t>(max_len - i) + 1);
    return i;
}

// ---------------------------------------------------------------------------
// Text value kind

TextValueWidget::TextValueWidget(Model* model, const Desc& d)
    : ValueWidget<const char*>(model, PartOf(d, d.type, d.key)),
      max_len(d.max_len < 0 ? 0 : d.max_len) {
    // ValueWidget keeps plain pointers for its value copies. They are aimed at the owned buffers
    // here, before a derived constructor calls InitText, so there is memory to write to.
    const char** slots[4] = {&value, &base_default, &runtime_default, &stored_value};
    for (int32_t k = 0; k < 4; ++k) {
        buffers_[k] = std::make_unique<char[]>(static_cast<size_t>(max_len) + 1);  // zero-filled
        *slots[k] = buffers_[k].get();
    }
    // Text widgets are never preset settings.
    preset_setting = false;
}

// Called from the derived constructors because their StoreValue overrides are not yet in effect
// while this base class is being built.
void TextValueWidget::InitText(const char* initial) {
    InitValue(initial ? initial : "");
}

bool TextValueWidget::SetValue(const char* const& text) {
    const char* t = text ? text : "";
    // When the value part reports no store, neither the follow-up nor text_changed happens, so an
    // unchanged text causes no new label.
    if (!ValueWidget<const char*>::SetValue(t)) return false;
    AfterTextStored();
    text_changed = true;
    return true;
}

// Texts that differ only after max_len bytes count as equal, as that part could not be stored.
// Null compares like the empty text.
bool TextValueWidget::ValuesEqual(const char* const& a, const char* const& b) const {
    return std::strncmp(a ? a : "", b ? b : "", static_cast<size_t>(max_len)) == 0;
}

const char* TextValueWidget::ParseValue(const char* text) const { return text ? text : ""; }

const char* TextValueWidget::ValueFromFloat(float) const { return value; }

bool TextValueWidget::SetValueFromFloat(float) { return false; }

float TextValueWidget::GetValueAsFloat() const { return -1.0f; }

const char* TextValueWidget::GetEntryValueText(int32_t) const { return value; }

const char* TextValueWidget::GetShortValueText() const { return value; }

// ---------------------------------------------------------------------------
// DisplayTextWidget

DisplayTextWidget::DisplayTextWidget(Model* model, const Desc& d)
    : ValueText(nullptr, d.format),
      TextValueWidget(model, {.views = d.views,
                              .id = d.id,
                              .type = d.type,
                              .label = d.label,
                              .max_len = d.max_len}) {
    // ValueText is the first base and is built before the widget part exists, so it starts with a
    // null pointer that is filled in here.
    widget = this;
    InitText(d.value);
    // The buffer size also selects the mode, as IsLabelMode tests composed_label_size. "Band %s"
    // with max_len 10 gets 7 + 10 = 17 bytes plus the terminator, while the composed text needs at
    // most 5 + 10. InitText has to come first because ComposeLabel reads value.
    if (format[0] == '\0' && max_len > 0) {
        composed_label_size = strnlen(english_label, kLabelSize) + static_cast<size_t>(max_len);
        composed_label = std::make_unique<char[]>(composed_label_size + 1);
        ComposeLabel();
    } else {
        translate = false;
    }
}

void DisplayTextWidget::SetTextTranslated(bool on) {
    // The flag is kept outside label mode too, where ExportTexts still reads it.
    translate_text = on;
    if (!IsLabelMode()) return;
    const size_t room = std::max(composed_label_size, static_cast<size_t>(kLabelCapacity - 1));
    // The room only grows. Growing replaces the buffer, so a pointer obtained from GetLabel before
    // this call is no longer valid.
    if (room != composed_label_size) {
        composed_label_size = room;
        composed_label = std::make_unique<char[]>(composed_label_size + 1);
    }
    ComposeLabel();
    RaiseAll(label_changed);
}

void DisplayTextWidget::ComposeLabel() {
    if (!composed_label) return;
    // The label is used as a printf format. A translated label is used only
    // when its conversions equal the English label's; otherwise the English
    // label is.
    const char* pattern = format_conversions_match(english_label, label) ? label : english_label;
    const char* text = value;
    // Declared outside the condition because text may point into it until snprintf has run.
    std::string shown;
    if (translate_text && model && model->Translations().TranslateToString(shown, value, true)) text = shown.c_str();
    char* out = composed_label.get();
    const int n = std::snprintf(out, composed_label_size + 1, pattern, text);
    if (n > 0 && static_cast<size_t>(n) > composed_label_size) {
        trim_partial_utf8(out, composed_label_size);
    }
}

void DisplayTextWidget::AfterTextStored() {
    if (!IsLabelMode()) return;
    ComposeLabel();
    RaiseAll(label_changed);
}

const char* DisplayTextWidget::GetLabel() const {
    return IsLabelMode() ? composed_label.get() : label;
}

// The browser cannot change a display text, so update messages are ignored and reported as no
// change.
int32_t DisplayTextWidget::ApplyUpdate(WebRequest&, const int32_t*, int32_t) { return 0; }

void DisplayTextWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    // The flag is taken before the test. Inside the condition, after full_reply, it would be
    // skipped on a full reply and the same value sent once more.
    const bool was_changed = TakeChanged(request.view);
    if (was_changed || request.full_reply) WriteValueWords(request.view, out);
}

void DisplayTextWidget::WriteUpdate(UpdateWords& out) {
    write_text_static_words(*this, max_len, IsDontStore(), SupportsNewline(), out);
}

void DisplayTextWidget::Finish() {
    // With an empty format there is no value text to measure; in label mode GetLabelLength
    // accounts for the text instead.
    if (format[0] == '\0') return;
    measure_text_width(*this, *this, max_len);
}

int32_t DisplayTextWidget::GetLabelLength() const {
    const int32_t n = static_cast<int32_t>(strnlen(label, kLabelSize));
    // "Band %s" with max_len 10 gives 7 + 10 - 2 = 15, the longest label the text can produce.
    return IsLabelMode() ? n + max_len - 2 : n;
}

void DisplayTextWidget::Translate() {
    Widget::Translate();
    if (translate_text && IsLabelMode()) {
        // ComposeLabel writes into the same buffer, so the old label has to be copied for the
        // comparison. Without it, each language pass would mark the label for sending even when it
        // reads the same.
        const std::string before = composed_label.get();
        ComposeLabel();
        if (before != composed_label.get()) RaiseAll(label_changed);
    }
    if (model) translate_value_format(*this, model->Translations(), format_english, format);
}

void DisplayTextWidget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    Widget::ExportTexts(file, exported);  // the label, when translated
    if (model && translate_text) model->Translations().ExportLine(file, exported, value, kKeyNumbers);
    if (model) model->Translations().ExportLine(file, exported, format_english, kKeyFormat);
}

const char* DisplayTextWidget::FormatValue(int32_t view, const char* const& text) const {
    if (format[0] == '\0') return "";
    return apply_format(model, view, format, text);
}

bool DisplayTextWidget::IsOwnType() const { return type == TYPE_DISPLAYTEXT || type == TYPE_PRESETS; }

void DisplayTextWidget::StoreValue(const char** destination, const char* const& text) {
    // Display texts go to the browser as they are: cut like every other text,
    // never inside a UTF-8 character.
    copy_text_utf8_cut(const_cast<char*>(*destination), text, max_len);
}

int32_t DisplayTextWidget::GetTextWidthBase() const { return max_len; }

bool DisplayTextWidget::SetFromText(int32_t view, const char* text, bool) {
    return SetValueByUser(view, text ? text : "");
}

bool DisplayTextWidget::SupportsNewline() const { return supports_newline != 0; }

const char* DisplayTextWidget::GetPlainText(int32_t) const { return value; }

// ---------------------------------------------------------------------------
// StringWidget

StringWidget::StringWidget(Model* model, const Desc& d)
    : ValueText(nullptr, d.format),
      TextValueWidget(model, {.views = d.views,
                              .id = d.id,
                              .type = TYPE_STRING,
                              .label = d.label,
                              .key = d.key,
                              .section = d.section,
                              .name = d.name,
                              .max_len = d.max_len}) {
    // Set here for the same reason as in DisplayTextWidget: ValueText is built before the widget
    // part.
    widget = this;
    InitText(d.value);
}

bool StringWidget::SetTextResetChildren(const char* text) { return SetValue(text); }

void StringWidget::CopyTextTo(char* destination) {
    if (!text_changed || !destination) return;
    // The terminator is copied as well, which is why a text of full length needs max_len + 1
    // bytes. The flag is cleared only after the copy, so a call with a null destination keeps the
    // change pending.
    std::memcpy(destination, value, std::strlen(value) + 1);
    text_changed = false;
}

int32_t StringWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    CommandReader reader(numbers, count);
    int32_t kind = 0;
    // The first number is the message kind; a message without one changes nothing.
    if (!reader.Take(kind)) return 0;
    int32_t consumed = 2;
    return apply_text_or_revert(*this, request.view, kind, numbers, count, consumed) ? 1 : 0;
}

void StringWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const bool was_changed = TakeChanged(request.view);
    if (was_changed || request.full_reply) WriteValueWords(request.view, out);
}

void StringWidget::WriteUpdate(UpdateWords& out) {
    write_text_static_words(*this, max_len, IsDontStore(), SupportsNewline(), out);
}

void StringWidget::Finish() { measure_text_width(*this, *this, max_len); }

void StringWidget::Translate() {
    Widget::Translate();
    if (model) translate_value_format(*this, model->Translations(), format_english, format);
}

void StringWidget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    Widget::ExportTexts(file, exported);
    if (model) model->Translations().ExportLine(file, exported, format_english, kKeyFormat);
}

void StringWidget::AppendJson(const WebRequest& request, char* reply) {
    TextValueWidget::AppendJson(request, reply);  // "value_text"
    // A string_view must not be built from a null pointer, so a null value is written as an empty
    // one.
    append_json_member(reply, "value", value ? std::string_view(value) : std::string_view());
    append_json_member(reply, "type", "string");
}

const char* StringWidget::FormatValue(int32_t view, const char* const& text) const {
    return apply_format(model, view, format, text);
}

bool StringWidget::IsOwnType() const { return type == TYPE_STRING; }

void StringWidget::StoreValue(const char** destination, const char* const& text) {
    copy_text_utf8_cut(const_cast<char*>(*destination), text, max_len);
}

int32_t StringWidget::GetTextWidthBase() const { return max_len; }

bool StringWidget::SetFromText(int32_t view, const char* text, bool) {
    return SetValueByUser(view, text ? text : "");
}

// Goes out as the third static word, so the browser is told not to keep what was typed.
bool StringWidget::IsDontStore() const { return true; }

bool StringWidget::SupportsNewline() const { return supports_newline; }

const char* StringWidget::GetPlainText(int32_t) const { return value; }
