// Languages of a built instance: built-in texts before files of the language
// folder, dialog button captions, the translators' export and its round trip,
// and the checks that every built-in language must pass against the texts the
// model really has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "instance/instance.h"
#include "pages/configuration_support.h"
#include "model/builtin_languages.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/translation.h"
#include "model/widget.h"
#include "model/widgets/dialog.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/meter_widget.h"
#include "model/widgets/number_format.h"
#include "pages/language_files.h"
#include "instance_rig.h"
#include "support/test_support.h"

namespace {

class InstanceLanguage : public kvtest::SharedInstanceTest {
protected:
    // The export must hold every text the program exports, the codec stream
    // pages' included.
    static void SetUpTestSuite() { SetUpInstance(true); }
    void SetUp() override {
        ASSERT_TRUE(built_);
        folder_ = instance_->LanguageFolder();
        ASSERT_FALSE(folder_.empty());
        if (folder_.back() != '/') folder_ += '/';
        mkdir(folder_.c_str(), 0750);
    }
    void TearDown() override {
        load_language(M(), folder_, nullptr);
        for (const std::string& f : written_) std::remove((folder_ + f).c_str());
    }

    static Model& M() { return *instance_->model; }

    void WriteFile(const std::string& name, const std::string& text) {
        std::ofstream(folder_ + name, std::ios::binary) << text;
        written_.push_back(name);
    }
    std::string ReadFile(const std::string& name) const {
        std::ifstream in(folder_ + name, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The export of the model as it stands: key to translation, in file order.
    std::vector<std::pair<std::string, std::string>> Export() {
        written_.push_back(kExportLanguageFile);
        EXPECT_TRUE(export_translations(M(), folder_));
        std::vector<std::pair<std::string, std::string>> lines;
        std::istringstream in(ReadFile(kExportLanguageFile));
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = std::string::npos;
            for (size_t i = 0; i < line.size() && eq == std::string::npos; ++i) {
                if (line[i] == '\\') ++i;
                else if (line[i] == '=') eq = i;
            }
            EXPECT_NE(eq, std::string::npos) << line;
            if (eq == std::string::npos || line.compare(eq, 2, "= ") != 0) continue;
            EXPECT_GE(eq, 194u) << line;
            std::string key = line.substr(0, eq);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            lines.emplace_back(key, line.substr(eq + 2));
        }
        return lines;
    }
    // Every text the model translates with the format kind, as keys.
    static std::set<std::string> FormatKeys() {
        std::set<std::string> keys{translation_key("%d messages", kKeyFormat)};
        for (Widget* w : M().widgets) {
            if (const auto* v = dynamic_cast<const ValueText*>(w))
                keys.insert(translation_key(v->format_english, kKeyFormat));
            if (const auto* d = dynamic_cast<const DisplayOneWidget*>(w))
                keys.insert(translation_key(d->formatSource, kKeyFormat));
        }
        return keys;
    }

    // What is wrong with a language text against the model: keys of the
    // English export without a translation, translations that lose a
    // placeholder or change a format, texts longer than their buffers.
    std::vector<std::string> Problems(const std::string& name, std::string_view text) {
        std::vector<std::string> problems;
        TranslationTable table;
        read_language_text(text, table);
        load_language(M(), folder_, nullptr);
        const auto english = Export();
        const std::set<std::string> formats = FormatKeys();
        for (const auto& [key, unused] : english) {
            const TranslationTable::Entry* e = table.Find(key);
            if (!e || e->second.empty()) {
                problems.push_back("no translation: " + key);
                continue;
            }
            std::string why;
            if (!translation_fits_key(key, e->second, formats.count(key) ? kKeyFormat : kKeyNumbers, &why))
                problems.push_back(key + ": " + why);
        }
        // The buffers, with the texts as the model fills them in.
        auto too_long = [&](const std::string& what, const std::string& t, size_t limit) {
            if (t.size() > limit) problems.push_back("too long (" + std::to_string(t.size()) + " bytes): " + what);
        };
        for (Widget* w : M().widgets) {
            std::string label;
            table.TranslateToString(label, w->english_label, true);
            too_long(w->english_label, label, kLabelCapacity - 1);
            char wide[1024];
            if (const auto* v = dynamic_cast<const ValueText*>(w)) {
                table.Translate(wide, sizeof wide, v->format_english, kKeyFormat, 1);
                too_long(v->format_english, wide, kFormatCapacity - 1);
            }
            if (auto* e = dynamic_cast<EnumWidget*>(w); e && e->GetOptionList()) {
                OptionList& list = *e->GetOptionList();
                for (int32_t i = 0; i < list.Count(); ++i) {
                    const auto* item = dynamic_cast<const OptionItem*>(&list.At(i));
                    if (!item) continue;
                    std::string shown;
                    table.TranslateToString(shown, item->long_text, true);
                    too_long(item->long_text, shown, item->display_capacity);
                }
            }
        }
        for (const DialogButton* b : M().dialog_buttons) {
            std::string caption;
            table.TranslateToString(caption, b->english_caption, true);
            too_long(b->english_caption, caption, kDialogCaptionSize - 1);
        }
        (void)name;
        return problems;
    }

    std::string folder_;
    std::vector<std::string> written_;
};

// A built-in table of the test's own: Dutch with one line, German still empty.
constexpr char kFixtureBlock[] = "Reset medians = Medianen herstellen\r\n";
const char* const kFixtureNames[] = {"Dutch (Nederlands).kvl", "German (Deutsch).kvl"};
const uint32_t kFixtureOffsets[] = {0, sizeof kFixtureBlock - 1};
const uint32_t kFixtureLengths[] = {sizeof kFixtureBlock - 1, 0};
const BuiltinLanguages kFixture{2, kFixtureNames, kFixtureOffsets, kFixtureLengths, kFixtureBlock};

TEST_F(InstanceLanguage, BuiltInTextsComeBeforeFilesOfTheSameExactName) {
    WriteFile("Dutch (Nederlands).kvl", "Reset medians = from the Dutch file\n");
    WriteFile("dutch (nederlands).kvl", "Reset medians = from the lower-case file\n");
    WriteFile("German (Deutsch).kvl", "Reset medians = Mediane zuruecksetzen\n");
    Widget* reset = W(PARAM_ALL_RESETMEDIAN);
    const std::string english = reset->english_label;

    struct Case {
        const char* name;
        bool loaded;
        const char* label;  // null: the English label
    };
    const Case cases[] = {
        {"Dutch (Nederlands)", true, "Medianen herstellen"},
        {"dutch (nederlands)", true, "from the lower-case file"},
        {"German (Deutsch)", true, "Mediane zuruecksetzen"},  // built in, but no text yet
        {"Standard (English)", false, nullptr},
        {"", true, nullptr},
        {nullptr, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(load_language(M(), folder_, c.name, kFixture), c.loaded);
        EXPECT_EQ(std::string(reset->label), c.label ? c.label : english);
        if (!c.label) {
            EXPECT_EQ(M().Translations().Size(), 0u);
        }
    }
}

// The language setting lists English, the 23 built-in names, then the files.
TEST_F(InstanceLanguage, TheLanguageSettingListsTheBuiltInNames) {
    M().FillLanguageList();
    const BuiltinLanguages& b = builtin_languages();
    ASSERT_GE(M().language_list.Count(), 1 + b.count);
    EXPECT_STREQ(M().language_list.Item(0).ShortText(), "Standard (English)");
    for (int32_t i = 0; i < b.count; ++i) {
        const std::string name = b.names[i];
        EXPECT_EQ(M().language_list.Item(1 + i).ShortText(), name.substr(0, name.size() - 4));
    }
}

// A language is chosen by the name its entry shows or by either of its
// names alone, in any case: "English" gives the English texts back after
// German (it once was an unknown name, which left the German texts), and
// "deutsch" chooses German. An unknown name still changes nothing.
TEST_F(InstanceLanguage, EitherNameOfALanguageChoosesIt) {
    M().FillLanguageList();
    auto* choice = dynamic_cast<EnumWidget*>(W(PARAM_Language));
    ASSERT_NE(choice, nullptr);
    Widget* reset = W(PARAM_ALL_RESETMEDIAN);
    const std::string english = reset->english_label;
    struct Case {
        const char* name;
        bool german;
    };
    const Case cases[] = {{"German (Deutsch)", true}, {"English", false}, {"deutsch", true},
                          {"Standard (English)", false}, {"GERMAN", true},  {"standard", false},
                          {"Klingon", false}};
    WebRequest request;
    request.view = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        choice->SetFromJson(request, c.name);
        configuration_support::language_rule(M(), choice);
        if (c.german) {
            EXPECT_NE(std::string(reset->label), english);
        } else {
            EXPECT_EQ(std::string(reset->label), english);
        }
    }
}

// Dialog buttons are translated whatever their dialog's flag, and their
// captions are in the export once.
TEST_F(InstanceLanguage, DialogButtonCaptionsAreTranslatedAndExportedOnce) {
    ASSERT_FALSE(M().dialog_buttons.empty());
    DialogButton* button = M().dialog_buttons.front();
    const std::string key = translation_key(button->english_caption, kKeyNumbers);
    WriteFile("Buttons.kvl", key + " = Knopf\n");
    ASSERT_TRUE(load_language(M(), folder_, "Buttons"));
    std::string expected;
    M().Translations().TranslateToString(expected, button->english_caption, true);
    EXPECT_STREQ(button->caption, expected.c_str());
    EXPECT_NE(std::string(button->caption), button->english_caption);

    int lines = 0;
    for (const auto& [k, t] : Export())
        if (k == key) {
            ++lines;
            EXPECT_EQ(t, "Knopf");
        }
    EXPECT_EQ(lines, 1);
    load_language(M(), folder_, nullptr);
    EXPECT_EQ(std::string(button->caption), button->english_caption);
}

// Export, translate, export again: the same file twice, and the export read
// back as a language gives the same labels and the same export.
TEST_F(InstanceLanguage, ExportIsStableAndRoundTripsThroughALanguageFile) {
    const auto english = Export();
    ASSERT_GT(english.size(), 100u);
    const std::string first = ReadFile(kExportLanguageFile);
    Export();
    EXPECT_EQ(ReadFile(kExportLanguageFile), first);
    for (const auto& [k, t] : english) EXPECT_TRUE(t.empty()) << k;

    // A language that translates every text: "T<n>" and the key's placeholders.
    std::string text;
    for (size_t n = 0; n < english.size(); ++n) {
        std::string translation = "T" + std::to_string(n) + " \xc3\xa9";
        for (size_t i = 0; english[n].first.find("{" + std::to_string(i) + "}") != std::string::npos; ++i)
            translation += " {" + std::to_string(i) + "}";
        text += english[n].first + " = " + translation + "\r\n";
    }
    WriteFile("Roundtrip.kvl", text);
    ASSERT_TRUE(load_language(M(), folder_, "Roundtrip"));
    std::vector<std::string> labels;
    for (Widget* w : M().widgets) labels.emplace_back(w->label);

    const auto translated = Export();
    ASSERT_EQ(translated.size(), english.size());
    TranslationTable source;
    read_language_text(text, source);
    for (const auto& [k, t] : translated) {
        ASSERT_NE(source.Find(k), nullptr) << k;
        EXPECT_EQ(t, source.Find(k)->second) << "[" << k << "]";
    }
    // Texts that end in a blank ("IN ", "Allow traffic for site ", the option
    // "Medium ") are translated too, and keep their blank.
    int ending_in_blank = 0;
    auto check = [&](const std::string& english, const std::string& shown) {
        if (english.empty() || english.back() != ' ') return;
        ++ending_in_blank;
        const TranslationTable::Entry* e = source.Find(translation_key(english, kKeyNumbers));
        ASSERT_NE(e, nullptr) << "[" << english << "]";
        EXPECT_EQ(shown.substr(0, 1), "T") << "[" << english << "]";
        EXPECT_EQ(shown.back(), ' ') << "[" << english << "]";
    };
    for (Widget* w : M().widgets) {
        if (w->translate) check(w->english_label, w->label);
        if (auto* e = dynamic_cast<EnumWidget*>(w); e && e->GetOptionList())
            for (int32_t i = 0; i < e->GetOptionList()->Count(); ++i)
                if (const auto* item = dynamic_cast<const OptionItem*>(&e->GetOptionList()->At(i)))
                    check(item->long_text, item->DisplayText());
    }
    EXPECT_GE(ending_in_blank, 3);
    const std::string exported = ReadFile(kExportLanguageFile);
    Export();
    EXPECT_EQ(ReadFile(kExportLanguageFile), exported);

    ASSERT_TRUE(load_language(M(), folder_, "Export"));
    for (size_t i = 0; i < M().widgets.size(); ++i) EXPECT_EQ(labels[i], M().widgets[i]->label) << i;
    Export();
    EXPECT_EQ(ReadFile(kExportLanguageFile), exported);
}

// The checks find what a faulty language text gets wrong.
TEST_F(InstanceLanguage, TheLanguageChecksFindMissingLinesLostPlaceholdersAndLongTexts) {
    const auto english = Export();
    std::string text;
    std::string lost, missing;
    for (const auto& [k, t] : english) {
        if (missing.empty()) {
            missing = k;
            continue;
        }
        if (lost.empty() && k.find("{0}") != std::string::npos) {
            lost = k;
            text += k + " = without its number\n";
            continue;
        }
        text += k + " = " + k + "\n";
    }
    text += "Reset medians = " + std::string(200, 'x') + "\n";
    const std::vector<std::string> problems = Problems("faulty", text);
    auto has = [&](const std::string& start) {
        for (const std::string& p : problems)
            if (p.rfind(start, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(has("no translation: " + missing));
    EXPECT_TRUE(has(lost + ": placeholder {0} is missing"));
    EXPECT_TRUE(has("too long (200 bytes): Reset medians"));
    for (const std::string& p : problems)
        EXPECT_TRUE(p.find(missing) != std::string::npos || p.find(lost) != std::string::npos ||
                    p.find("Reset medians") != std::string::npos)
            << p;
}

// Every built-in language that has its text: complete, with every placeholder,
// every format usable and every text within its buffer.
TEST_F(InstanceLanguage, EveryBuiltInLanguageTranslatesEveryExportedText) {
    const BuiltinLanguages& b = builtin_languages();
    for (int32_t i = 0; i < b.count; ++i) {
        if (b.Text(i).empty()) continue;
        const std::vector<std::string> problems = Problems(b.names[i], b.Text(i));
        for (size_t p = 0; p < problems.size() && p < 20; ++p) ADD_FAILURE() << b.names[i] << ": " << problems[p];
        EXPECT_TRUE(problems.empty()) << b.names[i] << ": " << problems.size() << " problems";
    }
}

// The shown-only texts that the pages compose at run time or keep as hints
// (a room's size, the transmitter's lowpass, the Natural Dynamics column
// captions) are translated in every built-in language, and shown so once
// the language is loaded, and in English again after it.
TEST_F(InstanceLanguage, RunTimeTextsAreTranslatedEverywhereAndFollowTheLanguage) {
    const char* const texts[] = {"Room, 15.0 x 10.0 x 2.5 meters", "Plate, 3.5 x 2.0 meters",
                                 "FM transmitter is removing audio above 15000 Hz",
                                 "AM transmitter is removing audio above 4500 Hz",
                                 "Error: the lowpass frequency comes from an unknown transmitter", "Error",
                                 "Multiply", "Subtract", "Rise Time"};
    const BuiltinLanguages& b = builtin_languages();
    for (int32_t i = 0; i < b.count; ++i) {
        TranslationTable table;
        ASSERT_GT(read_language_text(b.Text(i), table), 0) << b.names[i];
        for (const char* text : texts) {
            const std::string key = translation_key(text, kKeyNumbers);
            const TranslationTable::Entry* e = table.Find(key);
            ASSERT_TRUE(e && !e->second.empty()) << b.names[i] << ": " << key;
            std::string why;
            EXPECT_TRUE(translation_fits_key(key, e->second, kKeyNumbers, &why)) << b.names[i] << ": " << why;
        }
    }
    Widget* room = M().GetWidget(ID_TEXT_ROOMINFO);
    Widget* punch = M().GetWidget(ID_Expander_PunchMultiply_label);
    ASSERT_TRUE(room && punch);
    const std::string english = room->GetLabel();
    ASSERT_EQ(english.rfind("Room, ", 0), 0u) << english;
    ASSERT_TRUE(load_language(M(), folder_, "German (Deutsch)"));
    EXPECT_EQ(std::string(room->GetLabel()).rfind("Raum, ", 0), 0u) << room->GetLabel();
    EXPECT_STREQ(punch->GetLabel(), "Multiplizieren");
    load_language(M(), folder_, nullptr);
    EXPECT_EQ(room->GetLabel(), english);
    EXPECT_STREQ(punch->GetLabel(), "Multiply");
}

}  // namespace
