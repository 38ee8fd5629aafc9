/*
 * Holds a setting whose value is one entry of an option list, and keeps track of values the list
 * does not name. Text from storage or JSON is turned into a number by ParseValue while
 * RememberText keeps the wording; SetValue then takes over the entry's texts, enters the unknown
 * state or falls back to base_default. RememberText must therefore run before SetValue, which
 * overwrites the texts when it finds an entry. Browser and JSON changes go through SetValueByUser,
 * which also runs the action of a reset menu. For the browser, `changed` sends the value alone and
 * `layout_changed` the whole list.
 */
#include "model/widgets/enum_widget.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget_types.h"

namespace {

// One action serves all reset menus; while it is null, choosing an entry resets nothing.
EnumResetAction g_reset_action = nullptr;

// Copies at most EnumWidget::kTextChars characters and terminates.
void copy_text(char (&dest)[EnumWidget::kTextChars + 1], const char* text) {
    // The whole buffer is cleared before `text` is read, so `text` must not point into `dest`. The
    // clearing also supplies the terminator; a null text leaves an empty string.
    std::memset(dest, 0, sizeof dest);
    if (text) std::memcpy(dest, text, strnlen(text, EnumWidget::kTextChars));
}

}  // namespace

void set_enum_reset_action(EnumResetAction action) { g_reset_action = action; }

EnumWidget::EnumWidget(Model* model_, const Desc& d)
    : ValueWidget<int32_t>(model_, PartOf(d, TYPE_ENUM, d.key)),
      keep_unknown(d.keep_unknown),
      reserved_flag(d.reserved_flag),
      options(d.options),
      position_scale(d.position_scale) {
    number_kind = NumberKind::Enum;
    InitValue(d.value);
    MarkLayoutChanged();
    // Sets the texts (and the unknown state) of the initial value; this is not a
    // change the synchronisation passes must act on.
    if (change_allowed) SetValue(d.value);
    changed[kPassView] = false;
}

// Builds a menu that starts with no entry chosen. Its position_scale of 0 makes Reapply leave the
// choice alone when the list is replaced, and without keep_unknown it never gains the extra
// unknown entry.
EnumWidget* EnumWidget::InitAction(Model* model, uint64_t view_mask, int32_t id, OptionList* options,
                                   const TextRecord& name, const char* label, bool reserved_flag) {
    return new EnumWidget(model, Desc{.views = view_mask,
                                      .id = id,
                                      .label = label,
                                      .key = "",
                                      .name = &name,
                                      .options = options,
                                      .value = kNoOptionValue,
                                      .keep_unknown = false,
                                      .position_scale = 0,
                                      .reserved_flag = reserved_flag});
}

bool EnumWidget::IsResetMenu() const {
    return id == ID_ENUMACTION_RESET || id == ID_ENUMACTION_RESET_WEB;
}

// ---- Helpers ------------------------------------------------------------------------

int32_t EnumWidget::FirstIndexOf(int32_t v) const {
    // Returns the entry count, not -1, when nothing matches, so callers test index >= count. For
    // the values 1, 2, 2 a search for 2 gives index 1 here and 2 in LastIndexOf.
    const int32_t count = OptionCount();
    for (int32_t i = 0; i < count; ++i) {
        if (options->At(i).value == v) return i;
    }
    return count;
}

int32_t EnumWidget::LastIndexOf(int32_t v) const {
    int32_t found = -1;
    const int32_t count = OptionCount();
    for (int32_t i = 0; i < count; ++i) {
        if (options->At(i).value == v) found = i;
    }
    return found;
}

void EnumWidget::ReportIndex(int32_t index, int32_t count) const {
    // A missing entry is expected in the unknown state and in a reset menu, which may have nothing
    // chosen; in other cases the value and the list disagree, which is logged.
    if (unknown_active || IsResetMenu()) return;
    std::fprintf(stderr, "Enum %s index is %d/%d while unknown is not active\n", identifier_name(id),
                 index, count);
}

// Keeps the wording of a value before it is known whether the list names it. `text` must not be
// null or be short_text itself, which copy_text clears first.
void EnumWidget::RememberText(const char* text) {
    copy_text(short_text, text);
    if (text[0] == '\0') {
        copy_text(long_text, "(Last selected value unknown)");
    } else {
        // The cut at 240 characters leaves room for the 15 characters of " (not detected)", 255 in
        // all.
        std::snprintf(long_text, sizeof long_text, "%.240s (not detected)", text);
    }
}

void EnumWidget::StoreCurrent(int32_t v) {
    // Has to be read before the store, since the new value may change whether the widget is shown;
    // only such a change asks for a redraw.
    const bool before = IsShown();
    StoreValue(&value, v);
    RaiseAll(changed);
    value_source = kSourceDirect;
    if (IsShown() != before) MarkRedraw(-1, true);
}

void EnumWidget::MarkLayoutChanged() { RaiseAll(layout_changed); }

void EnumWidget::Reapply() {
    // Remembered text goes before the number: a name read while the list was still empty can now
    // be found in it. With a position_scale of 0 neither is applied again.
    if (options && position_scale != 0) {
        if (keep_unknown || short_text[0] != '\0') {
            const std::string text(short_text);  // SetEntryFromText rewrites short_text
            SetEntryFromText(-1, text.c_str());
        } else if (value != kNoOptionValue) {
            SetValue(value);
        }
    }
    MarkLayoutChanged();
    RaiseAll(changed);
    // Set last, because SetEntryFromText leaves the source at kSourceStored.
    value_source = kSourceDirect;
}

// ---- Operations of the enum widget ----------------------------------------------------

void EnumWidget::SetOptionList(OptionList* list) {
    // Only the pointer is compared. When the entries of the same list have changed, ReapplyValue
    // has to be called instead.
    if (list == options) return;
    options = list;
    Reapply();
}

void EnumWidget::ReapplyValue() { Reapply(); }

void EnumWidget::SetDefault(int32_t v) {
    if (v == runtime_default) return;
    // Only runtime_default moves; a value that SetValue refuses still falls back to base_default.
    default_changed = true;
    StoreValue(&runtime_default, v);
    MarkChangedAll(true);
}

int32_t EnumWidget::ListedValue(OptionList* list) const {
    // `list` may be another list than the widget's own. The current value is returned only if that
    // list names it, and kNoOptionValue otherwise.
    if (!list || unknown_active) return kNoOptionValue;
    const int32_t count = list->Count();
    for (int32_t i = 0; i < count; ++i) {
        if (list->At(i).value == value) return value;
    }
    ReportIndex(count, count);
    return kNoOptionValue;
}

const char* EnumWidget::OptionText(OptionList* list, int32_t index) const {
    const int32_t count = list ? list->Count() : 0;
    if (index >= 0 && index < count) return list->At(index).DisplayText();
    if (index >= count && count > 0) ReportIndex(index, count);
    // Any index outside the list shows long_text, which in the unknown state holds the wording for
    // the extra choice. A negative index is not logged.
    return long_text;
}

// ---- Value operations -------------------------------------------------------------------

bool EnumWidget::SetValue(const int32_t& v_ref) {
    const int32_t v = v_ref;  // the argument may be one of the widget's own fields
    if (!change_allowed) return false;

    // The unknown choice is chosen again: only the number changes.
    if (unknown_active && v == kNoOptionValue) {
        if (value == v) return false;
        StoreCurrent(v);
        return true;
    }

    const bool was_unknown = unknown_active;
    bool result = false;
    if (OptionCount() > 0) {
        // Of several entries with the same value, the last one supplies the texts.
        const int32_t index = LastIndexOf(v);
        if (index >= 0) {
            if (value != v) {
                StoreCurrent(v);
                result = true;
            }
            const OptionEntry& entry = options->At(index);
            // The texts are taken over even when the number stays the same, which replaces any
            // wording left by RememberText.
            copy_text(short_text, entry.ShortText());
            copy_text(long_text, entry.DisplayText());
            unknown_active = false;
        } else if (keep_unknown) {
            // The texts are left as they are. Reading "abc", which no entry has, stores
            // kNoOptionValue while short_text stays "abc" and long_text "abc (not detected)", so
            // the name is not lost.
            if (value != v) {
                StoreCurrent(v);
                result = true;
            }
            unknown_active = true;
        } else {
            // A reset menu keeps its last choice when a value is refused; it has no default to go
            // back to here.
            if (IsResetMenu()) return false;
            // Refused: back to the base default.
            if (value != base_default) {
                StoreCurrent(base_default);
                result = true;
            }
            short_text[0] = '\0';
            long_text[0] = '\0';
            unknown_active = false;
        }
    } else {
        // With an empty list there is nothing to check against. Without keep_unknown the value
        // stays untouched, and so does text remembered just before, which Reapply can look up once
        // the list has entries.
        if (!keep_unknown) return false;
        if (value != v) {
            StoreCurrent(v);
            result = true;
        }
        unknown_active = true;
    }

    if (unknown_active != was_unknown) {
        // The browser's list gains or loses the extra choice.
        MarkLayoutChanged();
        RaiseAll(changed);
        value_source = kSourceDirect;
        // Entering or leaving the unknown state counts as a change even if the number is equal,
        // for example when a kept value turns up in a list filled later.
        result = true;
    }
    return result;
}

bool EnumWidget::SetValueByUser(int32_t view, const int32_t& v_ref) {
    const int32_t v = v_ref;
    const bool did_change = ValueWidget<int32_t>::SetValueByUser(view, v);
    // A reset menu resets its category every time an entry is chosen, also when it
    // is the entry chosen last; a value that is no entry of the menu resets nothing.
    if (IsResetMenu() && v != kNoOptionValue && value == v && model && g_reset_action) {
        // The action runs after the new value is in place, and gets the value and the view that
        // chose it.
        g_reset_action(*model, value, view);
    }
    // Tells only whether the value changed, not whether the reset action ran.
    return did_change;
}

const char* EnumWidget::FormatValue(int32_t, const int32_t& v) const {
    // Tested before the list, so the unknown choice has its text even while the list is empty.
    if (v == kNoOptionValue) return long_text;
    const int32_t count = OptionCount();
    if (count == 0) return "ENUM INVALID";
    const int32_t index = FirstIndexOf(v);
    if (index >= count) return long_text;
    const OptionEntry& entry = options->At(index);
    // An entry that is not shown formats as an empty text although it can still be the value.
    return entry.shown ? entry.DisplayText() : "";
}

bool EnumWidget::IsOwnType() const { return type == TYPE_ENUM; }

namespace {

// Whether `a` (length n) and `b` (length m) are the same text but for the
// case of its letters.
bool same_letters(const char* a, size_t n, const char* b, size_t m) {
    // Empty texts never match, so a name with nothing between its parentheses cannot be chosen by
    // empty input.
    if (n != m || n == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

int32_t EnumWidget::ParseValue(const char* text) const {
    // Turns a name into its entry's value, or into kNoOptionValue when nothing fits; it changes no
    // state. Trailing spaces are ignored, leading ones are not.
    if (!text) return kNoOptionValue;
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == ' ') --length;
    const int32_t count = OptionCount();
    for (int32_t i = 0; i < count; ++i) {
        const OptionEntry& entry = options->At(i);
        const char* s = entry.ShortText();
        // Compared with the short text, including case, and the first match wins. This pass covers
        // the whole list before the looser language names are tried.
        if (std::strlen(s) == length && std::memcmp(s, text, length) == 0) return entry.value;
    }
    // A language is also chosen by either of the names its entry gives,
    // "English" for "Standard (English)", "German" or "Deutsch" for "German
    // (Deutsch)", in any case.
    if (model && options == &model->language_list) {
        for (int32_t i = 0; i < count; ++i) {
            const OptionEntry& entry = options->At(i);
            const char* s = entry.ShortText();
            const char* open = std::strstr(s, " (");
            const size_t n = std::strlen(s);
            // Only entries of the form "name (other name)" take part.
            if (!open || n < 2 || s[n - 1] != ')') continue;
            const char* inner = open + 2;
            // The first name ends at " (" and the second before the final ")". In "German
            // (Deutsch)", 16 characters long, the inner name starts at 8 and has 16 - 1 - 8 = 7
            // characters.
            if (same_letters(s, static_cast<size_t>(open - s), text, length) ||
                same_letters(inner, static_cast<size_t>(s + n - 1 - inner), text, length))
                return entry.value;
        }
    }
    return kNoOptionValue;
}

float widget_plain_value(const Widget* w) {
    // An enum gives its option value itself here, whereas its GetValueAsFloat divides by
    // position_scale.
    if (const auto* e = dynamic_cast<const EnumWidget*>(w)) return static_cast<float>(e->value);
    return w ? w->GetValueAsFloat() : 0.0f;
}

bool widget_set_plain_value(Widget* w, float x) {
    if (auto* e = dynamic_cast<EnumWidget*>(w)) {
        // Adding an eighth away from zero before the cut absorbs small float errors without
        // rounding to nearest: 2.9 becomes 3, but 2.8 becomes 2.
        const float r = x < 0.0f ? x - 0.125f : x + 0.125f;
        // Written as a negation so that NaN is refused too; converting a float outside the int32
        // range is undefined.
        if (!(r > -2147483648.0f && r < 2147483648.0f)) return false;
        return e->SetValue(static_cast<int32_t>(r));
    }
    return w ? w->SetValueFromFloat(x) : false;
}

int32_t EnumWidget::ValueFromFloat(float x) const {
    // Reverses GetValueAsFloat: with position_scale 4, the value 3 is given out as 0.75, and 0.75
    // * 4 + 0.125 is cut back to 3.
    const float scaled = static_cast<float>(position_scale) * x;
    const float r = x < 0.0f ? scaled - 0.125f : scaled + 0.125f;
    if (std::isnan(r)) return 0;
    // Out-of-range input is held at the nearest limit, unlike widget_set_plain_value, which
    // refuses it.
    if (r >= 2147483648.0f) return INT32_MAX;
    if (r < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(r);
}

// ---- Widget operations ----------------------------------------------------------------

int32_t EnumWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    CommandReader reader(numbers, count);
    int32_t low = 0;
    // A message without numbers is ignored. The result is 0 in every case, also when the view may
    // not edit the setting.
    if (!reader.Take(low)) return 0;
    int32_t high = 0;
    reader.Take(high);  // the high half only when it was sent
    const int32_t v = value_from_word_pair(low, high);
    if (IsEditable(request.view)) SetValueByUser(request.view, v);
    return 0;
}

void EnumWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (view < 0 || view >= kViewCount) return;
    // The long form carries the value, the entry count and the entries; the short form at the end
    // carries the value alone. Each view has its own flags, so answering one does not use up
    // another's update.
    if (layout_changed[view] || request.full_reply) {
        layout_changed[view] = false;
        // The long form already contains the value, so the pending short form is dropped as well.
        changed[view] = false;
        out.Put32(static_cast<uint32_t>(value));
        const int32_t count = OptionCount();
        // The count goes out before the entries and must include the extra choice: three entries
        // in the unknown state are announced as four.
        out.Put(static_cast<uint16_t>(count + (unknown_active ? 1 : 0)));
        for (int32_t i = 0; i < count; ++i) {
            const OptionEntry& entry = options->At(i);
            out.Put32(static_cast<uint32_t>(entry.value));
            out.Put(static_cast<uint16_t>(entry.level));
            out.Put(entry.shown ? 1 : 0);
            out.PutText(entry.DisplayText(), entry.DisplayCapacity());
        }
        if (unknown_active) {
            // The extra choice has the same fields in the same order as a listed entry: value,
            // level (-1 here), shown flag and text.
            out.Put32(static_cast<uint32_t>(kNoOptionValue));
            out.Put(static_cast<uint16_t>(-1));
            out.Put(1);
            out.PutText(long_text, kTextChars);
        }
        return;
    }
    if (!TakeChanged(view)) return;
    out.Put32(static_cast<uint32_t>(value));
}

void EnumWidget::WriteUpdate(UpdateWords& out) { out.Put(IsResetMenu() ? 1 : 0); }

bool EnumWidget::TakeLayoutChanged(int32_t view) {
    if (view < 0 || view >= kViewCount) return false;
    // Reading clears the flag, so a second call returns false until the layout changes again;
    // IsLayoutChanged looks without clearing.
    const bool was = layout_changed[view];
    layout_changed[view] = false;
    return was;
}

bool EnumWidget::IsLayoutChanged(int32_t view) const {
    return view >= 0 && view < kViewCount && layout_changed[view];
}

void EnumWidget::Translate() {
    Widget::Translate();
    if (!model) return;
    bool any = false;
    const int32_t count = OptionCount();
    for (int32_t i = 0; i < count; ++i) {
        // The loop must not stop at the first changed entry, since each call also translates its
        // entry.
        if (options->At(i).Translate(model->Translations(), translate)) any = true;
    }
    if (any) {
        MarkLayoutChanged();
        MarkChanged(-1, false);  // views 0..10; not a change for the passes
    }
}

void EnumWidget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    if (!translate || !model) return;
    Widget::ExportTexts(file, exported);
    const int32_t count = OptionCount();
    for (int32_t i = 0; i < count; ++i) options->At(i).ExportText(file, exported, model->Translations());
}

bool EnumWidget::IsSavedInView(int32_t view) const {
    // With an empty list and no keep_unknown there is no entry that could name the value, so
    // nothing is saved.
    return ValueWidget<int32_t>::IsSavedInView(view) && (OptionCount() > 0 || keep_unknown);
}

const char* EnumWidget::GetEntryValueText(int32_t) const {
    // The remembered text is the fallback: in the unknown state a name that was read but not found
    // is given back as it came in.
    const char* text = short_text;
    if (options && !unknown_active) {
        const int32_t count = options->Count();
        const int32_t index = FirstIndexOf(value);
        if (index < count) {
            text = options->At(index).ShortText();
        } else {
            ReportIndex(index, count);
        }
    }
    // Without a buffer the pointer leads into the widget or its entry. With one, the text lasts
    // only until the buffer is next written, so a caller that needs it longer must copy it.
    if (!text_buffer) return text;
    // The Model's shared value-text buffer: 256 bytes, the last one always zero.
    std::memset(text_buffer, 0, kTextChars);
    std::memcpy(text_buffer, text, strnlen(text, kTextChars - 1));
    return text_buffer;
}

bool EnumWidget::SetEntryFromText(int32_t, const char* text_in) {
    if (!text_in) return false;
    const std::string text(text_in);  // may be one of the widget's own texts
    // A widget that keeps unknown values and holds a value its list does not
    // name, with no name read for it (the start value of a list filled later),
    // writes "": reading that "" back is the same state and keeps the value,
    // instead of turning it into the unknown choice's -9999.
    if (keep_unknown && text.empty() && unknown_active && short_text[0] == '\0') return false;
    const int32_t v = ParseValue(text.c_str());
    // Comes before SetValue, which replaces this wording if it finds an entry, keeps it for an
    // unknown value, and empties it when it falls back to the default.
    RememberText(text.c_str());
    const bool did_change = SetValue(v);
    if (stored_value == value) {
        value_source = kSourceStored;
        return did_change;
    }
    const bool before = IsShown();
    // Stores the value the widget ended up with, not `v`: a refused name may have led to
    // base_default.
    StoreValue(&stored_value, value);
    // When SetValue reported a change the flags are already raised; here only the stored value
    // moved.
    if (!did_change) MarkChanged(-1, false);  // views 0..10, value source 5
    if (IsShown() != before) MarkRedraw(-1, true);
    // Set at the end because the calls above set other sources.
    value_source = kSourceStored;
    return did_change;
}

const char* EnumWidget::GetShortValueText() const {
    const int32_t count = OptionCount();
    // Unlike GetEntryValueText, this gives a placeholder instead of the remembered name.
    if (count == 0 || unknown_active) return "---";
    const int32_t index = FirstIndexOf(value);
    if (index >= count) {
        ReportIndex(index, count);
        return "---";
    }
    return options->At(index).DisplayText();
}

float EnumWidget::GetValueAsFloat() const {
    return static_cast<float>(value) / static_cast<float>(position_scale);
}

void EnumWidget::AppendJson(const WebRequest& request, char* reply) {
    append_value_text_member(*this, request, reply);
    // Sends the entry's short text, which is what ParseValue compares with, so SetFromJson can
    // take the member back.
    append_json_member(reply, "value", GetEntryValueText(0));
    bounded_append(reply, ", \"type\": \"enum\"", kJsonReplySize);
}

bool EnumWidget::SetFromJson(const WebRequest& request, const char* text_in) {
    if (!text_in) return true;
    // A view that may not change the setting leaves it alone, remembered texts
    // included (they are what a settings file would get).
    if (!IsEditable(request.view)) return true;
    const std::string text(text_in);
    const int32_t v = ParseValue(text.c_str());
    // The same order as in SetEntryFromText, but the value is set as a user's change and
    // stored_value is not touched here.
    RememberText(text.c_str());
    SetValueByUser(request.view, v);
    // True is returned whatever happened, so it does not tell the caller whether the value
    // changed.
    return true;
}
