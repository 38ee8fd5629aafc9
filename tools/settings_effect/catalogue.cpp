/*
 * Turns the generated page rows into a list of settings to judge, each with the value texts to try
 * and a base of other assignments that its rules ask for. build_catalogue first indexes the rows
 * of all groups by name, identifier and loop position, then walks the page list to pick the saved,
 * bound widgets. For each setting found, make_changes picks the texts and BaseBuilder follows the
 * row's rules from widget to widget. Texts come from the widgets themselves: a value is set, read
 * back as text and replaced by the old one, so the model serves as shared working state
 * throughout.
 */
#include "catalogue.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "model/model.h"
#include "model/option_lists.h"
#include "model/value_widget.h"
#include "model/widget.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "pages/config_fields.h"
#include "pages/page_creator.h"
#include "pages/page_row.h"
#include "pages/pass_api.h"

namespace settings_effect {
namespace {

// The page list (data/pages/groups.txt) in areas: each area starts at its
// first group and runs to the next area's first group. Groups before the
// repair pages and the RDS and BUTTONS pages are not judged.
const char* area_starting_at(const std::string& group) {
    // An empty area name is a real entry: it starts a stretch of groups that build_catalogue
    // leaves out.
    static const std::map<std::string, const char*> starts = {
        {"repair_top", "repair"},           {"processing_top", "processing"},
        {"bass_effects", "bass/highs/limiting"}, {"broadcasting", "broadcasting"},
        {"rds_station", ""},                {"buttons_presets", ""},
    };
    const auto it = starts.find(group);
    // Null means that the group starts no area and the caller's current one goes on, which is
    // different from the empty name.
    return it == starts.end() ? nullptr : it->second;
}

// Null when the widget holds another value type, so callers can probe one type after another.
template <class T>
ValueWidget<T>* as_value(Widget* w) {
    return dynamic_cast<ValueWidget<T>*>(w);
}

// Sets v, takes the entry text, puts the old value back.
template <class T>
std::string text_at(ValueWidget<T>* w, T v) {
    // The widget formats only the value it holds, hence the set and restore. The text is in its
    // own string before the old value goes back.
    const T old = w->GetValue(kValueCurrent);
    w->SetValue(v);
    std::string text = w->GetEntryValueText(0);
    w->SetValue(old);
    return text;
}

// Splits at semicolons and keeps empty items: "a;;b" gives "a", "" and "b", and an empty string
// gives one empty item. Null gives no items at all.
std::vector<std::string> split_flags(const char* flags) {
    std::vector<std::string> out;
    if (!flags) return out;
    std::string all(flags), item;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Rows without a field, or with a field under another prefix, are indexed for the rules but never
// become settings themselves.
bool is_bound(const PageRow* row) {
    return row->field && (std::strncmp(row->field, "S.", 2) == 0 || std::strncmp(row->field, "P.", 2) == 0);
}

// Identifier names of every generated row, and the identifiers of each bound
// row's loop members (for rules that name "NAME + i").
struct RowIndex {
    std::map<std::string, const PageRow*> by_name;
    std::map<const PageRow*, std::vector<int32_t>> members;
    std::map<const PageRow*, std::string> group_of;
    std::map<std::string, std::map<std::string, const PageRow*>> locals;  // group -> let=NAME -> row

    // Finds the widget identifier a condition names, or -1 when the name is unknown. Local names
    // are looked up only within the row's own group, so two groups may use the same name for
    // different rows.
    int32_t Resolve(const Condition& c, int32_t loop_index, const std::string& group) const {
        if (c.local) {
            const auto g = locals.find(group);
            if (g == locals.end()) return -1;
            const auto it = g->second.find(c.name);
            return it == g->second.end() ? -1 : it->second->id;
        }
        const auto it = by_name.find(c.name);
        if (it == by_name.end()) return -1;
        const PageRow* row = it->second;
        // The loop index wins over a fixed offset. The row's member list is used first because
        // members need not have consecutive identifiers: with members 100, 140 and 180, k = 2
        // gives 180. Without such a list, or past its end, the result is the row's identifier plus
        // k, here 102.
        if (c.plus_loop || c.offset) {
            const int32_t k = c.plus_loop ? loop_index : c.offset;
            const auto m = members.find(row);
            if (m != members.end() && k < static_cast<int32_t>(m->second.size())) return m->second[k];
            return row->id + k;
        }
        return row->id;
    }
    // Position of an identifier among its row's members. A row without members, or an identifier
    // not among them, counts as index 0, which suits rows outside loops.
    int32_t LoopIndexOf(const PageRow* row, int32_t id) const {
        const auto m = members.find(row);
        if (m == members.end()) return 0;
        for (size_t k = 0; k < m->second.size(); ++k)
            if (m->second[k] == id) return static_cast<int32_t>(k);
        return 0;
    }
};

// The number that satisfies a condition the current value does not, or
// false when none can be named (a float above a bound is moved a little past it).
bool value_for(Widget* w, const Condition& c, double* out) {
    // Switches, choices and integers step by whole numbers; only float widgets can sit just past a
    // bound.
    const bool whole = dynamic_cast<ValueWidget<float>*>(w) == nullptr;
    auto* choices = dynamic_cast<EnumWidget*>(w);
    // Writes the first listed value that the test accepts. It fails for a widget without an option
    // list, so a choice never gets a number that its list does not hold.
    auto first_option = [&](auto accept) {
        if (!choices || !choices->GetOptionList()) return false;
        OptionList* list = choices->GetOptionList();
        for (int32_t k = 0; k < list->Count(); ++k) {
            if (accept(list->At(k).value)) {
                *out = list->At(k).value;
                return true;
            }
        }
        return false;
    };
    switch (c.op) {
        case Condition::On:
            if (choices) return first_option([](int32_t v) { return v != 0; });
            *out = 1.0;
            return true;
        case Condition::Off:
        // The target is stored before the search because the test for choices compares against
        // *out.
        case Condition::Eq:
            *out = c.op == Condition::Off ? 0.0 : c.value;
            return !choices || first_option([&](int32_t v) { return v == *out; });
        case Condition::Ne:
            // A number different from the excluded one: 0 gives 1, a switch gives 0, and otherwise
            // 3 gives 4.
            if (choices) return first_option([&](int32_t v) { return v != c.value; });
            *out = c.value == 0.0 ? 1.0 : (dynamic_cast<BoolWidget*>(w) ? 0.0 : c.value + 1.0);
            return true;
        case Condition::Ge:
        case Condition::Gt: {
            // For a strict bound, whole numbers go to the next integer (2.5 gives 3, and 3 gives
            // 4). Floats move by 1 percent of the size plus 0.01, so 10 gives 10.11 and a bound of
            // 0 still moves, to 0.01.
            const double bound = c.op == Condition::Ge ? c.value : (whole ? std::floor(c.value) + 1.0
                                                                           : c.value + 0.01 * std::fabs(c.value) + 0.01);
            if (choices) return first_option([&](int32_t v) { return v >= bound; });
            *out = bound;
            return true;
        }
        case Condition::Le:
        case Condition::Lt: {
            // Mirror of the upper case: for a strict bound, whole 3 gives 2 and 2.5 gives 2, while
            // float 10 gives 9.89.
            const double bound = c.op == Condition::Le ? c.value : (whole ? std::ceil(c.value) - 1.0 : c.value - 0.01 * std::fabs(c.value) - 0.01);
            if (choices) return first_option([&](int32_t v) { return v <= bound; });
            *out = bound;
            return true;
        }
    }
    return false;
}

bool satisfied(const Condition& c, double v) {
    switch (c.op) {
        case Condition::On: return v != 0.0;
        case Condition::Off: return v == 0.0;
        case Condition::Eq: return v == c.value;
        case Condition::Ne: return v != c.value;
        case Condition::Ge: return v >= c.value;
        case Condition::Gt: return v > c.value;
        case Condition::Le: return v <= c.value;
        case Condition::Lt: return v < c.value;
    }
    return false;
}

// The base of one setting: the values its rules ask for, and the rules of
// the widgets those values are set on, and so on.
class BaseBuilder {
public:
    // Model, index and row map are held by reference and must outlive the builder.
    BaseBuilder(Model& model, const RowIndex& index, std::map<int32_t, const PageRow*>& row_of)
        : model_(model), index_(index), row_of_(row_of) {}

    // Starts afresh for each setting, so one builder serves the whole list. The setting's own
    // identifier is marked as visited first, which keeps its rules from being followed a second
    // time. Only widgets whose current value breaks a rule end up in the base, in order of
    // identifier.
    void Build(Setting& s) {
        chosen_.clear();
        conditions_.clear();
        visited_.clear();
        visited_.insert(s.id);
        Follow(s, s.row, s.loop_index, 0);
        for (const auto& [id, value] : chosen_) {
            Widget* w = model_.GetWidget(id);
            s.base.push_back({w->GetSectionName(0), w->GetSettingName(0), value_text(w, value)});
        }
    }

private:
    void Follow(Setting& s, const PageRow* row, int32_t loop_index, int depth) {
        // Rows are followed at depths 0 to 8; the visited set stops cycles, and this bounds long
        // chains.
        if (!row || depth > 8) return;
        for (const std::string& rule : row_rules(row->flags)) {
            const RuleReading reading = read_rule(rule);
            s.unread_terms += reading.unread;
            const auto g = index_.group_of.find(row);
            const std::string group = g == index_.group_of.end() ? "" : g->second;
            for (Condition c : reading.conditions) {
                if (c.loop_bound) c.value = loop_index;  // i < X: X above the loop index
                Apply(s, c, loop_index, group, depth);
            }
        }
    }

    // Makes one condition hold by choosing a value for the widget it names, then follows that
    // widget's own rules. A condition that cannot be met is recorded in unresolved, and its
    // widget's rules are not followed from here.
    void Apply(Setting& s, const Condition& c, int32_t loop_index, const std::string& group, int depth) {
        const int32_t id = index_.Resolve(c, loop_index, group);
        Widget* w = id >= 0 ? model_.GetWidget(id) : nullptr;
        if (id == s.id) return;  // the row's own value is what the changes vary
        double current = 0.0;
        // The base is written as section, name and text of entry 0, so the widget must be saved,
        // have an entry and hold a single number.
        if (!w || !widget_number(w, &current) || !w->IsSaved() || w->GetEntryCount() < 1) {
            s.unresolved.push_back(describe(c));
            return;
        }
        // Every condition met so far on this widget must still hold.
        std::vector<Condition>& all = conditions_[id];
        all.push_back(c);
        const auto chosen = chosen_.find(id);
        // A value chosen for an earlier condition replaces the model's, since that is what the
        // base will set.
        if (chosen != chosen_.end()) current = chosen->second;
        auto meets_all = [&](double v) {
            for (const Condition& each : all)
                if (!satisfied(each, v)) return false;
            return true;
        };
        if (!meets_all(current)) {
            double v = 0.0;
            bool found = false;
            if (auto* choices = dynamic_cast<EnumWidget*>(w); choices && choices->GetOptionList()) {
                OptionList* list = choices->GetOptionList();
                // The list is searched here against all conditions together, as the first option
                // that suits the newest one could break an earlier one.
                for (int32_t k = 0; k < list->Count() && !found; ++k) {
                    v = list->At(k).value;
                    found = meets_all(v);
                }
            } else {
                // value_for looks at the newest condition only, so its proposal is checked against
                // the rest. An integer at 0 that must be at least 3 gets 3; if it must then also
                // differ from 3, the proposal is 4, which meets both.
                found = value_for(w, c, &v) && meets_all(v);
            }
            if (!found) {
                s.unresolved.push_back(describe(c));
                return;
            }
            chosen_[id] = v;
        }
        // The widget this condition reads has rules of its own.
        if (visited_.insert(id).second) {
            const auto r = row_of_.find(id);
            const PageRow* row = r == row_of_.end() ? nullptr : r->second;
            Follow(s, row, row ? index_.LoopIndexOf(row, id) : 0, depth + 1);
        }
    }

    Model& model_;
    const RowIndex& index_;
    std::map<int32_t, const PageRow*>& row_of_;
    // Values that differ from the model's current ones, by widget identifier; the model itself is
    // not changed to them.
    std::map<int32_t, double> chosen_;
    std::map<int32_t, std::vector<Condition>> conditions_;
    std::set<int32_t> visited_;
};

// The values to try: slider positions 0.25 and 0.75, the other choices of a
// list (at most four, spread over it), the other state of a switch.
void make_changes(Setting& s) {
    // The default text must already be filled in, because candidates are compared with it at the
    // end.
    Widget* w = s.widget;
    std::vector<std::string> texts;
    if (auto* f = dynamic_cast<FloatWidget*>(w)) {
        for (float p : {0.25f, 0.75f}) texts.push_back(text_at<float>(f, f->PositionToValue(p)));
    } else if (auto* n = dynamic_cast<IntWidget*>(w)) {
        // Adding 0.5 before truncation rounds to the nearest step: with minimum 10 and a span of
        // 5, the two positions give 11 and 14.
        for (double p : {0.25, 0.75})
            texts.push_back(text_at<int64_t>(n, n->minimum + static_cast<int64_t>(std::trunc(n->Span() * p + 0.5))));
    } else if (auto* e = dynamic_cast<EnumWidget*>(w)) {
        OptionList* list = e->GetOptionList();
        const int32_t current = e->GetValue(kValueCurrent);
        std::vector<int32_t> others;
        for (int32_t k = 0; list && k < list->Count(); ++k)
            if (list->At(k).value != current) others.push_back(list->At(k).value);
        const size_t count = std::min<size_t>(others.size(), 4);
        // With nine other choices, k * 8 / 3 picks indices 0, 2, 5 and 8. A single one is taken
        // directly, as count - 1 would divide by zero.
        for (size_t k = 0; k < count; ++k) {
            // Spread over the list: first, last and between.
            const size_t at = count == 1 ? 0 : k * (others.size() - 1) / (count - 1);
            texts.push_back(text_at<int32_t>(e, others[at]));
        }
    } else if (auto* b = dynamic_cast<BoolWidget*>(w)) {
        s.is_switch = true;
        texts.push_back(text_at<uint8_t>(b, b->GetValue(kValueCurrent) ? 0 : 1));
    } else if (w->GetEntryCount() > 1) {
        // A curve: all its points 6 dB up.
        for (int32_t e = 0; e < w->GetEntryCount(); ++e) s.curve_entries.push_back(w->GetSettingName(e));
        texts.push_back("6");
    } else {
        s.not_varied = "no single value to vary";
        return;
    }
    // Duplicates are judged by text, not number. An integer with a span of 1 that stands at its
    // minimum gives the default text at 0.25, so only the 0.75 position is left.
    for (const std::string& t : texts) {
        bool seen = t == s.default_text;
        for (const std::string& c : s.changes) seen = seen || c == t;
        if (!seen) s.changes.push_back(t);
    }
    if (s.changes.empty()) s.not_varied = "every position gives the default value";
}

}  // namespace

std::string format_assignment(const Assignment& a) { return "[" + a.section + "] " + a.name + "=" + a.text; }

// Reads any single-valued widget as a double, so conditions need just one number type. For other
// widgets it returns false and leaves *out alone.
bool widget_number(Widget* w, double* out) {
    if (auto* f = as_value<float>(w)) *out = f->GetValue(kValueCurrent);
    else if (auto* b = as_value<uint8_t>(w)) *out = b->GetValue(kValueCurrent);
    else if (auto* e = as_value<int32_t>(w)) *out = e->GetValue(kValueCurrent);
    else if (auto* n = as_value<int64_t>(w)) *out = static_cast<double>(n->GetValue(kValueCurrent));
    else return false;
    return true;
}

// The text a widget would show for v, without keeping v. Choices and integers are rounded to the
// nearest number, and any nonzero v turns a switch on. A widget of another type gives its current
// text.
std::string value_text(Widget* w, double v) {
    if (auto* f = as_value<float>(w)) return text_at<float>(f, static_cast<float>(v));
    if (auto* b = as_value<uint8_t>(w)) return text_at<uint8_t>(b, v != 0.0 ? 1 : 0);
    if (auto* e = as_value<int32_t>(w)) return text_at<int32_t>(e, static_cast<int32_t>(std::lround(v)));
    if (auto* n = as_value<int64_t>(w)) return text_at<int64_t>(n, std::llround(v));
    return w->GetEntryValueText(0);
}

std::vector<Setting> build_catalogue(Model& model, DspSettings& S) {
    ProcessingFields& P = record_parts::page_fields(S);
    // Only the manifest's field addresses are used: a record of the pages' own
    // values stands in for the instance's.
    auto C = std::make_unique<ConfigFields>();

    RowIndex index;
    std::map<int32_t, const PageRow*> row_of;
    std::vector<Setting> settings;

    // Every row by name, every bound row's members (all groups: rules may
    // name widgets of other pages).
    const GeneratedGroup* groups = generated_groups();
    // Indexed by group number, so the page-list walk below can use the same entries again.
    std::vector<std::vector<FieldManifestEntry>> manifests(generated_group_count());
    for (int32_t g = 0; g < generated_group_count(); ++g) {
        for (int32_t r = 0; r < groups[g].row_count; ++r) {
            const PageRow& row = groups[g].rows[r];
            // The first row with a given name keeps it; later ones do not replace it.
            if (row.id_name) index.by_name.emplace(row.id_name, &row);
            index.group_of[&row] = groups[g].name;
            // Locals of the plain form "let=NAME" (the widget's own value).
            for (const std::string& flag : split_flags(row.flags)) {
                // "let=GAIN" is stored under "GAIN"; a flag with a second equals sign, such as
                // "let=GAIN=x", is passed over.
                if (flag.compare(0, 4, "let=") == 0 && flag.find('=', 4) == std::string::npos)
                    index.locals[groups[g].name][flag.substr(4)] = &row;
            }
            if (row.id >= 0) row_of.emplace(row.id, &row);
        }
        if (groups[g].manifest) groups[g].manifest(S, P, *C, manifests[g]);
        for (const FieldManifestEntry& e : manifests[g]) {
            // The order of the entries is the loop order, which Resolve and LoopIndexOf rely on.
            index.members[e.row].push_back(e.id);
            // Assignment, unlike the emplace above, lets the manifest's row replace one already
            // stored for this identifier.
            row_of[e.id] = e.row;
        }
    }

    // The judged settings, in page-list order.
    const char* area = nullptr;
    const PageListStep* steps = generated_page_list();
    for (int32_t k = 0; k < generated_page_list_count(); ++k) {
        if (steps[k].kind != PageListStep::Group) continue;
        const GeneratedGroup& group = groups[steps[k].group];
        // The area carries over from group to group until another one starts; groups ahead of the
        // first start have none and are skipped.
        if (const char* start = area_starting_at(group.name)) area = start;
        if (!area || !*area) continue;
        std::map<const PageRow*, int32_t> seen;
        for (const FieldManifestEntry& e : manifests[steps[k].group]) {
            // Counted before the checks below, so a skipped entry still uses up its index and the
            // later ones stay in step with the member list.
            const int32_t loop_index = seen[e.row]++;
            if (!is_bound(e.row)) continue;
            Widget* w = model.GetWidget(e.id);
            // A setting is addressed by section and name, so unsaved or unnamed widgets cannot be
            // judged.
            if (!w || !w->IsSaved() || w->GetEntryCount() < 1 || !*w->GetSettingName(0)) continue;
            Setting s;
            s.id = e.id;
            s.row = e.row;
            s.group = group.name;
            s.area = area;
            s.loop_index = loop_index;
            s.widget = w;
            s.section = w->GetSectionName(0);
            s.name = w->GetSettingName(0);
            s.default_text = w->GetEntryValueText(0);
            settings.push_back(std::move(s));
        }
    }

    // Runs once the index covers every group, since a rule may lead to a row of any page.
    BaseBuilder base(model, index, row_of);
    for (Setting& s : settings) {
        make_changes(s);
        base.Build(s);
    }
    return settings;
}

}  // namespace settings_effect
