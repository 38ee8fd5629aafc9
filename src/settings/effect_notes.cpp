// The notes at the knobs that cannot act as things stand (see effect_notes.h).
#include "settings/effect_notes.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <unordered_map>

#include "model/model.h"
#include "model/translation.h"
#include "model/value_widget.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"

namespace effect_notes {

// These English texts are also what translated() hands to the translation table, so rewording one
// changes what is looked up there.
const char* const kActsOnlyWhile = "Acts only while";
const char* const kActsOnlyOnProgramme = "Acts only on particular programme";
const char* const kSmallEffect = "Small effect: acts audibly only on programme that drives its stage hard";
const char* const kNoEffect = "No effect in this edition";
const char* const kLargestChange = "Largest change measured";
const char* const kMeasuredWith = "Measured with";

namespace {

// The included text is the array's whole initialiser. Build turns it into a std::string up to the
// first zero byte, and read_lines takes it apart.
const char kEmbeddedList[] =
#include "settings/effect_reviews_text.inc"
    ;

// The section of the other programmes a condition may name.
const char* const kProgrammeSection = "Programme";

// A settings name as the pages show it: a doubled "%" stands for one.
std::string shown_name(std::string name) {
    // The search resumes after the "%" that was kept, so that it is not paired again with the next
    // one: "%%%%" becomes "%%", not "%".
    for (size_t at = name.find("%%"); at != std::string::npos; at = name.find("%%", at + 1)) name.erase(at, 1);
    return name;
}

// Plain equality comes first because a name holding "[" or "*" would otherwise be read as a
// pattern and might not match itself. FNM_NOESCAPE keeps a backslash an ordinary character.
bool matches(const std::string& pattern, const std::string& name) {
    return pattern == name || fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

struct Line {
    std::string section, name;
    Kind kind = Kind::None;
    std::string values;   // "acts only when", and the measured values of "acts below the threshold": [section] name=value; ...
    std::string largest;  // "acts below the threshold": "-109.9 dB", from "largest change -109.9 dB RMS"
};

// The figure of "largest change -109.9 dB RMS" in a note of the list.
std::string largest_change_of(const std::string& note) {
    static const std::string kLead = "largest change ";
    const size_t at = note.find(kLead);
    if (at == std::string::npos) return "";
    const size_t from = at + kLead.size(), unit = note.find(" dB", from);
    if (unit == std::string::npos || unit == from) return "";
    const std::string figure = note.substr(from, unit - from);
    // Only a bare number passes. Words between the lead and " dB" give an empty result, and
    // Compose then leaves the largest change out.
    if (figure.find_first_not_of("-+.0123456789") != std::string::npos) return "";
    return figure + " dB";
}

// The lines that give reasons, in list order ("base" lines add to a run's
// settings and give no reason; a line of an unknown class is skipped).
std::vector<Line> read_lines(const std::string& list) {
    std::vector<Line> lines;
    std::istringstream in(list);
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') continue;
        const std::vector<std::string> cells = split_cells(text, '\t');
        // Section, name and class are required; the fourth cell, with the values or the note, may
        // be missing.
        if (cells.size() < 3 || cells[2] == "base") continue;
        Line line{cells[0], cells[1], kind_of_reason(cells[2]), cells.size() > 3 ? cells[3] : std::string(), ""};
        if (line.kind == Kind::Small) {
            // "[section] name=value; ... | note" or the note alone.
            const std::string note = line.values;
            // Text before the bar counts as values only if it opens with "[". "[A] x=3 | largest
            // change -2.0 dB" gives the values "[A] x=3" and the figure "-2.0 dB"; a note alone
            // leaves the values empty.
            const size_t bar = note.find(" | ");
            line.values = !note.empty() && note[0] == '[' && bar != std::string::npos ? note.substr(0, bar) : "";
            line.largest = largest_change_of(note);
        } else if (cells[2] != "acts only when") {
            // For the other classes the fourth cell is no list of conditions, so it is emptied
            // before Build would split it into some.
            line.values.clear();
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// One named value of a widget: a curve has an entry for each point, a single setting just entry 0.
// The widget belongs to the Model.
struct Entry {
    Widget* widget;
    int32_t entry;
};

// Reads the value through whichever of the four value types the widget has; a widget of none of
// them counts as 0.
double number_of(Widget* w, int32_t index) {
    if (auto* f = dynamic_cast<ValueWidget<float>*>(w)) return f->GetValue(index);
    if (auto* b = dynamic_cast<ValueWidget<uint8_t>*>(w)) return b->GetValue(index);
    if (auto* e = dynamic_cast<ValueWidget<int32_t>*>(w)) return e->GetValue(index);
    if (auto* n = dynamic_cast<ValueWidget<int64_t>*>(w)) return static_cast<double>(n->GetValue(index));
    return 0.0;
}

// A number of the widget's entry: a curve's point from its text, a single
// value from the widget (index: kValueBase or kValueCurrent).
double entry_number(const Condition& c, int32_t index) {
    // A curve's point has 0 as its base here, so a positive target on a curve always reads as "at
    // least" and a negative one as "at most".
    if (c.widget->GetEntryCount() > 1) return index == kValueBase ? 0.0 : std::atof(c.widget->GetEntryValueText(c.entry));
    return number_of(c.widget, index);
}

// "[section] name=value" against the Model's settings.
Condition condition_of(const std::string& item, const std::unordered_map<std::string, Entry>& by_name) {
    Condition c;
    const size_t close = item.find("] ");
    // The "=" is looked for only after the section's bracket, so a section name may contain one.
    // "[EQ] Gain=3" has the bracket at 3 and the "=" at 9, giving "EQ", "Gain" and "3".
    const size_t eq = item.find('=', close == std::string::npos ? 0 : close);
    if (item.empty() || item[0] != '[' || close == std::string::npos || eq == std::string::npos) {
        c.text = item;
        return c;
    }
    c.section = item.substr(1, close - 1);
    c.name = item.substr(close + 2, eq - close - 2);
    c.text = item.substr(eq + 1);
    if (c.section == kProgrammeSection) {
        c.form = Condition::Programme;
        return c;
    }
    // The key must be built just as Build fills the map: section, tab, name with single percent
    // signs. A setting that is not found keeps its section, name and text for display.
    const auto it = by_name.find(c.section + "\t" + shown_name(c.name));
    if (it == by_name.end()) return c;
    c.widget = it->second.widget;
    c.entry = it->second.entry;
    if (dynamic_cast<BoolWidget*>(c.widget)) {
        c.form = Condition::Switch;
        // Any text other than exactly "0" means on.
        c.target = c.text == "0" ? 0.0 : 1.0;
    } else if (dynamic_cast<EnumWidget*>(c.widget)) {
        c.form = Condition::Choice;
    } else {
        char* end = nullptr;
        c.target = std::strtod(c.text.c_str(), &end);
        // No number could be read from the text, so the widget is dropped and holds() will answer
        // false for this condition.
        if (end == c.text.c_str()) {
            c.widget = nullptr;
            return c;
        }
        const double start = entry_number(c, kValueBase);
        const double tolerance = 1e-6 * std::max(1.0, std::fabs(c.target));
        // The list gives only a value; the direction comes from the setting's base. With target 3,
        // a base of 0 means "at least 3", a base of 10 "at most 3", and a base of 3 "equal to 3".
        c.form = c.target > start + tolerance   ? Condition::AtLeast
                 : c.target < start - tolerance ? Condition::AtMost
                                                : Condition::Equal;
    }
    return c;
}

// Reads the current value on each call, so the answer follows the knobs without a new Build.
// Programme conditions and those without a widget never hold, which keeps their note on show.
bool holds(const Condition& c) {
    if (!c.widget) return false;
    const double now = entry_number(c, kValueCurrent);
    // The slack is relative for large targets and 1e-6 at the least: a target of 20000 allows
    // 0.02. It absorbs the rounding between a stored value and the decimal text of the list.
    const double tolerance = 1e-6 * std::max(1.0, std::fabs(c.target));
    switch (c.form) {
        case Condition::Switch: return (now != 0.0) == (c.target != 0.0);
        case Condition::Choice: return c.text == c.widget->GetEntryValueText(c.entry);
        case Condition::AtLeast: return now >= c.target - tolerance;
        case Condition::AtMost: return now <= c.target + tolerance;
        case Condition::Equal: return std::fabs(now - c.target) <= tolerance;
        default: return false;
    }
}

std::string translated(const TranslationTable* table, const char* english) {
    std::string out = english;
    if (table) table->TranslateToString(out, english, true);
    // An empty translation falls back to the English text, so a note never loses its wording.
    return out.empty() ? english : out;
}

}  // namespace

std::vector<std::string> split_cells(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    // getline reports no empty cell after a final separator, so it is added here: "a;b;" gives
    // "a", "b" and "". An empty text gives no cells at all.
    if (!text.empty() && text.back() == by) parts.emplace_back();
    return parts;
}

std::string trim_blanks(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The spelling must match exactly; any other reason becomes Kind::None, which yields no note.
Kind kind_of_reason(const std::string& reason) {
    if (reason == "acts only when") return Kind::ActsOnlyWhen;
    if (reason == "acts below the threshold") return Kind::Small;
    if (reason == "no processing field" || reason == "unreachable" || reason == "not connected yet")
        return Kind::NoEffect;
    return Kind::None;
}

void Notes::Build(Model& model) { Build(model, kEmbeddedList); }

void Notes::Build(Model& model, const std::string& list) {
    // The Model and its widgets are kept by pointer, here and in the conditions, so they must
    // outlive these notes or Build must run again.
    model_ = &model;
    // Notes are indexed by widget id, so the tables reach up to the highest id in use; ids without
    // a note keep an empty one.
    int32_t ids = 0;
    for (const Widget* w : model.widgets)
        if (w) ids = std::max(ids, w->id + 1);
    notes_.assign(static_cast<size_t>(ids), Note{});
    // Zero means "not yet told", a value TakeChanged never stores, so each view's first question
    // after a Build reports a change.
    for (auto& t : told_) t.assign(notes_.size(), 0);
    count_ = 0;
    std::unordered_map<std::string, Entry> by_name;
    std::vector<Widget*> settings;
    for (Widget* w : model.widgets) {
        if (!w || !w->IsSaved() || w->GetEntryCount() < 1 || !*w->GetSettingName(0)) continue;
        if (w->id < 0 || static_cast<size_t>(w->id) >= notes_.size()) continue;
        // Every entry is entered by name, so a condition can point at a single point of a curve.
        // If two entries share section and name, the first one stays.
        for (int32_t k = 0; k < w->GetEntryCount(); ++k)
            by_name.emplace(std::string(w->GetSectionName(k)) + "\t" + shown_name(w->GetSettingName(k)), Entry{w, k});
        settings.push_back(w);
    }
    const std::vector<Line> lines = read_lines(list);
    // The lines of each section written out, and those whose section is a
    // pattern: a setting is looked for only among its section's and those.
    std::unordered_map<std::string, std::vector<size_t>> of_section;
    std::vector<size_t> any_section;
    for (size_t k = 0; k < lines.size(); ++k) {
        // Sections with wildcard characters cannot be found by a hash lookup, so their lines are
        // kept apart and tried for every setting.
        if (lines[k].section.find_first_of("*?[") == std::string::npos) of_section[lines[k].section].push_back(k);
        else any_section.push_back(k);
    }
    static const std::vector<size_t> kNone;
    for (Widget* w : settings) {
        const std::string section = w->GetSectionName(0);
        const std::string name = shown_name(w->GetSettingName(0));
        const auto own = of_section.find(section);
        const std::vector<size_t>& first = own == of_section.end() ? kNone : own->second;
        const Line* line = nullptr;
        // The two lists in list order: the first line that matches.
        for (size_t a = 0, b = 0; !line && (a < first.size() || b < any_section.size());) {
            // Merges two ascending lists of line numbers, so the order of the list decides across
            // both. With {2, 7} for the section and {4} for the patterns, the lines are tried as
            // 2, 4, 7.
            const bool take_first = b >= any_section.size() || (a < first.size() && first[a] < any_section[b]);
            const Line& l = lines[take_first ? first[a++] : any_section[b++]];
            // The name is tried both with single and with doubled percent signs, since the list
            // may write either.
            if (matches(l.section, section) && (matches(l.name, name) || matches(l.name, w->GetSettingName(0))))
                line = &l;
        }
        // The first match decides alone: if its kind is None the setting gets no note, and later
        // lines are not tried.
        if (!line || line->kind == Kind::None) continue;
        Note& note = notes_[static_cast<size_t>(w->id)];
        note.kind = line->kind;
        note.largest = line->largest;
        // Semicolons separate the conditions, so no value can contain one; the blank item after a
        // trailing semicolon is dropped.
        for (const std::string& raw : split_cells(line->values, ';')) {
            const std::string item = trim_blanks(raw);
            if (!item.empty()) note.conditions.push_back(condition_of(item, by_name));
        }
        ++count_;
    }
}

// Null covers ids out of range as well as widgets without a note. Shows, Compose and TakeChanged
// rely on this check before they use the id.
const Note* Notes::Of(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= notes_.size() || notes_[static_cast<size_t>(id)].kind == Kind::None)
        return nullptr;
    return &notes_[static_cast<size_t>(id)];
}

// Small and NoEffect notes show regardless of the settings. An ActsOnlyWhen note shows while at
// least one condition fails, so one with a programme condition always shows.
bool Notes::Shows(int32_t id) const {
    const Note* note = Of(id);
    if (!note) return false;
    if (note->kind != Kind::ActsOnlyWhen) return true;
    for (const Condition& c : note->conditions)
        if (!holds(c)) return true;
    return false;
}

// With `live` set, the settings conditions are left out once all of them hold, leaving just the
// programme part, if there is one. Without it, the full text is built whatever the knobs say.
std::string Notes::Compose(int32_t id, const TranslationTable* table, bool live) const {
    const Note* note = Of(id);
    if (!note) return "";
    if (note->kind == Kind::NoEffect) return translated(table, kNoEffect);
    const Widget* self = model_ ? model_->GetWidget(id) : nullptr;
    // A condition's section is written out only when it differs from this one, as in "[EQ] Gain".
    const std::string own_section = self ? self->GetSectionName(0) : "";
    std::string settings_part, programme_part;
    bool all_hold = true;
    for (const Condition& c : note->conditions) {
        std::string& part = c.form == Condition::Programme ? programme_part : settings_part;
        // Programme conditions are kept out of this test: they never hold, and would keep the
        // settings part in the live text for good.
        if (c.form != Condition::Programme) all_hold = all_hold && holds(c);
        if (!part.empty()) part += "; ";
        if (c.form == Condition::Programme || note->kind == Kind::Small) {
            // A measured value is written as the list gives it.
            if (c.form != Condition::Programme && !c.section.empty() && c.section != own_section)
                part += "[" + c.section + "] ";
            part += (c.form == Condition::Programme ? c.name : shown_name(c.name)) + " = " + c.text;
            continue;
        }
        if (!c.section.empty() && c.section != own_section) part += "[" + c.section + "] ";
        part += shown_name(c.name);
        switch (c.form) {
            case Condition::Switch: part += ": " + translated(table, c.target != 0.0 ? "On" : "Off"); break;
            case Condition::AtLeast: part += " \u2265 " + c.text; break;
            case Condition::AtMost: part += " \u2264 " + c.text; break;
            default: part += " = " + c.text; break;
        }
    }
    if (note->kind == Kind::Small) {
        // Where and how much it was measured: its largest change, and the
        // values (a band's drive and threshold) it was measured with.
        std::string out = translated(table, kSmallEffect);
        if (!note->largest.empty()) out += ". " + translated(table, kLargestChange) + ": " + note->largest;
        if (!settings_part.empty()) out += ". " + translated(table, kMeasuredWith) + ": " + settings_part;
        return out;
    }
    std::string out;
    if (!settings_part.empty() && !(live && all_hold)) out = translated(table, kActsOnlyWhile) + ": " + settings_part;
    if (!programme_part.empty()) {
        if (!out.empty()) out += ". ";
        out += translated(table, kActsOnlyOnProgramme) + ": " + programme_part;
    }
    return out;
}

std::string Notes::Text(int32_t id, const TranslationTable* table) const {
    return Shows(id) ? Compose(id, table, true) : std::string();
}

// Gives the full text even while Shows is false, unlike Text.
std::string Notes::EnglishText(int32_t id) const { return Compose(id, nullptr, false); }

// Tells whether the note has appeared or gone since this view last asked, and records the answer,
// so a second call with nothing altered returns false. Each view has its own record, so one view's
// question does not use up another's.
bool Notes::TakeChanged(int32_t id, int32_t view) {
    if (view < 0 || view >= kViewCount || !Of(id)) return false;
    uint8_t& told = told_[view][static_cast<size_t>(id)];
    const uint8_t now = Shows(id) ? 2 : 1;
    const bool changed = told != now;
    told = now;
    return changed;
}

}  // namespace effect_notes
