// Every processing row's bound field against the reviewed table
// data/bound_fields_reviewed.tsv (docs/settings-and-presets.md, "Which settings act"). The
// settings-effect harness shows that a setting changes the audio, not that
// its row writes the value its label names: this check holds each row of the
// repair, processing, bass/highs/limiting and broadcasting pages to the field,
// record and type a reviewer accepted. A row bound to another field, a row the
// table does not list, a table line without a row, a field outside the record
// the table names and a field whose type does not fit the row's kind all fail.
// On a mismatch the row's line as the Model binds it is printed, so an
// intended rebinding is one reviewed line edit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chain/settings_record.h"
#include "model/identifiers.h"
#include "pages/page_creator.h"
#include "pages/page_row.h"
#include "pages/pass_api.h"
#include "pages/pages_rig.h"

namespace {

// The page groups judged, as the harness judges them: from the repair pages
// to the end of the broadcasting pages (the RDS and buttons pages after them
// hold no processing values).
bool starts_processing(const std::string& group) { return group == "repair_top"; }
bool ends_processing(const std::string& group) { return group == "rds_station"; }

// The type word of a row's kind, as the page tables name it; empty for kinds
// that bind no value.
std::string kind_word(PageKind kind) {
    switch (kind) {
        case PageKind::Float:
        case PageKind::FloatRev:
        case PageKind::FloatInvDisp:
        case PageKind::FloatDb: return "float";
        case PageKind::Bool: return "bool";
        case PageKind::Enum: return "choice";
        case PageKind::Int:
        case PageKind::Hex:
        case PageKind::Dec: return "int";
        case PageKind::Peq: return "curve";
        default: return "";
    }
}

// Whether the field's C type can hold the value of that type word.
bool field_fits(const std::string& word, char type, uint32_t size) {
    if (word == "float") return type == 'f' && size == 4;
    if (word == "bool") return type == 'b' && size == 1;
    if (word == "choice") return (type == 'e' || type == 'i') && size == 4;
    if (word == "int") return type == 'i' && (size == 4 || size == 8);
    if (word == "curve") return type == 'r';
    return false;
}

// The field's name without a cast around it
// ("static_cast<PeqState&>(S.clipper.distortion_per)" -> "S.clipper.distortion_per").
std::string plain_field(const std::string& field) {
    if (field.compare(0, 12, "static_cast<") != 0) return field;
    const size_t open = field.find('(');
    const size_t close = field.rfind(')');
    return open == std::string::npos || close == std::string::npos || close < open ? field
                                                                                   : field.substr(open + 1, close - open - 1);
}

// The record a field lives in: the field without its last member
// ("P.dyn.nd.band[i].multiplier" -> "P.dyn.nd.band[i]",
// "S.auto_eq.gain[i]->level->threshold" -> "S.auto_eq.gain[i]->level").
std::string record_of(const std::string& bound) {
    const std::string field = plain_field(bound);
    const size_t dot = field.rfind('.');
    const size_t arrow = field.rfind("->");
    size_t cut = std::string::npos;
    if (dot != std::string::npos) cut = dot;
    if (arrow != std::string::npos && (cut == std::string::npos || arrow > cut)) cut = arrow;
    return cut == std::string::npos ? field : field.substr(0, cut);
}

struct Line {
    std::string section, long_name, key, field, record, type, note;
    int source_line = 0;
    std::string Id() const { return "[" + section + "] " + long_name + " (" + key + ")"; }
    std::string Text() const {
        return section + "\t" + long_name + "\t" + key + "\t" + field + "\t" + record + "\t" + type + "\t" +
               (note.empty() ? "-" : note);
    }
};

std::vector<std::string> split_tabs(const std::string& s) {
    std::vector<std::string> cells;
    size_t start = 0;
    while (true) {
        const size_t tab = s.find('\t', start);
        cells.push_back(s.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return cells;
        start = tab + 1;
    }
}

std::vector<Line> read_reviewed(const std::string& path, std::vector<std::string>& errors) {
    std::vector<Line> lines;
    std::ifstream in(path);
    if (!in) {
        errors.push_back("cannot read " + path);
        return lines;
    }
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (text.empty() || text[0] == '#') continue;
        const std::vector<std::string> c = split_tabs(text);
        if (c.size() != 7) {
            errors.push_back(path + ":" + std::to_string(number) + ": 7 cells expected, " + std::to_string(c.size()) +
                             " found");
            continue;
        }
        lines.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6] == "-" ? "" : c[6], number});
    }
    return lines;
}

// One bound row of the judged pages as the built Model binds it.
struct Bound {
    Line line;
    std::vector<std::string> faults;  // of the binding itself (type, place)
};

std::vector<Bound> bound_rows(kvtest::BuiltPages& b) {
    std::vector<Bound> rows;
    std::map<const PageRow*, size_t> at;
    const GeneratedGroup* groups = generated_groups();
    const PageListStep* steps = generated_page_list();
    const DspSettings& S = *b.settings;
    const ProcessingFields& P = b.fields;
    const ConfigFields& C = *b.config;
    auto inside = [](const void* address, const void* record, size_t size) {
        const auto* a = static_cast<const char*>(address);
        const auto* r = static_cast<const char*>(record);
        return a >= r && a < r + size;
    };
    bool judged = false;
    for (int32_t k = 0; k < generated_page_list_count(); ++k) {
        if (steps[k].kind != PageListStep::Group) continue;
        const GeneratedGroup& group = groups[steps[k].group];
        if (starts_processing(group.name)) judged = true;
        if (ends_processing(group.name)) judged = false;
        if (!judged || !group.manifest) continue;
        std::vector<FieldManifestEntry> entries;
        group.manifest(*b.settings, b.fields, *b.config, entries);
        for (const FieldManifestEntry& e : entries) {
            const PageRow& row = *e.row;
            auto found = at.find(&row);
            if (found == at.end()) {
                Widget* w = b.W(e.id);
                Bound r;
                r.line.section = w ? w->GetSectionName(0) : "?";
                r.line.long_name = row.long_settings_name ? row.long_settings_name : row.long_name ? row.long_name : "-";
                r.line.key = row.key ? row.key : "-";
                r.line.field = row.field ? row.field : "-";
                r.line.record = record_of(r.line.field);
                r.line.type = kind_word(row.kind);
                found = at.emplace(&row, rows.size()).first;
                rows.push_back(r);
            }
            Bound& r = rows[found->second];
            const std::string field = plain_field(r.line.field);
            // Every member of a loop row: the field's C type fits the row's
            // kind, and its address lies in the top-level record its name
            // starts with (P is the processing fields inside S). Fields
            // reached through a pointer (the multiband sets' band records)
            // live in records of their own.
            std::string where;
            if (!field_fits(r.line.type, e.type, e.size))
                where = std::string("field type '") + e.type + "' of " + std::to_string(e.size) + " bytes";
            const bool in_p = inside(e.address, &P, sizeof P);
            const bool in_s = inside(e.address, &S, sizeof S) && !in_p;
            const bool in_c = inside(e.address, &C, sizeof C);
            const bool placed = field.find("->") != std::string::npos ||
                                (field.compare(0, 2, "P.") == 0 && in_p) || (field.compare(0, 2, "S.") == 0 && in_s) ||
                                (field.compare(0, 2, "C.") == 0 && in_c);
            if (!placed) where += std::string(where.empty() ? "" : ", ") + "address outside the record it names";
            if (!where.empty())
                r.faults.push_back(std::string(identifier_name(e.id)) + ": " + where);
        }
    }
    return rows;
}

TEST(BoundFields, EveryProcessingRowBindsItsReviewedField) {
    kvtest::BuiltPages b;
    std::vector<std::string> errors;
    const std::vector<Line> reviewed = read_reviewed(KV_BOUND_FIELDS_TSV, errors);
    const std::vector<Bound> rows = bound_rows(b);
    ASSERT_GT(rows.size(), 1000u) << "the judged pages bind far fewer fields than they do";

    std::map<std::string, const Line*> by_id;
    for (const Line& l : reviewed) {
        if (!by_id.emplace(l.Id(), &l).second)
            errors.push_back("line " + std::to_string(l.source_line) + ": " + l.Id() + " listed twice");
    }
    std::set<std::string> bound_ids;
    std::string expected_lines;
    for (const Bound& r : rows) {
        const std::string id = r.line.Id();
        if (!bound_ids.insert(id).second) errors.push_back(id + ": two rows with the same section, name and key");
        for (const std::string& f : r.faults) errors.push_back(id + " -> " + r.line.field + ": " + f);
        const auto it = by_id.find(id);
        if (it == by_id.end()) {
            errors.push_back(id + " -> " + r.line.field + ": not in the reviewed table");
            expected_lines += r.line.Text() + "\n";
            continue;
        }
        const Line& l = *it->second;
        const std::string at = "line " + std::to_string(l.source_line) + ": " + id;
        bool differs = false;
        if (l.field != r.line.field) {
            errors.push_back(at + " is bound to " + r.line.field + ", reviewed " + l.field);
            differs = true;
        }
        // The reviewed record holds the field: the field's name runs through it.
        const std::string plain = plain_field(r.line.field);
        if (l.record != r.line.record &&
            !(plain.compare(0, l.record.size(), l.record) == 0 && plain.size() > l.record.size() &&
              std::strchr(".[-", plain[l.record.size()]) != nullptr)) {
            errors.push_back(at + ": field " + r.line.field + " is not in the reviewed record " + l.record);
            differs = true;
        }
        if (l.type != r.line.type) {
            errors.push_back(at + ": the row's kind gives " + (r.line.type.empty() ? "no value" : r.line.type) +
                             ", reviewed " + l.type);
            differs = true;
        }
        if (differs) {
            Line now = r.line;
            now.note = l.note;
            expected_lines += now.Text() + "\n";
        }
    }
    for (const Line& l : reviewed) {
        if (!bound_ids.count(l.Id()))
            errors.push_back("line " + std::to_string(l.source_line) + ": " + l.Id() + " -> " + l.field +
                             ": no processing row binds it");
    }
    std::string text;
    for (const std::string& e : errors) text += e + "\n";
    EXPECT_TRUE(errors.empty()) << errors.size() << " faults:\n"
                                << text << "\nthe rows as the Model binds them:\n"
                                << expected_lines;
    std::printf("[ bound fields ] %zu processing rows, %zu reviewed lines\n", rows.size(), reviewed.size());
}

}  // namespace

namespace {

// The field without its indices ("P.mb1.band[i].x" -> "P.mb1.band.x"), the
// form data/page_only_fields.tsv lists.
std::string without_indices(const std::string& field) {
    std::string out;
    int depth = 0;
    for (char ch : plain_field(field)) {
        if (ch == '[') depth++;
        else if (ch == ']') depth--;
        else if (depth == 0) out += ch;
    }
    return out;
}

// A glob of the reviewed list (* and ?) against a bound row's long name, whose
// "%d" stands for a band or slot number.
bool glob_matches(const char* g, const char* s) {
    if (*g == 0) return *s == 0;
    if (*g == '*') return glob_matches(g + 1, s) || (*s && glob_matches(g, s + 1));
    if (*s == 0) return false;
    if (s[0] == '%' && s[1] == 'd') {
        if (*g == '?') return glob_matches(g + 1, s + 2);
        if (*g >= '0' && *g <= '9') {
            const char* d = g;
            while (*d >= '0' && *d <= '9') d++;
            return glob_matches(d, s + 2);
        }
        return false;
    }
    return (*g == '?' || *g == *s) && glob_matches(g + 1, s + 1);
}

}  // namespace

// The two lists agree: a setting the reviewed list calls field-less or
// unreachable is not bound to a field that data/page_only_fields.tsv calls
// "not read by the processing yet" (such a setting is "not connected yet"),
// and a "not connected yet" setting is not bound to a field that list says
// something reads.
TEST(BoundFields, ReviewedReasonsAgreeWithThePageOnlyList) {
    std::vector<std::string> errors;
    const std::vector<Line> bound = read_reviewed(KV_BOUND_FIELDS_TSV, errors);
    std::map<std::string, std::string> page_only;
    {
        std::ifstream in(KV_PAGE_ONLY_TSV);
        ASSERT_TRUE(in) << KV_PAGE_ONLY_TSV;
        std::string text;
        while (std::getline(in, text)) {
            if (text.empty() || text[0] == '#') continue;
            const std::vector<std::string> c = split_tabs(text);
            if (c.size() >= 2) page_only[c[0]] = c[1];
        }
    }
    std::ifstream in(KV_EFFECT_REVIEWED_TSV);
    ASSERT_TRUE(in) << KV_EFFECT_REVIEWED_TSV;
    std::string text;
    int number = 0;
    std::set<std::string> matched;
    while (std::getline(in, text)) {
        ++number;
        if (text.empty() || text[0] == '#') continue;
        const std::vector<std::string> c = split_tabs(text);
        if (c.size() < 3) continue;
        const std::string& reason = c[2];
        // A "base" line adds base values and gives no reason: the setting's
        // reason is the first other line that matches it.
        if (reason == "base") continue;
        const bool fieldless = reason == "no processing field" || reason == "unreachable";
        const bool waiting = reason == "not connected yet";
        for (const Line& b : bound) {
            if (b.section != c[0] || !glob_matches(c[1].c_str(), b.long_name.c_str())) continue;
            // The first line that matches a setting gives its reason.
            if (!matched.insert(b.Id()).second) continue;
            const auto it = page_only.find(without_indices(b.field));
            if (it == page_only.end()) continue;
            const bool unread = it->second.rfind("not read by the processing yet", 0) == 0;
            if (fieldless && unread)
                errors.push_back("line " + std::to_string(number) + ": " + b.Id() + " is \"" + reason + "\", but " +
                                 b.field + " is \"" + it->second + "\": the reason is \"not connected yet\"");
            if (waiting && !unread)
                errors.push_back("line " + std::to_string(number) + ": " + b.Id() + " is \"not connected yet\", but " +
                                 b.field + " is \"" + it->second + "\"");
        }
    }
    std::string all;
    for (const std::string& e : errors) all += e + "\n";
    EXPECT_TRUE(errors.empty()) << errors.size() << " lines disagree:\n" << all;
}
