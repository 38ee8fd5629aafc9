// Checks on the chain's declared data: who uses each module-set member
// (chain/stage_uses.h), which derivation reads each processing field that a
// page row binds (chain/derive.h, data/page_only_fields.tsv), and the stage
// order and page-only figures that docs/status.md gives of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chain/derive.h"
#include "chain/stage_table.h"
#include "chain/stage_uses.h"

namespace {

// The member names of every row of the module list.
std::vector<std::string> module_list_members() {
    std::vector<std::string> names;
#define KV_MODULE(Type, member, count, build) names.push_back(#member);
#define KV_TEMPLATE_MODULE(Type, member, count, build) names.push_back(#member);
#define KV_THREAD_MODULE(Type, member, count, build) names.push_back(#member);
#define KV_LINK(Type, member, count) names.push_back(#member);
#define KV_SETTINGS(Type, member) names.push_back(#member);
#define KV_BUFFER(member, count, build) names.push_back(#member);
#include "chain/module_list.def"
    return names;
}

// Every derive entry: the named steps and the rows' entries, in walk order.
std::vector<const DeriveEntry*> derive_entries() {
    std::vector<const DeriveEntry*> all(kDeriveStepsFirst.begin(), kDeriveStepsFirst.end());
    for (std::span<const StageRow> rows : {kFrontStages, kMainStages})
        for (const StageRow& row : rows)
            if (row.derive) all.push_back(row.derive);
    all.insert(all.end(), kDeriveStepsLast.begin(), kDeriveStepsLast.end());
    return all;
}

// A bound field as the checks compare it: indices ("[k]", "[i + 2]") and
// blanks dropped.
std::string field_name(const std::string& bound) {
    std::string out;
    int32_t depth = 0;
    for (char c : bound) {
        if (c == '[') ++depth;
        else if (c == ']') --depth;
        else if (depth == 0 && c != ' ') out += c;
    }
    return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    std::string cell;
    while (std::getline(in, cell, '\t')) cells.push_back(cell);
    return cells;
}

// The processing fields ("P.*") bound by the page rows of data/pages, each
// with the first page that binds it.
std::map<std::string, std::string> bound_processing_fields() {
    constexpr size_t kBoundField = 11;  // the bound-field column of a page row
    std::map<std::string, std::string> fields;
    for (const auto& entry : std::filesystem::directory_iterator(KV_PAGES_DIR)) {
        if (entry.path().extension() != ".tsv") continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line[0] == '@') continue;
            const std::vector<std::string> cells = split_tabs(line);
            if (cells.size() <= kBoundField || cells[kBoundField].rfind("P.", 0) != 0) continue;
            fields.emplace(field_name(cells[kBoundField]), entry.path().stem().string());
        }
    }
    return fields;
}

// data/page_only_fields.tsv: field, reason.
std::map<std::string, std::string> page_only_fields() {
    std::map<std::string, std::string> fields;
    std::ifstream in(KV_PAGE_ONLY_FIELDS);
    EXPECT_TRUE(in.good()) << KV_PAGE_ONLY_FIELDS;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> cells = split_tabs(line);
        EXPECT_EQ(cells.size(), 2u) << "field<TAB>reason: " << line;
        EXPECT_TRUE(fields.emplace(cells[0], cells.size() > 1 ? cells[1] : "").second) << "twice: " << cells[0];
    }
    return fields;
}

TEST(DeclaredModuleUsers, EveryModuleListRowHasAUser) {
    std::set<StageBody> row_bodies;
    for (std::span<const StageRow> rows : {kFrontStages, kMainStages})
        for (const StageRow& row : rows)
            if (row.body) row_bodies.insert(row.body);
    const std::vector<std::string> members = module_list_members();
    const std::set<std::string> member_set(members.begin(), members.end());

    std::set<std::string> used;
    std::set<StageBody> declared_bodies;
    for (const StageUses& uses : kStageUses) {
        EXPECT_TRUE(row_bodies.count(uses.body)) << "a uses entry whose body no stage row runs";
        EXPECT_TRUE(declared_bodies.insert(uses.body).second) << "a body with two uses entries";
        for (const char* member : uses.members) {
            EXPECT_TRUE(member_set.count(member)) << member << ": not a member of the module list";
            used.insert(member);
        }
    }
    EXPECT_EQ(declared_bodies, row_bodies) << "every stage body declares what it uses (an empty list when nothing)";
    std::set<std::string> outside;
    for (const ModuleUser& user : kOutsideModuleUsers) {
        EXPECT_TRUE(member_set.count(user.member)) << user.member << ": not a member of the module list";
        EXPECT_STRNE(user.user, "") << user.member;
        outside.insert(user.member);
    }
    std::string unnamed, stale;
    for (const ModuleUser& exempt : kModuleExemptions) {
        EXPECT_STRNE(exempt.reason, "") << exempt.member;
        if (used.count(exempt.member) || outside.count(exempt.member) || !member_set.count(exempt.member))
            stale += std::string(exempt.member) + "\n";
        used.insert(exempt.member);
    }
    for (const std::string& member : members)
        if (!used.count(member) && !outside.count(member)) unnamed += member + "\n";
    EXPECT_EQ(unnamed, "") << "module-list rows that no stage body, outside user or exemption names";
    EXPECT_EQ(stale, "") << "exemptions of members that have a user, or that the module list no longer has";
}

TEST(DeclaredReaders, EveryDeriveEntryRunsOnceAndNamesItsReads) {
    std::set<const DeriveEntry*> seen;
    std::set<std::string> names;
    for (const DeriveEntry* entry : derive_entries()) {
        SCOPED_TRACE(entry->name);
        EXPECT_TRUE(seen.insert(entry).second) << "derived twice in one walk";
        EXPECT_NE(entry->derive, nullptr);
        std::set<std::string> reads;
        for (const char* read : entry->reads) {
            const std::string r(read);
            EXPECT_TRUE(r.rfind("P.", 0) == 0 || r.rfind("S.", 0) == 0) << r;
            EXPECT_EQ(field_name(r), r) << "reads are named without indices";
            EXPECT_TRUE(reads.insert(r).second) << "named twice: " << r;
        }
    }
}

// Every processing field a page row binds is read by a derive entry, or the
// reviewed list says why not. On a failure the lines to add to or drop from
// data/page_only_fields.tsv are printed as they are to be written.
TEST(DeclaredReaders, EveryBoundProcessingFieldIsReadOrListed) {
    const std::map<std::string, std::string> bound = bound_processing_fields();
    ASSERT_GT(bound.size(), 100u) << "the page data was not found at " << KV_PAGES_DIR;
    const std::map<std::string, std::string> listed = page_only_fields();
    std::set<std::string> read;
    for (const DeriveEntry* entry : derive_entries())
        for (const char* r : entry->reads) read.insert(r);

    std::string missing, extra;
    for (const auto& [field, page] : bound)
        if (!read.count(field) && !listed.count(field))
            missing += field + "\tnot read by the processing yet (page " + page + ")\n";
    for (const auto& [field, reason] : listed) {
        if (read.count(field)) extra += field + "\t" + reason + "\t(read by a derive entry)\n";
        else if (!bound.count(field)) extra += field + "\t" + reason + "\t(no page row binds it)\n";
    }
    if (!missing.empty())
        ADD_FAILURE() << "bound processing fields that no derive entry reads; lines to add to "
                         "data/page_only_fields.tsv (with the reason reviewed):\n"
                      << missing;
    if (!extra.empty()) ADD_FAILURE() << "lines of data/page_only_fields.tsv to drop:\n" << extra;
}

// The page fields a derive entry reads are bound by a page row (a misspelt
// read names no row), apart from those written otherwise: the hear selection
// the instance derives from the pages' hear switches, the clipper drive
// the Advanced Clipper page's store step writes, and whether the instance runs
// a high sample rate (composite) output or has a codec stream output.
TEST(DeclaredReaders, DeclaredPageFieldReadsAreBoundFields) {
    const std::map<std::string, std::string> bound = bound_processing_fields();
    const std::set<std::string> written_elsewhere = {"P.hear_active", "P.hear_stage", "P.bhl.loudness",
                                                      "P.bcast.high_rate_output_active",
                                                      "P.bcast.codec_output_present"};
    for (const DeriveEntry* entry : derive_entries())
        for (const char* r : entry->reads) {
            const std::string field(r);
            if (field.rfind("P.", 0) != 0 || written_elsewhere.count(field)) continue;
            EXPECT_TRUE(bound.count(field)) << entry->name << " reads " << field << ", which no page row binds";
        }
}

// ---- docs/status.md ----

std::vector<std::string> status_doc_lines() {
    std::ifstream in(KV_STATUS_DOC);
    EXPECT_TRUE(in.good()) << KV_STATUS_DOC;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The first cells of the table rows under `heading`, up to the next heading.
std::vector<std::string> status_doc_first_cells(const std::vector<std::string>& lines, const std::string& heading) {
    std::vector<std::string> cells;
    auto at = std::find(lines.begin(), lines.end(), heading);
    EXPECT_NE(at, lines.end()) << "no heading \"" << heading << "\" in " << KV_STATUS_DOC;
    if (at == lines.end()) return cells;
    for (++at; at != lines.end() && at->rfind("#", 0) != 0; ++at) {
        if (at->rfind("| ", 0) != 0) continue;
        const size_t end = at->find(" |", 2);
        cells.push_back(at->substr(2, end == std::string::npos ? std::string::npos : end - 2));
    }
    return cells;
}

// The checkpoint texts of a stage table in the order the walk meets them,
// without the common prefix.
std::vector<std::string> stage_texts(std::span<const StageRow> rows) {
    const std::string prefix = "Chain_HQ PC ";
    std::vector<std::string> texts;
    for (const StageRow& row : rows) {
        if (!row.text) continue;
        std::string text(row.text);
        if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
        texts.push_back("`" + text + "`");
    }
    return texts;
}

// The doc's stage tables name every checkpoint of the front and main chains,
// each once and in the order the chain runs them.
TEST(StatusDoc, StageTablesFollowTheChainsOrder) {
    const std::vector<std::string> lines = status_doc_lines();
    const std::pair<const char*, std::span<const StageRow>> chains[] = {{"### Front chain", kFrontStages},
                                                                        {"### Main chain", kMainStages}};
    for (const auto& [heading, rows] : chains) {
        std::vector<std::string> named;
        for (const std::string& cell : status_doc_first_cells(lines, heading))
            if (cell.size() > 2 && cell.front() == '`' && cell.back() == '`') named.push_back(cell);
        std::string code_order, doc_order;
        for (const std::string& text : stage_texts(rows)) code_order += text + "\n";
        for (const std::string& text : named) doc_order += text + "\n";
        EXPECT_EQ(doc_order, code_order) << heading << ": the stage column against src/chain/stage_table.cpp";
    }
}

// What the reason of a data/page_only_fields.tsv line says of its readers.
enum class PageOnlyKind { kReadElsewhere, kRdsOrPageRule, kReadByNothing, kUnknown };

PageOnlyKind page_only_kind(const std::string& reason) {
    const auto starts = [&](const char* prefix) { return reason.rfind(prefix, 0) == 0; };
    if (starts("read by ")) return PageOnlyKind::kReadElsewhere;
    if (starts("RDS value") || starts("a page rule only")) return PageOnlyKind::kRdsOrPageRule;
    if (starts("kept for the page") || starts("kept by the page only") || starts("not read by the processing yet") ||
        starts("shown only"))
        return PageOnlyKind::kReadByNothing;
    return PageOnlyKind::kUnknown;
}

// The figures of the doc's page-only table are the file's counts, and every
// field the doc names among those no step reads is such a line of the file.
TEST(StatusDoc, PageOnlyFiguresAreTheListsCounts) {
    const std::map<std::string, std::string> listed = page_only_fields();
    std::map<PageOnlyKind, int32_t> counts;
    for (const auto& [field, reason] : listed) {
        const PageOnlyKind kind = page_only_kind(reason);
        EXPECT_NE(kind, PageOnlyKind::kUnknown) << field << ": a reason the doc's table does not count yet: " << reason;
        counts[kind]++;
    }
    const std::map<std::string, int32_t> expected = {
        {"in all", static_cast<int32_t>(listed.size())},
        {"read by a page's store step, the instance or a stage itself", counts[PageOnlyKind::kReadElsewhere]},
        {"acting only on the RDS encoder, or a page rule", counts[PageOnlyKind::kRdsOrPageRule]},
        {"read by no processing step (kept for the page, not read yet, shown only)",
         counts[PageOnlyKind::kReadByNothing]}};

    const std::vector<std::string> lines = status_doc_lines();
    std::map<std::string, int32_t> written;
    const std::regex row(R"(^\| (.+) \| ([0-9]+) \|$)");
    auto at = std::find(lines.begin(), lines.end(), "## Page values that no processing step reads");
    ASSERT_NE(at, lines.end()) << "no page-only section in " << KV_STATUS_DOC;
    const auto section_end = std::find_if(at + 1, lines.end(), [](const std::string& l) { return l.rfind("#", 0) == 0; });
    std::string section;
    for (auto line = at + 1; line != section_end; ++line) {
        std::smatch m;
        if (std::regex_match(*line, m, row)) written[m[1]] = std::stoi(m[2]);
        section += *line + " ";
    }
    EXPECT_EQ(written, expected);

    const std::regex named(R"(`(P\.[a-z0-9_.]+)`)");
    int32_t names = 0;
    for (std::sregex_iterator m(section.begin(), section.end(), named), end; m != end; ++m, ++names) {
        const auto line = listed.find((*m)[1]);
        EXPECT_TRUE(line != listed.end() && page_only_kind(line->second) == PageOnlyKind::kReadByNothing)
            << (*m)[1] << " is named among the fields no step reads";
    }
    EXPECT_GT(names, 0);
}

}  // namespace

// The staged switch writes of a derivation against a plain model of them:
// Get sees the last Set of the derivation or else the live value, Commit
// writes the last value of each staged target, and targets past the table's
// room are not staged (their Sets are dropped, their Gets read live). Many
// targets of each type, set in a shuffled order with repeats, so that the
// index meets long probe runs and wraps around its end.
TEST(StagedSwitchWrites, MatchAPlainModelOfThem) {
    constexpr int32_t kTargets = 160;  // more than the table's 128 per type
    std::vector<std::atomic<uint8_t>> bytes(kTargets);
    std::vector<std::atomic<int32_t>> ints(kTargets);
    std::vector<std::atomic<float>> floats(kTargets);
    for (int32_t k = 0; k < kTargets; ++k) {
        bytes[k].store(static_cast<uint8_t>(k % 7));
        ints[k].store(-k);
        floats[k].store(0.5f * static_cast<float>(k));
    }
    std::mt19937 random(7);
    std::vector<int32_t> order;
    for (int32_t round = 0; round < 3; ++round)
        for (int32_t k = 0; k < kTargets; ++k) order.push_back(k);
    std::shuffle(order.begin(), order.end(), random);

    StagedSwitches staged;
    std::map<int32_t, int32_t> model_bytes, model_ints;  // target -> last staged value
    std::map<int32_t, float> model_floats;
    int32_t step = 0;
    for (const int32_t k : order) {
        ++step;
        staged.Set(bytes[k], step & 0xFF);
        staged.Set(ints[k], step);
        staged.Set(floats[k], 0.25f * static_cast<float>(step));
        for (auto* m : {&model_bytes, &model_ints})
            if (m->count(k) || m->size() < 128) (*m)[k] = m == &model_bytes ? (step & 0xFF) : step;
        if (model_floats.count(k) || model_floats.size() < 128) model_floats[k] = 0.25f * static_cast<float>(step);
        // A read of a target set earlier, and of one never set.
        const int32_t probe = order[static_cast<size_t>(step * 31) % order.size()];
        const auto b = model_bytes.find(probe);
        ASSERT_EQ(staged.Get(bytes[probe]), b != model_bytes.end() ? b->second : probe % 7) << step;
        const auto i = model_ints.find(probe);
        ASSERT_EQ(staged.Get(ints[probe]), i != model_ints.end() ? i->second : -probe) << step;
        const auto f = model_floats.find(probe);
        ASSERT_EQ(staged.Get(floats[probe]), f != model_floats.end() ? f->second : 0.5f * static_cast<float>(probe));
    }
    staged.Commit();
    for (int32_t k = 0; k < kTargets; ++k) {
        const auto b = model_bytes.find(k);
        EXPECT_EQ(bytes[k].load(), b != model_bytes.end() ? b->second : k % 7) << k;
        const auto i = model_ints.find(k);
        EXPECT_EQ(ints[k].load(), i != model_ints.end() ? i->second : -k) << k;
        const auto f = model_floats.find(k);
        EXPECT_EQ(floats[k].load(), f != model_floats.end() ? f->second : 0.5f * static_cast<float>(k)) << k;
    }
    EXPECT_EQ(model_bytes.size(), 128u);
}
