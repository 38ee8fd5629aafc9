/*
 * Runs the questions and warnings shown in the browser, and their buttons. An answer arrives in
 * ApplyUpdate, goes through Answer to DialogButton::Press, which may remember it, closes the
 * dialog in that view and runs the callback under the action lock. A remembered answer is held as
 * selected and pending until SyncFromLinkedSetting writes it to the linked setting. English texts
 * are kept beside the shown ones, so each translation starts from the source.
 */
#include "model/widgets/dialog.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/enum_widget.h"

// Both the first caption and the key for translation and export, so a changed wording needs a
// changed translation entry.
const char kDontShowAgain[] = "Don't show this warning again";

namespace {

int64_t wall_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

void copy_caption(char* dest, const char* src) {
    // The whole array is cleared because Translate compares captions over their full size, bytes
    // after the terminator included. The last byte stays zero, so a longer caption is cut but
    // still terminated.
    std::memset(dest, 0, kDialogCaptionSize);
    if (src) std::strncpy(dest, src, kDialogCaptionSize - 1);
}

bool suppress_query(Widget* widget, int32_t view, int32_t id, bool on) {
    // Any widget may be passed in; one that is not a dialog is never suppressed.
    auto* dialog = dynamic_cast<DialogWidget*>(widget);
    return dialog && dialog->IsSuppressed(view, id, on);
}

constexpr int32_t kTextWordsLimit = kValueTextWordsLimit;

}  // namespace

DialogHost* dialog_host(ModelHost* instance) { return dynamic_cast<DialogHost*>(instance); }

// ---- DialogButton ----------------------------------------------------------------

DialogButton::DialogButton(DialogWidget* dialog_, const char* caption_, bool remember_, uint8_t flags_,
                           ButtonCallback callback_, int32_t value_)
    : instance(dialog_ ? dialog_->instance : nullptr),
      dialog(dialog_),
      remember(remember_),
      flags(flags_),
      value(value_),
      callback(callback_),
      english_caption(caption_ ? caption_ : "") {
    copy_caption(caption, caption_);
    // The model keeps a plain pointer, so a button must stay at its address until its destructor
    // removes the entry.
    if (dialog && dialog->model) dialog->model->dialog_buttons.push_back(this);
}

DialogButton::~DialogButton() {
    // Dialog and model are both read here, so they must still exist when a button is destroyed.
    if (!dialog || !dialog->model) return;
    auto& list = dialog->model->dialog_buttons;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

bool DialogButton::Press(int32_t view) {
    // Remembered and closed before the callback runs, so a callback that opens the dialog again is
    // not undone afterwards. Both steps also stand when the lock is not obtained; the result tells
    // only whether the action ran.
    if (remember && dialog->enabled) dialog->Select(value, true);
    dialog->SetShownInViews(view, false);
    return run_under_action_lock(action_lock_host(instance), [&] {
        if (callback.function) callback.function(callback.context, view);
    });
}

// ---- DialogWidget ----------------------------------------------------------------

DialogWidget::DialogWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = d.type, .label = nullptr}),
      linked(d.linked),
      title(d.title ? d.title : ""),
      title_shown(title),
      message(d.message ? d.message : ""),
      message_shown(message) {
    // Hands over a function that finds the dialog itself, so one registration serves all dialogs
    // and repeating it per dialog changes nothing.
    set_dialog_suppress_query(suppress_query);
    // Closed in every view until something opens it.
    for (bool& open : shown) open = false;
    MarkRedraw(-1, true);
    if (DialogHost* host = dialog_host(instance)) host->RegisterDialog(this, d.type == TYPE_WARNINGMINI);
    InstallOptions(false);
}

void DialogWidget::UpdateViewFlags() {
    bool open[kViewCount];
    // Saved first because the base class recomputes shown from the view masks. A dialog closed in
    // a view that the masks allow would otherwise pop open.
    std::copy(std::begin(shown), std::end(shown), open);
    Widget::UpdateViewFlags();
    // The masks may only close a dialog, never open one.
    for (int32_t v = 0; v < kViewCount; ++v) shown[v] = shown[v] && open[v];
}

DialogWidget::~DialogWidget() = default;

void DialogWidget::InstallOptions(bool visible_setting) {
    if (!linked) return;
    // The linked setting points at this dialog's own list. Once attached, the list may have gained
    // entries, so the value is applied again instead of attaching the list a second time.
    if (linked->GetOptionList() == &options) linked->ReapplyValue();
    else linked->SetOptionList(&options);
    linked->SetVisible(visible_setting);
}

void DialogWidget::RaiseDialogFlag(bool on) {
    if (DialogHost* host = dialog_host(instance)) host->RaiseDialogFlag(on);
}

bool DialogWidget::TranslateMessage() {
    if (!model) return false;
    return model->Translations().TranslateToString(message_shown, message, translate);
}

DialogButton* DialogWidget::AddButton(const char* caption, bool remember, uint8_t flags,
                                      ButtonCallback callback, int32_t value) {
    // The vector holds owning pointers, so growing it does not move the buttons and the plain
    // pointers given to model, host and caller stay valid.
    buttons.push_back(std::make_unique<DialogButton>(this, caption, remember, flags, callback, value));
    DialogButton* b = buttons.back().get();
    if (DialogHost* host = dialog_host(instance)) host->RegisterButton(b);
    // If several buttons carry the flag, the last one added becomes the default.
    if (flags & kDialogButtonDefault) default_answer = value;
    RaiseAll(changed);
    return b;
}

void DialogWidget::SyncFromLinkedSetting() {
    if (!linked) return;
    // The pending flag decides the direction: without it the setting overrules the selection, with
    // it the user's fresh answer is written to the setting.
    if (!pending) {
        Select(linked->value, false);
        return;
    }
    // No selection is stored as 0, the value for asking again.
    const int32_t v = selected ? selected->value : 0;
    if (linked->change_allowed) {
        // -9999 ("no value") is accepted only by a setting that keeps unknown values.
        if (v != -9999 || linked->keep_unknown) linked->SetValue(v);
    }
    // Cleared even if the setting may not be changed; the next call then takes the setting's value
    // back and the answer is lost.
    pending = false;
}

void DialogWidget::MarkTextChanged() {
    RaiseAll(changed);
    value_source = 5;
}

void DialogWidget::SetTitle(const char* text) {
    const std::string_view t = text ? text : "";
    // Compares the source texts; setting the same title again costs no translation and no update.
    if (t == title) return;
    title.assign(t);
    const std::string before = title_shown;
    if (model) model->Translations().TranslateToString(title_shown, title, translate);
    else title_shown = title;
    // A new source text may still lead to the same shown text, and then the browser needs nothing.
    if (title_shown != before) MarkTextChanged();
}

void DialogWidget::SetMessage(const char* text) {
    const std::string_view t = text ? text : "";
    if (t == message) return;
    message.assign(t);
    bool moved;
    if (model) {
        moved = TranslateMessage();
    } else {
        // Must be compared before the assignment below, which makes both texts equal.
        moved = message_shown != message;
        message_shown = message;
    }
    if (moved) MarkTextChanged();
}

void DialogWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    // Taken before full_reply is looked at, so that a full reply uses up the mark as well and the
    // same texts are not sent again.
    const bool was = TakeChanged(request.view);
    if (!was && !request.full_reply) return;
    out.PutText(title_shown, kTextWordsLimit);
    out.PutText(message_shown, kTextWordsLimit);
}

int32_t DialogWidget::Answer(int32_t view, int32_t value) {
    // A value other than 0 must belong to a button; otherwise the result is 0 and the dialog stays
    // open. 0 means closed without a choice: the default button is pressed if there is one, with
    // all its effects, else the dialog just closes.
    if (value != 0) {
        DialogButton* b = FindButton(value);
        if (!b) return 0;
        b->Press(view);
        return 1;
    }
    if (default_answer != 0) {
        if (DialogButton* b = FindButton(default_answer)) {
            b->Press(view);
            return 1;
        }
    }
    SetShownInViews(view, false);
    return 1;
}

// ---- QuestionWidget --------------------------------------------------------------

QuestionWidget::QuestionWidget(Model* model, const Desc& d)
    : DialogWidget(model, {.views = d.views, .id = d.id, .type = TYPE_QUESTION, .linked = d.linked,
                           .title = d.question, .message = d.message}) {
    if (linked) {
        // Option 0 stands for no remembered answer. The setting stays hidden until AddAnswer adds
        // something to choose.
        options.Append(0, "0", "Always ask");
        InstallOptions(false);
    }
}

DialogButton* QuestionWidget::AddAnswer(const char* caption, const char* option_text, ButtonCallback callback,
                                        int32_t value, uint8_t flags) {
    DialogButton* b = AddButton(caption, true, flags, callback, value);
    // Option and button share one value, which is how Select finds the button for a stored
    // setting. 0 and -9999 are taken for "no answer", and of two equal values only the first
    // button is found.
    options.Append(value, std::to_string(value), option_text ? option_text : "");
    InstallOptions(true);
    return b;
}

bool QuestionWidget::Ask(int32_t view) {
    // A pending answer is newer than the setting and must not be overwritten by it.
    if (linked && !pending) Select(linked->value, false);
    // A remembered answer is carried out at once and false says that no dialog was opened. With
    // true, the answer comes later through ApplyUpdate.
    if (selected) {
        selected->Press(view);
        return false;
    }
    SetShownInViews(view, true);
    return true;
}

void QuestionWidget::Select(int32_t value, bool pend) {
    // A value without a button also clears the selection, so the question is asked again.
    selected = (value == 0 || value == -9999) ? nullptr : FindButton(value);
    pending = pend;
    RaiseDialogFlag(pend);
}

DialogButton* QuestionWidget::FindButton(int32_t value) {
    for (auto& b : buttons)
        if (b->value == value) return b.get();
    return nullptr;
}

int32_t QuestionWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    CommandReader in(numbers, count);
    int32_t value;
    if (!in.Take(value)) return 0;
    return Answer(request.view, value);
}

void QuestionWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const bool was = TakeChanged(request.view);
    if (!was && !request.full_reply) return;
    out.PutText(title_shown, kTextWordsLimit);
    out.PutText(message_shown, kTextWordsLimit);
    // The count tells the reader how many pairs follow. The value sent with each caption is the
    // one ApplyUpdate expects back.
    out.Put32(static_cast<uint32_t>(buttons.size()));
    for (auto& b : buttons) {
        out.PutText(b->caption, kDialogCaptionSize - 1);
        out.Put32(static_cast<uint32_t>(b->value));
    }
}

void QuestionWidget::Translate() {
    if (!model) return;
    const TranslationTable& table = model->Translations();
    bool moved = false;
    const std::string title_before = title_shown;
    table.TranslateToString(title_shown, title, translate);
    moved |= title_shown != title_before;
    // Combined with |= so that the call is made whatever moved already holds; a short-circuit ||
    // could skip the translation.
    moved |= TranslateMessage();
    for (auto& b : buttons) {
        char before[kDialogCaptionSize];
        std::memcpy(before, b->caption, sizeof before);
        // Starts from the English caption, not from the shown one, so changing the language
        // repeatedly does not translate a translation.
        table.Translate(b->caption, kDialogCaptionSize, b->english_caption, 0, translate ? 1 : 0);
        moved |= std::memcmp(before, b->caption, sizeof before) != 0;
    }
    if (moved) RaiseAll(changed);
}

void QuestionWidget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    if (!model) return;
    const TranslationTable& table = model->Translations();
    // Exports the source texts, the same keys that Translate looks up.
    table.ExportLine(file, exported, title, 0);
    table.ExportLine(file, exported, message, 0);
    for (auto& b : buttons) table.ExportLine(file, exported, b->english_caption, 0);
}

// ---- WarningWidget ---------------------------------------------------------------

WarningWidget::WarningWidget(Model* model, const Desc& d)
    : DialogWidget(model, {.views = d.views, .id = d.id, .type = d.title ? TYPE_WARNING : TYPE_WARNINGMINI,
                           .linked = d.linked, .title = d.title, .message = d.message}),
      clock(wall_seconds),
      has_option(d.has_option),
      close_button(this, "Close", false, kDialogButtonDefault, ButtonCallback{}, 4) {
    copy_caption(checkbox_caption, kDontShowAgain);
    // Set by hand because the close button is a member and does not pass through AddButton, which
    // would otherwise set the default.
    default_answer = 4;
    if (linked && has_option) {
        options.Append(0, "0", "Warn me");
        // Has to equal the close button's value 4, the only value besides 0 that Select accepts.
        options.Append(4, "1", "Don't warn me again");
        InstallOptions(true);
    }
}

WarningWidget* WarningWidget::InitMini(Model* model, uint64_t views, int32_t id) {
    // Without a title the constructor chooses TYPE_WARNINGMINI, which IsSuppressed never holds
    // back.
    auto* w = new WarningWidget(model, {.views = views, .id = id});
    w->translate = false;
    return w;
}

void WarningWidget::Select(int32_t value, bool pend) {
    // Unlike a question, an unknown value changes nothing here, neither the selection nor the
    // pending flag.
    if (value == 0) selected = nullptr;
    else if (value == 4) selected = &close_button;
    else return;
    pending = pend;
    RaiseDialogFlag(pend);
}

// Stops a warning that keeps coming back, separately for each view. Shows at 100, 105 and 110
// seconds pass; a fourth at 112 exceeds three within the window, so allowed_again becomes 130 and
// the answer is true until then. From 130 on, counting starts afresh.
bool WarningWidget::IsSuppressed(int32_t view, int32_t which, bool showing) {
    const bool ordinary = IsShownInView(view);
    // No change of state, so there is nothing to hold back and nothing to count.
    if (showing == ordinary) return false;
    if (type == TYPE_WARNINGMINI || which == ID_KvHelpBox) return false;
    // The counters below are arrays indexed by view.
    if (view < 0 || view >= kViewCount) return false;
    const int64_t now = clock ? clock() : wall_seconds();
    if (now < allowed_again[view]) return true;
    // A gap of exactly 16 seconds still belongs to the running window. The window is measured from
    // its first show, not from the latest one.
    if (now - first_show[view] > 16) {
        shows_counted[view] = 0;
        if (showing) {
            shows_counted[view] = 1;
            first_show[view] = now;
        }
    } else if (showing) {
        if (shows_counted[view] == 0) {
            shows_counted[view] = 1;
            first_show[view] = now;
        } else if (++shows_counted[view] > 3) {
            // The pause also runs from the first show, so it is shorter than 30 seconds when
            // counted from the show that set it off.
            allowed_again[view] = first_show[view] + 30;
            shows_counted[view] = 0;
        }
    }
    return now < allowed_again[view];
}

int32_t WarningWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    CommandReader in(numbers, count);
    int32_t value;
    if (type == TYPE_WARNING) {
        int32_t checkbox;
        // Checked before either Take, so half a command changes neither the checkbox state nor the
        // dialog.
        if (in.Remaining() < 2) return 0;  // both words are needed
        in.Take(checkbox);
        in.Take(value);
        // Must come before Answer: Press reads remember to decide whether the choice is kept.
        // Words 1 and 4 close the warning and remember it, words 0 and 4 only close it.
        close_button.remember = checkbox != 0;
    } else if (!in.Take(value)) {
        return 0;
    }
    return Answer(request.view, value);
}

void WarningWidget::WriteUpdate(UpdateWords& out) { out.Put(has_option ? 1 : 0); }

void WarningWidget::Translate() {
    if (!model) return;
    const TranslationTable& table = model->Translations();
    bool moved = false;
    const std::string before = title_shown;
    table.TranslateToString(title_shown, title, translate);
    moved |= title_shown != before;
    moved |= TranslateMessage();
    const uint8_t on = translate ? 1 : 0;
    char caption[kDialogCaptionSize];
    std::memcpy(caption, close_button.caption, sizeof caption);
    table.Translate(close_button.caption, kDialogCaptionSize, close_caption_english, 0, on);
    moved |= std::memcmp(caption, close_button.caption, sizeof caption) != 0;
    // The buffer is reused, so it must be refilled with the checkbox caption before that caption
    // is translated.
    std::memcpy(caption, checkbox_caption, sizeof caption);
    table.Translate(checkbox_caption, kDialogCaptionSize, kDontShowAgain, 0, on);
    moved |= std::memcmp(caption, checkbox_caption, sizeof caption) != 0;
    if (moved) RaiseAll(changed);
}

void WarningWidget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    if (!model) return;
    const TranslationTable& table = model->Translations();
    table.ExportLine(file, exported, title, 0);
    table.ExportLine(file, exported, message, 0);
    // The same key that Translate uses for the close button, so that exported entries match the
    // lookups.
    table.ExportLine(file, exported, close_caption_english, 0);
    table.ExportLine(file, exported, kDontShowAgain, 0);
}
