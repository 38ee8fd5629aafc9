// A Model with every processing page built from a settings record and the
// processing fields, as the page checks use it, and the comparison of one
// page group's creation order with its golden dump.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chain/settings_record.h"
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

    FakeModelHost host;
    std::unique_ptr<Model> model;
    std::unique_ptr<ModelPasses> passes;
    DspSettings* settings = DspSettings::Create();
    // P: the page fields the settings record holds (DspSettings::page_fields).
    ProcessingFields& fields = settings->page_fields;
    // C: the pages' own record (ConfigFields).
    std::unique_ptr<ConfigFields> config = std::make_unique<ConfigFields>();
    uint32_t index = 0;
    TextRecord section{};
    std::vector<PageContext::Made> made;

    // `adjust` and `adjust_config` change the settings and fields the pages
    // start from.
    explicit BuiltPages(const StartAdjust& adjust = nullptr, bool show_deprecated = false,
                        const ConfigAdjust& adjust_config = nullptr) {
        if (adjust) adjust(*settings, fields);
        if (adjust_config) adjust_config(*config);
        model = std::make_unique<Model>(&host);
        passes = std::make_unique<ModelPasses>(*model);
        section.Init("Previous", nullptr);
        made = create_processing_pages(*model, *passes, PageSources{settings, &fields, config.get(), show_deprecated}, index,
                                       section);
    }
    ~BuiltPages() {
        model.reset();
        DspSettings::Destroy(settings);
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
    std::unique_ptr<ModelPasses> passes = std::make_unique<ModelPasses>(*model);
    DspSettings* settings = DspSettings::Create();
    DspSettings& S = *settings;
    // P: the page fields the settings record holds (DspSettings::page_fields).
    ProcessingFields& P = settings->page_fields;
    // C: the pages' own record (ConfigFields).
    std::unique_ptr<ConfigFields> config = std::make_unique<ConfigFields>();
    ConfigFields& C = *config;
    uint32_t index = 0;
    TextRecord section{};
    std::vector<PageContext::Made> made;

    PageRig() = default;
    ~PageRig() {
        model.reset();
        DspSettings::Destroy(settings);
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
        if (entries[i].type == 'f')
            EXPECT_EQ(*static_cast<const float*>(entries[i].address), static_cast<float>(set[i]))
                << identifier_name(entries[i].id);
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
        if (entries[i].type != 'r') EXPECT_EQ(r.V(entries[i].id), set[i]) << identifier_name(entries[i].id);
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

}  // namespace kvtest
