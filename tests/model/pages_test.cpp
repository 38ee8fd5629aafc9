// Sub-levels, headings and markers; sub-level ranges; the preset categories.
#include <gtest/gtest.h>

#include <memory>

#include "fake_model_host.h"
#include "model/passes.h"
#include "model/user_rights.h"
#include "model/widgets/list_manager.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/page_widget.h"
#include "model_test_support.h"

using namespace kvtest;

namespace {

// Builds small widget models and checks how pages, headings and markers behave in them. The
// fixture helpers create a widget and add it at the next index, so the order of calls in a test is
// the layout that the depth ranges and the rights tree are then read from. The last test wraps its
// widgets in a page group and drives walks over them; a walk receives only the PassWalk, so the
// row to mark reaches the load walk through the global g_used_row.
class PagesTest : public ::testing::Test {
protected:
    void SetUp() override { model = std::make_unique<Model>(&host); }
    SubLevelWidget* Page(int32_t id, int32_t depth, const char* title, uint64_t views = kAllViews) {
        auto* w = new SubLevelWidget(model.get(), {.views = views, .id = id, .depth = depth, .page_title = title,
                                                   .label = "tab"});
        model->AddWidget(w, next++);
        return w;
    }
    Widget* Setting(int32_t id) {
        auto* w = new HrWidget(model.get(), {.views = kAllViews, .id = id, .label = "x"});
        model->AddWidget(w, next++);
        return w;
    }

    // Declared before the model, which is given its address: members are destroyed in reverse
    // order, so the host outlives the model.
    FakeModelHost host;
    std::unique_ptr<Model> model;
    int32_t next = 0;
};

TEST_F(PagesTest, TheUpdateWordsOfASubLevel) {
    SubLevelWidget* tab = Page(100, 2, nullptr);
    SubLevelWidget* page = Page(101, 1, "Page");
    // The word tells whether the sub-level has a page title: the untitled tab writes 0, the titled
    // page 1.
    EXPECT_EQ(words_of([&](UpdateWords& o) { tab->WriteUpdate(o); }), (std::vector<uint16_t>{0}));
    EXPECT_EQ(words_of([&](UpdateWords& o) { page->WriteUpdate(o); }), (std::vector<uint16_t>{1}));
    page->shown[3] = false;
    WebRequest request;
    // Asks for the view whose shown flag was just cleared, so the word expected below is 0
    // although the page has a title.
    request.view = 3;
    // The shown flag is sent whenever asked, changed or not.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(words_of([&](UpdateWords& o) { page->WriteUpdateIfChanged(request, o); }),
                  (std::vector<uint16_t>{0}));
    EXPECT_EQ(page->GetWebType(), 39);
    EXPECT_EQ(HrWidget(model.get(), {.views = kAllViews, .id = 1}).GetWebType(), 17);
    EXPECT_EQ(BeginWidget(model.get(), {.views = kAllViews, .id = 1}).GetWebType(), 38);
}

TEST_F(PagesTest, EditableFlagsFollowTheHighHalfOfTheViewMask) {
    // Both masks have bit 0 set in the low half and differ only in the high half, so a difference
    // in editability can come from the high 32 bits alone.
    SubLevelWidget* open = Page(100, 0, "A", 0xFFFFFFFF00000001ull);
    SubLevelWidget* closed = Page(101, 0, "B", 0x0000000000000001ull);
    model->UpdateAllViewFlags();
    for (int v = 0; v < kViewCount; ++v) {
        EXPECT_TRUE(open->IsEditable(v));
        EXPECT_FALSE(closed->IsEditable(v));
    }
    EXPECT_TRUE(raised(open->editable_changed).empty());
    // Only the widget that lost its editable state reports a change; the one that stayed editable
    // raises no flag.
    EXPECT_EQ(raised(closed->editable_changed), kAll);
    // The loop has shown this widget editable in each valid view, so false here comes from the
    // index being out of range, not from the mask.
    EXPECT_FALSE(open->IsEditable(-1));
    EXPECT_FALSE(open->IsEditable(12));

    for (bool& f : open->editable_changed) f = false;
    open->MarkEditableChanged(11);
    EXPECT_EQ(raised(open->editable_changed), (Flags{11}));
    // Marks accumulate: view 4 joins the 11 marked before instead of replacing it.
    open->MarkEditableChanged(4);
    EXPECT_EQ(raised(open->editable_changed), (Flags{4, 11}));
    // A view of -1 stands for all views, unlike in IsEditable, where it is simply out of range.
    open->MarkEditableChanged(-1);
    EXPECT_EQ(raised(open->editable_changed), kAll);
}

TEST_F(PagesTest, RangesAndParentsFollowTheDepths) {
    // P (1), x, Q (3), y, R (2), z, S (1)
    Page(100, 1, "P");
    Setting(200);
    Page(101, 3, "Q");
    Setting(201);
    Page(102, 2, "R");
    Setting(202);
    Page(103, 1, "S");
    // A range ends at the next sub-level whose depth is equal or smaller. P has depth 1, so Q (3)
    // and R (2) stay inside and S (1) at index 6 ends it. Q has depth 3 and already ends at R,
    // index 4.
    EXPECT_EQ(sub_level_range_end(*model, 0), 6u);  // x, Q, y, R, z
    EXPECT_EQ(sub_level_range_end(*model, 2), 4u);  // y
    EXPECT_EQ(sub_level_range_end(*model, 4), 6u);  // z
    EXPECT_EQ(sub_level_range_end(*model, 6), 7u);  // S runs to the end
    // For a widget that is not a sub-level the range is empty: the end is its own index plus one.
    EXPECT_EQ(sub_level_range_end(*model, 1), 2u);  // not a sub-level

    UserRights rights(*model);
    ASSERT_EQ(rights.roots.size(), 2u);
    SubLevelNode* p = rights.roots[0];
    // Q is a direct child of P although its depth jumps from 1 to 3, and R, at depth 2, comes
    // after Q as its sibling. The ASSERT form stops the test before a missing child is indexed.
    ASSERT_EQ(p->children.size(), 2u);
    EXPECT_EQ(p->children[0]->id, 101);
    EXPECT_EQ(p->children[1]->id, 102);
    EXPECT_EQ(p->children[1]->parent, p);
    EXPECT_EQ(rights.roots[1]->id, 103);
}

TEST_F(PagesTest, MarkersAreNotTranslatedHeadingsAndPagesAre) {
    // These three live on the stack and are not passed to AddWidget; they only need the model for
    // construction.
    BeginWidget begin(model.get(), {.views = kAllViews, .id = ID_BEGIN_PROCESSING_START, .label = "---PROCESSING START---"});
    HrWidget hr(model.get(), {.views = kAllViews, .id = 1, .label = "Heading"});
    SubLevelWidget page(model.get(), {.views = kAllViews, .id = 2, .depth = 0, .page_title = "T"});
    EXPECT_FALSE(begin.translate);
    EXPECT_TRUE(hr.translate);
    EXPECT_TRUE(page.translate);
    EXPECT_TRUE(hr.IsAtDefault());
    EXPECT_TRUE(page.IsAtDefault());
}

TEST(PresetCategories, NamesPagesAndActiveSettings) {
    struct Case {
        int32_t category;
        const char* name;
        int32_t page;
    };
    // An unknown category gives a fallback name and page -1. The last row is 0x10002, whose low 16
    // bits are 2, so it must answer like category 2.
    const Case cases[] = {
        {0, "All", ID_SUBLEVEL_GLOBAL},       {1, "BIMP", 11295},
        {2, "Repair", ID_SUBLEVEL_TOP1},      {3, "Processing", ID_SUBLEVEL_TOP2},
        {4, "Broadcasting", ID_SUBLEVEL_SIGNAL}, {5, "Unknown category", -1},
        {-1, "Unknown category", -1},         {65536 + 2, "Repair", ID_SUBLEVEL_TOP1},  // taken as 16 bits
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(preset_category_name(c.category), c.name) << c.category;
        EXPECT_EQ(preset_category_page(c.category), c.page) << c.category;
    }

    FakeModelHost host;
    auto model = std::make_unique<Model>(&host);
    // Only the widget for category 3 is added. Category 2 is a known one, yet its lookup must give
    // null because the model holds no such widget; 7 and -1 have no category behind them.
    auto* hash = new IntWidget(model.get(), {.views = kAllViews, .id = ID_PRESETBREVAN_ACTIVE_PROCESSING_H,
                                             .minimum = 0, .maximum = 0xFFFFFF, .value = 0, .format = "%x"});
    model->AddWidget(hash, 0);
    EXPECT_EQ(active_preset_widget(3, *model), hash);
    EXPECT_EQ(active_preset_widget(2, *model), nullptr);  // not made
    EXPECT_EQ(active_preset_widget(7, *model), nullptr);
    EXPECT_EQ(active_preset_widget(-1, *model), nullptr);
}

// A page group made of a page, a heading and a list manager takes part in the
// passes: its load walk marks the rows in use, and a walk that forgets the
// heading fails.
int32_t g_used_row = -1;

// The calls follow the creation order of the group: page, heading 7, list manager. The heading is
// stepped over by id, which keeps the walk aligned for the list manager after it.
void load_eon_page(PassWalk& walk) {
    walk.Take<SubLevelWidget>(ID_SUBLEVEL_TOP2);
    walk.Skip(7);
    walk.Take<ListManagerWidget>(PARAM_LISTMANAGER_EON)->MarkEntryUsed(g_used_row);
}
// Leaves out the heading, so the second Take asks for the list manager while the walk stands on
// widget 7.
void drifting_walk(PassWalk& walk) {
    walk.Take<SubLevelWidget>(ID_SUBLEVEL_TOP2);
    walk.Take<ListManagerWidget>(PARAM_LISTMANAGER_EON);
}
// The walks are listed in the order load, store, state, status; a null entry means the group has
// no work in that pass.
constexpr PageGroup kEonPage{"eon page", {load_eon_page, nullptr, drifting_walk, nullptr}};

TEST_F(PagesTest, PageAndListWidgetsTakePartInThePasses) {
    ModelPassDriver passes(*model);
    ListManagerWidget* list;
    {
        // Widgets added while this object lives belong to the group. The block closes it before
        // the first walk runs.
        GroupCreation group(passes, kEonPage);
        Page(ID_SUBLEVEL_TOP2, 0, "Processing");
        Setting(7);
        list = new ListManagerWidget(model.get(), {.views = kAllViews, .id = PARAM_LISTMANAGER_EON, .minimum = 1,
                                                   .maximum = 9, .position_scale = 127, .value = 1});
        model->AddWidget(list, next++);
    }
    // Must be set before the load pass, which reads it. Row 3 is used rather than row 0 so that
    // the value of 1 checked below is seen to be a count of rows, not the position of the last
    // one.
    g_used_row = 3;
    passes.RunWalk(PassKind::Load);
    EXPECT_EQ(list->value, 1);  // one row in use: it alone is shown
    EXPECT_TRUE(list->IsRowHidden(0));
    EXPECT_FALSE(list->IsRowHidden(3));
    passes.RunWalk(PassKind::Store);  // null walk: the group is stepped over
    EXPECT_THROW(passes.RunWalk(PassKind::State), PassWalkError);
}

}  // namespace
