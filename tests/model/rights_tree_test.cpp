// The sub-level tree: extra nodes, the parent rule, prepared selections, the
// client's selection bits, blocking, preset entries and the wire formats.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "fake_model_host.h"
#include "model/user_rights.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/page_widget.h"
#include "model_test_support.h"

using namespace kvtest;

namespace {

// Builds a Model from a tiny layout: "P<depth>" a titled page, "T<depth>" an
// untitled tab, "s" a saved setting. Page identifiers are 100, 101, ...
class RightsTest : public ::testing::Test {
protected:
    // Some tests call this again midway to start over with an empty model; the host object stays
    // the same.
    void SetUp() override { model = std::make_unique<Model>(&host); }

    // Nesting comes from depth and order alone: a setting belongs to the page or tab before it,
    // and a page goes under the nearest earlier page of smaller depth. {"P0", "s", "P1", "s"}
    // gives page 100 with its own setting and sub-page 101 with another.
    void Build(const std::vector<std::string>& layout) {
        int32_t page_id = 100, setting_id = 1000;
        for (const std::string& item : layout) {
            Widget* w;
            if (item == "s") {
                w = new BoolWidget(model.get(), {.views = kAllViews, .id = setting_id++});
            } else {
                const bool titled = item[0] == 'P';
                // Braced initializers run left to right, so page_id is already one higher when the
                // title is picked: page 100 reads titles[101 - 101], "A". Untitled tabs use up a
                // letter too, and titled pages must stay within the first 16 pages.
                auto* page = new SubLevelWidget(model.get(), {.views = kAllViews, .id = page_id++,
                                                              .depth = item[1] - '0',
                                                              .page_title = titled ? titles[page_id - 101] : nullptr});
                pages[page->id] = page;
                w = page;
            }
            model->AddWidget(w, next++);
        }
        // The tree is built from the finished model, so this has to follow the last AddWidget.
        rights = std::make_unique<UserRights>(*model);
    }
    SubLevelNode* Node(int32_t id) { return rights->FindNode(id); }
    // Load and Save return references into the current tree, so the id must exist there, and a
    // reference must not be kept across another Build.
    SelectionEntry& Load(int32_t id, int view = 0) { return Node(id)->load_selection[view]; }
    SelectionEntry& Save(int32_t id, int view = 0) { return Node(id)->save_selection[view]; }

    const char* titles[16] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P"};
    FakeModelHost host;
    std::unique_ptr<Model> model;
    std::unique_ptr<UserRights> rights;
    std::map<int32_t, SubLevelWidget*> pages;
    int32_t next = 0;
};

TEST_F(RightsTest, ExtraNodesStandForAPagesOwnSettings) {
    struct Case {
        const char* what;
        std::vector<std::string> layout;
        bool extra;
    };
    const Case cases[] = {
        {"settings on the page and a titled sub-page", {"P0", "s", "P1", "s"}, true},
        {"settings only on an untitled tab", {"P0", "T1", "s", "P1", "s"}, true},
        {"settings only in titled sub-pages", {"P0", "P1", "s", "P1", "s"}, false},
        {"no titled sub-page", {"P0", "s", "T1", "s"}, false},
    };
    for (const Case& c : cases) {
        SetUp();
        // next is a member and outlives a Build call, so it is wound back for the fresh model;
        // page and setting ids are locals of Build and restart by themselves.
        next = 0;
        Build(c.layout);
        SubLevelNode* root = rights->roots.at(0);
        ASSERT_EQ(root->extra != nullptr, c.extra) << c.what;
        if (c.extra) {
            EXPECT_EQ(root->children.back(), root->extra) << c.what;
            // The extra node's id is its owner's id shifted by ID_IDCOUNT, which keeps it apart
            // from the page ids while both can be looked up in the same tree.
            EXPECT_EQ(root->extra->id, 100 + ID_IDCOUNT) << c.what;
            EXPECT_EQ(rights->FindNode(100), root) << c.what;  // the owner comes first
        }
    }
}

TEST_F(RightsTest, TheParentRule) {
    // The root has no settings of its own, so no extra node joins the children and indices 0 to 2
    // are exactly pages 101 to 103.
    Build({"P0", "P1", "s", "P1", "s", "P1", "s"});
    SubLevelNode* root = rights->roots[0];
    auto set = [&](int i, int16_t state, uint8_t selectable) {
        root->children[i]->load_selection[0].state = state;
        root->children[i]->load_selection[0].selectable = selectable;
    };
    struct Case {
        int16_t a, b, c;
        uint8_t c_selectable;
        uint8_t implied;
        int16_t expected;
    };
    // States are 0 unchecked, 1 partly checked, 2 checked and 3 checked by implication. A child in
    // state 3 counts as checked, one partly checked child makes the parent partly checked, and the
    // parent's own implied mark turns a result of 2 into 3.
    const Case cases[] = {
        {2, 2, 0, 0, 0, 2},  // an unchecked child that cannot be changed does not count
        {2, 2, 0, 0, 1, 3},
        {2, 2, 0, 1, 0, 1},  // checked and unchecked (listed, selectable): partly
        {2, 1, 2, 1, 0, 1},
        {0, 0, 0, 1, 0, 0},
        {3, 2, 2, 1, 0, 2},
    };
    for (const Case& c : cases) {
        set(0, c.a, 1);
        set(1, c.b, 1);
        set(2, c.c, c.c_selectable);
        root->load_selection[0].implied = c.implied;
        EXPECT_EQ(root->StateFromChildren(0, kLoadSelection), c.expected)
            << c.a << c.b << c.c << " selectable " << int(c.c_selectable);
    }
}

TEST_F(RightsTest, CheckingLeavesANonSelectableSubtreeAlone) {
    Build({"P0", "P1", "P2", "s", "P1", "s"});
    SubLevelNode* root = rights->roots[0];
    for (int id : {100, 101, 102, 103}) Load(id).state = 0;
    // Page 102 lies below 101 and keeps its own selectable mark, so its unchanged state shows that
    // the walk stops at 101 instead of skipping that one node.
    Load(101).selectable = 0;
    root->SetRightsRecursive(0, kLoadSelection, 1);
    // The root still ends fully checked, because the unchecked page 101 cannot be selected and so
    // drops out of the parent rule.
    EXPECT_EQ(Load(100).state, 2);
    EXPECT_EQ(Load(101).state, 0);
    EXPECT_EQ(Load(102).state, 0);
    EXPECT_EQ(Load(103).state, 2);
}

TEST_F(RightsTest, APresetThatExcludesAPageLeavesItUncheckedAndFixed) {
    Build({"P0", "s", "P1", "s", "P1", "s"});
    // A value of 1 includes a page, 0 excludes it and -1 means the preset does not name it. Page
    // 100 is unnamed here, so its state follows from its children and the extra node.
    const PresetContents contents = {{100, -1}, {101, 0}, {102, 1}, {100 + ID_IDCOUNT, 1}};
    rights->PrepareLoadSelection(0, &contents);
    EXPECT_EQ(Load(101).state, 0);
    EXPECT_EQ(Load(101).selectable, 0);
    EXPECT_EQ(Load(101).listed, 1);
    EXPECT_EQ(Load(102).state, 2);
    // The excluded child cannot be changed, so it does not make the page partly checked.
    EXPECT_EQ(Load(100).state, 2);

    // A root that the preset excludes is not listed.
    SetUp();
    next = 0;
    Build({"P0", "s"});
    // Unlike the excluded sub-page 101 above, which stays listed but fixed, an excluded root
    // disappears from the list as well.
    const PresetContents none = {{100, 0}};
    rights->PrepareLoadSelection(0, &none);
    EXPECT_EQ(Load(100).state, 0);
    EXPECT_EQ(Load(100).listed, 0);
    EXPECT_EQ(Load(100).selectable, 0);
}

TEST_F(RightsTest, AnUnnamedTitledPageIsCheckedAlongWithItsParent) {
    Build({"P0", "s", "P1", "s", "T1", "s"});
    const PresetContents contents = {{100, -1}, {101, -1}, {102, -1}, {100 + ID_IDCOUNT, -1}};
    rights->PrepareLoadSelection(0, &contents);
    EXPECT_EQ(Load(101).state, 3);
    EXPECT_EQ(Load(101).implied, 1);
    EXPECT_EQ(Load(102).state, 2);  // the tab takes over its page's mark
    EXPECT_EQ(Load(102).listed, 0);
}

TEST_F(RightsTest, AMissingNodeIsReportedOnStandardOutput) {
    SetUp();
    auto* page = new SubLevelWidget(model.get(), {.views = kAllViews, .id = ID_SUBLEVEL_TOP2, .depth = 0,
                                                  .page_title = "Processing"});
    model->AddWidget(page, 0);
    UserRights tree(*model);
    // An empty map is not the same as an entry of -1: the id is absent altogether, and that is
    // what triggers the message.
    const PresetContents contents;
    // Capturing starts right before the call so that the exact comparison sees just its output.
    testing::internal::CaptureStdout();
    tree.PrepareLoadSelection(0, &contents);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't find sublevel ID_SUBLEVEL_TOP2\n");
    EXPECT_EQ(page->id, tree.roots[0]->id);
}

TEST_F(RightsTest, ThirtyThreeNodesTakeTwoBitWordsAndNineNibbleWords) {
    std::vector<std::string> layout = {"P0"};
    // The tabs carry no title, so they add no extra node and the count is 1 + 32. At four bits a
    // node, 33 nodes fill 8 words of 16 bits and start a ninth.
    for (int i = 0; i < 32; ++i) layout.push_back("T1");
    Build(layout);
    ASSERT_EQ(rights->NodeCount(), 33);
    const std::vector<uint16_t> nibbles =
        words_of([&](UpdateWords& o) { rights->PackSelection(0, kSaveSelection, o); });
    EXPECT_EQ(nibbles.size(), 9u);
    // listed 1, selectable 1, state 2: nibble 0b1010.
    EXPECT_EQ(nibbles[0] & 0xF, 0xA);

    // At one bit a node, 33 nodes need two 32-bit words. Reading starts at index 1, takes indices
    // 1 and 2, and leaves position at 3, where the 77 stands.
    int32_t words[] = {0, 0, 0, 77};
    int32_t position = 1;
    rights->ApplySelection(0, nullptr, kSaveSelection, words, 4, &position);
    EXPECT_EQ(position, 3);  // the next field starts in the third word
}

TEST_F(RightsTest, TheClientsBitsReplaceTheSelectionButOnlyWhereAllowed) {
    Build({"P0", "s", "P1", "s", "P1", "s", "P1", "s"});
    // This is changed after the tree was built, so the view's visibility has to be read when the
    // selection is applied.
    pages[103]->shown[0] = false;  // the view does not show page D
    // Pre-order: 100, 101, 102, 103, extra 100'. Check 101, 103 and the extra.
    int32_t words[] = {0b11010};
    int32_t position = 0;
    rights->ApplySelection(0, nullptr, kSaveSelection, words, 1, &position);
    EXPECT_EQ(position, 1);
    // The lowest bit is the first node: 0b11010 has bits 1, 3 and 4 set, for 101, 103 and the
    // extra node. Bit 3 gains nothing, since page 103 is not selectable in this view.
    EXPECT_EQ(Save(101).state, 2);
    EXPECT_EQ(Save(102).state, 0);
    EXPECT_EQ(Save(103).selectable, 0);
    EXPECT_TRUE(rights->IsBlocked(0, 103, kSaveSelection));  // never selectable for this view
    EXPECT_FALSE(rights->IsBlocked(0, 101, kSaveSelection));
    EXPECT_TRUE(rights->IsBlocked(0, 102, kSaveSelection));
    // The root's own bit is 0, yet its state is 1: it is derived from the children, where 101 and
    // the extra node are checked and 102 is not.
    EXPECT_EQ(Save(100).state, 1);
    EXPECT_TRUE(rights->IsBlocked(0, 100, kSaveSelection));          // partly checked
    EXPECT_FALSE(rights->FindState(0, 100, kSaveSelection, true));   // its own settings are in
    // An id without a node is let through, while view 12 or selection kind 2 blocks even page 101,
    // which is checked for view 0.
    EXPECT_FALSE(rights->IsBlocked(0, 555, kSaveSelection));         // not in the tree
    EXPECT_TRUE(rights->IsBlocked(12, 101, kSaveSelection));
    EXPECT_TRUE(rights->IsBlocked(0, 101, 2));
    // Another view keeps its own selection.
    EXPECT_EQ(Save(102, 1).state, 2);
}

TEST_F(RightsTest, SelectionBitsNeverReadPastTheWordsReceived) {
    Build({"P0", "s", "P1", "s", "P1", "s"});
    // All 32 bits are set, so a read beyond the given end would show up as checked pages.
    std::vector<int32_t> words = {-1};  // one word, but it ends before it
    int32_t position = 0;
    rights->ApplySelection(0, nullptr, kSaveSelection, words.data(), 0, &position);
    EXPECT_EQ(Save(100).state, 0);  // nothing was read as checked
    position = 5;
    rights->ApplySelection(0, nullptr, kSaveSelection, words.data(), 1, &position);
    // Position moves on by the one word that four nodes take even when it already lies past the
    // end, so no bits are read but the field is still stepped over.
    EXPECT_EQ(position, 6);
}

TEST_F(RightsTest, WriteEntriesWritesBothKeysOfAPageWithAnExtraNode) {
    Build({"P0", "s", "P1", "s", "P1", "s"});
    int32_t words[] = {0b1010};  // 101 and the extra; 102 unchecked
    int32_t position = 0;
    rights->ApplySelection(0, nullptr, kSaveSelection, words, 1, &position);
    std::map<std::string, std::string> info;
    const bool blocked = rights->WriteEntries(0, pages[100], [&](const std::string& k, const char* v) { info[k] = v; });
    // The result concerns the page's own settings, which the checked extra node lets in, although
    // the page as a whole is just partly checked.
    EXPECT_FALSE(blocked);
    // The "other" key carries the extra node's state; the plain key stands for the whole page and
    // is 0 because 102 is unchecked.
    EXPECT_EQ(info["Contains other A settings"], "1");
    EXPECT_EQ(info["Contains A settings"], "0");
    EXPECT_EQ(info.size(), 2u);
    info.clear();
    EXPECT_TRUE(rights->WriteEntries(0, pages[102], [&](const std::string& k, const char* v) { info[k] = v; }));
    EXPECT_EQ(info["Contains C settings"], "0");
    EXPECT_EQ(contains_text(pages[101], false), "Contains B settings");
}

TEST_F(RightsTest, ShapeWordsWalkTheTreeInPreOrder) {
    Build({"P0", "s", "P1", "s", "P0"});
    // The first word counts the roots. A node then takes three words: its id, low half first, and
    // its number of children. So 100, 0, 2 is page 100 with two children, 101 and the extra node,
    // which both precede the second root 102.
    EXPECT_EQ(words_of([&](UpdateWords& o) { rights->WriteShape(o); }),
              (std::vector<uint16_t>{2, 100, 0, 2, 101, 0, 0, static_cast<uint16_t>(100 + ID_IDCOUNT), 0, 0,
                                     102, 0, 0}));
}

TEST(RightsWithoutModel, CategoryPagesCountThePresetsContents) {
    UserRights rights;
    const PresetContents contents = {{ID_SUBLEVEL_GLOBAL, 1}, {ID_SUBLEVEL_BIMP, 0}, {ID_SUBLEVEL_TOP1, 0},
                                     {ID_SUBLEVEL_TOP2, 1},   {ID_SUBLEVEL_SIGNAL, 0}};
    // No widgets describe the pages here; the call fills view 0's load selection from the contents
    // alone, so the lookups below must come after it.
    rights.FindSubLevel(0, contents);
    EXPECT_NE(rights.FindNode(ID_SUBLEVEL_TOP2)->load_selection[0].state, 0);
    EXPECT_EQ(rights.FindNode(ID_SUBLEVEL_TOP1)->load_selection[0].state, 0);
}

}  // namespace
