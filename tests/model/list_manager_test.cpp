// List manager rows (sparse and compact modes, row commands, row words) and the
// row operations of the schedule, EON and destination tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_model_host.h"
#include "model/list_rows.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/list_manager.h"
#include "model/widgets/text_widget.h"
#include "model_test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace list_manager_test {

using namespace kvtest;

namespace {

// The calls the list made to its row operations, in order.
std::vector<std::string> g_calls;
// rec_free's answers by row number. SetUp sets all of them to true, so a test only has to mark the
// rows that are in use. The 128 entries cover the longest list built here, which has 100 rows.
bool g_free[128];

// The recorders write down the row numbers they get and leave the model alone, so a test sees
// which row operations the list asked for and in which order, without needing real row widgets.
void rec_clear(Model&, int32_t, int32_t row) { g_calls.push_back("clear " + std::to_string(row)); }
void rec_copy(Model&, int32_t from, int32_t to) {
    g_calls.push_back("copy " + std::to_string(from) + ">" + std::to_string(to));
}
void rec_show(Model&, int32_t row, bool on) {
    g_calls.push_back("show " + std::to_string(row) + (on ? " on" : " off"));
}
bool rec_free(Model&, int32_t row, ListManagerWidget*) { return g_free[row]; }

// Keeps only the copy calls, in the order they were made. The list also calls clear and show
// around its moves, and a test about the order of moves should not depend on those.
std::vector<std::string> copies() {
    std::vector<std::string> out;
    // rfind with position 0 can only match at the start of the string, so this is a prefix test.
    for (const std::string& c : g_calls)
        if (c.rfind("copy", 0) == 0) out.push_back(c);
    return out;
}

// The host is declared before the model and is therefore destroyed after it, so the pointer the
// model holds stays valid for the model's whole life.
class ListManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        for (bool& f : g_free) f = true;
        model = std::make_unique<Model>(&host);
    }

    // Builds a list whose minimum is 1 and whose row operations are the recorders. Passing false
    // for with_copy leaves copy_row null, which makes a list that cannot move rows; a null
    // free_test puts no condition on deleting a row. The list takes position 0, so a second call
    // in one test needs a new model first, as the malformed-command test does through SetUp.
    ListManagerWidget* Make(int64_t maximum, int64_t value, bool with_copy = true,
                            ListRowFreeTest free_test = nullptr) {
        auto* w = new ListManagerWidget(model.get(), {.views = kAllViews,
                                                      .id = PARAM_LISTMANAGER_TIMESCHEDULE,
                                                      .label = "Schedule",
                                                      .minimum = 1,
                                                      .maximum = maximum,
                                                      .position_scale = 127,
                                                      .value = value,
                                                      .clear_row = rec_clear,
                                                      .copy_row = with_copy ? rec_copy : nullptr,
                                                      .show_row = rec_show,
                                                      .row_free_test = free_test});
        model->AddWidget(w, 0);
        return w;
    }

    // Hands the message straight to the widget, so the model's own dispatch plays no part. The
    // message starts with the widget's identifier, and the view decides whether the command is
    // accepted.
    static int32_t Command(ListManagerWidget& w, std::vector<int32_t> message, int32_t view = 0) {
        WebRequest request;
        request.view = view;
        return w.ApplyUpdate(request, message.data(), message_count(message));
    }
    // A row number travels as two 16-bit halves, low half first. Row 70000 becomes 4464 and 1, and
    // row -1 becomes 0xFFFF and 0xFFFF, so a list must join both halves before it checks the
    // range.
    static std::vector<int32_t> RowCommand(int32_t cmd, int32_t row) {
        return {PARAM_LISTMANAGER_TIMESCHEDULE, cmd, row & 0xFFFF, (row >> 16) & 0xFFFF};
    }
    // With full set, the list writes its words even if nothing changed, which lets a test read the
    // present state at any time. Without it, the result is empty unless there is a change to send
    // to that view.
    static std::vector<uint16_t> Words(ListManagerWidget& w, bool full = true, int32_t view = 0) {
        WebRequest request;
        request.view = view;
        request.full_reply = full;
        return words_of([&](UpdateWords& out) { w.WriteUpdateIfChanged(request, out); });
    }

    FakeModelHost host;
    std::unique_ptr<Model> model;
};

TEST_F(ListManagerTest, AtItsMinimumAListOffersNoDeleteAndIgnoresDeletes) {
    ListManagerWidget& w = *Make(12, 1);
    w.MarkEntryUsed(0);
    // The value comes first as two halves, then each group of 16 rows adds a word of deletable
    // rows and a word of hidden rows. Here the value is 1, nothing is deletable, and the hidden
    // word is 0x0FFE: row 0 is listed and rows 1 to 11 are not.
    EXPECT_EQ(Words(w), (std::vector<uint16_t>{1, 0, 0x0000, 0xFFFE & 0x0FFF}));
    // Drops whatever was recorded while the list was set up, so that an empty log afterwards
    // proves the delete itself called nothing.
    g_calls.clear();
    Command(w, RowCommand(kListCmdDelete, 0));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(w.value, 1);
    EXPECT_FALSE(w.compact);
}

// Rows 0 to 4 are in use and row 2 goes. The moves run upwards from the gap, 3>2 and then 4>3, so
// each row is read before it is overwritten; the other order would leave two copies of row 4.
TEST_F(ListManagerTest, DeletingARowCompactsThenMovesTheFollowingRowsUp) {
    ListManagerWidget& w = *Make(12, 1);
    for (int r = 0; r < 5; ++r) w.MarkEntryUsed(r);
    ASSERT_EQ(w.value, 5);
    g_calls.clear();
    // Zeroed after the rows were marked, so that the count of 1 below belongs to the delete alone.
    host.dirty = 0;
    Command(w, RowCommand(kListCmdDelete, 2));
    EXPECT_TRUE(w.compact);
    EXPECT_EQ(copies(), (std::vector<std::string>{"copy 3>2", "copy 4>3"}));
    EXPECT_EQ(w.value, 4);
    // Stops the test before the index size() - 2 could wrap around on a log that is too short.
    ASSERT_GE(g_calls.size(), 2u);
    // Row 4 is cleared and hidden only at the end, after its contents have gone to row 3. Clearing
    // it sooner would copy an empty row upwards.
    EXPECT_EQ(g_calls[g_calls.size() - 2], "clear 4");
    EXPECT_EQ(g_calls.back(), "show 4 off");
    EXPECT_EQ(host.dirty, 1);  // a user change
    // Rows 0..3 listed, 4.. hidden; every listed row deletable.
    EXPECT_EQ(Words(w), (std::vector<uint16_t>{4, 0, 0x000F, 0x0FF0}));
}

// With three rows in a list of at most four, an insert at 0 has to move from the end: 2>3, 1>2,
// 0>1. Moving from the front would overwrite row 1 before it was read and spread row 0 over the
// whole list.
TEST_F(ListManagerTest, InsertingMovesTheRowsDownFromTheEnd) {
    ListManagerWidget& w = *Make(4, 1);
    for (int r = 0; r < 3; ++r) w.MarkEntryUsed(r);
    g_calls.clear();
    Command(w, RowCommand(kListCmdInsert, 0));
    EXPECT_EQ(copies(), (std::vector<std::string>{"copy 2>3", "copy 1>2", "copy 0>1"}));
    // Row 0 still holds its old contents after the copies, so the insert must clear it to give an
    // empty row. Only the presence of that call is checked, not its place in the log.
    EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "clear 0"), g_calls.end());
    EXPECT_EQ(w.value, 4);
    // At the maximum nothing happens.
    g_calls.clear();
    Command(w, RowCommand(kListCmdInsert, 1));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(w.value, 4);
}

// A list without copy_row cannot close a gap, so only its last row may go. With three rows the
// delete word is 0x0004, which is bit 2. Deleting row 0 leaves the value at 3, while deleting row
// 2 lowers it to 2.
TEST_F(ListManagerTest, WithoutCopyOnlyTheLastRowIsDeletable) {
    ListManagerWidget& w = *Make(12, 1, /*with_copy=*/false);
    for (int r = 0; r < 3; ++r) w.MarkEntryUsed(r);
    EXPECT_EQ(Words(w)[2], 0x0004);
    g_calls.clear();
    Command(w, RowCommand(kListCmdDelete, 0));
    EXPECT_EQ(w.value, 3);
    Command(w, RowCommand(kListCmdDelete, 2));
    EXPECT_EQ(w.value, 2);
}

TEST_F(ListManagerTest, ARowFreeTestLimitsDeletionToFreeRows) {
    ListManagerWidget& w = *Make(100, 1, true, rec_free);
    for (int r = 0; r < 4; ++r) w.MarkEntryUsed(r);
    // Set after the rows were marked, so the list has to ask the free test when it writes its
    // words. Rows 0 and 2 remain free, which gives the delete word 0x0005.
    g_free[1] = g_free[3] = false;  // switched on: in use
    const std::vector<uint16_t> words = Words(w);
    ASSERT_EQ(words.size(), 2u + 2u * 7u);  // 100 rows: seven groups
    EXPECT_EQ(words[2], 0x0005);
    // The command is checked against the free test as well, not just the bits sent out: row 1 is
    // in use, so the list keeps its four rows.
    Command(w, RowCommand(kListCmdDelete, 1));
    EXPECT_EQ(w.value, 4);
}

TEST_F(ListManagerTest, LoadingSettingsReturnsToSparseMode) {
    ListManagerWidget& w = *Make(12, 1);
    for (int r = 0; r < 3; ++r) w.MarkEntryUsed(r);
    Command(w, RowCommand(kListCmdDelete, 1));
    // Makes sure the delete really turned compact mode on; otherwise the check after loading would
    // also pass on a list that had stayed sparse.
    ASSERT_TRUE(w.compact);
    w.SelectValue(-1, kSourceStored, false);
    EXPECT_FALSE(w.compact);
}

// The two ways to set a value treat the limit of 12 differently. SetValueByUser refuses 13,
// returns false and keeps the old 1, while SetValue accepts 40, returns true and stores 12. With
// all twelve rows listed, the hidden word is 0 and every row is deletable.
TEST_F(ListManagerTest, UserValuesOutsideTheRangeAreRefusedDirectOnesClamped) {
    ListManagerWidget& w = *Make(12, 1);
    EXPECT_FALSE(w.SetValueByUser(0, 13));
    EXPECT_EQ(w.value, 1);
    EXPECT_TRUE(w.SetValue(40));
    EXPECT_EQ(w.value, 12);
    EXPECT_EQ(Words(w), (std::vector<uint16_t>{12, 0, 0x0FFF, 0x0000}));
}

TEST_F(ListManagerTest, SparseModeShowsUsedRowsPlusTheFirstFreeOnes) {
    ListManagerWidget& w = *Make(12, 1);
    w.MarkEntryUsed(5);  // a used row far down: value becomes max(1, 1)
    EXPECT_EQ(w.value, 1);
    // In sparse mode the value counts used rows plus empty ones on offer. One used row and a value
    // of 3 leave two empty rows to show, taken from the top. Bits 0, 1 and 5 are therefore cleared
    // and the hidden word is 0x0FDC.
    w.SetValue(3);       // two extra empty rows: 0 and 1
    EXPECT_EQ(Words(w)[3], static_cast<uint16_t>(0x0FFF & ~((1 << 0) | (1 << 1) | (1 << 5))));
}

TEST_F(ListManagerTest, TwelveRowsSendOneGroupAndTheStaticWordsAreTheRange) {
    ListManagerWidget& w = *Make(12, 1);
    EXPECT_EQ(Words(w).size(), 4u);
    EXPECT_TRUE(Words(w, /*full=*/false).empty());  // nothing changed since
    // WriteUpdate sends the fixed part of the list, its minimum 1 and maximum 12, each as a low
    // and a high half. The current value and the row masks come from WriteUpdateIfChanged instead.
    EXPECT_EQ(words_of([&](UpdateWords& out) { w.WriteUpdate(out); }), (std::vector<uint16_t>{1, 0, 12, 0}));
}

TEST_F(ListManagerTest, MalformedOrOutOfRangeRowCommandsChangeNothing) {
    struct Case {
        const char* what;
        std::vector<int32_t> message;
    };
    // The first three messages end before the command or the row is complete. The others are
    // complete but name a row outside the three that are listed, or a command the list does not
    // know.
    const Case cases[] = {
        {"no numbers", {PARAM_LISTMANAGER_TIMESCHEDULE}},
        {"command without row", {PARAM_LISTMANAGER_TIMESCHEDULE, kListCmdDelete}},
        {"row with one half", {PARAM_LISTMANAGER_TIMESCHEDULE, kListCmdInsert, 1}},
        {"negative row", RowCommand(kListCmdDelete, -1)},
        {"row beyond the list", RowCommand(kListCmdDelete, 70000)},
        {"insert before row 0", RowCommand(kListCmdInsert, -3)},
        {"insert beyond the end", RowCommand(kListCmdInsert, 9)},
        {"unknown command", RowCommand(7, 1)},
    };
    for (const Case& c : cases) {
        // Called by hand because the test framework runs it only once per test. Each case needs an
        // empty log and a new model, or a row changed by one case would decide the result of the
        // next.
        SetUp();
        ListManagerWidget& w = *Make(12, 1);
        for (int r = 0; r < 3; ++r) w.MarkEntryUsed(r);
        g_calls.clear();
        Command(w, c.message);
        EXPECT_TRUE(g_calls.empty()) << c.what;
        EXPECT_EQ(w.value, 3) << c.what;
    }
}

TEST_F(ListManagerTest, AViewThatMayNotEditSendsNoDeleteBitsAndIsIgnored) {
    ListManagerWidget& w = *Make(12, 1);
    for (int r = 0; r < 3; ++r) w.MarkEntryUsed(r);
    // Removing the edit right has two effects: view 2 is sent an empty delete word, and a delete
    // that arrives from it all the same is ignored. The check on arrival is needed because a
    // client can send a command it was not offered.
    w.editable[2] = false;
    EXPECT_EQ(Words(w, true, 2)[2], 0);
    Command(w, RowCommand(kListCmdDelete, 1), 2);
    EXPECT_EQ(w.value, 3);
    Command(w, RowCommand(kListCmdDelete, 1), 12);  // no such view
    EXPECT_EQ(w.value, 3);
}

// ---------------------------------------------------------------------------
// Row operations

class RowHost : public FakeModelHost, public ListRowHost {
public:
    // The schedule row now in force, or -1 for none. The row operations get its address and
    // rewrite it when rows move.
    int32_t entry = -1;
    std::vector<std::string> slots;
    int32_t* CurrentScheduleEntry() override { return &entry; }
    void ClearTargetSlot(int32_t row) override { slots.push_back("clear " + std::to_string(row)); }
    void CopyTargetSlot(int32_t from, int32_t to) override {
        slots.push_back("copy " + std::to_string(from) + ">" + std::to_string(to));
    }
};

class ListRowsTest : public ::testing::Test {
protected:
    void SetUp() override { model = std::make_unique<Model>(&host); }

    // Gives each widget the next free position in the model. Lookups in these tests go by
    // identifier, so the order of the calls does not matter to them.
    template <class W, class D>
    W* Add(const D& desc) {
        auto* w = new W(model.get(), desc);
        model->AddWidget(w, next++);
        return w;
    }
    IntWidget* Int(int32_t id, int64_t v) {
        return Add<IntWidget>(IntWidget::Desc{.views = kAllViews, .id = id, .minimum = 0, .maximum = 65535,
                                              .value = v, .format = "%d"});
    }
    StringWidget* Text(int32_t id, const char* v) {
        return Add<StringWidget>(StringWidget::Desc{.views = kAllViews, .id = id, .max_len = 100, .value = v});
    }
    BoolWidget* Switch(int32_t id, bool v) {
        return Add<BoolWidget>(BoolWidget::Desc{.views = kAllViews, .id = id, .value = v});
    }
    // The destination widgets of one row.
    void TargetRow(int32_t r, bool on, int64_t port, const char* url) {
        // The identifiers of one parameter follow each other row by row, so a row's widget is
        // found by adding r to the identifier of row 0. Each table has its own end, which r must
        // not pass.
        Switch(PARAM_NBRX_Enabled_0 + r, on);
        Text(PARAM_NBRX_IP_0 + r, "10.0.0.9");
        Int(PARAM_NBRX_Port_0 + r, port);
        // Only the first kTargetTtlRows rows have a TTL parameter. Row 40 in the copy test gets
        // none, while row 10 does.
        if (r < kTargetTtlRows) Int(PARAM_NBRX_MulticastTTL_0 + r, 7);
        Int(PARAM_NBRX_Interface_0 + r, 3);
        Switch(PARAM_NBRX_RIST_0 + r, true);
        Int(PARAM_NBRX_Decoder_Port_RistMode_0 + r, 5);
        Text(PARAM_EncoderDecoder_RIST_AdvancedURL_0 + r, url);
        Text(PARAM_NBRX_NAME_0 + r, "studio");
    }
    // The identifier must belong to an IntWidget that was already added, because the result of the
    // cast is used directly.
    int64_t IntAt(int32_t id) { return dynamic_cast<IntWidget*>(model->GetWidget(id))->value; }
    std::string TextAt(int32_t id) { return dynamic_cast<StringWidget*>(model->GetWidget(id))->value; }

    RowHost host;
    std::unique_ptr<Model> model;
    int32_t next = 0;
};

TEST_F(ListRowsTest, ScheduleEntryFollowsTheRowThatMovesUp) {
    const int32_t time0 = schedule_row_widgets().bases[0];
    // A table entry may be ID_NONE, and adding a row number to that would give a meaningless
    // identifier, so the test stops here in that case.
    ASSERT_NE(time0, ID_NONE);
    Text(time0 + 3, "08:00");
    Text(time0 + 4, "09:30");
    // The entry in force sits on the row being copied, so it moves along from 4 to 3. Without
    // this, the schedule would go on pointing at a row that now holds something else.
    host.entry = 4;
    copy_schedule_row(*model, 4, 3);
    EXPECT_EQ(TextAt(time0 + 3), "09:30");
    EXPECT_EQ(host.entry, 3);
    // The entry on the overwritten row is gone.
    copy_schedule_row(*model, 4, 3);
    // Now the entry sits on the target row instead. Its contents are overwritten, so no row stands
    // for it any more and it becomes -1.
    host.entry = 3;
    copy_schedule_row(*model, 4, 3);
    EXPECT_EQ(host.entry, -1);
    clear_schedule_row(*model, 0, 3);
    EXPECT_EQ(TextAt(time0 + 3), "");
}

TEST_F(ListRowsTest, CopyingADestinationFromBeyondTheTtlRowsSetsTtlOne) {
    TargetRow(10, false, 9000, "rist://a");
    TargetRow(40, true, 9100, "rist://b");
    copy_target_row(*model, 40, 10);
    // Row 40 has no TTL to copy. Row 10 gets 1 rather than keeping its earlier 7, which belonged
    // to the destination that was overwritten.
    EXPECT_EQ(IntAt(PARAM_NBRX_MulticastTTL_0 + 10), 1);
    EXPECT_EQ(IntAt(PARAM_NBRX_Port_0 + 10), 9100);
    EXPECT_EQ(TextAt(PARAM_EncoderDecoder_RIST_AdvancedURL_0 + 10), "rist://b");
    // The switch is copied too: row 10 was off and counts as in use once it holds the contents of
    // row 40.
    EXPECT_FALSE(is_target_row_free(*model, 10, nullptr));
    EXPECT_EQ(host.slots, (std::vector<std::string>{"copy 40>10"}));
}

TEST_F(ListRowsTest, AClearedDestinationHasTheDefaultPortModeAndUrl) {
    TargetRow(5, true, 9000, "rist://x");
    clear_target_row(*model, 0, 5);
    // Clearing writes defaults rather than zeros, and the port here must agree with the one inside
    // the default URL, 8854 in both.
    EXPECT_EQ(IntAt(PARAM_NBRX_Port_0 + 5), 8854);
    EXPECT_EQ(IntAt(PARAM_NBRX_Decoder_Port_RistMode_0 + 5), 21);
    EXPECT_EQ(IntAt(PARAM_NBRX_MulticastTTL_0 + 5), 1);
    EXPECT_EQ(TextAt(PARAM_EncoderDecoder_RIST_AdvancedURL_0 + 5), "rist://127.0.0.1:8854");
    EXPECT_EQ(TextAt(PARAM_NBRX_IP_0 + 5), "");
    EXPECT_TRUE(is_target_row_free(*model, 5, nullptr));
    EXPECT_EQ(host.slots, (std::vector<std::string>{"clear 5"}));
}

TEST_F(ListRowsTest, HidingAnEonRowSwitchesItOffWithoutAChangeMark) {
    BoolWidget* on = Switch(PARAM_UECP_EonOn_S000 + 2, true);
    StringWidget* ps = Text(PARAM_UECP_EonPsnPs_S000 + 2, "RADIO");
    show_eon_row(*model, 2, false);
    EXPECT_EQ(on->value, 0);
    EXPECT_FALSE(on->visible);
    EXPECT_FALSE(ps->visible);
    // The switch goes off and both widgets are hidden, yet neither raises the flag at kPassView,
    // so hiding a row does not pass for a change of its settings.
    EXPECT_FALSE(on->changed[kPassView]);
    EXPECT_FALSE(ps->changed[kPassView]);
    // Moves the text away from the value it was created with. Clearing then brings back RADIO,
    // which shows that an EON row returns to its widgets' initial values and not to empty text.
    ps->SetValue("OTHER");
    clear_eon_row(*model, 0, 2);
    EXPECT_EQ(ps->value, std::string("RADIO"));
}

TEST_F(ListRowsTest, RowsOutsideTheTableNeverReachOtherIdentifiers) {
    // Enabled_0 + 100 is IP_0: a row number of 100 must not touch it.
    StringWidget* ip0 = Text(PARAM_NBRX_IP_0, "10.1.1.1");
    show_target_row(*model, 100, false);
    clear_target_row(*model, 0, 100);
    copy_target_row(*model, 0, 100);
    show_target_row(*model, -1, false);
    EXPECT_TRUE(ip0->visible);
    EXPECT_EQ(ip0->value, std::string("10.1.1.1"));
    // A row outside the table counts as not free, so a list that asks about it will not offer it
    // for deletion.
    EXPECT_FALSE(is_target_row_free(*model, 100, nullptr));
    // The host has slots of its own for the rows, so the range check has to come before the call
    // to the host as well as before the widgets are touched.
    EXPECT_TRUE(host.slots.empty());
}

}  // namespace

}  // namespace list_manager_test
