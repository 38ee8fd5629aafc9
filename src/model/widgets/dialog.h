// Dialog widgets: questions and warnings that the system puts to the user in
// the browser.
//
// A dialog is open in a view while its per-view `shown` flag is set. The
// browser learns the dialog's texts through the update channel and answers with
// the value of the pressed button. A dialog may be tied to an enum setting (the
// linked setting) that remembers the answer: a question is then not asked again
// ("Always ask" unless an answer was chosen), and a warning can be switched off
// ("Warn me" / "Don't warn me again").
//
//   QuestionWidget  TYPE_QUESTION     a question with answer buttons
//   WarningWidget   TYPE_WARNING      a warning with its built-in "Close" button
//                   TYPE_WARNINGMINI  a small warning sign without texts
//
// Pressing a button runs its callback under the parameter set's action lock and
// then brings the parameter set up to date. When the lock cannot be had, the
// callback does not run: a press never runs unlocked.
//
// A warning that is opened more than three times within about 16 seconds in
// one view stays closed until 30 seconds after the first of those openings.
// The clock is injectable (WarningWidget::clock) so tests need not wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/option_lists.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/button_widget.h"

class DialogWidget;
class EnumWidget;

// What dialogs use of their instance beyond ModelHost: the instance's lists of
// dialogs and buttons and its dialog flag. Found with a cast from the widget's
// ModelHost, like ActionLockHost; without one nothing is registered.
class DialogHost {
public:
    virtual ~DialogHost() = default;
    // `mini`: the dialog goes into the list of mini warnings.
    virtual void RegisterDialog(DialogWidget* dialog, bool mini) = 0;
    virtual void RegisterButton(class DialogButton* button) = 0;
    // ORs the instance's dialog flag (an answer is pending).
    virtual void RaiseDialogFlag(bool on) = 0;
};
DialogHost* dialog_host(ModelHost* instance);

// Flag bit of a button: the default answer.
constexpr uint8_t kDialogButtonDefault = 1;
// Capacity of a button caption (191 characters and a NUL).
constexpr int32_t kDialogCaptionSize = 192;

class DialogButton {
public:
    DialogButton(DialogWidget* dialog, const char* caption, bool remember, uint8_t flags,
                 ButtonCallback callback, int32_t value);
    // A button is listed in its model's dialog_buttons while it exists.
    ~DialogButton();
    DialogButton(const DialogButton&) = delete;
    DialogButton& operator=(const DialogButton&) = delete;

    // 1. With `remember` set and the dialog enabled: the dialog selects this
    //    answer (pending). 2. The dialog closes in the view. 3.-6. The callback
    //    runs under the action lock and the parameter set is brought up to date.
    // Returns whether the callback ran (false without an action host or when the
    // lock could not be had).
    bool Press(int32_t view);

    ModelHost* instance;
    DialogWidget* dialog;
    bool remember;
    uint8_t flags;
    int32_t value;
    ButtonCallback callback;
    char caption[kDialogCaptionSize] = {};  // displayed (translated) caption
    std::string english_caption;
};

class DialogWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t type;
        EnumWidget* linked = nullptr;    // the setting that remembers the answer
        const char* title = nullptr;     // null: none
        const char* message = nullptr;
    };
    DialogWidget(Model* model, const Desc& desc);
    ~DialogWidget() override;

    // ---- The dialog operations --------------------------------------------------
    // Selects the answer with the value (see the classes); `pending` marks it to
    // be written to the linked setting at the next synchronisation.
    virtual void Select(int32_t value, bool pending) = 0;
    virtual DialogButton* FindButton(int32_t value) = 0;
    // Translates the message when the translate flag is set; whether it changed.
    virtual bool TranslateMessage();
    virtual bool IsSuppressed(int32_t view, int32_t id, bool showing) { return false; }

    // Adds a button (owned by the dialog); flag bit 0 makes its value the default
    // answer. Marks all 12 views changed.
    DialogButton* AddButton(const char* caption, bool remember, uint8_t flags, ButtonCallback callback,
                            int32_t value);
    // With a linked setting: without a pending answer the setting's value selects
    // the matching button (not pending); with one, the selected value (0 for
    // none) is written into the setting and pending cleared.
    void SyncFromLinkedSetting();
    // Replace the untranslated title / message; a change of the displayed text
    // raises all 12 changed flags (the user flag included), value source 5.
    void SetTitle(const char* text);
    void SetMessage(const char* text);

    // ---- Widget operations ------------------------------------------------------
    // A dialog's shown flag of a view says that it is open there: the views
    // that the masks admit may have it open, but only the dialog's condition
    // or caller opens it (Widget::SetShownInViews); a view the masks leave
    // out closes it.
    void UpdateViewFlags() override;
    // Title and message (and a question's buttons) when the view's changed flag
    // was set or the request asks for a full reply.
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;

    // ---- Fields -----------------------------------------------------------------
    EnumWidget* linked;
    std::string title, title_shown;
    std::string message, message_shown;
    int32_t default_answer = 0;
    bool pending = false;
    DialogButton* selected = nullptr;
    OptionVector options;
    std::vector<std::unique_ptr<DialogButton>> buttons;

protected:
    // Installs the options on the linked setting and shows or hides it.
    void InstallOptions(bool visible_setting);
    void MarkTextChanged();
    // Presses the answer for a browser reply with the pressed value: the button
    // FindButton gives for a value other than 0, else the default answer, else
    // the dialog closes without an answer.
    int32_t Answer(int32_t view, int32_t value);
    void RaiseDialogFlag(bool on);
};

class QuestionWidget : public DialogWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        EnumWidget* linked = nullptr;
        const char* question = nullptr;
        const char* message = nullptr;
    };
    QuestionWidget(Model* model, const Desc& desc);

    // Adds an answer: a remembering button and the option (value, decimal text,
    // option text) on the linked setting, which is then shown.
    DialogButton* AddAnswer(const char* caption, const char* option_text, ButtonCallback callback,
                            int32_t value, uint8_t flags);
    // Puts the question to a view: with a remembered answer (the linked setting
    // holds an answer's value) that answer is pressed without showing anything
    // (returns false); otherwise the question opens in the view (true).
    bool Ask(int32_t view);
    // A linked setting's user change asks the question.
    void RaiseForUserChange(int32_t view) override { Ask(view); }

    void Select(int32_t value, bool pending) override;
    DialogButton* FindButton(int32_t value) override;

    // word 1: the pressed value; a value no button has is ignored (result 0).
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    void Translate() override;
    void ExportTexts(std::FILE* file, ExportedKeys& exported) override;

    bool spare_a[kViewCount] = {};
    bool spare_b[kViewCount] = {};
};

class WarningWidget : public DialogWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        EnumWidget* linked = nullptr;
        const char* title = nullptr;   // null: a mini warning
        const char* message = nullptr;
        bool has_option = false;       // offers "Don't show this warning again"
    };
    WarningWidget(Model* model, const Desc& desc);
    // A mini warning: no linked setting, texts or option; not translated.
    static WarningWidget* InitMini(Model* model, uint64_t views, int32_t id);

    // Seconds of the wall clock (injectable for tests).
    using Clock = int64_t (*)();
    Clock clock;

    void Select(int32_t value, bool pending) override;
    DialogButton* FindButton(int32_t) override { return &close_button; }
    bool IsSuppressed(int32_t view, int32_t id, bool showing) override;

    // TYPE_WARNING: word 1 the checkbox, word 2 the pressed value; a mini
    // warning: word 1 the pressed value. A reply shorter than that is refused.
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdate(UpdateWords& out) override;  // the has-option flag
    void Translate() override;
    void ExportTexts(std::FILE* file, ExportedKeys& exported) override;

    bool has_option;
    DialogButton close_button;
    std::string close_caption_english = "Close";
    char checkbox_caption[kDialogCaptionSize] = {};
    int32_t shows_counted[kViewCount] = {};
    int64_t first_show[kViewCount] = {};
    int64_t allowed_again[kViewCount] = {};
};

// The checkbox caption of a warning with the option.
extern const char kDontShowAgain[];
