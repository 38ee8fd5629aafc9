// The processing pages of an instance's Model (see instance_pages.h).
#include "instance/instance_pages.h"

#include <memory>

#include "chain/settings_record.h"
#include "model/model.h"
#include "model/passes.h"
#include "model/text_record.h"
#include "pages/page_creator.h"
#include "settings/reset_menu.h"

struct InstancePages {
    DspSettings* settings = nullptr;  // P is its page_fields
    TextRecord section{};
    uint32_t index = 0;
    std::unique_ptr<ModelPasses> passes;
};

namespace {

void create_pages(Model& model) {
    auto* pages = static_cast<InstancePages*>(model.steps.context);
    if (!pages || !pages->settings) return;
    pages->passes = std::make_unique<ModelPasses>(model);
    pages->index = static_cast<uint32_t>(model.widgets.size());
    pages->section.Init("FAKE DUMMY", nullptr);
    // The whole page list: every group and section marker in creation order;
    // the list itself records the end of the total settings range.
    create_processing_pages(model, *pages->passes, PageSources{pages->settings, &pages->settings->page_fields, false}, pages->index,
                            pages->section);
}

// The pass driver of a Model whose pages were made here, else null.
ModelPasses* passes_of(const Model& model) {
    if (model.steps.create_all_pages != &create_pages) return nullptr;
    auto* pages = static_cast<InstancePages*>(model.steps.context);
    return pages ? pages->passes.get() : nullptr;
}

}  // namespace

InstancePages* instance_pages_new(DspSettings* settings) {
    auto* pages = new InstancePages();
    pages->settings = settings;
    return pages;
}

void instance_pages_delete(InstancePages* pages) { delete pages; }

ModelBuildSteps instance_pages_build_steps(InstancePages* pages) {
    ModelBuildSteps steps;
    steps.create_all_pages = &create_pages;
    // After all pages: the reset menu holds the pages of its table that exist.
    steps.build_reset_menu = &build_reset_menu;
    steps.context = pages;
    return steps;
}

void instance_pages_load_from_parset(Model& model) {
    if (ModelPasses* p = passes_of(model)) p->LoadFromParSet();
}

void instance_pages_store_to_parset(Model& model) {
    if (ModelPasses* p = passes_of(model)) p->StoreToParSet();
}

void instance_pages_update_enable_states(Model& model) {
    if (ModelPasses* p = passes_of(model)) p->UpdateEnableStates();
}

void instance_pages_update_status(Model& model, int32_t force) {
    if (ModelPasses* p = passes_of(model)) p->UpdateStatus(force != 0);
}

bool instance_pages_update_deprecated(Model& model) {
    ModelPasses* p = passes_of(model);
    return p && p->UpdateDeprecatedSettings();
}

int32_t instance_pages_group_count(const Model& model) {
    const ModelPasses* p = passes_of(model);
    return p ? static_cast<int32_t>(p->Groups().size()) : 0;
}
