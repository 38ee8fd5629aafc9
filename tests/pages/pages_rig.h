// A Model with every processing page built from a settings record and the
// processing fields, as the page checks use it, and the comparison of one
// page group's creation order with its golden dump.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chain/settings_record.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/page_creator.h"
#include "pages/pass_api.h"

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

    FakeModelHost host;
    std::unique_ptr<Model> model;
    std::unique_ptr<ModelPasses> passes;
    DspSettings* settings = DspSettings::Create();
    // P: the page fields the settings record holds (DspSettings::page_fields).
    ProcessingFields& fields = settings->page_fields;
    uint32_t index = 0;
    TextRecord section{};
    std::vector<PageContext::Made> made;

    // `adjust` changes the settings and fields the pages start from.
    explicit BuiltPages(const StartAdjust& adjust = nullptr, bool show_deprecated = false) {
        if (adjust) adjust(*settings, fields);
        model = std::make_unique<Model>(&host);
        passes = std::make_unique<ModelPasses>(*model);
        section.Init("Previous", nullptr);
        made = create_processing_pages(*model, *passes, PageSources{settings, &fields, show_deprecated}, index,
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

// Compares the creation order of the `count` widgets from `first_id` on with
// tests/pages/golden/<group>.tsv, indices counted from the group's first
// widget (so groups added before it leave the dump alone). With
// KV_UPDATE_GOLDEN set, writes the file instead and skips.
inline void expect_group_golden(const BuiltPages& b, int32_t first_id, int32_t count, const std::string& group) {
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
