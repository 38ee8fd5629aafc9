/*
 * Implements the parts every model element shares: label storage, neutral answers for the virtual
 * operations, and setters that turn a state change into per-view flags. A setter stores the new
 * state and compares the outcome before and after, then raises `redraw`, `changed` or
 * `state_changed`; readers later collect `changed` and `state_changed` through the Take methods.
 * IsShown combines the visibility fields, so setters that affect it must sample it before they
 * store. UpdateViewFlags and SetShownInViews both write `shown`, so whichever runs last decides a
 * view's entry.
 */
#include "model/widget.h"

#include <cstring>
#include <mutex>
#include <string>

#include "model/model.h"
#include "model/open_table.h"
#include "model/widget_types.h"

namespace {

// One query for the whole program, shared by the widgets of every Model; null means that no dialog
// is suppressed.
DialogSuppressQuery g_dialog_suppress_query = nullptr;

// Copies at most kLabelSize - 1 characters and terminates.
void copy_label(char* dest, const char* src) {
    // The zero fill supplies the terminator: strncpy writes none when src has 191 or more
    // characters, and byte 191 then keeps its 0. A null src leaves the empty text.
    std::memset(dest, 0, kLabelSize);
    if (src) std::strncpy(dest, src, kLabelSize - 1);
}

// The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, which is not
// below 12. Callers that accept -1 as "all views" must therefore handle it before asking.
bool is_view(int32_t view) { return static_cast<uint32_t>(view) < static_cast<uint32_t>(kViewCount); }

}  // namespace

void set_dialog_suppress_query(DialogSuppressQuery query) { g_dialog_suppress_query = query; }

void LabelStore::Grow() {
    // A slot counts as used by its text pointer, not by its hash, because 0 is a possible hash
    // value.
    grow_open_table(slots_, [](const Slot& slot) { return slot.text != nullptr; });
}

const char* LabelStore::Store(std::string_view text) {
    // A label is at most kLabelSize - 1 characters, far below a block.
    if (block_used_ + text.size() + 1 > kBlockBytes) {
        // `block_used_` starts at kBlockBytes, so the first call always comes through here and
        // `blocks_.back()` below has a block to refer to. The unused tail of the previous block is
        // given up; its texts stay where they are, so pointers already handed out remain valid.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
        block_used_ = 0;
    }
    char* copy = blocks_.back().get() + block_used_;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    block_used_ += text.size() + 1;
    return copy;
}

const char* LabelStore::Intern(const char* text) {
    if (!text || !*text) return "";
    // Cutting before hashing makes two texts that differ only after character 191 share one stored
    // copy.
    const std::string_view cut(text, strnlen(text, kLabelSize - 1));
    // Growing comes before the mask and the probe. An empty table has no slots, and 2 * (0 + 1) >
    // 0 forces the first allocation. Keeping at least half the slots free also guarantees that the
    // probe loop meets an empty one and ends: with 1,024 slots and 512 texts, 2 * 513 = 1026
    // triggers growth.
    if (2 * (count_ + 1) > slots_.size()) Grow();
    const size_t hash = std::hash<std::string_view>{}(cut);
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (slots_[at].text) {
        const Slot& slot = slots_[at];
        if (slot.hash == hash && slot.length == cut.size() && std::memcmp(slot.text, cut.data(), cut.size()) == 0)
            return slot.text;
        // The mask wraps the probe round: in a table of 1,024 slots, slot 1023 is followed by slot
        // 0.
        at = (at + 1) & mask;
    }
    const char* stored = Store(cut);
    slots_[at] = Slot{hash, stored, cut.size()};
    ++count_;
    return stored;
}

const char* stored_label(LabelStore* store, const char* text) {
    if (store) return store->Intern(text);
    static std::mutex lock;
    static LabelStore* whole_run = new LabelStore();  // never freed: its texts outlive every widget
    // Widgets without a Model may be made on different threads, so the shared store needs a lock,
    // while a Model's own store is used without one. The returned text can be read after the lock
    // is released because it is never rewritten.
    const std::lock_guard<std::mutex> hold(lock);
    return whole_run->Intern(text);
}

Widget::Widget(Model* model_, const Desc& desc)
    : model(model_),
      instance(model_ ? model_->instance : nullptr),
      id(desc.id),
      type(desc.type),
      view_mask(desc.views),
      english_label(stored_label(model_ ? &model_->labels : nullptr, desc.label)) {
    // `shown` has no initialiser in the class, so its entries would be indeterminate without this
    // loop.
    for (bool& s : shown) s = true;
    copy_label(label, desc.label);
}

void Widget::SetEnglishLabel(const char* text) { english_label = stored_label(model ? &model->labels : nullptr, text); }

Widget::~Widget() = default;

bool Widget::ReadGlobalBypass() const { return instance ? instance->GlobalBypass() : false; }

// ---- Virtual operations ------------------------------------------------------------

void Widget::UpdateViewFlags() {
    // The cast drops the edit categories in the high 32 bits, leaving the show categories to test
    // against each view's mask.
    const uint32_t show_bits = static_cast<uint32_t>(view_mask);
    for (int32_t v = 0; v < kViewCount; ++v) {
        bool admitted = view_mode == 0 ? true : view_mode == 1 ? v == 0 : v != 0;
        // Without a Model there are no view masks, so every view is switched off.
        bool on = admitted && model &&
                  (show_bits & static_cast<uint32_t>(model->view_show_mask[v])) != 0;
        if (on != shown[v]) {
            shown[v] = on;
            MarkRedraw(v, false);
        }
    }
}

bool Widget::RestoreIfDefault() { return false; }
const char* Widget::GetLabel() const { return label; }
const char* Widget::GetValueText(int32_t, int32_t) const { return ""; }
int32_t Widget::ApplyUpdate(WebRequest&, const int32_t*, int32_t) { return 0; }
void Widget::WriteUpdateIfChanged(const WebRequest&, UpdateWords&) {}
void Widget::WriteUpdate(UpdateWords&) {}
int32_t Widget::GetWebType() const { return widget_web_type(type); }
void Widget::Finish() {}
int32_t Widget::GetLabelLength() const { return static_cast<int32_t>(strnlen(label, kLabelSize)); }

void Widget::MarkRedraw(int32_t view, bool flag) {
    if (view == -1) {
        for (int32_t v = 0; v < kPassView; ++v) redraw[v] = true;
    } else if (view >= 0 && view < kPassView) {
        redraw[view] = true;
    }
    // The entry is only ever raised here; a false `flag` leaves an earlier request standing.
    redraw[kPassView] = redraw[kPassView] || flag;
}

bool Widget::TakeLayoutChanged(int32_t) { return false; }
bool Widget::IsLayoutChanged(int32_t) const { return false; }
void Widget::EmptyHook() {}

void Widget::Translate() {
    if (!model) return;
    if (model->Translations().Translate(label, kLabelSize, english_label, kKeyNumbers,
                                        translate ? 1 : 0)) {
        RaiseAll(label_changed);
    }
}

void Widget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    if (!model || !translate) return;
    model->Translations().ExportLine(file, exported, english_label, kKeyNumbers);
}

bool Widget::IsResetByCategory() const { return false; }
bool Widget::IsResetAllowed() const { return false; }
void Widget::SetResetFlags(int32_t) {}
bool Widget::SelectValue(int32_t, int32_t, bool) { return false; }
bool Widget::MatchesSource(int32_t) const { return true; }
bool Widget::IsLoadable(bool) const { return false; }
bool Widget::IsLoadableInView(bool, int32_t) const { return false; }
void Widget::SetLoadedFromPresets(bool) {}
void Widget::SetLoadedFromSettings(bool) {}
bool Widget::IsEditable(int32_t) const { return false; }
void Widget::SetEditable(bool) {}
void Widget::MarkEditableChanged(int32_t) {}
bool Widget::TakeEditableChanged(int32_t) { return false; }
const char* Widget::GetSectionName(int32_t) const { return ""; }
const TextRecord* Widget::GetSectionRecord(int32_t) const { return nullptr; }
const TextRecord* Widget::GetNameRecord(int32_t) const { return nullptr; }
int32_t Widget::GetEntryCount() const { return 0; }
const char* Widget::GetSettingName(int32_t) const { return ""; }
bool Widget::IsSaved() const { return false; }
bool Widget::IsSavedInView(int32_t) const { return false; }
void Widget::SetSaved(bool) {}
const char* Widget::GetEntryValueText(int32_t) const { return ""; }
bool Widget::HasEntryValueText(int32_t entry) const { return GetEntryValueText(entry) != nullptr; }
bool Widget::KeepEntryValue(int32_t entry) {
    const char* text = GetEntryValueText(entry);
    if (!text) return false;
    // A copy: the text may live in a buffer that the widget writes again.
    const std::string own(text);
    return SetEntryFromText(entry, own.c_str());
}
bool Widget::SetEntryFromText(int32_t, const char*) { return false; }
const char* Widget::GetShortValueText() const { return ""; }
int32_t Widget::GetValueCount() const { return 0; }
const char* Widget::GetKey() const { return ""; }
bool Widget::IsPresetSetting() const { return false; }
void Widget::SetPresetSetting(bool) {}
float Widget::GetValueAsFloat() const { return 0.0f; }
bool Widget::SetValueFromFloat(float) { return false; }
bool Widget::IsAtDefault() const { return false; }
void Widget::AppendJson(const WebRequest&, char*) {}
bool Widget::SetFromJson(const WebRequest&, const char*) { return true; }
void Widget::RefreshDisplay(int32_t) {}

// ---- Non-virtual operations ----------------------------------------------------------

bool Widget::IsShown() const {
    if (!visible) return false;
    // A hide request gives way to an enabled widget whose value differs from its default. The base
    // IsAtDefault answers false, so a class that does not override it stays visible while enabled,
    // even with `hide_request` set.
    if (hide_request && !hide_override && !(enabled && !IsAtDefault())) return false;
    return show_allowed;
}

bool Widget::IsShownInView(int32_t view) const {
    if (!visible) return false;
    // A negative view skips this test, while a view of 12 or more fails is_view and counts as not
    // shown.
    if (view >= 0 && !(is_view(view) && shown[view])) return false;
    return IsShown();
}

void Widget::SetVisible(bool on) {
    if (on == visible) return;
    visible = on;
    MarkRedraw(-1, true);
}

void Widget::SetViewMode(int32_t mode) {
    if (mode == view_mode) return;
    view_mode = mode;
    UpdateViewFlags();
}

void Widget::SetEnabled(bool on) {
    const bool old_bypassed = bypassed;
    // Refreshed before the early return, so a call that leaves `enabled` as it is still notices a
    // changed global bypass.
    bypassed = ReadGlobalBypass();
    if (on == enabled) {
        if (on && bypass_dependent && bypassed != old_bypassed) RaiseAll(state_changed);
        return;
    }
    // The effective state before the change, with the bypass flag as it was.
    const bool old_effective = enabled && !(bypass_dependent && old_bypassed);
    const bool was_visible = visible;
    // Must be read before `enabled` is stored, since IsShown depends on it when a hide request is
    // set.
    const bool old_shown = was_visible ? IsShown() : false;
    enabled = on;
    if (was_visible && IsShown() != old_shown) MarkRedraw(-1, true);
    if (hide_when_disabled && visible != enabled) {
        visible = enabled;
        MarkRedraw(-1, true);
    }
    // Compares effective states, not `enabled` itself: enabling a bypass-dependent widget while
    // the bypass is on goes from false to false and raises nothing.
    if (IsEffectivelyEnabled() != old_effective) RaiseAll(state_changed);
}

void Widget::SetHideFlags(bool request, bool override_) {
    // A widget that is not visible has the shown result false whatever these flags say, so they
    // are stored without a redraw; SetVisible raises it later.
    if (!visible) {
        hide_request = request;
        hide_override = override_;
        return;
    }
    const bool before = IsShown();
    hide_request = request;
    hide_override = override_;
    if (IsShown() != before) MarkRedraw(-1, true);
}

void Widget::MarkBypassDependent() {
    bypass_dependent = true;
    const bool old_bypassed = bypassed;
    bypassed = ReadGlobalBypass();
    if (enabled && bypassed != old_bypassed) RaiseAll(state_changed);
}

void Widget::SetGuiOverride(bool show, bool change) {
    if (show != show_allowed) {
        show_allowed = show;
        MarkRedraw(-1, true);
    }
    if (change != change_allowed) {
        change_allowed = change;
        MarkEditableChanged(-1);
    }
}

void Widget::SetTranslatable(bool on) {
    if (on == translate) return;
    translate = on;
    // Runs when the flag is cleared as well as when it is set, and after the store, because
    // Translate passes the new `translate` value to the table.
    Translate();
}

void Widget::MarkChanged(int32_t view, bool by_user) {
    if (view == -1) {
        for (int32_t v = 0; v < kPassView; ++v) changed[v] = true;
    } else if (view >= 0 && view < kPassView) {
        changed[view] = true;
    }
    changed[kPassView] = changed[kPassView] || by_user;
    value_source = 5;
}

void Widget::MarkChangedAll(bool by_user) { MarkChanged(-1, by_user); }

bool Widget::TakeChanged(int32_t view) {
    // An invalid view, -1 included, clears nothing. Each view has its own entry, so taking one
    // leaves the change pending for the other views.
    if (!is_view(view)) return false;
    const bool was = changed[view];
    changed[view] = false;
    return was;
}

bool Widget::TakeValueChanged(int32_t view) {
    if (!is_view(view)) return false;
    const bool was = state_changed[view];
    state_changed[view] = false;
    return was;
}

void Widget::SetShownInViews(int32_t view, bool on) {
    int32_t first = view, last = view;
    if (view == -1) {
        first = 0;
        last = kViewCount - 1;
    } else if (!is_view(view)) {
        return;
    }
    for (int32_t v = first; v <= last; ++v) {
        // Asked separately for each view, and also when closing, where the answer has no effect. A
        // suppressed opening gives `next` false, which closes the dialog in that view if it was
        // already open.
        const bool suppressed = g_dialog_suppress_query && g_dialog_suppress_query(this, v, id, on);
        const bool next = on && !suppressed;
        if (next != shown[v]) {
            shown[v] = next;
            MarkRedraw(v, false);
            // A dialog that opens in a view sends its title and text there
            // again: the view may have had them only while it was closed.
            if (next) changed[v] = true;
        }
    }
}
