// The save categories and the reset menu over the Model's real page list:
// the ranges between the section markers and the menu of the pages that exist.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model/identifiers.h"
#include "model/translation.h"
#include "model/widgets/page_widget.h"
#include "pages/pages_rig.h"
#include "settings/reset_menu.h"
#include "settings/save_categories.h"
#include "settings/settings_apply.h"

namespace {

using kvtest::BuiltPages;

// Both outputs start at 0, so a category for which nothing is written reads as the empty range {0,
// 0}. Returning a pair lets a test compare start and end in one expectation.
std::pair<uint32_t, uint32_t> range_of(const Model& model, int32_t category) {
    uint32_t a = 0, b = 0;
    get_category_range(model, category, &a, &b);
    return {a, b};
}

TEST(PageListCategories, SaveCategoriesSpanTheirMarkers) {
    BuiltPages b;
    // Turns an identifier into its position in the page list. The cast gives the unsigned type
    // that range_of returns, so pairs and single positions compare without mixed signs.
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
        // A range starts on the position of its start marker and ends on that of its end marker.
        // The end is read as exclusive, as the loop further down counts a position equal to the
        // end as outside.
        EXPECT_EQ(range_of(*b.model, c.category), std::make_pair(at(c.start), at(c.end)));
    }
    // The whole file: from the overview up to the end of the broadcasting
    // pages; the buttons page lies after it.
    const auto total = range_of(*b.model, ID_SAVE_TOTALINI);
    // The whole file starts at position 0, not at a marker, and shares its end with the audio and
    // FM range.
    EXPECT_EQ(total, std::make_pair(0u, at(ID_BEGIN_AUDIOFM_END)));
    EXPECT_LT(at(PARAM_preset_not_loaded_dontshow), total.second) << "the overview is in the whole file";
    EXPECT_LT(at(ID_BEGIN_AUDIO_END), total.second) << "and so are the pages up to the broadcasting ones";
    // Positions only rise here, so the first pass is the strictest: if the end marker of all
    // settings is not below the end of the whole file, no later widget can be either.
    for (uint32_t i = at(ID_BEGIN_ALLSETTINGS_END); i < b.model->widgets.size(); ++i)
        EXPECT_GE(i, total.second) << "the buttons page is outside every range";
    // The overview lies before the configuration pages: only in the whole file.
    EXPECT_LT(at(PARAM_preset_not_loaded_dontshow), range_of(*b.model, ID_SAVE_ALLSETTINGS).first);
}

TEST(ResetMenu, HoldsTheExistingPagesOfItsTableThenTheThreeGlobalResets) {
    BuiltPages b;
    build_reset_menu(*b.model);
    MenuList& menu = b.model->reset_menu;
    // Stops the test on a short menu. With fewer than three entries the page count below would be
    // negative and index in front of the menu.
    ASSERT_GE(menu.Count(), 3);
    const int32_t pages = menu.Count() - 3;
    for (int32_t i = 0; i < pages; ++i) {
        const OptionEntry& e = menu.At(i);
        SCOPED_TRACE(e.DisplayText());
        // The value of an entry is the identifier of the page it resets, so looking it up among
        // the built widgets shows whether the page exists.
        const Widget* page = b.W(e.value);
        ASSERT_NE(page, nullptr) << "only pages that exist";
        const std::string text = e.DisplayText();
        // Searching backwards from position 0 can match at index 0 only, which makes this a prefix
        // test.
        EXPECT_EQ(text.rfind("Reset ", 0), 0u);
        // The suffix with its leading space is nine characters long, hence the 9.
        EXPECT_EQ(text.substr(text.size() - 9), " settings");
    }
    struct Last {
        int32_t value;
        const char* text;
    };
    const Last last[] = {{ID_SAVE_AUDIO, "Reset all audio settings"},
                         {ID_SAVE_AUDIOFM, "Reset all audio and FM settings"},
                         {ID_SAVE_ALLSETTINGS, "Reset all settings (factory reset)"}};
    // The global resets follow the pages directly, at pages, pages + 1 and pages + 2, from the
    // narrowest scope to the widest.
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
    // Without this flag the text check in the loop would pass unnoticed when the stereo page is
    // not in the menu.
    EXPECT_TRUE(stereo);
    // Entries are never translated.
    b.model->Translations().Store(translation_key("Reset all audio settings", kKeyNumbers), "Tout");
    // A translation for exactly this text was stored just before, so the refusal comes from the
    // entry itself and not from a lookup that found nothing. The text must also stay as it was.
    EXPECT_FALSE(menu.At(pages).Translate(b.model->Translations(), true));
    EXPECT_STREQ(menu.At(pages).DisplayText(), "Reset all audio settings");
}

// Web peers choose a reset by the entry's value, which is the page's identifier
// number: those numbers are fixed, and the menu lists them in this order.
TEST(ResetMenu, EntriesCarryTheFixedNumbersInTheirOrder) {
    struct Entry {
        const char* name;
        int32_t number;
    };
    // The order of the rows is part of the check, as the expected menu is built from them top to
    // bottom. The last two rows are global resets: their numbers are checked here, but they are
    // left out of the page part below.
    const Entry table[] = {
        {"ID_SUBLEVEL_GLOBAL", 10178},          {"ID_SUBLEVEL_IO", 11294},
        {"ID_SUBLEVEL_BIMP", 11295},            {"ID_SUBLEVEL_TOP1", 10177},
        {"ID_SUBLEVEL_TOP2", 10707},            {"ID_SUBLEVEL_PNR", 10699},
        {"ID_SUBLEVEL_DECLIPPER", 10194},       {"ID_SUBLEVEL_DELOSSIFIER", 10642},
        {"ID_SUBLEVEL_PHONEBOOSTER", 11711},    {"ID_SUBLEVEL_NOISE", 10206},
        {"ID_OPEN_FMNOISE", 14159},             {"ID_SUBLEVEL_VOICEDETECTION", 13233},
        {"ID_SUBLEVEL_NATURALYDYNAMICS3", 10555}, {"ID_SUBLEVEL_AGC", 10212},
        {"ID_SUBLEVEL_STEREO_AZIMUTH", 10219},  {"ID_SUBLEVEL_STEREO_BOOST", 10221},
        {"ID_SUBLEVEL_STEREO_IMAGE", 10222},    {"ID_SUBLEVEL_STEREO_DELAY", 10670},
        {"ID_SUBLEVEL_STEREO_REVERB", 11734},   {"ID_SUBLEVEL_STEREO", 10218},
        {"ID_SUBLEVEL_EQ", 10480},              {"ID_SUBLEVEL_MULTIBAND3", 10461},
        {"ID_SUBLEVEL_MULTIBAND5", 10781},      {"ID_SUBLEVEL_BASSBRASKO", 11404},
        {"ID_SUBLEVEL_NCME", 11097},            {"ID_SUBLEVEL_NCME_BASS", 11200},
        {"ID_SUBLEVEL_LLB", 11161},             {"ID_SUBLEVEL_MULTIBAND", 10223},
        {"ID_SUBLEVEL_BANDPASS", 10228},        {"ID_SUBLEVEL_HIYF", 10898},
        {"ID_SUBLEVEL_PHASEROTATION", 10231},   {"ID_SUBLEVEL_SINGLEBAND2", 10442},
        {"ID_SUBLEVEL_SINGLEBAND", 10233},      {"ID_SUBLEVEL_BIYF", 10880},
        {"ID_SUBLEVEL_BASSBOOST", 10229},       {"ID_SUBLEVEL_BASSCLIPPER", 11255},
        {"ID_SUBLEVEL_BASSEFFECTS", 11270},     {"ID_SUBLEVEL_LIMITINGCLIPPING", 10234},
        {"ID_SUBLEVEL_FINALLIMITER", 10235},    {"ID_SUBLEVEL_LOUDNESS", 10236},
        {"ID_SUBLEVEL_FM", 10245},              {"ID_SUBLEVEL_FM_SIGNAL", 14505},
        {"ID_SUBLEVEL_FM_RDS", 10246},          {"ID_SAVE_AUDIO", 10384},
        {"ID_SAVE_AUDIOFM", 10385},
    };
    // The names sit on their numbers in the identifier table.
    for (const Entry& e : table) {
        // Checked in both directions: a name must give its number, and the number must give back
        // that same name. A second name on the same number would show up in the reverse lookup.
        EXPECT_EQ(identifier_by_name(e.name), e.number) << e.name;
        EXPECT_STREQ(identifier_name(e.number), e.name);
    }

    // Over the real page list: every page of the table that exists, in table
    // order, then the three global resets; the whole-area pages read "Reset all".
    BuiltPages b;
    build_reset_menu(*b.model);
    MenuList& menu = b.model->reset_menu;
    std::vector<int32_t> expected;
    for (const Entry& e : table)
        if (e.number != 10384 && e.number != 10385 && b.W(e.number)) expected.push_back(e.number);
    // The three global resets are expected whether or not any page exists. 10384 and 10385 are the
    // last two rows of the table; 10386 is not in it and is added here.
    expected.insert(expected.end(), {10384, 10385, 10386});
    std::vector<int32_t> values;
    for (int32_t i = 0; i < menu.Count(); ++i) values.push_back(menu.At(i).value);
    // Comparing whole vectors catches a missing, extra, repeated or misplaced entry at once.
    EXPECT_EQ(values, expected);
    // Leaves out the last three entries, the global resets, which also begin with "Reset all" but
    // are not pages.
    for (int32_t i = 0; i + 3 < menu.Count(); ++i) {
        const int32_t v = menu.At(i).value;
        // The whole-area pages by number: repair (TOP1), GLOBAL, STEREO, LIMITINGCLIPPING, TOP2
        // and BASSEFFECTS.
        const bool whole = v == 10177 || v == 10178 || v == 10218 || v == 10234 || v == 10707 || v == 11270;
        // Tests both ways: a whole-area page must read "Reset all", and an ordinary page must not.
        EXPECT_EQ(std::string(menu.At(i).DisplayText()).rfind("Reset all ", 0) == 0, whole) << v;
    }
}

TEST(ResetMenu, ALongPageTitleFillsAllTwoHundredAndFiveCharacters) {
    kvtest::FakeModelHost host;
    Model model(&host);
    // The longest label that leaves room for the terminator in kLabelSize bytes. It is all lower
    // case, so a change of case could not alter the expected text.
    const std::string title(kLabelSize - 1, 't');
    // This is the one page of the model. It is not a whole-area page, so its entry begins with
    // "Reset " without "all".
    model.AddWidget(new SubLevelWidget(&model, {.views = kMarkerViews, .id = ID_SUBLEVEL_PNR, .depth = 1,
                                                .page_title = "t", .label = title.c_str()}),
                    0);
    build_reset_menu(model);
    // One page and the three global resets.
    ASSERT_EQ(model.reset_menu.Count(), 4);
    EXPECT_EQ(model.reset_menu.At(0).DisplayTextLength(), MenuList::kTextChars);
    // The words around the title add 6 and 9 characters. The text is cut at the end, so the title
    // survives in front and the suffix is what gets lost.
    EXPECT_EQ(std::string(model.reset_menu.At(0).DisplayText()), ("Reset " + title + " settings").substr(0, 205));
}

}  // namespace
