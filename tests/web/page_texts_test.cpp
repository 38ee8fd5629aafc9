// The page script's own texts: every built-in language translates each of
// them, with its "%s" places.
#include <gtest/gtest.h>

#include <string>

#include "model/builtin_languages.h"
#include "model/translation.h"
#include "web/page_texts.h"

namespace {

// Resuming the search two characters on steps past the mark just found, so "%s of %s" gives 2 and
// a text without one gives 0.
int places(const std::string& text) {
    int n = 0;
    for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + 2)) ++n;
    return n;
}

TEST(PageTexts, EveryBuiltInLanguageTranslatesEveryTextWithItsPlaces) {
    const BuiltinLanguages& b = builtin_languages();
    int32_t languages = 0;
    for (int32_t i = 0; i < b.count; ++i) {
        if (b.Text(i).empty()) continue;
        ++languages;
        TranslationTable table;
        read_language_text(b.Text(i), table);
        // The list ends at a null pointer, not at a stored count.
        for (int k = 0; kPageTexts[k]; ++k) {
            std::string shown;
            const bool found = table.TranslateToString(shown, kPageTexts[k], true) &&
                               table.Find(translation_key(kPageTexts[k], kKeyNumbers));
            // EXPECT lets the loops go on after a failure, so one run names each failing language
            // and text.
            EXPECT_TRUE(found) << b.names[i] << ": " << kPageTexts[k];
            EXPECT_EQ(places(shown), places(kPageTexts[k])) << b.names[i] << ": " << shown;
        }
    }
    // Languages with an empty text are skipped above without failing; this count catches one that
    // lost its text.
    EXPECT_EQ(languages, 23);
}

}  // namespace
