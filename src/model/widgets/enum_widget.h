// EnumWidget: a setting whose value is one choice of an option list (a drop-down).
//
// The value is an integer and is matched to a choice by value, never by position.
// Settings files hold the choice's short text; the browser gets the display texts
// of all choices (translated long texts) and the value.
//
// A value that no choice has is refused (the widget falls back to its base
// default), unless the widget keeps unknown values (`keep_unknown`): then it enters
// the unknown state, in which the browser gets an extra, last choice with the value
// -9999 whose text is the name that was read followed by " (not detected)", and
// saving writes that name back unchanged. This lets a chooser of network
// interfaces or CPU presets keep a setting for hardware that is absent right now.
//
// Two action menus are enum widgets too: the reset menus ID_ENUMACTION_RESET and
// ID_ENUMACTION_RESET_WEB. Choosing one of their entries resets the category that
// the entry's value names (see set_enum_reset_action).
//
// The widget does not own its option list; the list must outlive it.
#pragma once

#include <cstdint>

#include "model/option_lists.h"
#include "model/value_widget.h"

class EnumWidget : public ValueWidget<int32_t> {
public:
    // Capacity of the two remembered texts (characters, plus a terminator).
    static constexpr int32_t kTextChars = 256;

    // The option list and the initial value have no default: every drop-down
    // names them.
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;  // null: an empty record
        const TextRecord* name = nullptr;     // null: an empty record
        OptionList* options;  // not owned; may be null
        int32_t value;        // initial value
        // Keep values outside the list (unknown state) instead of refusing them.
        bool keep_unknown = false;
        // Divisor of the float form of the value; 0 also means the value is not
        // re-applied when the list changes.
        int32_t position_scale = 1;
        bool reserved_flag = false;  // kept and not used
    };

    EnumWidget(Model* model, const Desc& desc);

    // An action menu: no settings key or section, refuses unknown values, no
    // float scale, initial value -9999.
    static EnumWidget* InitAction(Model* model, uint64_t view_mask, int32_t id, OptionList* options,
                                  const TextRecord& name, const char* label, bool reserved_flag);

    // Replaces the option list (nothing when it is the current one) and, unless
    // position_scale is 0, applies the value to the new list again: by the
    // remembered short text when there is one (or the widget keeps unknown
    // values), else by value. The browser views get the whole list again.
    void SetOptionList(OptionList* list);
    // The same for the current list after it was refilled in place.
    void ReapplyValue();
    // Sets the run-time default (value indices 3 and 4).
    void SetDefault(int32_t v);

    // The current value when the list has a choice with it, else -9999.
    int32_t ListedValue(OptionList* list) const;
    // The display text of the list's entry at the index, or the remembered
    // display text outside the list.
    const char* OptionText(OptionList* list, int32_t index) const;

    OptionList* GetOptionList() const { return options; }
    bool IsUnknownActive() const { return unknown_active; }
    bool IsResetMenu() const;

    // ---- Widget operations ----------------------------------------------------------
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    void WriteUpdate(UpdateWords& out) override;
    bool TakeLayoutChanged(int32_t view) override;
    bool IsLayoutChanged(int32_t view) const override;
    void Translate() override;
    void ExportTexts(std::FILE* file, ExportedKeys& exported) override;
    bool IsSavedInView(int32_t view) const override;
    const char* GetEntryValueText(int32_t entry) const override;
    bool SetEntryFromText(int32_t entry, const char* text) override;
    const char* GetShortValueText() const override;
    float GetValueAsFloat() const override;
    void AppendJson(const WebRequest& request, char* reply) override;
    bool SetFromJson(const WebRequest& request, const char* text) override;

    // ---- Value operations -------------------------------------------------------------
    bool SetValue(const int32_t& v) override;
    bool SetValueByUser(int32_t view, const int32_t& v) override;
    const char* FormatValue(int32_t view, const int32_t& v) const override;
    bool IsOwnType() const override;
    bool ValuesEqual(const int32_t& a, const int32_t& b) const override { return a == b; }
    void StoreValue(int32_t* destination, const int32_t& v) override { *destination = v; }
    // The value of the first choice whose short text equals the text without its
    // trailing blanks; -9999 when none does.
    int32_t ParseValue(const char* text) const override;
    int32_t ValueFromFloat(float x) const override;

    // ---- Fields -----------------------------------------------------------------------
    bool keep_unknown;
    bool reserved_flag;
    OptionList* options;            // not owned; may be null
    int32_t position_scale;
    char short_text[kTextChars + 1] = {};  // short text of the current choice, or the text read
    char long_text[kTextChars + 1] = {};   // display text of the current choice, or the unknown text
    bool unknown_active = false;
    bool layout_changed[kViewCount];

private:
    // Index of the first choice with the value; Count() when none has it.
    int32_t FirstIndexOf(int32_t v) const;
    // Index of the last choice with the value; -1 when none has it.
    int32_t LastIndexOf(int32_t v) const;
    int32_t OptionCount() const { return options ? options->Count() : 0; }
    // "Enum %s index is %d/%d while unknown is not active\n" (never for reset menus).
    void ReportIndex(int32_t index, int32_t count) const;
    // Remembers a text that was read: short_text gets it as it is, long_text the
    // text followed by " (not detected)".
    void RememberText(const char* text);
    // Stores a new current value with the marking of a value change.
    void StoreCurrent(int32_t v);
    // Applies the value to the current list again (SetOptionList, ReapplyValue).
    void Reapply();
    void MarkLayoutChanged();
};

// What choosing an entry of a reset menu does: reset the settings of the category
// (the entry's value, a save-category identifier) for the view, then reset the
// multiband compressors of the processing chain. The processing side installs it;
// without one, choosing an entry resets nothing.
using EnumResetAction = void (*)(Model& model, int32_t category, int32_t view);
void set_enum_reset_action(EnumResetAction action);

// A widget's number as the settings read it: a choice's own value (not its
// float form, which divides by the choice's position scale), else the
// widget's float form; 0 without a widget.
float widget_plain_value(const Widget* w);
// Sets it the same way: a choice takes x as its value, the others their
// float form. False without a widget or when the widget refused it.
bool widget_set_plain_value(Widget* w, float x);
