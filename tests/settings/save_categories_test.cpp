// Save categories and their ranges, the menu index mapping, unpacking a
// user's ticked sub-levels from command bits, the reset menu and the category
// reset.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/user_rights.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/page_widget.h"
#include "model/widgets/text_widget.h"
#include "settings/preset_store.h"
#include "settings/reset_menu.h"
#include "settings/save_categories.h"
#include "settings/settings_apply.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace save_categories_test {

namespace {

constexpr uint64_t kAll = ~0ull;

// A small settings tree between the category markers:
//   0 ALLSETTINGS_START 1 AUDIOFM_START 2 AUDIO_START 3 REPAIR_START
//   4 Repair (TOP1, d0) 5 PNR (d1) 6 setting 7 Declipper (d1) 8 setting
//   9 REPAIR_END 10 PROCESSING_START 11 Processing (TOP2, d0) 12 AGC (d1)
//   13 AGC bands (d2) 14 setting 15 EQ (d1) 16 setting 17 PROCESSING_END
//   18 AUDIO_END 19 AUDIOFM_END 20 ALLSETTINGS_END
class Categories : public ::testing::Test {
protected:
    // The order of these calls fixes every widget's index, and the range tests compare those
    // indexes directly. A widget added in the middle shifts all expected pairs after it, and the
    // tree listed above the class has to be changed with it.
    void SetUp() override {
        model = std::make_unique<Model>(&host);
        Marker(ID_BEGIN_ALLSETTINGS_START);
        Marker(ID_BEGIN_AUDIOFM_START);
        Marker(ID_BEGIN_AUDIO_START);
        Marker(ID_BEGIN_REPAIR_START);
        Page(ID_SUBLEVEL_TOP1, 0, "Repair");
        Page(ID_SUBLEVEL_PNR, 1, "Dehummer");
        s_pnr = Setting(5001);
        Page(ID_SUBLEVEL_DECLIPPER, 1, "Declipper");
        s_declip = Setting(5002);
        Marker(ID_BEGIN_REPAIR_END);
        Marker(ID_BEGIN_PROCESSING_START);
        Page(ID_SUBLEVEL_TOP2, 0, "Processing");
        Page(ID_SUBLEVEL_AGC, 1, "AGC");
        Page(ID_SUBLEVEL_AGC_BANDS, 2, "Bands");
        s_agc = Setting(5003);
        Page(ID_SUBLEVEL_EQ, 1, "EQ");
        s_eq = Setting(5004);
        Marker(ID_BEGIN_PROCESSING_END);
        Marker(ID_BEGIN_AUDIO_END);
        Marker(ID_BEGIN_AUDIOFM_END);
        Marker(ID_BEGIN_ALLSETTINGS_END);
    }
    // Appends at the current end, so a widget's index is the number of widgets added before it.
    // The resets below depend on this too: what is added later lands behind the closing
    // ALLSETTINGS marker.
    void Add(Widget* w) { model->AddWidget(w, static_cast<int32_t>(model->widgets.size())); }
    void Marker(int32_t id) { Add(new BeginWidget(model.get(), {.views = kAll, .id = id})); }
    void Page(int32_t id, int32_t depth, const char* label) {
        Add(new SubLevelWidget(model.get(), {.views = kAll, .id = id, .depth = depth, .page_title = label,
                                             .label = label}));
    }
    // Each setting starts at 10, the value a reset is expected to bring back. The tests therefore
    // write other numbers first, such as 50 or 41, to tell a reset widget from an untouched one.
    IntWidget* Setting(int32_t id) {
        auto* w = new IntWidget(model.get(), {.views = kAll, .id = id, .minimum = 0, .maximum = 100, .value = 10,
                                              .format = "%d"});
        // Without reset flags a category reset passes the widget by; ResetKindsAndRefreshes sets
        // them to 0 on one setting to show that.
        w->SetResetFlags(3);
        w->SetLoadedFromSettings(true);
        Add(w);
        return w;
    }
    // Both ends start at 99, which no case expects, so a result of {0, 0} shows that
    // get_category_range wrote both values and did not just leave them alone.
    std::pair<uint32_t, uint32_t> Range(int32_t category) {
        uint32_t a = 99, b = 99;
        get_category_range(*model, category, &a, &b);
        return {a, b};
    }

    // The host is declared before the model that holds its address. Members are destroyed in
    // reverse order, so the host outlives the model.
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model;
    // Plain pointers to widgets inside the model, kept so that tests can set and read values. The
    // fixture never deletes them, and they are of no use once the model is replaced.
    IntWidget* s_pnr = nullptr;
    IntWidget* s_declip = nullptr;
    IntWidget* s_agc = nullptr;
    IntWidget* s_eq = nullptr;
};

using R = std::pair<uint32_t, uint32_t>;

TEST_F(Categories, RangesOfSaveCategoriesAndSubLevels) {
    // The whole-file category takes its end from this count, not from a marker. 19 differs from
    // the closing marker's index 20, so the first two cases can't be mistaken for each other.
    model->settings_widget_count = 19;
    struct Case {
        const char* what;
        int32_t category;
        R range;
    };
    // A save category runs from its start marker to its end marker. A page's range starts one past
    // the page and ends at the next page of the same or a smaller depth: AGC at 12 gives 13,
    // passes the depth-2 page at 13 and stops at EQ, 15. With no such page left, the end is the
    // last widget's index, 20. Repair at 4 runs to 11 and so crosses the REPAIR_END marker, which
    // doesn't bound a page.
    const Case cases[] = {
        {"whole file", ID_SAVE_TOTALINI, {0, 19}},
        {"all settings", ID_SAVE_ALLSETTINGS, {0, 20}},
        {"audio", ID_SAVE_AUDIO, {2, 18}},
        {"audio and FM", ID_SAVE_AUDIOFM, {1, 19}},
        {"repair holds the dehummer", ID_SAVE_REPAIR, {3, 9}},
        {"repair from the declipper on", ID_SAVE_REPAIR_NOPNR, {7, 9}},
        {"processing", ID_SAVE_PROCESSING, {10, 17}},
        {"depth 1 with its depth-2 child", ID_SUBLEVEL_AGC, {13, 15}},
        {"last depth 1 runs to before the last widget", ID_SUBLEVEL_EQ, {16, 20}},
        {"last depth 0", ID_SUBLEVEL_TOP2, {12, 20}},
        {"depth 0 ends at the next depth 0", ID_SUBLEVEL_TOP1, {5, 11}},
        {"a setting is no category", 5001, {0, 0}},
        {"an identifier without a widget", ID_SUBLEVEL_FM, {0, 0}},
        {"an identifier past the table", 20000, {0, 0}},
        {"the pass-through of a large menu value", 14584, {0, 0}},
        {"negative", -7, {0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(Range(c.category), c.range) << c.what;
    // A page that is the last widget has an empty range.
    Page(ID_SUBLEVEL_FM, 0, "FM");
    // The new page has index 21 and nothing behind it. Only the end is checked here.
    EXPECT_EQ(Range(ID_SUBLEVEL_FM).second, 0u);
}

// This model has a page but no markers at all, so the repair category finds neither of its ends.
// The test asks only that the two ends are equal, not which value they have.
TEST_F(Categories, MissingMarkersGiveAnEmptyRange) {
    auto bare = std::make_unique<Model>(&host);
    bare->AddWidget(new SubLevelWidget(bare.get(), {.views = kAll, .id = ID_SUBLEVEL_TOP1, .depth = 0}), 0);
    uint32_t a = 9, b = 9;
    get_category_range(*bare, ID_SAVE_REPAIR, &a, &b);
    EXPECT_EQ(a, b);
}

TEST(SaveCategoryId, MenuIndexes) {
    struct Case {
        int32_t index;
        int32_t id;
    };
    // Indexes 1 to 24 go through a table; 0, negative numbers and 25 to 10000 give -1. From 10001
    // on, the number is taken as an identifier and returned unchanged, whether or not such a
    // widget exists. The entry for 24 is looked up by name, so this compiles without a constant
    // for it, and an unknown name would make the expected value -1.
    const Case cases[] = {
        {0, -1},
        {1, ID_SAVE_REPAIR},
        {2, ID_SAVE_PROCESSING},
        {5, ID_SAVE_ALLSETTINGS},
        {6, ID_SUBLEVEL_GLOBAL},
        {13, ID_SUBLEVEL_AGC},
        {23, ID_SAVE_REPAIR_NOPNR},
        {24, identifier_by_name("ID_SUBLEVEL_NCME")},
        {25, -1},
        {10000, -1},
        {-3, -1},
        {10001, 10001},
        {14584, 14584},
    };
    for (const Case& c : cases) EXPECT_EQ(save_category_id(c.index), c.id) << c.index;
}

// ---------------------------------------------------------------------------
// Unpacking ticked sub-levels: R with children A and B, A with A1 and A2.

class Unpack : public ::testing::Test {
protected:
    // Also called by the tests themselves to get a fresh tree in mid-test, so it has to set up
    // everything that a run changes.
    void SetUp() override {
        model = std::make_unique<Model>(&host);
        const int32_t ids[5] = {ID_SUBLEVEL_TOP2, ID_SUBLEVEL_AGC, ID_SUBLEVEL_AGC_BANDS, ID_SUBLEVEL_AGC_LINKS,
                                ID_SUBLEVEL_EQ};
        // Together with the order of the identifiers, these depths make the tree: a node's parent
        // is the nearest earlier one of smaller depth. Index 3 (depth 2) thus belongs to index 1,
        // and index 4 (depth 1) to the root.
        const int32_t depths[5] = {0, 1, 2, 2, 1};
        for (int i = 0; i < 5; ++i) {
            model->AddWidget(new SubLevelWidget(model.get(), {.views = kAll, .id = ids[i], .depth = depths[i],
                                                              .page_title = "T"}),
                             i);
            id[i] = ids[i];
        }
        // Must come after the pages are added, since the nodes are built from the model's widgets.
        rights = std::make_unique<UserRights>(*model);
        for (int u = 0; u < kViewCount; ++u) {
            // Every node starts listed and selectable, with implied and state at 0, for each user.
            // Clearing all users, not just user 3, is what lets a test see a write to the wrong
            // user's record.
            for (int i = 0; i < 5; ++i) E(i, u) = SelectionEntry{1, 1, 0, 0};
        }
    }
    // Returns a reference into the rights tree, so tests change flags through it before Run and
    // read states through it afterwards.
    SelectionEntry& E(int i, int user = 3) { return rights->FindNode(id[i])->Entry(user, kSaveSelection); }
    // Bits in pre-order R, A, A1, A2, B from bit `first` of word 0.
    void Run(std::vector<int> ticked, int first = 0, int user = 3) {
        words.assign(3, 0);
        for (int n : ticked) {
            // With first = 30, node 4 gets bit 34, which is bit 2 of word 1. The unsigned 1u in
            // the mask keeps a shift by 31 well defined.
            const int bit = first + n;
            words[bit / 32] |= static_cast<int32_t>(1u << (bit % 32));
        }
        position = 0;
        SelectionBitReader bits{words.data(), static_cast<int32_t>(words.size()), &position};
        // Reads off the bits in front of the tree, so that the root's own bit is the next one the
        // reader delivers.
        for (int b = 0; b < first; ++b) bits.Next();
        // One reader serves the whole walk: each node takes the next bit in pre-order, so the
        // position carries over from node to node.
        for (SubLevelNode* root : rights->roots) root->UnpackRights(user, kSaveSelection, bits);
        // The reader is local to this function, so its bit offset is copied out for the tests; the
        // word position is already a member.
        bit_after = bits.bit;
    }
    std::vector<int> States(int user = 3) {
        std::vector<int> s;
        for (int i = 0; i < 5; ++i) s.push_back(E(i, user).state);
        return s;
    }

    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model;
    std::unique_ptr<UserRights> rights;
    int32_t id[5] = {};
    std::vector<int32_t> words;
    int32_t position = 0;
    int32_t bit_after = 0;
};

TEST_F(Unpack, CaseTable) {
    // These are indexes into id and into the expected states, so they must keep the pre-order in
    // which SetUp adds the pages.
    enum { kR, kA, kA1, kA2, kB };
    struct Case {
        const char* what;
        std::vector<int> ticked;
        int hidden;         // node not listed, or -1
        int fixed;          // node not selectable, or -1
        int variant_one;    // node whose on variant is 1, or -1
        std::vector<int> states;  // R, A, A1, A2, B
    };
    // State 0 is off, 1 partly on, 2 on, and 3 on with variant 1. A ticked node switches on what
    // lies below it, and a parent counts as on once its countable children are: A1 and A2 together
    // raise A to 2, while R stays at 1 because B is off. A child that is hidden or not selectable
    // doesn't hold its parent back. A node that is not selectable also stops a tick from above, so
    // A1 and A2 stay 0 when only R is ticked and A is fixed.
    const Case cases[] = {
        {"only A1", {kA1}, -1, -1, -1, {1, 1, 2, 0, 0}},
        {"A1 and A2", {kA1, kA2}, -1, -1, -1, {1, 2, 2, 2, 0}},
        {"only A", {kA}, -1, -1, -1, {1, 2, 2, 2, 0}},
        {"only A, B hidden", {kA}, kB, -1, -1, {2, 2, 2, 2, 0}},
        {"only A1, A2 not selectable", {kA1}, -1, kA2, -1, {1, 2, 2, 0, 0}},
        {"only R", {kR}, -1, -1, -1, {2, 2, 2, 2, 2}},
        {"only R, A not selectable", {kR}, -1, kA, -1, {2, 0, 0, 0, 2}},
        {"A with on variant 1", {kA}, -1, -1, kA, {1, 3, 2, 2, 0}},
    };
    for (const Case& c : cases) {
        // Flags and states left by the previous case would change the result, so each case starts
        // from a new tree. The flag changes have to stand between this call and Run.
        SetUp();
        if (c.hidden >= 0) E(c.hidden).listed = 0;
        if (c.fixed >= 0) E(c.fixed).selectable = 0;
        if (c.variant_one >= 0) E(c.variant_one).implied = 1;
        Run(c.ticked);
        EXPECT_EQ(States(), c.states) << c.what;
        // Only user 3's records change.
        EXPECT_EQ(States(2), std::vector<int>(5, 0)) << c.what;
    }
}

TEST_F(Unpack, BitsRunAcrossWordsAndNeverPastTheCommand) {
    // The five nodes read bits 30 to 34: two from word 0 and three from word 1. That leaves the
    // reader in word 1 at bit 3, and the tick of node 4 is found only if the word change works.
    Run({4}, 30);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(bit_after, 3);
    EXPECT_EQ(E(4).state, 2);
    // A command of one word holding only R's bit: the rest reads as 0.
    SetUp();
    words.assign(1, 0);
    words[0] = static_cast<int32_t>(1u << 31);
    position = 0;
    // The reader is told there is one word. R takes its last bit, 31, and the other four nodes
    // read beyond the end. Their zeros don't switch them off, because the tick on R fills the tree
    // as in the "only R" case.
    SelectionBitReader bits{words.data(), 1, &position};
    for (int b = 0; b < 31; ++b) bits.Next();
    for (SubLevelNode* root : rights->roots) root->UnpackRights(3, kSaveSelection, bits);
    EXPECT_EQ(States(), (std::vector<int>{2, 2, 2, 2, 2}));
}

// ---------------------------------------------------------------------------
// The reset menu and the category reset

TEST_F(Categories, ResetMenuTexts) {
    build_reset_menu(*model);
    std::vector<std::string> texts;
    for (int32_t i = 0; i < model->reset_menu.Count(); ++i) texts.push_back(model->reset_menu.At(i).ShortText());
    // Depth-0 pages come first, then depth-1 pages by label, then the wider categories. The
    // depth-2 page "Bands" gets no entry of its own.
    const std::vector<std::string> expected = {
        "Reset all repair settings",  "Reset all processing settings", "Reset Dehummer settings",
        "Reset Declipper settings",   "Reset AGC settings",            "Reset EQ settings",
        "Reset all audio settings",   "Reset all audio and FM settings", "Reset all settings (factory reset)"};
    EXPECT_EQ(texts, expected);
    // The processing entry carries the page's identifier, not ID_SAVE_PROCESSING, whereas the last
    // entry carries a save category. Code that reads the value has to take both kinds.
    EXPECT_EQ(model->reset_menu.At(1).value, ID_SUBLEVEL_TOP2);
    EXPECT_EQ(model->reset_menu.At(8).value, ID_SAVE_ALLSETTINGS);
}

TEST_F(Categories, ResetKindsAndRefreshes) {
    // A resettable widget that no settings file holds.
    auto* loose = new IntWidget(model.get(), {.views = kAll, .id = 5005, .minimum = 0, .maximum = 100, .value = 10,
                                              .format = "%d"});
    loose->SetResetFlags(3);
    loose->SetLoadedFromSettings(false);
    loose->SetLoadedFromPresets(false);
    // Index 14 is behind the "Bands" page, so the widget falls into the AGC range and pushes s_agc
    // to 15.
    model->widgets.insert(model->widgets.begin() + 14, loose);
    // The direct insert goes round AddWidget and moves all later widgets up by one, so the lookup
    // from identifier to index is rebuilt by hand. Otherwise ranges would be worked out from old
    // positions.
    for (size_t i = 0; i < model->widgets.size(); ++i) model->index_by_id[model->widgets[i]->id] = static_cast<int32_t>(i);

    PresetStore store;
    store.model = model.get();
    for (int32_t c = 0; c < kPresetCategoryCount; ++c) {
        Add(new IntWidget(model.get(), {.views = kAll, .id = preset_category_hash_id(c), .minimum = 0,
                                        .maximum = 0xFFFFFF, .value = 7, .format = "%x"}));
    }
    std::vector<std::string> calls;
    ResetTarget t;
    t.model = model.get();
    t.store = &store;
    // The callbacks only note their names, so a case can compare which refreshes ran, in which
    // order and with which layout number.
    t.set_level_coupling = [&] { calls.push_back("coupling"); };
    t.update_band_count = [&](int32_t layout) { calls.push_back("bands " + std::to_string(layout)); };
    t.update_cpu_lists = [&] { calls.push_back("cpu"); };
    t.store_to_parset = [&] { calls.push_back("store"); };
    auto hash = [&](int32_t c) { return IntWidget::GetValue(active_preset_widget(c, *model)); };
    // No name widgets: the displays stay; with them, ShowActive clears. The
    // test adds the name widgets only for the hash check below.
    for (int32_t c = 0; c < kPresetCategoryCount; ++c)
        Add(new StringWidget(model.get(), {.views = kAll, .id = preset_category_name_id(c), .max_len = 384}));

    struct Case {
        const char* what;
        int32_t category;
        std::vector<std::string> calls;
        std::vector<int64_t> hashes;  // categories 0..4 after the reset (7 = kept)
    };
    // A hash of 0 means that preset display was cleared. Repair clears category 2 and processing
    // category 3, while a single page clears none. Even the reset of all settings leaves category
    // 1 alone.
    const Case cases[] = {
        {"repair clears only the repair display", ID_SAVE_REPAIR, {}, {7, 7, 0, 7, 7}},
        {"processing", ID_SAVE_PROCESSING,
         {"coupling", "bands 0", "bands 2", "bands 3", "bands 4", "bands 5"}, {7, 7, 7, 0, 7}},
        {"AGC: level coupling only", ID_SUBLEVEL_AGC, {"coupling"}, {7, 7, 7, 7, 7}},
        {"EQ: nothing", ID_SUBLEVEL_EQ, {}, {7, 7, 7, 7, 7}},
        {"all settings", ID_SAVE_ALLSETTINGS,
         {"coupling", "bands 0", "bands 2", "bands 3", "bands 4", "bands 5", "cpu"}, {0, 7, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The previous case may have set some hashes to 0, so all go back to 7 before each reset.
        for (int32_t k = 0; k < kPresetCategoryCount; ++k) active_preset_widget(k, *model)->SetValue(7);
        calls.clear();
        ASSERT_TRUE(reset_category(t, c.category, 0, false, false, -1));
        EXPECT_EQ(calls, c.calls) << c.what;
        for (int32_t k = 0; k < kPresetCategoryCount; ++k) EXPECT_EQ(hash(k), c.hashes[static_cast<size_t>(k)]) << c.what << " " << k;
    }
    calls.clear();
    // EQ triggers no refresh by itself, so the one call recorded comes from the fifth argument,
    // which asks for the store.
    reset_category(t, ID_SUBLEVEL_EQ, 0, false, true, -1);
    EXPECT_EQ(calls, std::vector<std::string>{"store"});

    // Kinds: 3 stays 3 for a file setting and becomes 1 for the loose one.
    s_agc->SetValue(50);
    loose->SetValue(60);
    s_eq->SetValue(70);
    reset_category(t, ID_SUBLEVEL_AGC, 3, false, false, -1);
    EXPECT_EQ(s_agc->value_source, 3);
    EXPECT_EQ(loose->value_source, 1);
    EXPECT_EQ(IntWidget::GetValue(s_agc), 10);
    EXPECT_EQ(IntWidget::GetValue(loose), 10);
    EXPECT_EQ(IntWidget::GetValue(s_eq), 70);  // outside the range
    loose->SetValue(60);
    // Kind 0 is recorded as 0 for the loose widget too; the change to 1 was seen with kind 3.
    reset_category(t, ID_SUBLEVEL_AGC, 0, false, false, -1);
    EXPECT_EQ(loose->value_source, 0);
    // A widget that is not resettable keeps its value; an unknown category
    // touches nothing.
    s_declip->SetResetFlags(0);
    s_declip->SetValue(40);
    s_pnr->SetValue(41);
    reset_category(t, ID_SAVE_REPAIR, 0, false, false, -1);
    EXPECT_EQ(IntWidget::GetValue(s_declip), 40);
    EXPECT_EQ(IntWidget::GetValue(s_pnr), 10);
    s_pnr->SetValue(41);
    // Both identifiers give the range {0, 0}: one lies past the table, the other names a setting
    // and not a category. The 41 written just before must therefore survive.
    reset_category(t, 20000, 0, false, false, -1);
    reset_category(t, 5001, 0, false, false, -1);
    EXPECT_EQ(IntWidget::GetValue(s_pnr), 41);
}

TEST_F(Categories, SelectedSubLevelsSkipWhatTheUserIsNotGranted) {
    const int32_t selected = identifier_by_name("ID_SAVE_SELECTED_SUBLEVELS");
    // The name lookup gives -1 for an unknown name, and the test is then skipped instead of
    // failing.
    if (selected < 0) GTEST_SKIP() << "this build defines no selected-sub-levels category";
    UserRights rights(*model);
    for (int32_t page : {ID_SUBLEVEL_TOP1, ID_SUBLEVEL_PNR, ID_SUBLEVEL_DECLIPPER, ID_SUBLEVEL_TOP2, ID_SUBLEVEL_AGC,
                         ID_SUBLEVEL_AGC_BANDS, ID_SUBLEVEL_EQ})
        rights.FindNode(page)->Entry(1, kLoadSelection).state = 2;
    // s_agc lies behind the "Bands" page, so that page's grant decides, although its parent AGC is
    // still granted. It keeps 50, while s_eq under the granted EQ page goes back to 10.
    rights.FindNode(ID_SUBLEVEL_AGC_BANDS)->Entry(1, kLoadSelection).state = 0;
    ResetTarget t;
    t.model = model.get();
    t.rights = &rights;
    s_agc->SetValue(50);
    s_eq->SetValue(51);
    // The last argument picks the user whose load selection is used, here user 1 as filled in
    // above; the other resets in these tests pass -1.
    reset_category(t, selected, 0, false, false, 1);
    EXPECT_EQ(IntWidget::GetValue(s_agc), 50);
    EXPECT_EQ(IntWidget::GetValue(s_eq), 10);
}

}  // namespace

}  // namespace save_categories_test
