// The save categories and the reset menu over the Model's real page list:
// the ranges between the section markers and the menu of the pages that exist.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "model/translation.h"
#include "model/widgets/page_widget.h"
#include "pages/pages_rig.h"
#include "settings/reset_menu.h"
#include "settings/save_categories.h"

namespace {

using kvtest::BuiltPages;

std::pair<uint32_t, uint32_t> range_of(const Model& model, int32_t category) {
    uint32_t a = 0, b = 0;
    get_category_range(model, category, &a, &b);
    return {a, b};
}

TEST(PageListCategories, SaveCategoriesSpanTheirMarkers) {
    BuiltPages b;
    const auto at = [&](int32_t id) { return static_cast<uint32_t>(b.At(id)); };
    struct Case {
        const char* what;
        int32_t category;
        int32_t start, end;
    };
    const Case cases[] = {
        {"audio", ID_SAVE_AUDIO, ID_BEGIN_AUDIO_START, ID_BEGIN_AUDIO_END},
        {"audio and FM", ID_SAVE_AUDIOFM, ID_BEGIN_AUDIOFM_START, ID_BEGIN_AUDIOFM_END},
        {"repair", ID_SAVE_REPAIR, ID_BEGIN_REPAIR_START, ID_BEGIN_REPAIR_END},
        {"processing", ID_SAVE_PROCESSING, ID_BEGIN_PROCESSING_START, ID_BEGIN_PROCESSING_END},
        {"all settings", ID_SAVE_ALLSETTINGS, ID_BEGIN_ALLSETTINGS_START, ID_BEGIN_ALLSETTINGS_END},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(range_of(*b.model, c.category), std::make_pair(at(c.start), at(c.end)));
    }
    // The whole file: from the overview up to the end of the broadcasting
    // pages; the buttons page lies after it.
    const auto total = range_of(*b.model, ID_SAVE_TOTALINI);
    EXPECT_EQ(total, std::make_pair(0u, at(ID_BEGIN_AUDIOFM_END)));
    EXPECT_LT(at(PARAM_preset_not_loaded_dontshow), total.second) << "the overview is in the whole file";
    EXPECT_LT(at(ID_BEGIN_AUDIO_END), total.second) << "and so are the pages up to the broadcasting ones";
    for (uint32_t i = at(ID_BEGIN_ALLSETTINGS_END); i < b.model->widgets.size(); ++i)
        EXPECT_GE(i, total.second) << "the buttons page is outside every range";
    // The overview lies before the configuration pages: only in the whole file.
    EXPECT_LT(at(PARAM_preset_not_loaded_dontshow), range_of(*b.model, ID_SAVE_ALLSETTINGS).first);
}

TEST(ResetMenu, HoldsTheExistingPagesOfItsTableThenTheThreeGlobalResets) {
    BuiltPages b;
    build_reset_menu(*b.model);
    MenuList& menu = b.model->reset_menu;
    ASSERT_GE(menu.Count(), 3);
    const int32_t pages = menu.Count() - 3;
    for (int32_t i = 0; i < pages; ++i) {
        const OptionEntry& e = menu.At(i);
        SCOPED_TRACE(e.DisplayText());
        const Widget* page = b.W(e.value);
        ASSERT_NE(page, nullptr) << "only pages that exist";
        const std::string text = e.DisplayText();
        EXPECT_EQ(text.rfind("Reset ", 0), 0u);
        EXPECT_EQ(text.substr(text.size() - 9), " settings");
    }
    struct Last {
        int32_t value;
        const char* text;
    };
    const Last last[] = {{ID_SAVE_AUDIO, "Reset all audio settings"},
                         {ID_SAVE_AUDIOFM, "Reset all audio and FM settings"},
                         {ID_SAVE_ALLSETTINGS, "Reset all settings (factory reset)"}};
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(menu.At(pages + k).value, last[k].value);
        EXPECT_STREQ(menu.At(pages + k).DisplayText(), last[k].text);
    }
    // "Reset all <title in lower case> settings" for the whole-area pages.
    bool stereo = false;
    for (int32_t i = 0; i < pages; ++i)
        if (menu.At(i).value == ID_SUBLEVEL_STEREO) {
            stereo = true;
            EXPECT_STREQ(menu.At(i).DisplayText(), "Reset all stereo settings");
        }
    EXPECT_TRUE(stereo);
    // Entries are never translated.
    b.model->Translations().Store(translation_key("Reset all audio settings", kKeyNumbers), "Tout");
    EXPECT_FALSE(menu.At(pages).Translate(b.model->Translations(), true));
    EXPECT_STREQ(menu.At(pages).DisplayText(), "Reset all audio settings");
}

TEST(ResetMenu, ALongPageTitleFillsAllTwoHundredAndFiveCharacters) {
    kvtest::FakeModelHost host;
    Model model(&host);
    const std::string title(kLabelSize - 1, 't');
    model.AddWidget(new SubLevelWidget(&model, {.views = kMarkerViews, .id = ID_SUBLEVEL_PNR, .depth = 1,
                                                .page_title = "t", .label = title.c_str()}),
                    0);
    build_reset_menu(model);
    ASSERT_EQ(model.reset_menu.Count(), 4);
    EXPECT_EQ(model.reset_menu.At(0).DisplayTextLength(), MenuList::kTextChars);
    EXPECT_EQ(std::string(model.reset_menu.At(0).DisplayText()), ("Reset " + title + " settings").substr(0, 205));
}

}  // namespace
