// Dialog widgets: questions with remembered answers, warnings with their
// "Don't warn me again" option, the per-view open limit with an injected
// clock, and the browser's answers (malformed ones included).
#include <gtest/gtest.h>

#include <memory>

#include "fake_model_host.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/dialog.h"
#include "model/widgets/enum_widget.h"
#include "model_test_support.h"

using namespace kvtest;

namespace {

// Tests how question and warning dialogs open, take answers and remember them. DialogTestHost
// plays the model host, the action lock and the dialog registry, and counts the calls. An answer
// arrives as message words in ApplyUpdate, which presses the matching button; the press runs the
// callback under the lock and closes the dialog in that view. A remembered answer stays pending
// until SyncFromLinkedSetting writes it to the linked setting, so tests must synchronise before
// they read the setting. Callback results and the fake time are globals shared by all tests.
class DialogTestHost : public FakeModelHost, public ActionLockHost, public DialogHost {
public:
    // When false, LockAction refuses, but the attempt is still counted in locks.
    bool lock_ok = true;
    int locks = 0, unlocks = 0, updates = 0, dialogs = 0, buttons = 0;
    bool dialog_flag = false;
    bool LockAction() override {
        ++locks;
        return lock_ok;
    }
    void UnlockAction() override { ++unlocks; }
    void UpdateParSetFromModel() override { ++updates; }
    void RegisterDialog(DialogWidget*, bool) override { ++dialogs; }
    void RegisterButton(DialogButton*) override { ++buttons; }
    // The flag is sticky: a later call with false does not clear it.
    void RaiseDialogFlag(bool on) override { dialog_flag |= on; }
};

int32_t g_calls = 0;
int32_t g_last_view = -1;
// Stands in for a button's action and records how often it ran and for which view.
int32_t count_call(void*, int32_t view) {
    ++g_calls;
    g_last_view = view;
    return 0;
}

// SetUp does not reset this, so a test that depends on the time must set it itself.
int64_t g_now = 1000;
int64_t fake_clock() { return g_now; }

struct DialogFixture : ::testing::Test {
    // Declared before the model, which holds a pointer to it, so that it is destroyed after the
    // model.
    DialogTestHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    OptionVector empty;
    EnumWidget* setting = nullptr;

    void SetUp() override {
        g_calls = 0;
        g_last_view = -1;
        // The setting starts without options. A dialog linked to it supplies them, which is why
        // the tests look at its option list after building the dialog.
        setting = new EnumWidget(model.get(), {.views = kAllViews, .id = PARAM_noisegate_warning_dontshow,
                                               .key = "NGWarn", .options = &empty, .value = 0, .keep_unknown = true});
        model->AddWidget(setting, 0);
    }
    template <class W>
    W* add(W* w) {
        model->AddWidget(w, static_cast<int32_t>(model->widgets.size()));
        return w;
    }
};

WebRequest request_for(int32_t view, bool full = false) {
    WebRequest r;
    r.view = view;
    r.full_reply = full;
    return r;
}

}  // namespace

TEST_F(DialogFixture, QuestionRemembersTheAnswerThroughTheLinkedSetting) {
    auto* q = add(new QuestionWidget(model.get(), {.views = kAllViews, .id = PARAM_WARNING_LATENCY,
                                                   .linked = setting, .question = "Keep?", .message = "Really"}));
    EXPECT_FALSE(setting->visible) << "the constructor hides the linked setting";
    q->AddAnswer("Yes", "Always yes", {nullptr, count_call}, 2, 0);
    q->AddAnswer("No", "Always no", {nullptr, count_call}, 3, kDialogButtonDefault);
    EXPECT_TRUE(setting->visible);
    // Two answers give three options, because "Always ask" comes first, ahead of the texts of the
    // answers.
    ASSERT_EQ(setting->GetOptionList()->Count(), 3);
    EXPECT_STREQ(setting->GetOptionList()->At(0).DisplayText(), "Always ask");
    // The default flag was given to the second answer, whose value is 3.
    EXPECT_EQ(q->default_answer, 3);

    // Value 0: asked every time.
    EXPECT_TRUE(q->Ask(4));
    EXPECT_TRUE(q->shown[4]);
    // Value 0 selects no answer, so synchronising must not keep the next Ask from showing the
    // question.
    q->SyncFromLinkedSetting();
    EXPECT_TRUE(q->Ask(4));

    // The user answers 2 in view 4: the callback runs under the lock, the
    // dialog closes, and the next synchronisation writes 2.
    WebRequest r = request_for(4);
    // Word 0 is the widget id and the answer value follows. The count passed to ApplyUpdate leaves
    // out the id, hence 1 for two words.
    const int32_t msg[] = {PARAM_WARNING_LATENCY, 2};
    EXPECT_EQ(q->ApplyUpdate(r, msg, 1), 1);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_last_view, 4);
    EXPECT_FALSE(q->shown[4]);
    EXPECT_EQ(host.locks, 1);
    EXPECT_EQ(host.unlocks, 1);
    EXPECT_EQ(host.updates, 1);
    EXPECT_TRUE(host.dialog_flag);
    EXPECT_TRUE(q->pending);
    // The setting still holds 0 here. The pending answer has to be written out first; reading the
    // setting back instead would lose the user's choice.
    q->SyncFromLinkedSetting();
    EXPECT_EQ(setting->value, 2);
    EXPECT_FALSE(q->pending);

    // Next time the remembered answer is taken without showing the question.
    q->selected = nullptr;
    // With nothing pending, the synchronisation runs the other way: the stored 2 is looked up and
    // its button becomes the selection.
    q->SyncFromLinkedSetting();
    ASSERT_NE(q->selected, nullptr);
    EXPECT_EQ(q->selected->value, 2);
    // False means that no question was opened. Ask takes the remembered answer itself, so the
    // callback count rises to 2.
    EXPECT_FALSE(q->Ask(5));
    EXPECT_FALSE(q->shown[5]);
    EXPECT_EQ(g_calls, 2);
}

TEST_F(DialogFixture, QuestionAnswersThatNoButtonHasAreIgnored) {
    auto* q = add(new QuestionWidget(model.get(), {.views = kAllViews, .id = PARAM_WARNING_LATENCY,
                                                   .question = "Q", .message = "M"}));
    q->AddAnswer("Yes", "yes", {nullptr, count_call}, 2, 0);
    q->SetShownInViews(1, true);
    WebRequest r = request_for(1);
    // No button has the value 77, so the message must neither run a callback nor close the dialog.
    const int32_t unknown[] = {PARAM_WARNING_LATENCY, 77};
    EXPECT_EQ(q->ApplyUpdate(r, unknown, 1), 0);
    EXPECT_EQ(q->ApplyUpdate(r, unknown, 0), 0) << "count 0 changes nothing";
    // The count claims five words but there is no message, so the pointer has to be checked before
    // any word is read.
    EXPECT_EQ(q->ApplyUpdate(r, nullptr, 5), 0);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(q->selected, nullptr);
    EXPECT_TRUE(q->shown[1]);
}

TEST_F(DialogFixture, PressWithoutTheActionLockDoesNotRunTheCallback) {
    auto* q = add(new QuestionWidget(model.get(), {.views = kAllViews, .id = PARAM_WARNING_LATENCY,
                                                   .question = "Q", .message = "M"}));
    DialogButton* b = q->AddAnswer("Yes", "yes", {nullptr, count_call}, 2, 0);
    // A refused lock stops the press before the callback. There must be no unlock either, because
    // the lock was never held.
    host.lock_ok = false;
    EXPECT_FALSE(b->Press(0));
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(host.updates, 0);
    EXPECT_EQ(host.unlocks, 0);
}

TEST_F(DialogFixture, WarningCloseWithTheCheckboxWritesDontWarnMeAgain) {
    auto* w = add(new WarningWidget(model.get(), {.views = kAllViews, .id = PARAM_WARNING_NOISEGA,
                                                  .linked = setting, .title = "Noise gate",
                                                  .message = "Removing much", .has_option = true}));
    EXPECT_EQ(w->type, TYPE_WARNING);
    EXPECT_TRUE(setting->visible);
    ASSERT_EQ(setting->GetOptionList()->Count(), 2);
    EXPECT_STREQ(setting->GetOptionList()->At(1).DisplayText(), "Don't warn me again");
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdate(o); }), (std::vector<uint16_t>{1}));

    w->SetShownInViews(2, true);
    WebRequest r = request_for(2);
    // A reply with the checkbox word but without the pressed value is refused.
    const int32_t short_msg[] = {PARAM_WARNING_NOISEGA, 1};
    EXPECT_EQ(w->ApplyUpdate(r, short_msg, 1), 0);
    EXPECT_TRUE(w->shown[2]);
    // A refused message must leave no trace; a checkbox state kept from it could make a later
    // plain close count as "Don't warn me again".
    EXPECT_FALSE(w->close_button.remember);

    // After the id come the checkbox state and the pressed value, so the count is 2. The pressed
    // value 4 is what the setting holds after the synchronisation.
    const int32_t msg[] = {PARAM_WARNING_NOISEGA, 1, 4};
    EXPECT_EQ(w->ApplyUpdate(r, msg, 2), 1);
    EXPECT_FALSE(w->shown[2]);
    w->SyncFromLinkedSetting();
    EXPECT_EQ(setting->value, 4);

    // Without the checkbox, value 0 presses the default (Close) without remembering.
    setting->SetValue(0);
    // Takes the reset setting over into the dialog before it is opened again, so that the earlier
    // 4 no longer applies.
    w->SyncFromLinkedSetting();
    w->SetShownInViews(2, true);
    const int32_t plain[] = {PARAM_WARNING_NOISEGA, 0, 0};
    EXPECT_EQ(w->ApplyUpdate(r, plain, 2), 1);
    EXPECT_FALSE(w->shown[2]);
    w->SyncFromLinkedSetting();
    EXPECT_EQ(setting->value, 0);
}

TEST_F(DialogFixture, WarningOpenedFourTimesWithinTenSecondsIsHeldBack) {
    auto* w = add(new WarningWidget(model.get(), {.views = kAllViews, .id = PARAM_WARNING_AGC, .title = "T",
                                                  .message = "M"}));
    // Replaces the clock before the dialog is first opened, so all openings are timed by the fake
    // one.
    w->clock = fake_clock;
    w->SetShownInViews(-1, false);
    struct Step {
        int64_t t;
        bool shown;
    };
    // The openings at 0, 3 and 6 pass, and the one at 9 is the fourth within ten seconds and is
    // held back. At 29, 20 seconds after that refusal, the hold still applies; at 30 it is over.
    // The refused attempt at 29 therefore does not extend it.
    const Step steps[] = {{0, true}, {3, true}, {6, true}, {9, false}, {29, false}, {30, true}};
    for (const Step& s : steps) {
        g_now = 1000 + s.t;
        w->SetShownInViews(3, true);
        EXPECT_EQ(w->shown[3], s.shown) << "t = " << s.t;
        // Closes the dialog after each step so that the next one is a new opening. Closing works
        // whether or not the opening was held back.
        w->SetShownInViews(3, false);
        EXPECT_FALSE(w->shown[3]);
    }
    // Other views are counted on their own; mini warnings are never held back.
    g_now = 1009;
    // This is the same moment at which view 3 was refused.
    w->SetShownInViews(6, true);
    EXPECT_TRUE(w->shown[6]);
    WarningWidget* mini = add(WarningWidget::InitMini(model.get(), kAllViews, ID_WARNMINI__HEAR));
    EXPECT_EQ(mini->type, TYPE_WARNINGMINI);
    mini->clock = fake_clock;
    mini->SetShownInViews(-1, false);
    // Six openings at one instant of the fake clock, twice as many as an ordinary warning was
    // allowed above.
    for (int i = 0; i < 6; ++i) {
        mini->SetShownInViews(3, true);
        EXPECT_TRUE(mini->shown[3]);
        mini->SetShownInViews(3, false);
    }
}

TEST_F(DialogFixture, UpdateWordsCarryTitleMessageAndButtons) {
    auto* q = add(new QuestionWidget(model.get(), {.views = kAllViews, .id = PARAM_WARNING_LATENCY,
                                                   .question = "AB", .message = "C"}));
    // This answer has no callback, and its value does not fit into 16 bits, so it needs two words.
    q->AddAnswer("Ok", "ok", {}, 70000, 0);
    // With no flag raised, the first request below has nothing to send, while a full reply writes
    // everything regardless.
    clear_flags(*q);
    EXPECT_TRUE(words_of([&](UpdateWords& o) { q->WriteUpdateIfChanged(request_for(0), o); }).empty());
    const auto words = words_of([&](UpdateWords& o) { q->WriteUpdateIfChanged(request_for(0, true), o); });
    // Texts go out as their length and then two characters a word, high byte first: "AB" is 2,
    // 0x4142, and "C" is 1, 0x4300 with a zero fill byte. The words 1 and 0 precede the button
    // text "Ok". Its value 70000 ends the list as low word 4464 and high word 1.
    const std::vector<uint16_t> expect = {2, 0x4142, 1, 0x4300, 1, 0, 2, 0x4f6b, 70000 & 0xFFFF, 70000 >> 16};
    EXPECT_EQ(words, expect);

    // A new message raises every view with the user flag.
    q->SetMessage("C");
    // Setting the text it already has raises nothing, which saves the views a needless update.
    EXPECT_EQ(raised(q->changed), Flags{});
    q->SetMessage("Other");
    EXPECT_EQ(raised(q->changed), kAll);
    EXPECT_EQ(q->message_shown, "Other");
}
