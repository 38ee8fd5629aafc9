// The notes at the knobs that cannot act as things stand: a setting that acts
// only while other settings have certain values, or only on particular
// programme, one whose effect is small on most programme, and one this
// edition leaves without effect. The notes come from the reviewed list of the
// settings that do not act (data/settings_effect_reviewed.tsv, embedded at
// build time), so the list and the pages cannot drift apart: a setting takes
// the reason of the first line whose section and name match it (* and ? match
// any text), as the settings-effect tool reads the list.
//
// A note of the first kind follows the settings live: it shows while one of
// its conditions is not met and clears once all are. A condition on a switch
// holds when the switch is in the named state, on a choice when the named
// option is chosen, on a number when the value lies at the named one or
// beyond it, seen from the setting's default (a threshold named below its
// default holds at it or lower; a point of a curve is seen from 0, the flat
// curve). The other kinds always show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/widget.h"

class Model;
class TranslationTable;

namespace effect_notes {

enum class Kind : uint8_t {
    None,
    ActsOnlyWhen,  // acts only while its conditions hold (or on particular programme)
    Small,         // acts audibly only on programme that drives its stage hard
    NoEffect,      // this edition leaves it without effect
};

struct Condition {
    enum Form : uint8_t { Switch, Choice, AtLeast, AtMost, Equal, Programme, Unknown };
    Form form = Unknown;
    Widget* widget = nullptr;  // null for Programme and Unknown
    int32_t entry = 0;         // the settings-file entry of the widget (a curve's point)
    std::string section, name, text;
    double target = 0.0;  // Switch: 0 or 1; numbers: the named value
};

struct Note {
    Kind kind = Kind::None;
    // "acts only when": what must hold; "acts below the threshold": the
    // values the largest change was measured with (its band's drive and
    // threshold, say), shown with it.
    std::vector<Condition> conditions;
    std::string largest;  // "acts below the threshold": the largest change measured ("-109.9 dB"), or ""
};

// The reason classes of the list and the note kind each gives (None: no note,
// as for a display or a configuration value).
Kind kind_of_reason(const std::string& reason);

class Notes {
public:
    // The notes of the Model's settings from the embedded list; built again
    // when another Model is given.
    void Build(Model& model);
    // The same from the text of a list (the tests' fixtures).
    void Build(Model& model, const std::string& list);
    bool BuiltFor(const Model* model) const { return model_ == model && model_; }

    // The note of a widget (null when it has none).
    const Note* Of(int32_t id) const;
    // Whether the note shows now.
    bool Shows(int32_t id) const;
    // The note as it reads now ("" while it does not show), translated when
    // the table has the texts.
    std::string Text(int32_t id, const TranslationTable* table) const;
    // The note as it reads while none of its conditions holds, in English
    // (the page data the build writes).
    std::string EnglishText(int32_t id) const;

    // Whether what a view was last told of a widget's note differs from what
    // it shows now; remembers the new state for the view.
    bool TakeChanged(int32_t id, int32_t view);

    int32_t Count() const { return count_; }

private:
    std::string Compose(int32_t id, const TranslationTable* table, bool live) const;

    const Model* model_ = nullptr;
    std::vector<Note> notes_;  // by widget identifier
    std::vector<uint8_t> told_[kViewCount];  // per view: 0 never told, 1 hidden, 2 shown
    int32_t count_ = 0;
};

// The cells of a line of the list between the separators (an empty last
// one after a trailing separator), and a cell without its outer blanks; the
// settings-effect tool reads the list with them too.
std::vector<std::string> split_cells(const std::string& text, char by);
std::string trim_blanks(const std::string& s);

// The note's fixed texts (English; the languages translate them).
extern const char* const kActsOnlyWhile;
extern const char* const kActsOnlyOnProgramme;
extern const char* const kSmallEffect;
extern const char* const kNoEffect;
extern const char* const kLargestChange;
extern const char* const kMeasuredWith;

}  // namespace effect_notes
