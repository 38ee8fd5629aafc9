// Widget: the base class of every element of the settings and interface model
// (settings, headings, pages, meters, lists, dialogs, status texts).
//
// A widget holds what every element has (its Model, identifier, type code, label
// in English and displayed form, visibility and enabled state) and the per-view
// change flags through which the web interface and the synchronisation passes
// learn what changed. Widgets never push changes: every operation raises flags,
// and the readers poll and clear them.
//
// Twelve views (0..11) observe the widgets independently; every per-view array
// has kViewCount entries. View -1 means "all views". Entry 11 of `changed` and
// `redraw` collects changes for the synchronisation passes.
//
// Widgets take no locks. They are used by whichever thread holds the instance.
// Every setter compares before it stores, so a pass over an unchanged model
// raises no flag.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/translation.h"  // ExportedKeys, key kinds
#include "model/web_forms.h"    // WebRequest, UpdateWords

class Model;
class ModelHost;
struct TextRecord;

// Number of independent observers (views) of the model.
constexpr int32_t kViewCount = 12;
// The view entry that collects changes for the synchronisation passes.
constexpr int32_t kPassView = 11;
// Size of the label buffers (at most 191 characters and a NUL).
constexpr int32_t kLabelSize = 192;

// LabelStore: one copy of each distinct English label of a Model's widgets.
// Many widgets carry the same label, and a label is read far more often than it
// is set. A stored text never moves and is never written again; it lives as
// long as the store. Intern is not thread-safe: it is called where widgets are
// made and named, on the thread that builds the Model.
class LabelStore {
public:
    // The stored copy of the first kLabelSize - 1 characters of `text` (null:
    // the empty text).
    const char* Intern(const char* text);

private:
    // Open addressing over a power-of-two number of slots, at most half of
    // them used; a slot holds a stored text, its length and its hash, so a
    // probe reads a text only when hash and length agree. The texts lie in
    // blocks that are never moved.
    struct Slot {
        size_t hash = 0;
        const char* text = nullptr;
        size_t length = 0;
    };
    // Doubles the table (at least 1,024 slots) and places every text again.
    void Grow();
    // A terminated copy of `text` in the current block (a new one when full).
    const char* Store(std::string_view text);

    static constexpr size_t kBlockBytes = 16384;
    std::vector<Slot> slots_;
    size_t count_ = 0;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t block_used_ = kBlockBytes;  // bytes taken in blocks_.back()
};

// The label a widget keeps for `text`: from the store when one is given, else
// from a store of the whole run (widgets made without a Model).
const char* stored_label(LabelStore* store, const char* text);

// Which of the four number-holding widget families a widget belongs to (set by
// the constructors of FloatWidget, IntWidget, EnumWidget and BoolWidget; the
// families are disjoint). model/widget_cast.h reads it so that the passes,
// which ask this of every setting on every walk, need no dynamic_cast.
enum class NumberKind : uint8_t { None, Float, Int, Enum, Bool };

class Widget {
public:
    // What a widget is built from. Every widget class has a descriptor like this
    // one, written with designated initialisers, so that pages can list their
    // widgets as rows of data that name only what differs from the defaults.
    // Members for which no value fits most rows (the views, the identifier, the
    // range of a number, ...) have no default, so a row that leaves one out
    // draws the compiler's missing-initialiser warning. The views in particular
    // get no "all views" default: a forgotten mask must not make a setting
    // visible and editable in every view.
    struct Desc {
        uint64_t views;               // low 32 bits: show categories; high 32: edit categories
        int32_t id;
        int32_t type;
        const char* label = nullptr;  // null: empty
    };

    // The label is copied into the label buffer and kept as the English label
    // (shared through the Model's label store), with at most 191 characters.
    // `instance` is taken from the Model.
    Widget(Model* model, const Desc& desc);
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    // ---- Virtual operations ------------------------------------------------------
    // Queries that only read the widget are const; they may still format into the
    // Model's per-view text buffers.
    virtual ~Widget();
    // Recomputes `shown` from the view mask, the Model's view masks and `view_mode`.
    virtual void UpdateViewFlags();
    virtual bool RestoreIfDefault();                                          // false
    virtual const char* GetLabel() const;                                     // `label`
    virtual const char* GetValueText(int32_t view, int32_t value_index) const;  // ""
    // Web update channel: numbers[0] is the command word, numbers[1..count] the
    // widget's data (read through a CommandReader). Returns a result code (0 in
    // the base); widgets that load, save or delete set the request's status flags.
    virtual int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count);
    // Takes the request view's `changed` entry; writes the value words when it was
    // set or the request asks for a full reply. The base writes nothing.
    virtual void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out);
    virtual void WriteUpdate(UpdateWords& out);                               // nothing
    virtual int32_t GetWebType() const;                                       // table of `type`
    virtual void Finish();                                                    // nothing
    virtual int32_t GetLabelLength() const;                                   // strnlen(label, 192)
    // View -1 raises entries 0..10, a view 0..10 its entry, view 11 nothing by
    // itself; then entry 11 |= flag.
    virtual void MarkRedraw(int32_t view, bool flag);
    virtual bool TakeLayoutChanged(int32_t view);                             // false
    virtual bool IsLayoutChanged(int32_t view) const;                         // false
    virtual void EmptyHook();                                                 // nothing
    // Translates the label through the Model's translation table (kind-0 key)
    // and raises all `label_changed` entries when the table reports a change.
    virtual void Translate();
    // Writes the label's line to the translators' export when `translate` is set.
    virtual void ExportTexts(std::FILE* file, ExportedKeys& exported);
    // Settings and value protocol (value widgets define these).
    virtual bool IsResetByCategory() const;                                   // false
    virtual bool IsResetAllowed() const;                                      // false
    virtual void SetResetFlags(int32_t flags);                                // nothing
    virtual bool SelectValue(int32_t view, int32_t source, bool by_user);     // false
    virtual bool MatchesSource(int32_t source) const;                         // true
    virtual bool IsLoadable(bool full_settings) const;                        // false
    virtual bool IsLoadableInView(bool full_settings, int32_t view) const;    // false
    virtual void SetLoadedFromPresets(bool on);                               // nothing
    virtual void SetLoadedFromSettings(bool on);                              // nothing
    virtual bool IsEditable(int32_t view) const;                              // false
    virtual void SetEditable(bool on);                                        // nothing
    virtual void MarkEditableChanged(int32_t view);                           // nothing
    virtual bool TakeEditableChanged(int32_t view);                           // false
    virtual const char* GetSectionName(int32_t entry) const;                  // ""
    virtual const TextRecord* GetSectionRecord(int32_t entry) const;          // null
    virtual const TextRecord* GetNameRecord(int32_t entry) const;             // null
    virtual int32_t GetEntryCount() const;                                    // 0
    virtual const char* GetSettingName(int32_t entry) const;                  // ""
    virtual bool IsSaved() const;                                             // false
    virtual bool IsSavedInView(int32_t view) const;                           // false
    virtual void SetSaved(bool on);                                           // nothing
    virtual const char* GetEntryValueText(int32_t entry) const;               // ""
    // Whether GetEntryValueText(entry) gives a text (is not null), told without
    // making the text where a class can.
    virtual bool HasEntryValueText(int32_t entry) const;                      // GetEntryValueText != null
    virtual bool SetEntryFromText(int32_t entry, const char* text);           // false
    // Reads the entry's own value text back, as a settings file without the
    // entry leaves it: SetEntryFromText(entry, a copy of GetEntryValueText(entry)).
    // A class may do so without making the text.
    virtual bool KeepEntryValue(int32_t entry);
    virtual const char* GetShortValueText() const;                            // ""
    virtual int32_t GetValueCount() const;                                    // 0
    virtual const char* GetKey() const;                                       // ""
    virtual bool IsPresetSetting() const;                                     // false
    virtual void SetPresetSetting(bool on);                                   // nothing
    virtual float GetValueAsFloat() const;                                    // 0.0
    virtual bool SetValueFromFloat(float x);                                  // false
    virtual bool IsAtDefault() const;                                         // false
    // Web JSON channel. `reply` is the NUL-terminated JSON reply text of
    // kJsonReplySize bytes; writers append with bounded_append.
    virtual void AppendJson(const WebRequest& request, char* reply);          // nothing
    // A new value of the JSON channel (null: none). False when the text was
    // refused: it holds no value of the widget's kind (no finite number for a
    // numeric setting) or one its validity test rejects; true otherwise,
    // whether or not the value changed.
    virtual bool SetFromJson(const WebRequest& request, const char* text);    // true
    virtual void RefreshDisplay(int32_t view);                                // nothing

    // ---- Non-virtual operations ------------------------------------------------
    // The shown result: show_allowed when visible and (no hide request, or the
    // override, or enabled and not at default); false otherwise.
    bool IsShown() const;
    // False when not visible, or when view >= 0 and the view's `shown` entry is
    // clear; otherwise the shown result. View -1 asks for any view.
    bool IsShownInView(int32_t view) const;

    void SetVisible(bool on);
    void SetViewMode(int32_t mode);
    void SetEnabled(bool on);
    void SetHideFlags(bool hide_request, bool hide_override);
    void MarkBypassDependent();
    // From the interface override file: "hide" clears show_allowed, "block" clears
    // change_allowed.
    void SetGuiOverride(bool show_allowed, bool change_allowed);
    void SetTranslatable(bool on);
    // View -1 raises `changed` 0..10, a view 0..10 its entry, view 11 nothing by
    // itself; then changed[11] |= by_user and value_source = 5.
    void MarkChanged(int32_t view, bool by_user);
    void MarkChangedAll(bool by_user);
    // Returns the view's `changed` entry and clears it.
    bool TakeChanged(int32_t view);
    // Returns the view's `state_changed` entry (enabled state) and clears it.
    bool TakeValueChanged(int32_t view);
    // Replaces the English label (the source of translation) with at most 191
    // characters of `text`; the displayed label is left as it is.
    void SetEnglishLabel(const char* text);
    // Dialog widgets only: shows or hides the dialog in one view (or all with -1),
    // unless the dialog is suppressed in that view.
    void SetShownInViews(int32_t view, bool on);
    // Dialog widgets only: the dialog a value widget links to, raised by a
    // user's change of that value in a view; opens it there (a question with
    // a remembered answer gives that answer instead).
    virtual void RaiseForUserChange(int32_t view) { SetShownInViews(view, true); }

    // The effective enabled state: enabled and not (bypass dependent and bypassed).
    bool IsEffectivelyEnabled() const { return enabled && !(bypass_dependent && bypassed); }

    // Raises all 12 entries of a per-view flag array.
    static void RaiseAll(bool (&flags)[kViewCount]) {
        for (bool& f : flags) f = true;
    }

    // ---- Fields ------------------------------------------------------------------
    Model* model;                         // owning Model; not owned
    ModelHost* instance;                  // the Model's instance; not owned
    int32_t id;                           // identifier
    int32_t type;                         // type code
    uint64_t view_mask;                   // low 32: show categories; high 32: edit categories
    bool translate = true;                // label is translated and exported
    bool label_changed[kViewCount] = {};  // translated label must be sent again
    bool shown[kViewCount];               // widget belongs to the view (all true)
    bool enabled = true;
    bool bypassed = false;                // copy of the global processing-bypass flag
    bool bypass_dependent = false;        // counts as disabled while bypassed
    char label[kLabelSize];               // displayed (translated) label
    const char* english_label;            // label as given; source of translation; never null, not owned
    int32_t value_source = 0;             // where the current value came from; 5 = set directly
    bool changed[kViewCount] = {};        // value or content changed
    bool state_changed[kViewCount] = {};  // effective enabled state changed
    bool redraw[kViewCount] = {};         // must be drawn again
    bool hide_request = false;
    bool hide_override = false;
    bool visible = true;
    bool hide_when_disabled = false;      // `visible` follows `enabled`
    int32_t view_mode = 0;                // 0 all views; 1 only view 0; other: all but view 0
    bool show_allowed = true;             // cleared by "hide" in the interface override file
    bool change_allowed = true;           // cleared by "block": every value change is refused
    NumberKind number_kind = NumberKind::None;  // set by the number widget classes only

protected:
    // Reads the global processing-bypass flag through the instance (false without one).
    bool ReadGlobalBypass() const;
};

// Asks whether a dialog is suppressed in a view (the dialog widgets install the
// answer; without one nothing is suppressed). Used by Widget::SetShownInViews.
using DialogSuppressQuery = bool (*)(Widget* dialog, int32_t view, int32_t id, bool on);
void set_dialog_suppress_query(DialogSuppressQuery query);
