// The notes at the settings that cannot act as things stand, over the Model
// the program builds and the reviewed list it embeds: each kind shows its
// note, a conditional note clears once its conditions hold and shows again
// when one stops holding, every condition names a setting that exists, and
// the notes read in the language in use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instance/instance.h"
#include "model/model.h"
#include "model/translation.h"
#include "model/widget.h"
#include "pages/language_files.h"
#include "settings/effect_notes.h"
#include "instance_rig.h"

namespace instance_effect_notes_test {

namespace {

using effect_notes::Condition;
using effect_notes::Kind;

class EffectNotes : public kvtest::SharedInstanceTest {
protected:
    static Model& M() { return *instance_->model; }

    static Widget* Setting(const std::string& section, const std::string& name) {
        for (Widget* w : M().widgets)
            if (w && w->IsSaved() && w->GetEntryCount() > 0 && section == w->GetSectionName(0) &&
                name == w->GetSettingName(0))
                return w;
        return nullptr;
    }

    // The first setting whose note is of the kind and, for a conditional one,
    // whose conditions are all settings (none a programme).
    static Widget* FirstOf(const effect_notes::Notes& notes, Kind kind) {
        for (Widget* w : M().widgets) {
            const effect_notes::Note* n = w ? notes.Of(w->id) : nullptr;
            if (!n || n->kind != kind) continue;
            bool settings_only = !n->conditions.empty();
            for (const Condition& c : n->conditions) settings_only = settings_only && c.widget;
            if (kind != Kind::ActsOnlyWhen || settings_only) return w;
        }
        return nullptr;
    }

    // Sets every condition's setting to its named value; returns the old texts.
    static std::vector<std::string> Meet(const effect_notes::Note& n) {
        std::vector<std::string> old;
        for (const Condition& c : n.conditions) {
            old.push_back(c.widget ? c.widget->GetEntryValueText(c.entry) : "");
            if (!c.widget) continue;
            EXPECT_TRUE(c.widget->SetEntryFromText(c.entry, c.text.c_str()) || c.widget->GetEntryValueText(c.entry) == c.text)
                << c.section << " " << c.name << "=" << c.text;
        }
        return old;
    }
    static void Restore(const effect_notes::Note& n, const std::vector<std::string>& old) {
        for (size_t k = n.conditions.size(); k-- > 0;)
            if (n.conditions[k].widget) n.conditions[k].widget->SetEntryFromText(n.conditions[k].entry, old[k].c_str());
    }
};

TEST_F(EffectNotes, EachKindShowsItsNoteAndAConditionalOneFollowsItsSettings) {
    ASSERT_TRUE(built_);
    effect_notes::Notes notes;
    notes.Build(M());
    EXPECT_GT(notes.Count(), 1000);

    struct Case {
        Kind kind;
        const char* starts;
    } cases[] = {
        {Kind::ActsOnlyWhen, "Acts only while: "},
        {Kind::Small, effect_notes::kSmallEffect},
        {Kind::NoEffect, effect_notes::kNoEffect},
    };
    for (const Case& c : cases) {
        Widget* w = FirstOf(notes, c.kind);
        ASSERT_NE(w, nullptr) << static_cast<int>(c.kind);
        const std::string label = std::string(w->GetSectionName(0)) + "] " + w->GetSettingName(0);
        EXPECT_TRUE(notes.Shows(w->id)) << label;
        EXPECT_EQ(notes.Text(w->id, nullptr).rfind(c.starts, 0), 0u) << label << ": " << notes.Text(w->id, nullptr);
        EXPECT_EQ(notes.EnglishText(w->id), notes.Text(w->id, nullptr)) << label;
        if (c.kind != Kind::ActsOnlyWhen) continue;
        const effect_notes::Note& n = *notes.Of(w->id);
        EXPECT_TRUE(notes.TakeChanged(w->id, 0));  // first told
        EXPECT_FALSE(notes.TakeChanged(w->id, 0));
        const std::vector<std::string> old = Meet(n);
        EXPECT_FALSE(notes.Shows(w->id)) << label;
        EXPECT_EQ(notes.Text(w->id, nullptr), "") << label;
        EXPECT_TRUE(notes.TakeChanged(w->id, 0));   // the view is due the cleared note
        EXPECT_TRUE(notes.TakeChanged(w->id, 1));   // another view too, once
        EXPECT_FALSE(notes.TakeChanged(w->id, 1));
        // One condition back at its old value: the note shows again.
        n.conditions.back().widget->SetEntryFromText(n.conditions.back().entry, old.back().c_str());
        EXPECT_TRUE(notes.Shows(w->id)) << label;
        Restore(n, old);
    }
}

// Named settings whose notes a user meets: the wording of each form.
TEST_F(EffectNotes, NamedSettingsReadAsTheListSays) {
    ASSERT_TRUE(built_);
    effect_notes::Notes notes;
    notes.Build(M());
    struct Case {
        const char* section;
        const char* name;
        const char* text;
    } cases[] = {
        {"Quick adjust", "Loudness", "No effect in this edition"},
        // A band compressor's adaptive values that need the band driven into
        // compression: a drive above its default, a sudden-drop window or a
        // gate the band reaches.
        {"Multiband Compressor 3", "Adaptive - Sudden drop speedup band 7",
         "Acts only while: Drive \u2265 32; Sudden Drop Protection - Threshold - band 7 \u2265 0.25; Sudden Drop "
         "Protection - Threshold end - band 7 \u2265 0.0625"},
        {"Multiband Compressor 3", "Adaptive - Green line hold time band 1",
         "Acts only while: Adaptive - Green line soft gate band 1 \u2265 0.5; Drive \u2265 8"},
        // A small effect says how small, where: its largest change and the
        // band's values it was measured with.
        {"Multiband Compressor 3", "Gate level band 3",
         "Small effect: acts audibly only on programme that drives its stage hard. Largest change measured: -98.9 dB. "
         "Measured with: Drive = 32; Release (time to rise 10 dB in ms) band 3 = 5000; Threshold level band 3 = 1024"},
        {"Pre Compressor", "Bass band channel linking",
         "Acts only while: [Common] Pre amplifier \u2265 10. Acts only on particular programme: Right channel = 40 dB "
         "down"},
    };
    for (const Case& c : cases) {
        Widget* w = Setting(c.section, c.name);
        ASSERT_NE(w, nullptr) << c.section << " " << c.name;
        EXPECT_EQ(notes.Text(w->id, nullptr), c.text) << c.name;
    }
    // A programme condition never clears by settings: with the pre-amplifier
    // up, only the programme part stays.
    Widget* w = Setting("Pre Compressor", "Bass band channel linking");
    ASSERT_TRUE(w && notes.Of(w->id));
    const std::vector<std::string> old = Meet(*notes.Of(w->id));
    EXPECT_TRUE(notes.Shows(w->id));
    EXPECT_EQ(notes.Text(w->id, nullptr), "Acts only on particular programme: Right channel = 40 dB down");
    Restore(*notes.Of(w->id), old);
}

// A condition that names no setting of the Model (a renamed or misspelt
// line) would keep its note from ever clearing.
TEST_F(EffectNotes, EveryConditionNamesASettingOrAProgramme) {
    ASSERT_TRUE(built_);
    effect_notes::Notes notes;
    notes.Build(M());
    std::vector<std::string> unknown;
    for (Widget* w : M().widgets) {
        const effect_notes::Note* n = w ? notes.Of(w->id) : nullptr;
        if (!n) continue;
        for (const Condition& c : n->conditions)
            if (c.form == Condition::Unknown) unknown.push_back(std::string(w->GetSettingName(0)) + ": " + c.section + " " + c.name);
    }
    for (size_t k = 0; k < unknown.size() && k < 40; ++k) ADD_FAILURE() << unknown[k];
    EXPECT_TRUE(unknown.empty()) << unknown.size() << " conditions name no setting";
}

// A condition whose value its setting cannot take (beyond the slider's range,
// an option the list does not offer) keeps its note from ever clearing: every
// note clears once the settings it names are met (a programme it names stays).
TEST_F(EffectNotes, EveryNoteClearsOnceItsConditionsAreMet) {
    ASSERT_TRUE(built_);
    effect_notes::Notes notes;
    notes.Build(M());
    std::vector<std::string> stuck;
    int32_t judged = 0;
    for (Widget* w : M().widgets) {
        const effect_notes::Note* n = w ? notes.Of(w->id) : nullptr;
        if (!n || n->kind != Kind::ActsOnlyWhen || n->conditions.empty()) continue;
        bool any_setting = false;
        for (const Condition& c : n->conditions) any_setting = any_setting || c.widget;
        if (!any_setting) continue;
        ++judged;
        std::vector<std::string> old;
        for (const Condition& c : n->conditions) {
            old.push_back(c.widget ? c.widget->GetEntryValueText(c.entry) : "");
            if (c.widget) c.widget->SetEntryFromText(c.entry, c.text.c_str());
        }
        // Only a programme the note names may stay.
        if (notes.Text(w->id, nullptr).rfind(effect_notes::kActsOnlyWhile, 0) == 0)
            stuck.push_back(std::string(w->GetSectionName(0)) + "] " + w->GetSettingName(0) + ": " +
                            notes.Text(w->id, nullptr));
        for (size_t k = n->conditions.size(); k-- > 0;)
            if (n->conditions[k].widget) n->conditions[k].widget->SetEntryFromText(n->conditions[k].entry, old[k].c_str());
    }
    EXPECT_GT(judged, 500);
    for (size_t k = 0; k < stuck.size() && k < 40; ++k) ADD_FAILURE() << stuck[k];
    EXPECT_TRUE(stuck.empty()) << stuck.size() << " notes never clear";
}

TEST_F(EffectNotes, NotesReadInTheLanguageInUse) {
    ASSERT_TRUE(built_);
    effect_notes::Notes notes;
    notes.Build(M());
    Widget* w = Setting("Quick adjust", "Loudness");
    ASSERT_NE(w, nullptr);
    Widget* when = FirstOf(notes, Kind::ActsOnlyWhen);
    ASSERT_NE(when, nullptr);
    ASSERT_TRUE(load_language(M(), instance_->LanguageFolder(), "German (Deutsch)"));
    EXPECT_EQ(notes.Text(w->id, &M().Translations()), "Keine Wirkung in dieser Ausgabe");
    EXPECT_EQ(notes.Text(when->id, &M().Translations()).rfind("Wirkt nur, solange: ", 0), 0u)
        << notes.Text(when->id, &M().Translations());
    Widget* small = Setting("Multiband Compressor 3", "Gate level band 3");
    ASSERT_NE(small, nullptr);
    const std::string small_text = notes.Text(small->id, &M().Translations());
    EXPECT_NE(small_text.find(". Gr\u00f6\u00dfte gemessene \u00c4nderung: -98.9 dB. Gemessen mit: Drive = 32"),
              std::string::npos)
        << small_text;
    load_language(M(), instance_->LanguageFolder(), nullptr);
}

}  // namespace

}  // namespace instance_effect_notes_test
