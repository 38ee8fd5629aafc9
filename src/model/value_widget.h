// ValueWidget<T>: the value part of every widget that carries a setting.
//
// A value widget holds one value of its kind in four copies:
//   value index 5 (and above)  `value`            the current value
//   value index 0 and 1        `base_default`     the default given at construction
//   value index 2              `stored_value`     the value last read from a settings file
//   value index 3 and 4        `runtime_default`  a default that other settings may move
// together with its settings-file identity (eight-character key, section and long
// name), its per-view editable state, and the flags that say whether and how it is
// saved, loaded, reset and restored.
//
// Value source codes (Widget::value_source): 0 base default (stored value replaced
// by it); 1 base default; 2 stored value (also after reading a settings file);
// 3 run-time default (stored value replaced by it); 4 run-time default, or the
// run-time default equals the base default; 5 set directly.
//
// Each value kind (float, bool, text, enum, integer, curve) derives from
// ValueWidget<T> and supplies the pure operations: FormatValue, IsOwnType,
// ValuesEqual, StoreValue, ParseValue, ValueFromFloat, and the Widget operations
// GetEntryValueText, GetShortValueText and GetValueAsFloat. Everything else is
// written here once for all kinds.
#pragma once

#include <cstdint>
#include <cstring>

#include "model/model.h"
#include "model/text_record.h"
#include "model/web_forms.h"
#include "model/widget.h"

// Value indices.
constexpr int32_t kValueBase = 0;
constexpr int32_t kValueStored = 2;
constexpr int32_t kValueRuntime = 3;
constexpr int32_t kValueCurrent = 5;

// Value source codes.
constexpr int32_t kSourceBaseReplacingStored = 0;
constexpr int32_t kSourceBase = 1;
constexpr int32_t kSourceStored = 2;
constexpr int32_t kSourceRuntimeReplacingStored = 3;
constexpr int32_t kSourceRuntime = 4;
constexpr int32_t kSourceDirect = 5;

// Length of a settings key (without its NUL).
constexpr int32_t kKeyLength = 8;

template <typename T>
class ValueWidget : public Widget {
public:
    // The Widget descriptor plus what identifies a setting in settings files.
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t type;
        const char* label = nullptr;
        const char* key = nullptr;            // settings key; null: none
        const TextRecord* section = nullptr;  // null: an empty record
        const TextRecord* name = nullptr;     // null: an empty record
    };

    // The value-widget part of a kind's descriptor: every kind names views,
    // identifier, label, key and records alike; the type and the key as the
    // kind passes them on.
    template <class KindDesc>
    static Desc PartOf(const KindDesc& d, int32_t type, const char* key) {
        return {.views = d.views, .id = d.id, .type = type, .label = d.label, .key = key, .section = d.section,
                .name = d.name};
    }

    // The kinds' initialisation: builds the Widget part, keeps at most eight
    // characters of the key, and keeps both records (shared through the Model's
    // record store) with their settings-file names. The class constructor then
    // writes the initial value into all four copies (InitValue).
    ValueWidget(Model* model, const Desc& desc)
        : Widget(model, {.views = desc.views, .id = desc.id, .type = desc.type, .label = desc.label}),
          section_record(stored_text_record(model ? &model->text_records : nullptr, desc.section)),
          name_record(stored_text_record(model ? &model->text_records : nullptr, desc.name)),
          section_name(section_record->SettingsFileName()),
          setting_name(name_record->SettingsFileName()),
          text_buffer(model ? model->view_text[0] + kModelTextSize / 2 : nullptr) {
        for (bool& e : editable) e = true;
        std::memset(key, 0, sizeof(key));
        // The settings key holds at most eight characters (the array was zeroed).
        if (desc.key) std::memcpy(key, desc.key, strnlen(desc.key, kKeyLength));
    }

    // ---- Value operations -------------------------------------------------------------
    // 0 and 1: base default; 2: stored value; 3 and 4: run-time default; 5 and
    // above: current value.
    virtual const T& GetValue(int32_t index) const {
        if (index >= kValueCurrent) return value;
        if (index >= kValueRuntime) return runtime_default;
        if (index == kValueStored) return stored_value;
        return base_default;
    }

    // Sets the current value; false when it equals the current one or when the
    // interface override file blocks changes. A change raises all 12 `changed`
    // entries, sets the source to 5 and redraws when the shown result moved.
    virtual bool SetValue(const T& v) {
        if (ValuesEqual(value, v)) return false;
        if (!change_allowed) return false;
        const bool before = IsShown();
        StoreValue(&value, v);
        RaiseAll(changed);
        value_source = kSourceDirect;
        if (IsShown() != before) MarkRedraw(-1, true);
        return true;
    }

    // A change made by a user in a view: validity check, SetValue, then the linked
    // warning (shown in that view only) and the instance's dirty flags and AutoSave.
    virtual bool SetValueByUser(int32_t view, const T& v) {
        if (!IsValidValue(v)) return false;
        if (!SetValue(HeldInRange(v))) return false;
        AfterUserChange(view);
        return true;
    }

    // Display text of a value in the view's text buffer of the Model.
    virtual const char* FormatValue(int32_t view, const T& v) const = 0;
    // Whether the widget's type code is one of the kind's own.
    virtual bool IsOwnType() const = 0;
    virtual bool ValuesEqual(const T& a, const T& b) const = 0;
    // Writes a value into one of the four copies.
    virtual void StoreValue(T* destination, const T& v) = 0;
    virtual T ParseValue(const char* text) const = 0;
    virtual T ValueFromFloat(float x) const = 0;
    virtual bool IsValidValue(const T& v) const { return true; }
    // The value a user's change or a settings file sets for `v`: a number
    // beyond the setting's range is held at the range's nearest end, so what
    // the processing works with is what the setting shows and a file's export
    // writes. Kinds without a range return `v`.
    virtual T HeldInRange(const T& v) const { return v; }
    // Whether a settings-file or JSON text holds a value of the kind at all
    // (a numeric kind: a number); a text that does not changes nothing.
    virtual bool TextHoldsValue(const char* text) const { return text != nullptr; }

    // ---- Widget operations as value widgets define them -----------------------------
    void UpdateViewFlags() override {
        Widget::UpdateViewFlags();
        const uint32_t edit_bits = static_cast<uint32_t>(view_mask >> 32);
        for (int32_t v = 0; v < kViewCount; ++v) {
            const bool on =
                model && (edit_bits & static_cast<uint32_t>(model->view_value_mask[v])) != 0;
            if (on != editable[v]) {
                editable[v] = on;
                if (editable_master) MarkEditableChanged(v);
            }
        }
    }

    // Called for all saved widgets after a settings load: a disabled widget whose
    // run-time default was moved and which still holds it goes back to the base
    // default.
    bool RestoreIfDefault() override {
        if (enabled) return false;
        if (default_changed && ValuesEqual(value, runtime_default)) {
            SelectValue(-1, kSourceBase, false);
            return true;
        }
        return false;
    }

    const char* GetValueText(int32_t view, int32_t index) const override {
        return FormatValue(view, GetValue(index));
    }

    bool IsResetByCategory() const override { return (reset_flags & 2) != 0; }
    bool IsResetAllowed() const override { return (reset_flags & 1) != 0; }
    void SetResetFlags(int32_t flags) override { reset_flags = flags; }

    bool SelectValue(int32_t view, int32_t source, bool by_user) override {
        if (!change_allowed || reset_flags == 0) return false;
        int32_t step = source;
        if (source == kSourceRuntime) {
            if (ValuesEqual(runtime_default, base_default)) {
                value_source = kSourceRuntime;
                return false;
            }
            step = kSourceRuntimeReplacingStored;
        }
        bool did_change;
        if (step == kSourceBaseReplacingStored || step == kSourceRuntimeReplacingStored) {
            const T& def = step == kSourceBaseReplacingStored ? base_default : runtime_default;
            ReplaceStored(def, true);
            did_change = SetValue(stored_value);
        } else if (step == kSourceBase) {
            did_change = SetValue(base_default);
        } else {
            did_change = SetValue(stored_value);
        }
        if (did_change && by_user) AfterUserChange(view);
        value_source = source;
        return did_change;
    }

    bool MatchesSource(int32_t source) const override {
        if (value_source == source) return true;
        if (ValuesEqual(value, GetValue(source))) return true;
        return value_source != kSourceDirect &&
               ValuesEqual(GetValue(value_source), GetValue(source));
    }

    bool IsLoadable(bool full_settings) const override {
        return loaded_from_presets || (full_settings && loaded_from_settings);
    }
    bool IsLoadableInView(bool full_settings, int32_t view) const override {
        return IsLoadable(full_settings) && (view < 0 || (view < kViewCount && editable[view]));
    }
    void SetLoadedFromPresets(bool on) override { loaded_from_presets = on; }
    void SetLoadedFromSettings(bool on) override { loaded_from_settings = on; }

    bool IsEditable(int32_t view) const override {
        if (!editable_master) return false;
        if (view < 0) return true;
        return view < kViewCount && editable[view];
    }
    void SetEditable(bool on) override {
        if (on == editable_master) return;
        editable_master = on;
        MarkEditableChanged(-1);
    }
    // View -1 raises all 12 entries, another view its own; entry 11 is raised in
    // every case.
    void MarkEditableChanged(int32_t view) override {
        if (view == -1) {
            RaiseAll(editable_changed);
        } else if (view >= 0 && view < kViewCount) {
            editable_changed[view] = true;
        }
        editable_changed[kPassView] = true;
    }
    bool TakeEditableChanged(int32_t view) override {
        if (view < 0 || view >= kViewCount) return false;
        const bool was = editable_changed[view];
        editable_changed[view] = false;
        return was;
    }

    const char* GetSectionName(int32_t) const override { return section_name; }
    const TextRecord* GetSectionRecord(int32_t) const override { return section_record; }
    const TextRecord* GetNameRecord(int32_t) const override { return name_record; }
    int32_t GetEntryCount() const override { return 1; }
    const char* GetSettingName(int32_t) const override { return setting_name; }
    bool IsSaved() const override { return saved; }
    bool IsSavedInView(int32_t view) const override {
        return saved && (view < 0 || (view < kViewCount && shown[view]));
    }
    void SetSaved(bool on) override { saved = on; }

    // Reads the settings-file text of the setting: the value is set from it and the
    // stored value follows the current value. A file's value outside the widget's
    // range is held at the range's nearest end (HeldInRange), as a user's change
    // is; only a user's change (SetValueByUser) is checked by IsValidValue.
    bool SetEntryFromText(int32_t, const char* text) override {
        if (!text || !TextHoldsValue(text)) return false;
        return SetEntryValue(HeldInRange(ParseValue(text)));
    }
    // SetEntryFromText once its text is read as `v`.
    bool SetEntryValue(const T v) {
        const bool did_change = SetValue(v);
        if (!ValuesEqual(stored_value, value)) ReplaceStored(value, !did_change);
        value_source = kSourceStored;
        return did_change;
    }

    int32_t GetValueCount() const override { return 1; }
    const char* GetKey() const override { return key; }
    bool IsPresetSetting() const override { return preset_setting && saved; }
    void SetPresetSetting(bool on) override { preset_setting = on; }

    bool SetValueFromFloat(float x) override {
        const int32_t keep =
            (value_source != kSourceDirect && GetValueAsFloat() == x) ? value_source : kSourceDirect;
        const bool did_change = SetValue(ValueFromFloat(x));
        value_source = keep;
        return did_change;
    }

    bool IsAtDefault() const override {
        return ValuesEqual(value, base_default) && ValuesEqual(stored_value, base_default);
    }

    // Every value kind begins its JSON members with "value_text"; the kinds add
    // their own members after calling this.
    void AppendJson(const WebRequest& request, char* reply) override {
        append_value_text_member(*this, request, reply);
    }

    bool SetFromJson(const WebRequest& request, const char* text) override {
        if (!text) return true;
        if (!TextHoldsValue(text)) return false;
        const T v = ParseValue(text);
        if (!IsValidValue(v)) return false;
        if (IsEditable(request.view)) SetValueByUser(request.view, v);
        return true;
    }

    // ---- Helpers for the kinds ------------------------------------------------------
    // Writes the initial value into all four copies (class constructors).
    void InitValue(const T& v) {
        StoreValue(&value, v);
        StoreValue(&base_default, v);
        StoreValue(&runtime_default, v);
        StoreValue(&stored_value, v);
    }

    // ---- Value part fields --------------------------------------------------------
    T value{};
    T base_default{};
    T runtime_default{};
    T stored_value{};
    bool editable_master = true;
    bool editable[kViewCount];
    bool editable_changed[kViewCount] = {};
    int32_t reset_flags = 3;               // bit 1: category resets; bit 0: reported to the browser
    bool saved = true;
    bool loaded_from_presets = true;
    bool loaded_from_settings = false;
    const TextRecord* section_record;      // never null; not owned (the Model's record store)
    const TextRecord* name_record;         // never null; not owned
    const char* section_name;              // the section record's settings-file name
    const char* setting_name;              // the name record's settings-file name
    char* text_buffer;                     // second half of the Model's view-0 text buffer
    char key[kKeyLength + 1];
    bool preset_setting = true;
    int32_t linked_warning = -1;           // warning shown when a user changes the value
    bool default_changed = false;          // the run-time default was moved

protected:
    // Replaces the stored value, with the marking of SetValue: optionally all 12
    // `changed` entries and source 5; a redraw when the shown result moved.
    void ReplaceStored(const T& v, bool mark_changed) {
        if (ValuesEqual(stored_value, v)) return;
        const bool before = IsShown();
        StoreValue(&stored_value, v);
        if (mark_changed) {
            RaiseAll(changed);
            value_source = kSourceDirect;
        }
        if (IsShown() != before) MarkRedraw(-1, true);
    }

    // The consequences of a value changed by a user in a view.
    void AfterUserChange(int32_t view) {
        if (linked_warning != -1 && model) {
            if (Widget* warning = model->GetWidget(linked_warning)) warning->RaiseForUserChange(view);
        }
        if (instance) instance->MarkSettingsDirty();
    }

};

// The value kinds built for every widget class of their kind.
extern template class ValueWidget<float>;
extern template class ValueWidget<uint8_t>;
extern template class ValueWidget<int32_t>;
extern template class ValueWidget<int64_t>;

// Resets one widget of a category to the reset source (the caller walks the
// category and applies its user-rights check first). Widgets that are not reset
// by category are skipped. A widget loadable in the user's view takes the source;
// one that is not loadable at all takes the base default for the run-time sources
// 3 and 4, else the source; a widget that is loadable but not editable in the view
// keeps its value. Returns whether the value changed.
bool reset_widget_for_category(Widget& widget, int32_t source, int32_t view);

// Sets an integer-valued (enum) widget and remembers the value in *remembered.
void set_value_and_remember(ValueWidget<int32_t>* widget, int32_t* remembered, int32_t value);
