// Text widgets: widgets whose value is a text instead of a number.
//
//   DisplayTextWidget  a text the system sets and the browser shows (status lines,
//                      version and uptime, hints, band names)
//   StringWidget       a text the user types (file paths, addresses, descriptions,
//                      RDS texts, the client whitelist)
//
// Each object has a text side (ValueText, the interface the number widgets have
// too; the update channel and the browser's text editing use it) and a widget
// side (a value widget holding a text; the Model and the synchronisation passes
// use it). The four value copies are owned buffers of max_len + 1 bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "model/value_widget.h"
#include "model/widget_types.h"
#include "model/widgets/number_format.h"

// Copies src into dst (max_len + 1 bytes) without cutting a UTF-8 character:
// bytes are copied while fewer than max_len are taken and the byte is not 0,
// but a lead byte stops the copy when its whole sequence would not fit (0xF0
// and above count 3 following bytes, 0xE0..0xEF 2, 0xC0..0xDF 1). Every byte
// from the stop up to and including dst[max_len] is set to 0. src may overlap
// dst. Returns the number of bytes kept. Display texts and strings store
// their values this way.
int32_t copy_text_utf8_cut(char* dst, const char* src, int32_t max_len);

// The text value kind: the value copies are texts of at most max_len bytes held
// in buffers the widget owns; ValueWidget's pointers refer to them.
class TextValueWidget : public ValueWidget<const char*> {
public:
    // ValueWidget's descriptor plus the text length; the classes set the
    // initial text themselves.
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t type;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;  // null: an empty record
        const TextRecord* name = nullptr;     // null: an empty record
        int32_t max_len;                      // bytes; a negative length counts as 0
    };

    TextValueWidget(Model* model, const Desc& desc);

    // The value part's SetValue, then the kind's follow-up (AfterTextStored) and
    // text_changed. A null text counts as the empty text.
    bool SetValue(const char* const& text) override;
    // The first max_len bytes compare equal as texts.
    bool ValuesEqual(const char* const& a, const char* const& b) const override;
    const char* ParseValue(const char* text) const override;
    // Texts have no float form: the current text stays.
    const char* ValueFromFloat(float x) const override;

    bool SetValueFromFloat(float x) override;            // never changes the text
    float GetValueAsFloat() const override;              // -1
    const char* GetEntryValueText(int32_t entry) const override;  // the current text
    const char* GetShortValueText() const override;      // the current text

    int32_t max_len;           // text length in bytes
    bool text_changed = false; // set by every successful SetValue; cleared when handed on

protected:
    // Runs after SetValue stored a new text.
    virtual void AfterTextStored() {}
    // Writes the initial text into all four copies (class constructors).
    void InitText(const char* initial);

private:
    std::unique_ptr<char[]> buffers_[4];
};

class DisplayTextWidget : public ValueText, public TextValueWidget {
public:
    // A display text is no setting: it has no key and no records.
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t type = TYPE_DISPLAYTEXT;
        const char* label = nullptr;
        int32_t max_len;
        const char* value = nullptr;   // initial text; null: empty
        const char* format = nullptr;  // null: empty
    };

    // Label mode (empty format, max_len > 0): the label is a printf format that
    // receives the current text ("Band %s"). With max_len 0 the label is a fixed
    // hint; with a format the value text is the format applied to the text. In
    // the last two modes the label is not translated.
    DisplayTextWidget(Model* model, const Desc& desc);

    bool IsLabelMode() const { return composed_label_size > 0; }
    // Label mode: the text itself is looked up in the language in use before
    // it is put into the label (a status the pages compose at run time, such
    // as "Room, 15.0 x 10.0 x 2.5 meters", whose numbers are placeholders of
    // its key), and the label room grows to a translated label's capacity.
    void SetTextTranslated(bool on);

    // ---- Widget operations ------------------------------------------------------------
    const char* GetLabel() const override;
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    // The static words (also the text side's WriteUpdate).
    void WriteUpdate(UpdateWords& out) override;
    void Finish() override;
    int32_t GetLabelLength() const override;
    void Translate() override;
    void ExportTexts(std::FILE* file, ExportedKeys& exported) override;
    const char* FormatValue(int32_t view, const char* const& text) const override;
    bool IsOwnType() const override;
    void StoreValue(const char** destination, const char* const& text) override;

    // ---- Text side ---------------------------------------------------------------------
    int32_t GetTextWidthBase() const override;
    bool SetFromText(int32_t view, const char* text, bool by_user) override;
    bool SupportsNewline() const override;
    const char* GetPlainText(int32_t view) const override;

    size_t composed_label_size = 0;             // 0 outside label mode
    std::unique_ptr<char[]> composed_label;     // composed_label_size + 1 bytes
    int16_t supports_newline = 0;
    bool translate_text = false;                // see SetTextTranslated

protected:
    // Label mode: composes the label with the new text and marks it for sending.
    void AfterTextStored() override;

private:
    void ComposeLabel();
};

class StringWidget : public ValueText, public TextValueWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;  // null: an empty record
        const TextRecord* name = nullptr;     // null: an empty record
        int32_t max_len;
        const char* value = nullptr;  // initial text; null: empty
        const char* format = "%s";    // applied to the text for the value text
    };

    StringWidget(Model* model, const Desc& desc);

    // Sets the text directly, as SetValue does; returns whether it stored.
    bool SetTextResetChildren(const char* text);
    // When the text changed since the last copy: copies it with its terminator
    // into destination (which must hold max_len + 1 bytes) and clears
    // text_changed; otherwise leaves destination alone.
    void CopyTextTo(char* destination);

    // ---- Widget operations ------------------------------------------------------------
    // Update messages of kinds 3 (typed text) and 99 (revert).
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    void WriteUpdate(UpdateWords& out) override;
    void Finish() override;
    void Translate() override;
    void ExportTexts(std::FILE* file, ExportedKeys& exported) override;
    void AppendJson(const WebRequest& request, char* reply) override;
    const char* FormatValue(int32_t view, const char* const& text) const override;
    bool IsOwnType() const override;
    void StoreValue(const char** destination, const char* const& text) override;

    // ---- Text side ---------------------------------------------------------------------
    int32_t GetTextWidthBase() const override;
    bool SetFromText(int32_t view, const char* text, bool by_user) override;
    bool IsDontStore() const override;
    bool SupportsNewline() const override;
    const char* GetPlainText(int32_t view) const override;

    bool supports_newline = false;  // the browser may enter line breaks
};
