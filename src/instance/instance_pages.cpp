// The processing pages of an instance's Model (see instance_pages.h).
#include "instance/instance_pages.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "engine/parset.h"
#include "instance/instance_config.h"
#include "instance/instance_hear.h"
#include "instance/instance_rds_port.h"
#include "instance/preset_scheduler.h"
#include "model/builtin_languages.h"
#include "model/derived_settings.h"
#include "model/model.h"
#include "model/passes.h"
#include "model/text_record.h"
#include "model/widgets/cpu_core_list.h"
#include "pages/config_fields.h"
#include "pages/page_creator.h"
#include "pages/page_meters.h"
#include "pages/stream_pages.h"
#include "rds/fm_rds.h"
#include "settings/reset_menu.h"

namespace {

// What the passes hand to the parameter set.
class InstancePassHost : public PassHost {
public:
    InstancePassHost(DspSettings* settings, ConfigFields* config, ParSet* parset)
        : settings_(settings), config_(config), parset_(parset) {}

    // The RDS pages drive the instance's encoder.
    RdsPagesPort* RdsPort() override { return parset_ ? &rds_port_ : nullptr; }

    // The RDS2 logo: the file (a name inside the upload folder, where the
    // template texts are looked up too) is read when the type or the name
    // changes, here on the settings side.
    void SetLogoTransfer(int32_t type, const char* file) override {
        if (!parset_ || !parset_->fm_rds) return;
        const std::string name = file ? file : "";
        if (type == logo_type_ && name == logo_file_) return;
        logo_type_ = type;
        logo_file_ = name;
        const std::string path = std::string(parset_->upload_folder) + name;
        parset_->fm_rds->SetLogoFile(type, name.empty() ? nullptr : path.c_str());
    }

    // A store holds the audio entry and the blocks of the parameter set while
    // it writes what they read (engine/settings_gate.h).
    void HoldProcessingForStore() override {
        if (parset_) parset_->settings_gate.BeginWrite();
    }
    // Before the audio side runs again, the stages the store switched on for
    // the first time get their modules (ChainContext::lazy_stages).
    void ReleaseProcessing() override {
        if (!parset_) return;
        parset_->BuildStagesSwitchedOn();
        parset_->settings_gate.EndWrite();
    }
    SettingsGate* Gate() { return parset_ ? &parset_->settings_gate : nullptr; }

    // The CPU page's processing threads and channel split (pass B ends here).
    void CommitThreadSettings() override {
        if (!config_ || !parset_) return;
        SettingsWrite write(&parset_->settings_gate);
        const SystemCpuFields& cpu = config_->sys_cpu;
        parset_->SetPendingThreads(cpu.threads, cpu.multicore != 0);
        parset_->CommitThreadSettings();
        // The latency, quality and CPU-limit choices: the audio entry sets
        // the blocks up again when one of them changed.
        parset_->SetFramingChoice(cpu.latency_block_size, cpu.quality, cpu.block_heavy, cpu.block_heavy_2048 != 0,
                                  cpu.block_heavy_vardekmask != 0);
    }

    // A settings load or a category reset asked for the level re-application:
    // the AGC starts again from its start gain.
    void ApplyLqllLevels(int32_t arg) override {
        if (parset_) parset_->ApplyLqllLevels(arg);
    }

    // The active presets: the preset store marks the processing preset a
    // user named (instance_config.h).
    void MarkActivePreset(int32_t category) override {
        if (store && config_) mark_active_preset(*store, config_->sys_overview, category);
    }
    PresetStore* store = nullptr;  // the instance's preset store (not owned)

    // The Hear choice (instance_hear.h): the switches become the points of
    // the selection before HearSelection::Update; after it the kept point
    // goes back to the switches and the Hear state is published.
    HearSelection* Hear() override {
        if (!settings_) return nullptr;
        hear_points_from_switches(*settings_, hear_);
        return &hear_;
    }
    void HearSelectionUpdated(HearSelection& hear) override {
        if (settings_ && config_) hear_points_to_switches(hear, *settings_, *config_);
    }
    // Before every pass: the Hear state (it also follows the Hear and
    // Difference buttons' enable setting) and "Show deprecated settings" as
    // the parameter set holds them now.
    void SyncSources(PassSources& sources) {
        if (!settings_ || !config_) return;
        hear_state_publish(hear_, *settings_, *config_);
        sources.show_deprecated = config_->sys_config.show_deprecated != 0;
        if (store) active_presets_to_fields(*store, config_->sys_overview);
        // The scheduler page's "Active" display shows the entry in force.
        if (parset_) config_->sys_sched.active_item = schedule_active_entry(*parset_);
    }
    // After pass B: the store keeps the active presets the pass stored, the
    // scheduler page's switches become the parameter set's file watch and
    // schedule, and the Processing page's post amplifier becomes the parameter
    // set's output gain (the frame work takes it at its next reconfiguration).
    void AfterStore() {
        if (store && config_) active_presets_from_fields(*store, config_->sys_overview);
        if (parset_ && config_) schedule_from_page(*parset_, config_->sys_sched);
        if (parset_ && settings_) {
            float& from = record_parts::page_fields(*settings_).repair.post_amp;
            const float post = std::atomic_ref<float>(from).load(std::memory_order_relaxed);
            // A factor of 0 .. 10 on its page, held within 0 .. 1,000 (+60 dB):
            // a file value far beyond it made float output infinite.
            std::atomic_ref<float>(parset_->output_gain)
                .store(std::isfinite(post) && post >= 0.0f ? std::min(post, 1000.0f) : 1.0f,
                       std::memory_order_relaxed);
        }
    }

    // Whether an RDS text template asked for track information since the
    // last call.
    bool TrackInfoAsked() {
        return parset_ && parset_->fm_rds && parset_->fm_rds->encoder &&
               parset_->fm_rds->encoder->TakeTrackInfoNotice();
    }

private:
    DspSettings* settings_;
    ConfigFields* config_;
    ParSet* parset_;
    InstanceRdsPort rds_port_{parset_};
    int32_t logo_type_ = -1;
    std::string logo_file_;
    HearSelection hear_;
};

}  // namespace

struct InstancePages {
    DspSettings* settings = nullptr;  // P is its page_fields
    ConfigFields* config = nullptr;   // C
    LevelMeters* meters = nullptr;    // the meter store the page meters read
    OldSamplesBank* bank = nullptr;   // the display histories the displays show
    ChainContext* chain = nullptr;    // the chain whose module displays the pages show
    std::unique_ptr<InstanceRdsTexts> rds_texts;  // the RDS display's texts
    TextRecord section{};
    uint32_t index = 0;
    std::unique_ptr<InstancePassHost> host;
    std::unique_ptr<ModelPassDriver> passes;
};

namespace {

void create_pages(Model& model) {
    auto* pages = static_cast<InstancePages*>(model.steps.context);
    if (!pages || !pages->settings || !pages->config) return;
    pages->passes = std::make_unique<ModelPassDriver>(model, pages->host.get());
    pages->index = static_cast<uint32_t>(model.widgets.size());
    pages->section.Init("FAKE DUMMY", nullptr);
    // The whole page list: every group and section marker in creation order;
    // the list itself records the end of the total settings range.
    // The creators' deprecated hide follows "Show deprecated settings" as the
    // parameter set holds it.
    const bool show_deprecated = pages->config->sys_config.show_deprecated != 0;
    PageSources sources{pages->settings, &record_parts::page_fields(*pages->settings), pages->config, show_deprecated};
    sources.meters = pages->meters;
    sources.bank = pages->bank;
    sources.chain = pages->chain;
    sources.rds_texts = pages->rds_texts.get();
    create_processing_pages(model, *pages->passes, sources, pages->index, pages->section);
}

// The pass driver of a Model whose pages were made here, else null.
ModelPassDriver* passes_of(const Model& model) {
    if (model.steps.create_all_pages != &create_pages) return nullptr;
    auto* pages = static_cast<InstancePages*>(model.steps.context);
    if (!pages || !pages->passes) return nullptr;
    if (pages->host) pages->host->SyncSources(pages->passes->sources);
    return pages->passes.get();
}

}  // namespace

InstancePages* instance_pages_new(DspSettings* settings, ConfigFields* config, ParSet* parset) {
    auto* pages = new InstancePages();
    pages->settings = settings;
    pages->config = config;
    pages->meters = parset ? parset->level_meters : nullptr;
    pages->bank = parset ? parset->old_samples_bank : nullptr;
    pages->chain = parset ? parset->chain_context : nullptr;
    pages->host = std::make_unique<InstancePassHost>(settings, config, parset);
    if (parset) pages->rds_texts = std::make_unique<InstanceRdsTexts>(parset);
    return pages;
}

void instance_pages_delete(InstancePages* pages) { delete pages; }

ModelBuildSteps instance_pages_build_steps(InstancePages* pages) {
    ModelBuildSteps steps;
    steps.create_all_pages = &create_pages;
    // The CPU preset lists the CPU page chooses from.
    steps.build_cpu_preset_lists = &build_cpu_preset_lists;
    // After all pages: the reset menu holds the pages of its table that exist.
    steps.build_reset_menu = &build_reset_menu;
    // The language setting offers the built-in languages after English.
    steps.builtin_language_names = builtin_languages().names;
    steps.builtin_language_count = builtin_languages().count;
    steps.context = pages;
    return steps;
}

void instance_pages_load_from_parset(Model& model) {
    if (ModelPassDriver* p = passes_of(model)) p->LoadFromParSet();
}

void instance_pages_store_to_parset(Model& model) {
    if (ModelPassDriver* p = passes_of(model)) {
        auto* pages = static_cast<InstancePages*>(model.steps.context);
        // The output gain taken after the pass belongs to the same write.
        SettingsWrite write(pages->host ? pages->host->Gate() : nullptr);
        p->StoreToParSet();
        if (pages->host) pages->host->AfterStore();
    }
}

void instance_pages_bind_chain(Model& model, ChainContext* chain) {
    if (model.steps.create_all_pages != &create_pages) return;
    auto* pages = static_cast<InstancePages*>(model.steps.context);
    if (!pages) return;
    pages->chain = chain;
    if (pages->passes) pages->passes->sources.chain = chain;
    for (Widget* w : model.widgets)
        if (w) bind_chain_display(*w, chain);
}

void instance_pages_set_preset_store(InstancePages* pages, PresetStore* store) {
    if (pages && pages->host) pages->host->store = store;
}

void instance_pages_update_enable_states(Model& model) {
    if (ModelPassDriver* p = passes_of(model)) p->UpdateEnableStates();
}

const char kRdsTrackInfoMessage[] =
    "RDS: a text template asks for the current track (\\W), which no media player supplies here; it sends "
    "nothing in its place.";

void instance_pages_update_status(Model& model, int32_t force) {
    ModelPassDriver* p = passes_of(model);
    if (!p) return;
    p->UpdateStatus(force != 0);
    // A text template that asks for track information: one message.
    auto* pages = static_cast<InstancePages*>(model.steps.context);
    if (pages->host && pages->host->TrackInfoAsked())
        model.AddMessage(kRdsTrackInfoMessage, kRdsTrackInfoMessageCode);
}

void instance_pages_refresh_statistics(Model& model) {
    if (passes_of(model)) refresh_stream_statistics(model);
}

bool instance_pages_update_deprecated(Model& model) {
    ModelPassDriver* p = passes_of(model);
    return p && p->UpdateDeprecatedSettings();
}

void instance_pages_commit_thread_settings(Model& model) {
    if (model.steps.create_all_pages != &create_pages) return;
    if (auto* pages = static_cast<InstancePages*>(model.steps.context); pages && pages->host)
        pages->host->CommitThreadSettings();
}

int32_t instance_pages_group_count(const Model& model) {
    const ModelPassDriver* p = passes_of(model);
    return p ? static_cast<int32_t>(p->Groups().size()) : 0;
}
