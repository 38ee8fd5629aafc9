// A Model with every processing page built from a settings record and the
// processing fields, as the page checks use it, and the comparison of one
// page group's creation order with its golden dump.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chain/processing_fields.h"
#include "chain/settings_store.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "pages/page_creator.h"
#include "pages/pass_api.h"

// Every pass kind, in the order a case walks them.
inline constexpr PassKind kAllPasses[] = {PassKind::Load, PassKind::Store, PassKind::State, PassKind::Status};

namespace kvtest {

// The pass host of the page tests: its block size choice is what the passes
// read when the Model has no latency page. Select sets the choice the passes
// read either way (the latency widget when the Model has one).
class BlockSizeHost : public PassHost {
public:
    explicit BlockSizeHost(int32_t initial = 9) : choice(initial) {}
    int32_t choice;
    int32_t BlockSizeChoice() const override { return choice; }
    void Select(Model& model, int32_t value) {
        choice = value;
        if (Widget* w = model.GetWidget(PARAM_QualityLatency_BlockSize)) pass_fields::load_number(w, value);
    }
};

struct BuiltPages {
    using StartAdjust = std::function<void(DspSettings&, ProcessingFields&)>;
    using ConfigAdjust = std::function<void(ConfigFields&)>;
    using SourcesAdjust = std::function<void(PageSources&)>;

    FakeModelHost host;
    std::unique_ptr<Model> model;
    std::unique_ptr<ModelPassDriver> passes;
    DspSettings* settings = create_settings_record();
    // P: the page fields the settings record holds (DspSettings::page_fields).
    ProcessingFields& fields = settings_page_fields(*settings);
    // C: the pages' own record (ConfigFields).
    std::unique_ptr<ConfigFields> config = std::make_unique<ConfigFields>();
    uint32_t index = 0;
    TextRecord section{};
    std::vector<PageContext::Made> made;

    // `adjust` and `adjust_config` change the settings and fields the pages
    // start from.
    // `adjust_sources` adds to what the pages are made from (meter store,
    // display histories).
    explicit BuiltPages(const StartAdjust& adjust = nullptr, bool show_deprecated = false,
                        const ConfigAdjust& adjust_config = nullptr, const SourcesAdjust& adjust_sources = nullptr) {
        if (adjust) adjust(*settings, fields);
        if (adjust_config) adjust_config(*config);
        model = std::make_unique<Model>(&host);
        passes = std::make_unique<ModelPassDriver>(*model);
        section.Init("Previous", nullptr);
        PageSources sources{settings, &fields, config.get(), show_deprecated};
        if (adjust_sources) adjust_sources(sources);
        made = create_processing_pages(*model, *passes, sources, index, section);
    }
    ~BuiltPages() {
        model.reset();
        destroy_settings_record(settings);
    }
    BuiltPages(const BuiltPages&) = delete;
    BuiltPages& operator=(const BuiltPages&) = delete;

    // The widget, or null when the pages made none with that identifier.
    Widget* W(int32_t id) const { return model->GetWidget(id); }
    // The widget, which must exist.
    Widget* Need(int32_t id) const {
        Widget* w = model->GetWidget(id);
        EXPECT_NE(w, nullptr) << identifier_name(id);
        return w;
    }
    FloatWidget* F(int32_t id) const { return dynamic_cast<FloatWidget*>(W(id)); }
    bool Shown(int32_t id) const {
        Widget* w = Need(id);
        return w && w->visible;
    }
    // Creation index in the Model; -1 when not made.
    int32_t At(int32_t id) const { return model->index_by_id[id]; }
    void Run(PassKind k) { passes->RunWalk(k); }
    // The fields follow the widgets and the enabled states settle (headings
    // and rules that read an enabled flag lag one state pass behind).
    void Sync() {
        Run(PassKind::Store);
        Run(PassKind::State);
        Run(PassKind::State);
    }
    std::string Key(int32_t id) const { return W(id) ? W(id)->GetKey() : ""; }
    std::string Name(int32_t id) const {
        const TextRecord* r = W(id) ? W(id)->GetNameRecord(0) : nullptr;
        return r ? r->SettingsFileName() : "";
    }
    std::string Section(int32_t id) const {
        const TextRecord* r = W(id) ? W(id)->GetSectionRecord(0) : nullptr;
        return r ? r->SettingsFileName() : "";
    }
};

// What every page-area rig shares: a Model with its passes over one settings
// record, and the widget accessors the checks use. A rig derives from it,
// sets its pass host and creates its groups in its own constructor.
struct PageRig {
    FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    std::unique_ptr<ModelPassDriver> passes = std::make_unique<ModelPassDriver>(*model);
    DspSettings* settings = create_settings_record();
    DspSettings& S = *settings;
    // P: the page fields the settings record holds (DspSettings::page_fields).
    ProcessingFields& P = settings_page_fields(*settings);
    // C: the pages' own record (ConfigFields).
    std::unique_ptr<ConfigFields> config = std::make_unique<ConfigFields>();
    ConfigFields& C = *config;
    uint32_t index = 0;
    TextRecord section{};
    std::vector<PageContext::Made> made;

    PageRig() = default;
    ~PageRig() {
        model.reset();
        destroy_settings_record(settings);
    }
    PageRig(const PageRig&) = delete;
    PageRig& operator=(const PageRig&) = delete;

    void Add(Widget* w) {
        w->Finish();
        model->AddWidget(w, static_cast<int32_t>(index++));
    }
    // The widget, which must exist.
    Widget* W(int32_t id) const {
        Widget* w = model->GetWidget(id);
        EXPECT_NE(w, nullptr) << identifier_name(id);
        return w;
    }
    FloatWidget* F(int32_t id) const { return dynamic_cast<FloatWidget*>(W(id)); }
    void Run(PassKind k) { passes->RunWalk(k); }
    // Sets a widget as a user would (the value only; no changed flag by a user).
    void Set(int32_t id, double v) { pass_fields::load_number(W(id), v); }
    double V(int32_t id) const { return pass_fields::widget_number(W(id)); }
    bool Enabled(int32_t id) const { return W(id)->enabled; }
    bool Visible(int32_t id) const { return W(id)->visible; }
    // Creation index in the Model; -1 when not made.
    int32_t At(int32_t id) const { return model->index_by_id[id]; }
    // Fields follow the widgets and the enabled states settle (headings that
    // copy a switch's flag lag one state pass).
    void Sync() {
        Run(PassKind::Store);
        Run(PassKind::State);
        Run(PassKind::State);
    }
};

// A setting a case sets, and a flag it expects.
struct Setting {
    int32_t id;
    double value;
};
struct Expect {
    int32_t id;
    bool value;
};

// Sets the widgets as a user would, then lets fields and states settle.
template <class Rig>
void apply_settings(Rig& r, const std::vector<Setting>& setup) {
    for (const Setting& s : setup) r.Set(s.id, s.value);
    r.Sync();
}

template <class Rig>
void expect_enabled(const Rig& r, const std::vector<Expect>& expected, const std::string& what) {
    for (const Expect& e : expected) EXPECT_EQ(r.Enabled(e.id), e.value) << what << ": " << identifier_name(e.id);
}

// Each listed widget starts with the opposite visibility and must end with
// the expected one after pass `k` alone.
template <class Rig>
void expect_visible_after(Rig& r, PassKind k, const std::vector<Expect>& expected, const std::string& what) {
    for (const Expect& e : expected) r.W(e.id)->SetVisible(!e.value);
    r.Run(k);
    for (const Expect& e : expected)
        EXPECT_EQ(r.Visible(e.id), e.value) << what << ": " << identifier_name(e.id) << " after pass "
                                            << pass_letter(k);
}

// The widget count a page group's data states (its `@count`, which the
// generator holds the group's creation to); -1 for a group the data has not.
inline int32_t stated_count(const char* group) {
    for (int32_t g = 0; g < generated_group_count(); ++g)
        if (std::strcmp(generated_groups()[g].name, group) == 0) return generated_groups()[g].stated_count;
    return -1;
}

// A page area's manifest lists every row of its groups' data that binds a
// field (a loop row once per instance), and no other row.
template <class IsOurs>
void expect_manifest_has_every_bound_row(const std::vector<FieldManifestEntry>& entries, IsOurs is_ours) {
    std::set<const PageRow*> listed, bound;
    for (const FieldManifestEntry& e : entries) listed.insert(e.row);
    for (int32_t g = 0; g < generated_group_count(); ++g) {
        const GeneratedGroup& group = generated_groups()[g];
        if (!is_ours(group.name)) continue;
        for (int32_t k = 0; k < group.row_count; ++k)
            if (const char* f = group.rows[k].field; f && std::strcmp(f, "-") != 0) bound.insert(&group.rows[k]);
    }
    ASSERT_FALSE(bound.empty()) << "no bound rows in these groups' data";
    EXPECT_EQ(listed, bound) << "the manifest and the bound rows of the page data differ";
}

// The round trip over every bound setting of a page area: each widget takes
// a value of its own range other than its start, the store pass writes it to
// the widget's own field (no two widgets share one), a second store changes
// nothing, the load pass brings every value back after the widgets were
// overwritten, and load then store changes nothing. `before_store` runs
// between setting the widgets and the first store (rules that tie one
// widget to another). Curve records are compared as 256 floats.
template <class Rig>
void expect_bound_round_trip(Rig& r, const std::vector<FieldManifestEntry>& entries,
                             const std::function<void()>& before_store = nullptr) {
    std::set<const void*> fields;
    uint32_t k = 0;
    for (const FieldManifestEntry& e : entries) {
        EXPECT_TRUE(fields.insert(e.address).second) << identifier_name(e.id) << " shares its field";
        Widget* w = r.W(e.id);
        const double frac = 0.17 + 0.66 * std::fmod(++k * 0.6180339887, 1.0);
        if (auto* f = dynamic_cast<FloatWidget*>(w)) {
            EXPECT_EQ(e.type, 'f') << identifier_name(e.id);
            f->SetValue(static_cast<float>(f->minimum + (f->maximum - f->minimum) * frac));
        } else if (auto* n = dynamic_cast<IntWidget*>(w)) {
            n->SetValue(n->minimum + static_cast<int64_t>(static_cast<double>(n->maximum - n->minimum) * frac));
        } else if (auto* en = dynamic_cast<EnumWidget*>(w)) {
            OptionList* list = en->GetOptionList();
            ASSERT_NE(list, nullptr) << identifier_name(e.id);
            int32_t i = static_cast<int32_t>(frac * list->Count()) % list->Count();
            if (list->At(i).value == en->value) i = (i + 1) % list->Count();
            en->SetValue(list->At(i).value);
        } else if (auto* bw = dynamic_cast<BoolWidget*>(w)) {
            EXPECT_EQ(e.type, 'b') << identifier_name(e.id);
            bw->SetValue(bw->value ? 0 : 1);
        }
    }
    if (before_store) before_store();
    std::vector<double> set;
    for (const FieldManifestEntry& e : entries) set.push_back(r.V(e.id));
    r.Run(PassKind::Store);
    auto snapshot = [&]() {
        std::vector<std::vector<uint8_t>> bytes;
        for (const FieldManifestEntry& e : entries) {
            const auto* p = static_cast<const uint8_t*>(e.address);
            bytes.emplace_back(p, p + (e.type == 'r' ? sizeof(float) * 256 : e.size));
        }
        return bytes;
    };
    const auto stored = snapshot();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].type == 'f') {
            EXPECT_EQ(*static_cast<const float*>(entries[i].address), static_cast<float>(set[i]))
                << identifier_name(entries[i].id);
        }
    auto expect_unchanged = [&](const char* what) {
        const auto now = snapshot();
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_TRUE(now[i] == stored[i]) << what << ": " << identifier_name(entries[i].id);
    };
    r.Run(PassKind::Store);
    expect_unchanged("a second store changed the field");
    for (const FieldManifestEntry& e : entries) {
        Widget* w = r.W(e.id);
        if (auto* f = dynamic_cast<FloatWidget*>(w)) f->SetValue(f->value == f->minimum ? f->maximum : f->minimum);
        else if (auto* n = dynamic_cast<IntWidget*>(w)) n->SetValue(n->value == n->minimum ? n->maximum : n->minimum);
        else if (auto* bw = dynamic_cast<BoolWidget*>(w)) bw->SetValue(bw->value ? 0 : 1);
        else if (auto* en = dynamic_cast<EnumWidget*>(w)) en->SetValue(en->value + 1000);
    }
    r.Run(PassKind::Load);
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].type != 'r') {
            EXPECT_EQ(r.V(entries[i].id), set[i]) << identifier_name(entries[i].id);
        }
    r.Run(PassKind::Store);
    expect_unchanged("load then store changed the field");
}

// Compares the creation order of the `count` widgets from `first_id` on with
// tests/pages/golden/<group>.tsv, indices counted from the group's first
// widget (so groups added before it leave the dump alone). With
// KV_UPDATE_GOLDEN set, writes the file instead and skips.
template <class Pages>
void expect_group_golden(const Pages& b, int32_t first_id, int32_t count, const std::string& group) {
    const int32_t first = b.At(first_id);
    ASSERT_GE(first, 0) << group;
    ASSERT_LE(static_cast<size_t>(first + count), b.made.size()) << group;
    std::vector<PageContext::Made> page(b.made.begin() + first, b.made.begin() + first + count);
    std::stringstream in_dump(dump_creation_order(*b.model, static_cast<uint32_t>(first), page)), rebased;
    std::string line;
    while (std::getline(in_dump, line)) {
        if (!line.empty() && line[0] != '#') {
            const size_t tab = line.find('\t');
            line = std::to_string(std::stoi(line.substr(0, tab)) - first) + line.substr(tab);
        }
        rebased << line << '\n';
    }
    const std::string path = std::string(KV_PAGES_GOLDEN_DIR) + "/" + group + ".tsv";
    if (std::getenv("KV_UPDATE_GOLDEN")) {
        std::ofstream(path) << rebased.str();
        GTEST_SKIP() << "golden written";
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(rebased.str(), s.str()) << group;
}

// name -> number of data/identifiers.tsv.
inline std::map<std::string, int32_t> read_identifier_table() {
    std::map<std::string, int32_t> table;
    std::ifstream in(KV_IDENTIFIERS_TSV);
    EXPECT_TRUE(in) << KV_IDENTIFIERS_TSV;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string name = line.substr(tab + 1);
        while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
        table[name] = std::stoi(line.substr(0, tab));
    }
    return table;
}

// What every row of every page must satisfy, whatever its group: a single
// row's identifier has the number data/identifiers.tsv gives its name; its
// declared range is not upside down; a row bound to a settings field starts
// inside its declared range (or on a special end such as "off") and, for a
// drop-down with a fixed option list, on one of its options; and a group
// makes exactly the widgets it declares, loops expanded (the web, I/O and
// stream group's count depends on the instance and is checked by its own
// tests). Offenders are listed together.
// `made` lists the rows of the widgets from creation index `first` on.
// Returns the count of bound rows whose start values were checked.
inline size_t expect_page_rules(const Model& model, const std::vector<PageContext::Made>& made, size_t first = 0) {
    const std::map<std::string, int32_t> table = read_identifier_table();
    EXPECT_GT(table.size(), 5000u);
    size_t bound_rows = 0;
    std::vector<std::string> offenders;
    auto offend = [&](const Widget* w, const std::string& what) {
        offenders.push_back(std::string(identifier_name(w->id)) + ": " + what);
    };
    std::map<const GeneratedGroup*, int32_t> made_by_group;
    auto group_of = [](const PageRow* row) -> const GeneratedGroup* {
        for (int32_t g = 0; g < generated_group_count(); ++g) {
            const GeneratedGroup& group = generated_groups()[g];
            if (row >= group.rows && row < group.rows + group.row_count) return &group;
        }
        return nullptr;
    };
    EXPECT_EQ(first + made.size(), model.widgets.size());
    if (first + made.size() != model.widgets.size()) return 0;
    for (size_t k = 0; k < made.size(); ++k) {
        const Widget* w = model.widgets[first + k];
        if (!made[k].row) continue;
        const PageRow& row = *made[k].row;
        const GeneratedGroup* group = group_of(&row);
        if (group) ++made_by_group[group];
        // A loop's members take the numbers after its first (checked with
        // the keys); a single row's name holds its number in the table.
        if (made[k].band < 0) {
            const auto named = table.find(row.id_name);
            if (named == table.end()) offend(w, std::string(row.id_name) + " is not in data/identifiers.tsv");
            else if (named->second != w->id) offend(w, "number differs from data/identifiers.tsv");
        }
        // Start values come from the bound fields; rows without one (the
        // configuration the instance fills in, option lists made at run
        // time, displays) are left to their own tests.
        const bool bound = row.field && *row.field && std::strcmp(row.field, "-") != 0;
        if (!bound) continue;
        ++bound_rows;
        if (row.has_range && !(row.minimum <= row.maximum)) offend(w, "range upside down");
        // The range the page declares (a dB slider's floor or an "off" end
        // may lie beyond it in the widget): a start value beyond it is one
        // that no slider position gives, unless the value is a special end.
        auto outside = [&](double v) {
            return row.has_range && (v < row.minimum || v > row.maximum);
        };
        auto range_text = [&](double v) {
            return "starts at " + std::to_string(v) + " outside " + std::to_string(row.minimum) + ".." +
                   std::to_string(row.maximum);
        };
        if (const auto* f = dynamic_cast<const FloatWidget*>(w)) {
            if (!std::isfinite(f->value)) offend(w, "starts at a value that is not finite");
            else if (outside(f->value) && !f->SpecialTextFor(f->value)) offend(w, range_text(f->value));
        } else if (const auto* n = dynamic_cast<const IntWidget*>(w)) {
            if (outside(static_cast<double>(n->value))) offend(w, range_text(static_cast<double>(n->value)));
        } else if (const auto* e = dynamic_cast<const EnumWidget*>(w)) {
            // Lists made at run time (opts=none) are filled by their hooks.
            OptionList* list = e->GetOptionList();
            if (row.options && std::strcmp(row.options, "none") != 0) {
                bool listed = false;
                for (int32_t i = 0; list && i < list->Count(); ++i) listed = listed || list->At(i).value == e->value;
                if (!listed) offend(w, "starts at " + std::to_string(e->value) + ", not one of its options");
            }
        }
    }
    for (int32_t g = 0; g < generated_group_count(); ++g) {
        const GeneratedGroup& group = generated_groups()[g];
        if (!made_by_group.count(&group) || std::strcmp(group.name, "web_io_stream") == 0) continue;
        EXPECT_EQ(made_by_group[&group], group.stated_count) << group.name;
    }
    std::string list;
    for (const std::string& o : offenders) list += o + "\n";
    EXPECT_TRUE(offenders.empty()) << offenders.size() << " rows break the page rules:\n" << list;
    return bound_rows;
}

}  // namespace kvtest
