// Bool widgets (check box, switch, status lamp) and push buttons.
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/fake_model_host.h"
#include "model/model.h"
#include "model/model_test_support.h"
#include "model/widget_types.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/button_widget.h"
#include "runtime/timed_locks.h"
#include "support/test_support.h"

namespace {

using kvtest::clear_flags;
using kvtest::Flags;
using kvtest::jq;
using kvtest::json_reply;
using kvtest::kAll;
using kvtest::raised;
using kvtest::record;
using kvtest::words_of;

// An instance that also provides the action lock: records the order of the
// steps of a press; the lock can be made to fail or can be a real mutex held
// elsewhere (taken with a short limit).
class ActionHost : public kvtest::FakeModelHost, public ActionLockHost {
public:
    // Button callbacks append here too, through PressLog, so one list shows the order of host
    // steps and callback.
    std::vector<std::string> log;
    bool lock_ok = true;
    // When set, this mutex decides and lock_ok is ignored. The test that sets it also creates and
    // destroys it.
    pthread_mutex_t* real_mutex = nullptr;

    bool LockAction() override {
        // The 20 ms limit turns a blocked press into a failure. Without it, a test that joins the
        // pressing thread while holding the mutex would hang.
        const bool ok = real_mutex ? mutex_lock_ms(real_mutex, 20) : lock_ok;
        log.push_back(ok ? "lock" : "lock failed");
        return ok;
    }
    void UnlockAction() override {
        if (real_mutex) pthread_mutex_unlock(real_mutex);
        log.push_back("unlock");
    }
    // Only records the step, so a test can see where the update falls between lock and unlock.
    void UpdateParSetFromModel() override { log.push_back("update"); }
};

class BoolTest : public ::testing::Test {
protected:
    ActionHost host;
    // Declared after host because the model is given its address: members are destroyed in reverse
    // order, so the host outlives the model.
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    const TextRecord section = record("Section");
    const TextRecord name = record("Switch");

    // The caller owns the widget and it is not added to the model. The descriptor points at the
    // fixture's section and name records, so the widget must go before the fixture does.
    std::unique_ptr<BoolWidget> Make(bool initial, int32_t style = kBoolCheckBox,
                                     bool inverted = false, int32_t id = 300) {
        return std::make_unique<BoolWidget>(
            model.get(), BoolWidget::Desc{.views = ~0ull,
                                          .id = id,
                                          .label = "Enable it",
                                          .key = "BoolKey1",
                                          .section = &section,
                                          .name = &name,
                                          .value = initial,
                                          .style = style,
                                          .show_inverted = inverted});
    }
};

// ---------------------------------------------------------------------------
// Bool widget

TEST_F(BoolTest, ParseValueReadsOnlyTheLeadingDecimalNumber) {
    // Reading stops at the first character that cannot continue the number, so "0x10" is 0 and
    // "12abc" is 12. A sign must touch its digit, which makes "- 1" false. 4294967296 is 2^32,
    // whose low 32 bits are all zero: a value cut to 32 bits would wrongly read as off.
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"0", false},   {"", false},     {"abc", false}, {"0x10", false}, {"  0", false},
        {"+0", false},  {"-0", false},   {"00", false},  {"- 1", false},  {"1", true},
        {"2", true},    {"-1", true},    {" 7", true},   {"+3", true},    {"12abc", true},
        {"007", true},  {"99999999999999999999999", true}, {"4294967296", true},
    };
    auto w = Make(false);
    for (const Case& c : cases) EXPECT_EQ(w->ParseValue(c.text) != 0, c.expected) << '"' << c.text << '"';
    EXPECT_EQ(w->ParseValue(nullptr), 0);
}

TEST_F(BoolTest, ConstructionByStyle) {
    struct Case {
        int32_t style;
        int32_t web_type;
        bool editable_saved;
    };
    // Style 7 is none of the three named styles: it falls back to the general web type of a bool
    // and stays editable and saved. Only the status style gives up those rights.
    const Case cases[] = {
        {kBoolCheckBox, WEBTYPE_BOOL_CHECK, true},
        {kBoolSwitch, WEBTYPE_BOOL_SWITCH, true},
        {kBoolStatus, WEBTYPE_BOOL_STATUS, false},
        {7, widget_web_type(TYPE_BOOL), true},
    };
    // Pinned as plain numbers, so that renumbering the constants fails here even if widget and
    // constants still agree.
    EXPECT_EQ(WEBTYPE_BOOL_CHECK, 3);
    EXPECT_EQ(WEBTYPE_BOOL_SWITCH, 5);
    EXPECT_EQ(WEBTYPE_BOOL_STATUS, 4);
    for (const Case& c : cases) {
        auto w = Make(true, c.style);
        EXPECT_EQ(w->GetWebType(), c.web_type) << "style " << c.style;
        // View -1 asks without a view, so just the master flag counts.
        EXPECT_EQ(w->IsEditable(-1), c.editable_saved) << "style " << c.style;
        EXPECT_EQ(w->IsSaved(), c.editable_saved) << "style " << c.style;
        EXPECT_EQ(w->IsPresetSetting(), c.editable_saved) << "style " << c.style;
        EXPECT_EQ(w->type, TYPE_BOOL);
        EXPECT_TRUE(w->IsOwnType());
        // The initial value fills the current value, both defaults and the stored value alike.
        EXPECT_EQ(w->value, 1);
        EXPECT_EQ(w->base_default, 1);
        EXPECT_EQ(w->stored_value, 1);
        EXPECT_EQ(w->runtime_default, 1);
        EXPECT_STREQ(w->GetKey(), "BoolKey1");
    }
}

TEST_F(BoolTest, TextsAndFloatForms) {
    auto w = Make(true);
    EXPECT_STREQ(w->GetValueText(4, 5), "YES");
    EXPECT_STREQ(w->GetShortValueText(), "YES");
    EXPECT_STREQ(w->GetEntryValueText(0), "1");
    EXPECT_EQ(w->GetValueAsFloat(), 1.0f);
    w->SetValue(0);
    // The second argument picks the value to show: 5 gives the current one, 0 the base default,
    // which SetValue leaves at 1.
    EXPECT_STREQ(w->GetValueText(4, 5), "NO");
    EXPECT_STREQ(w->GetValueText(4, 0), "YES");  // base default
    EXPECT_STREQ(w->GetShortValueText(), "NO");
    EXPECT_STREQ(w->GetEntryValueText(0), "0");
    EXPECT_EQ(w->GetValueAsFloat(), 0.0f);

    // The switching point is one half, and 0.5 itself counts as on.
    EXPECT_EQ(w->ValueFromFloat(0.5f), 1);
    EXPECT_EQ(w->ValueFromFloat(0.49f), 0);
    EXPECT_TRUE(w->SetValueFromFloat(0.7f));
    EXPECT_EQ(w->value, 1);
    // The same float form keeps a source that is not 5.
    w->value_source = kSourceStored;
    // The value is already 1, so the call reports no change and must not touch the source either.
    EXPECT_FALSE(w->SetValueFromFloat(1.0f));
    EXPECT_EQ(w->value_source, kSourceStored);
}

TEST_F(BoolTest, SetValueComparesApplyValueDoesNot) {
    auto w = Make(false);
    clear_flags(*w);
    w->value_source = kSourceStored;
    // An equal value ends SetValue early: it returns false, raises no flag and leaves the source
    // as it was.
    EXPECT_FALSE(w->SetValue(0));
    EXPECT_EQ(raised(w->changed), Flags{});
    EXPECT_EQ(w->value_source, kSourceStored);

    EXPECT_TRUE(w->ApplyValue(false));  // same value: still marks every view
    EXPECT_EQ(raised(w->changed), kAll);
    EXPECT_EQ(w->value_source, kSourceDirect);

    clear_flags(*w);
    EXPECT_TRUE(w->SetValue(1));
    EXPECT_EQ(w->value, 1);
    EXPECT_EQ(raised(w->changed), kAll);

    // The interface override blocks SetValue but not ApplyValue.
    w->SetGuiOverride(true, false);
    EXPECT_FALSE(w->SetValue(0));
    EXPECT_EQ(w->value, 1);
    EXPECT_TRUE(w->ApplyValue(false));
    EXPECT_EQ(w->value, 0);
}

TEST_F(BoolTest, ApplyValueRedrawsWhenTheShownResultMoves) {
    auto w = Make(false);
    // Visibility now depends on the value, so a value change can also require a redraw and not
    // just a new value word.
    w->SetHideFlags(true, false);  // hidden while at its default
    EXPECT_FALSE(w->IsShown());
    clear_flags(*w);
    w->ApplyValue(true);  // no longer at default: shown
    EXPECT_TRUE(w->IsShown());
    EXPECT_EQ(raised(w->redraw), kAll);
    clear_flags(*w);
    // ApplyValue acts even on an equal value, but the widget was already shown, so no redraw is
    // asked for.
    w->ApplyValue(true);
    EXPECT_EQ(raised(w->redraw), Flags{});
}

TEST_F(BoolTest, SetDefaultMovesTheRuntimeDefault) {
    auto w = Make(false);
    clear_flags(*w);
    w->value_source = kSourceStored;
    // The comparison is with the runtime default, which is still 0 from construction.
    w->SetDefault(false);  // equal: nothing
    EXPECT_FALSE(w->default_changed);
    EXPECT_EQ(raised(w->changed), Flags{});
    EXPECT_EQ(w->value_source, kSourceStored);

    w->SetGuiOverride(true, false);  // not consulted
    w->SetDefault(true);
    EXPECT_TRUE(w->default_changed);
    EXPECT_EQ(w->runtime_default, 1);
    // Moving the default leaves the current value alone. The views are told of a change, but
    // nothing appears or disappears, so redraw stays empty.
    EXPECT_EQ(w->value, 0);
    EXPECT_EQ(raised(w->changed), kAll);
    EXPECT_EQ(w->value_source, kSourceDirect);
    EXPECT_EQ(raised(w->redraw), Flags{});
}

TEST_F(BoolTest, SettingsFileEntry) {
    auto w = Make(true);
    // The text goes through the leading-number rule, so "0x10" stores 0. The result is true
    // because the value moved from 1 to 0, not because the text was well formed.
    EXPECT_TRUE(w->SetEntryFromText(0, "0x10"));
    EXPECT_EQ(w->value, 0);
    EXPECT_EQ(w->stored_value, 0);
    EXPECT_EQ(w->value_source, kSourceStored);
    // The base default is still 1, so a stored 0 is off default until "-1" switches the value on
    // again.
    EXPECT_FALSE(w->IsAtDefault());
    EXPECT_FALSE(w->SetEntryFromText(0, "no"));  // letters: false, already false
    EXPECT_TRUE(w->SetEntryFromText(0, "-1"));
    EXPECT_EQ(w->value, 1);
    EXPECT_TRUE(w->IsAtDefault());
}

TEST_F(BoolTest, UpdateWords) {
    auto w = Make(true, kBoolCheckBox, true);
    WebRequest request;
    request.view = 3;
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdate(o); }), std::vector<uint16_t>{1});
    EXPECT_EQ(words_of([&](UpdateWords& o) { Make(true)->WriteUpdate(o); }), std::vector<uint16_t>{0});

    // With no flag up and no full reply, nothing is written. A full reply writes the word
    // regardless of the flags.
    clear_flags(*w);
    EXPECT_TRUE(words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(request, o); }).empty());
    request.full_reply = true;
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(request, o); }),
              std::vector<uint16_t>{1});
    // Turned off again so that the change flag alone decides whether a word is written.
    request.full_reply = false;
    w->SetValue(0);
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(request, o); }),
              std::vector<uint16_t>{0});
    // The write before this one took the flag of view 3, the request's view, so the same change is
    // sent to a view once.
    EXPECT_TRUE(words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(request, o); }).empty());
    EXPECT_TRUE(w->changed[4]);  // other views keep their flag
}

TEST_F(BoolTest, ApplyUpdateFromTheBrowser) {
    auto w = Make(false);
    WebRequest request;
    request.view = 2;
    // The first number is the widget's id and the count passed to ApplyUpdate leaves it out, so
    // {300, 5} has a count of 1. A nonzero number such as 5 is stored as 1.
    const int32_t on[] = {300, 5};
    const int32_t off[] = {300, 0};
    // The count decides, not the array: the 5 is there but must not be read.
    EXPECT_EQ(w->ApplyUpdate(request, on, 0), 0);  // no number: nothing
    EXPECT_EQ(w->value, 0);
    EXPECT_EQ(host.dirty, 0);
    EXPECT_NE(w->ApplyUpdate(request, on, 1), 0);
    EXPECT_EQ(w->value, 1);
    EXPECT_EQ(host.dirty, 1);  // a user change marks the instance
    w->editable[2] = false;    // not editable in the request's view
    w->ApplyUpdate(request, off, 1);
    EXPECT_EQ(w->value, 1);
    // The same numbers now succeed, because the right to edit is held per view and only view 2
    // lost it.
    request.view = 1;
    w->ApplyUpdate(request, off, 1);
    EXPECT_EQ(w->value, 0);
}

TEST_F(BoolTest, StatusLampIgnoresTheBrowserButShowsSystemValues) {
    auto w = Make(false, kBoolStatus);
    WebRequest request;
    request.view = 0;
    const int32_t on[] = {300, 1};
    // Both browser paths are tried, numbers and JSON text. Neither may change the value or mark
    // the instance dirty.
    w->ApplyUpdate(request, on, 1);
    w->SetFromJson(request, "1");
    EXPECT_EQ(w->value, 0);
    EXPECT_EQ(host.dirty, 0);
    clear_flags(*w);
    EXPECT_TRUE(w->SetValue(1));  // the system may set it
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(request, o); }),
              std::vector<uint16_t>{1});
    EXPECT_FALSE(w->IsSavedInView(-1));
}

TEST_F(BoolTest, SetFromJsonWithoutViewNeedsOnlyTheMasterFlag) {
    auto w = Make(false);
    // Clears the per-view flags only. The master flag stays set, and it is the one a request
    // without a view relies on.
    for (bool& e : w->editable) e = false;
    WebRequest request;
    request.view = 3;
    w->SetFromJson(request, "1");
    EXPECT_EQ(w->value, 0);
    request.view = -1;
    w->SetFromJson(request, "1");
    EXPECT_EQ(w->value, 1);
    // Null text means there is no new value, so the switch stays on rather than being parsed as 0.
    w->SetFromJson(request, nullptr);
    EXPECT_EQ(w->value, 1);
    w->SetFromJson(request, "0x1");  // no form of a switch: refused
    EXPECT_EQ(w->value, 1);
}

// The JSON channel's forms of a switch: 0 and 1, or the words its value text
// shows; any other text is refused and changes nothing (a number that is
// not 0 no longer switches it on).
TEST_F(BoolTest, JsonTakesZeroOneOrTheShownWordsOnly) {
    struct Case {
        const char* text;
        bool taken;
        uint8_t value;
    };
    // The whole text must match once outer blanks are dropped, and letter case is ignored. "2" and
    // "-1" are refused here although ParseValue reads them as on, and "01" is refused although its
    // number is 1.
    const Case cases[] = {{"1", true, 1},     {"0", true, 0},      {" 1 ", true, 1},    {"YES", true, 1},
                          {"no", true, 0},    {"1e9", false, 0},   {"2", false, 0},     {"-1", false, 0},
                          {"0x1", false, 0},  {"", false, 0},      {"true", false, 0},  {"01", false, 0},
                          {"1,0", false, 0},  {"abc", false, 0}};
    WebRequest request;
    request.view = -1;
    for (const Case& c : cases) {
        // A new widget per row, starting at off: a refused text must leave 0. For "0" and "no" the
        // result is still true, so it reports that the text was accepted, not that the value
        // moved.
        auto w = Make(false);
        EXPECT_EQ(w->SetFromJson(request, c.text), c.taken) << c.text;
        EXPECT_EQ(w->value, c.value) << c.text;
    }
}

TEST_F(BoolTest, JsonMembersParseWithJq) {
    auto w = Make(true, kBoolSwitch);
    WebRequest request;
    request.view = 1;
    std::string json = json_reply(request, *w);
    EXPECT_EQ(jq(json, ".[\"300\"] | [.value_text, .value, .type, .text] | join(\",\")"),
              "YES,1,bool,Enable it");
    // The third argument is applied before the reply is built, so the same reply already carries
    // the new value.
    json = json_reply(request, *w, "0");
    EXPECT_EQ(jq(json, ".[\"300\"] | [.value_text, .value] | join(\",\")"), "NO,0");
}

// ---------------------------------------------------------------------------
// Button widget

struct PressLog {
    // Borrowed from the host so that "callback" lands between the host's own entries.
    std::vector<std::string>* log;
    // The view handed to the callback at each press, in order; a refused press leaves no entry.
    std::vector<int32_t> views;
};

int32_t record_press(void* context, int32_t view) {
    // The context is the pointer stored in the button's descriptor and must point to a PressLog
    // that outlives the button.
    auto* p = static_cast<PressLog*>(context);
    p->log->push_back("callback");
    p->views.push_back(view);
    return 1;
}

class ButtonTest : public BoolTest {
protected:
    // Uses the host of the base fixture, which is already constructed when this member is
    // initialised.
    PressLog presses{&host.log, {}};

    std::unique_ptr<ButtonWidget> MakeButton(uint64_t mask = ~0ull) {
        return std::make_unique<ButtonWidget>(
            model.get(), ButtonWidget::Desc{.views = mask,
                                            .id = 400,
                                            .label = "Reset counters",
                                            .callback = {&presses, &record_press}});
    }
};

TEST_F(ButtonTest, PressRunsTheCallbackUnderTheActionLock) {
    auto b = MakeButton();
    EXPECT_EQ(b->GetWebType(), WEBTYPE_BUTTON);
    EXPECT_TRUE(b->Press(7));
    // The parameter update runs after the callback and before the unlock, so the callback's
    // changes are passed on while the action lock is still held.
    EXPECT_EQ(host.log, (std::vector<std::string>{"lock", "callback", "update", "unlock"}));
    EXPECT_EQ(presses.views, std::vector<int32_t>{7});
}

TEST_F(ButtonTest, PressWithoutTheLockDoesNotRunTheCallback) {
    auto b = MakeButton();
    host.lock_ok = false;
    EXPECT_FALSE(b->Press(0));
    // A failed lock must not be followed by an unlock, as that would release a mutex this thread
    // does not hold.
    EXPECT_EQ(host.log, std::vector<std::string>{"lock failed"});
    EXPECT_TRUE(presses.views.empty());
}

TEST_F(ButtonTest, PressWhileAnotherThreadHoldsTheLock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so the holding thread can lock again inside Press; a normal mutex would make it
    // wait for itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t action_mutex;
    pthread_mutex_init(&action_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    host.real_mutex = &action_mutex;
    auto b = MakeButton();

    pthread_mutex_lock(&action_mutex);
    // This press gives up after the 20 ms limit and returns false, which lets the join below
    // finish while the main thread keeps the mutex.
    std::thread other([&] { EXPECT_FALSE(b->Press(1)); });
    other.join();
    EXPECT_TRUE(presses.views.empty());
    // The holder itself may press: the action mutex is recursive.
    EXPECT_TRUE(b->Press(2));
    pthread_mutex_unlock(&action_mutex);
    // A recursive mutex counts its locks. Had the holder's own press left one level locked, this
    // thread would time out, so its success shows that lock and unlock were balanced.
    std::thread later([&] { EXPECT_TRUE(b->Press(3)); });
    later.join();
    // View 1 is absent because the blocked press never reached the callback.
    EXPECT_EQ(presses.views, (std::vector<int32_t>{2, 3}));
    EXPECT_TRUE(mutex_try_lock(&action_mutex));  // every press released it
    pthread_mutex_unlock(&action_mutex);
    pthread_mutex_destroy(&action_mutex);
}

TEST_F(ButtonTest, LockIsReleasedWhenTheCallbackThrows) {
    auto b = std::make_unique<ButtonWidget>(
        model.get(),
        ButtonWidget::Desc{
            .views = ~0ull,
            .id = 401,
            .label = "Throw",
            .callback = {nullptr, [](void*, int32_t) -> int32_t { throw std::runtime_error("x"); }}});
    EXPECT_THROW(b->Press(0), std::runtime_error);
    // The unlock happens while the exception passes through Press to the caller. The update is
    // skipped, since the callback did not finish.
    EXPECT_EQ(host.log, (std::vector<std::string>{"lock", "unlock"}));
}

TEST_F(ButtonTest, InstanceWithoutActionLockRunsNothing) {
    // This host does not implement ActionLockHost, so there is no lock to take, and the press is
    // refused rather than run without one.
    kvtest::FakeModelHost plain;
    Model bare(&plain);
    PressLog local{&host.log, {}};
    ButtonWidget b(&bare, {.views = ~0ull, .id = 402, .label = "B", .callback = {&local, &record_press}});
    EXPECT_FALSE(b.Press(0));
    EXPECT_TRUE(local.views.empty());
}

TEST_F(ButtonTest, DisabledOrNotEditableIsNotPressed) {
    auto b = MakeButton();
    WebRequest request;
    request.view = 4;
    const int32_t numbers[] = {400, 0, 9};

    // A disabled button must refuse all three ways in: numbers, JSON text and a direct Press.
    b->SetEnabled(false);
    EXPECT_NE(b->ApplyUpdate(request, numbers, 2), 0);  // the numbers still count as consumed
    b->SetFromJson(request, "1");
    EXPECT_FALSE(b->Press(4));
    EXPECT_TRUE(presses.views.empty());

    b->SetEnabled(true);
    b->editable[4] = false;
    EXPECT_FALSE(b->Press(4));
    EXPECT_TRUE(b->Press(-1));  // no view: only the master flag
    b->editable[4] = true;
    b->SetGuiOverride(true, false);  // "block" from the interface override file
    EXPECT_FALSE(b->Press(4));
    // Lifts the override block first, so that the refusal below can come only from the cleared
    // master flag.
    b->SetGuiOverride(true, true);
    b->SetEditable(false);
    EXPECT_FALSE(b->Press(-1));
    // Of all the attempts only the one without a view got through.
    EXPECT_EQ(presses.views, std::vector<int32_t>{-1});
}

TEST_F(ButtonTest, UpdateChannelAnyNumberPresses) {
    auto b = MakeButton();
    WebRequest request;
    request.view = 5;
    // The number is 0 on purpose: for a bool widget it means off, but for a button its mere
    // presence is the press.
    const int32_t numbers[] = {400, 0};
    EXPECT_EQ(b->ApplyUpdate(request, numbers, 0), 0);
    EXPECT_TRUE(presses.views.empty());
    EXPECT_NE(b->ApplyUpdate(request, numbers, 1), 0);
    EXPECT_EQ(presses.views, std::vector<int32_t>{5});
}

TEST_F(ButtonTest, JsonTextZeroDoesNothingOtherTextsPress) {
    struct Case {
        const char* text;
        bool presses;
    };
    // The text is compared, not parsed: exactly "0" does nothing, while "00" presses although its
    // number is also zero.
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false},
                          {"1", true},      {"00", true}, {"press", true}};
    WebRequest request;
    request.view = 6;
    for (const Case& c : cases) {
        auto b = MakeButton();
        presses.views.clear();
        b->SetFromJson(request, c.text);
        EXPECT_EQ(presses.views.size(), c.presses ? 1u : 0u) << (c.text ? c.text : "(null)");
    }
    // Through the JSON channel as the web server writes it.
    auto b = MakeButton();
    presses.views.clear();
    const std::string json = json_reply(request, *b, "1");
    EXPECT_EQ(presses.views, std::vector<int32_t>{6});
    EXPECT_EQ(jq(json, ".[\"400\"] | [.enabled, .active, .text] | join(\",\")"), "1,1,Reset counters");
}

TEST_F(ButtonTest, EditableFlags) {
    // The upper half of the mask governs editing. Views 3 and 5 get value 0x4 and match it; the
    // others get 0x1, which is set only in the lower half, so they lose the right to edit.
    auto b = MakeButton((0x4ull << 32) | 1u);
    model->view_value_mask[3] = 0x4;
    model->view_value_mask[5] = 0x4;
    for (int v = 0; v < kViewCount; ++v)
        if (v != 3 && v != 5) model->view_value_mask[v] = 0x1;
    b->UpdateViewFlags();
    EXPECT_EQ(raised(b->editable), (Flags{3, 5}));
    // Marks the views whose flag changed. Buttons start out editable everywhere, so 3 and 5 kept
    // their state and are not marked.
    EXPECT_EQ(raised(b->editable_changed), (Flags{0, 1, 2, 4, 6, 7, 8, 9, 10, 11}));

    struct Case {
        int32_t view;
        Flags expected;
    };
    // Marking one view also marks view 11, so 4 gives {4, 11}; -1 marks all twelve.
    const Case cases[] = {{-1, kAll}, {11, {11}}, {4, {4, 11}}, {0, {0, 11}}};
    for (const Case& c : cases) {
        for (bool& f : b->editable_changed) f = false;
        b->MarkEditableChanged(c.view);
        EXPECT_EQ(raised(b->editable_changed), c.expected) << "view " << c.view;
    }

    for (bool& f : b->editable_changed) f = false;
    b->SetEditable(true);  // unchanged
    EXPECT_EQ(raised(b->editable_changed), Flags{});
    b->SetEditable(false);
    // A change of the master flag is reported through view 11 alone, not through each view.
    EXPECT_EQ(raised(b->editable_changed), Flags{11});
    // Taking a flag clears it, so the second call finds nothing. View -1 has no flag of its own
    // and gives false.
    EXPECT_TRUE(b->TakeEditableChanged(11));
    EXPECT_FALSE(b->TakeEditableChanged(11));
    EXPECT_FALSE(b->TakeEditableChanged(-1));

    // With the master flag cleared, a view change is not marked.
    model->view_value_mask[3] = 0x1;
    // The view's own flag still follows the mask and drops, but the button was not editable before
    // either, so there is no change to report.
    b->UpdateViewFlags();
    EXPECT_FALSE(b->editable[3]);
    EXPECT_EQ(raised(b->editable_changed), Flags{});
}

}  // namespace
