// The processing instance, its registry and its AutoSave thread (see instance.h).
#include "instance/instance.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "chain/chain_context.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "codec/codec_side_data.h"
#include "codec/nimbrel_output.h"
#include "dsp/analysis/old_samples_bank.h"
#include "dsp/filters/emphasis_settings.h"
#include "engine/engine_globals.h"
#include "engine/framework.h"
#include "engine/meter_store.h"
#include "engine/parset.h"
#include "instance/instance_build.h"
#include "instance/instance_on_air.h"
#include "instance/instance_pages.h"
#include "model/model.h"
#include "model/user_rights.h"
#include "model/derived_settings.h"
#include "model/widgets/dialog.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/message_list.h"
#include "pages/config_fields.h"
#include "pages/stream_codec.h"
#include "runtime/assert_handler.h"
#include "runtime/timed_locks.h"
#include "settings/preset_store.h"
#include "settings/settings_file.h"

// ---------------------------------------------------------------------------
// Registry

Instance* instance_registry_slot = nullptr;
// Valid from program load on, so the registry works before and without the
// program's own start-up.
pthread_mutex_t instance_registry_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

InstanceSlotState instance_slot_states[kInstanceSlots];

namespace {

void print_registry_timeout(int32_t index) {
    std::fprintf(stderr, "Could not get the correct model for instance %d (timeout of %dms expired)\n", index,
                 kRegistryLockMs);
}

}  // namespace

bool lock_instances() { return mutex_lock_ms(&instance_registry_mutex, kRegistryLockMs); }

Instance* get_instance_locked(int32_t index) {
    if (!lock_instances()) {
        print_registry_timeout(index);
        return nullptr;
    }
    Instance* instance = index == 0 ? instance_registry_slot : nullptr;
    if (!instance) pthread_mutex_unlock(&instance_registry_mutex);
    return instance;
}

// ---------------------------------------------------------------------------
// Hooks

namespace {

// Read by any thread that holds an instance; written by the settings code at
// start-up (and by tests).
std::atomic<bool (*)(Model&)> g_update_deprecated{nullptr};
std::atomic<void (*)(Model&, int32_t)> g_update_status{nullptr};
std::atomic<void (*)(Model&)> g_store_to_parset{nullptr};
std::atomic<void (*)(Model&)> g_update_enable_states{nullptr};
std::atomic<SettingsWriter> g_settings_writer{nullptr};

void enum_reset_action(Model& model, int32_t category, int32_t view) {
    // Kind 0: the base defaults, which also replace the stored values. (The
    // run-time defaults of kind 4 leave every setting whose run-time default
    // equals its base default as it is, so the choice changed nothing.)
    model_reset_category(&model, category, 0, 1, 1, view);
    if (Instance* instance = dynamic_cast<Instance*>(model.instance)) instance->UpdateParSetFromModel();
}

}  // namespace

ParSetUpdatePasses instance_page_update_passes() {
    ParSetUpdatePasses passes;
    passes.update_deprecated_settings = &instance_pages_update_deprecated;
    passes.update_status = &instance_pages_update_status;
    passes.store_to_parset = &instance_pages_store_to_parset;
    passes.update_enable_states = &instance_pages_update_enable_states;
    return passes;
}

void set_parset_update_passes(const ParSetUpdatePasses& passes) {
    g_update_deprecated.store(passes.update_deprecated_settings);
    g_update_status.store(passes.update_status);
    g_store_to_parset.store(passes.store_to_parset);
    g_update_enable_states.store(passes.update_enable_states);
}

ParSetUpdatePasses parset_update_passes() {
    ParSetUpdatePasses passes;
    passes.update_deprecated_settings = g_update_deprecated.load();
    passes.update_status = g_update_status.load();
    passes.store_to_parset = g_store_to_parset.load();
    passes.update_enable_states = g_update_enable_states.load();
    return passes;
}

void set_settings_writer(SettingsWriter writer) { g_settings_writer.store(writer); }
SettingsWriter settings_writer() { return g_settings_writer.load(); }

void install_enum_reset_action() { set_enum_reset_action(&enum_reset_action); }

// ---------------------------------------------------------------------------
// AutoSave clock

int64_t SystemAutoSaveClock::NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SystemAutoSaveClock::Wait(sem_t* sem, int32_t timeout_ms) {
    for (;;) {
        bool timed_out = false;
        const int result =
            timeout_ms == kAutoSaveQuietMs ? sem_wait_60s(sem, &timed_out) : sem_wait_ms(sem, timeout_ms, &timed_out);
        if (result == 0) return true;
        // A signal is neither a post nor the end of the quiet time.
        if (errno == EINTR) continue;
        return false;
    }
}

// ---------------------------------------------------------------------------
// Instance

namespace {

void init_recursive_mutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

}  // namespace

Instance::Instance()
    // Plain join, no restart after an exception; registered so that its nice
    // level can be set; default stack (the settings writer builds long texts).
    : autosave_thread(0, "Model AutoSave", [this] { AutoSaveLoop(); }, false, true, true) {
    init_recursive_mutex(&queue_mutex);
    init_recursive_mutex(&aux_mutex);
    sem_init(&autosave_sem, 0, 0);
    Reset();
    install_enum_reset_action();
    install_on_air_observer();
}

Instance::~Instance() {
    // A partly built instance is released as well.
    if (built || par_set || model || preset_store || user_rights) Shutdown();
    // The thread goes before the semaphore it waits on.
    autosave_thread.stop.store(true, std::memory_order_release);
    sem_post(&autosave_sem);
    autosave_thread.Stop();
    pthread_mutex_destroy(&queue_mutex);
    pthread_mutex_destroy(&aux_mutex);
    sem_destroy(&autosave_sem);
}

void Instance::Reset() {
    model_changed.store(false);
    bookkeeping_capacity = 4096;
    for (int32_t& counter : bookkeeping_counters) counter = 0;

    changed_widgets.clear();
    dc_wave_widgets.clear();
    dc_wave_redraw_flags.clear();
    for (std::vector<Widget*>& list : other_widget_lists) list.clear();
    queue_reserve = 0;

    par_set = nullptr;
    model = nullptr;
    owner_extra = nullptr;
    built = false;

    UserRights* rights = user_rights;
    user_rights = nullptr;
    delete rights;
}

Widget* Instance::WidgetById(int32_t id) const { return model ? model->GetWidget(id) : nullptr; }

void Instance::QueueChangedWidget(Widget* widget) {
    if (!mutex_lock_1s(&queue_mutex)) return;
    try {
        // A negative reserve is a length error, as for the vector itself.
        if (queue_reserve < 0) throw std::length_error("vector::reserve");
        changed_widgets.reserve(static_cast<size_t>(queue_reserve));
        changed_widgets.push_back(widget);
    } catch (...) {
        pthread_mutex_unlock(&queue_mutex);
        throw;
    }
    pthread_mutex_unlock(&queue_mutex);
}

void Instance::MarkWidgetChanged(int32_t pos) {
    if (pos < 0 || pos + 1 >= dc_wave_redraw_count) return;
    for (uint8_t* flags : dc_wave_redraw_flags) {
        if (!flags) continue;
        std::atomic_ref<uint8_t>(flags[pos]).store(1, std::memory_order_relaxed);
        std::atomic_ref<uint8_t>(flags[pos + 1]).store(1, std::memory_order_relaxed);
    }
}

void Instance::PostRequest(bool flag) {
    settings_dirty.store(flag);
    sem_post(&autosave_sem);
}

void Instance::UpdateParSetFromModel() {
    if (!model || !par_set) return;
    model_changed.store(false);
    const ParSetUpdatePasses passes = parset_update_passes();
    try {
        const bool deprecated = passes.update_deprecated_settings && passes.update_deprecated_settings(*model);
        if (!deprecated) {
            if (passes.update_status) passes.update_status(*model, 0);
            if (passes.store_to_parset) passes.store_to_parset(*model);
        }
        if (passes.update_enable_states) passes.update_enable_states(*model);
    } catch (const std::exception&) {
        set_last_error_text("Parset update by model");
    } catch (...) {
        std::fputs("Warning: Unhandleable exception encountered.\n", stderr);
        throw;
    }
}

void Instance::UpdateStatusSnapshot() {
    if (!par_set) return;
    const ParSet& ps = *par_set;
    const DspSettings* settings = ps.settings;
    // The status group of the settings record (byte 0: its on flag).
    const uint8_t* group = settings ? record_parts::status_group(*settings) : nullptr;
    const bool on = group && group[0];
    const bool curve_ok = ps.preemphasis_curve && ps.preemphasis_curve->emphasis >= 0;
    status_value = ps.status_number;
    status_flags[0] = on && (!group[1] || curve_ok);
    status_flags[1] = on && group[20];
    status_flags[2] = ps.status_flag_alt_source ? (settings && record_parts::status_alt_flag(*settings)) : false;
    status_flags[3] = on && group[4] && group[5];
    status_flags[4] = ps.status_header_byte != 0;
    status_flags[5] = ps.status_flag_last != 0;
}

bool Instance::CheckUserRight(int32_t sub_level_id, int32_t user_column, int32_t flag) {
    if (!user_rights) return false;
    return !user_rights->IsBlocked(user_column, sub_level_id, flag);
}

void Instance::UnregisterAndStopAutoSave() {
    // Unregister. The slot is cleared only under the registry mutex: a web
    // worker that holds the instance finishes its request first.
    if (!lock_instances()) {
        print_registry_timeout(index);
        pthread_mutex_lock(&instance_registry_mutex);
    }
    if (index == 0 && instance_registry_slot == this) instance_registry_slot = nullptr;
    pthread_mutex_unlock(&instance_registry_mutex);

    // The AutoSave thread (the post ends its wait at once).
    autosave_thread.stop.store(true, std::memory_order_release);
    sem_post(&autosave_sem);
    autosave_thread.Stop();
}

bool Instance::StopForExit() {
    if (!built || !par_set || par_set->save_enabled) return false;
    if (par_set->nimbrel_output && par_set->nimbrel_output->context()) return false;
    UnregisterAndStopAutoSave();
    par_set->StopThreads();
    return true;
}

void Instance::Shutdown() {
    UnregisterAndStopAutoSave();

    // The ParSet up to date and the last save. The store pass writes the
    // settings record that the collect and processing threads read, so they
    // stop first (the ParSet's destructor below would stop them anyway). The
    // store is still wanted: it runs the deprecated-settings conversion, whose
    // values the last save writes. Without saves (the file processor) nothing
    // reads the record after this, and the store pass is left out.
    if (par_set) {
        if (par_set->framework) par_set->framework->Stop();
        if (par_set->save_enabled) {
            UpdateParSetFromModel();
            SaveIfDirty(true);
        }
    }

    // The preset store.
    PresetStore* store = preset_store;
    preset_store = nullptr;
    built = false;
    delete store;

    // The ParSet: its destructor stops every thread it owns. The per-block
    // hook goes first: the codec output it calls goes after the Model.
    ParSet* parset = par_set;
    par_set = nullptr;
    if (parset) {
        parset->SetBlockHook(nullptr, nullptr);
        parset->SetWidgetChangeHook(nullptr, nullptr);
    }
    // The pages' codec stream output outlives the ParSet's codec side it drives.
    if (stream_codec) stream_codec->AttachCodec(nullptr);
    delete parset;
    delete meter_taps;
    meter_taps = nullptr;

    // The Model.
    Model* settings_model = model;
    model = nullptr;
    delete settings_model;
    instance_pages_delete(pages);
    pages = nullptr;
    StreamCodecOutput* codec = stream_codec;
    stream_codec = nullptr;
    delete codec;
    ConfigFields* config = config_fields;
    config_fields = nullptr;
    delete config;

    // The instance's own state back to its start.
    Reset();
}

bool Instance::SaveSettingsNow() {
    if (!par_set) return false;
    const char* path = par_set->paths ? par_set->paths->settings_file : nullptr;
    const SettingsWriter writer = settings_writer();
    // Cleared first, so that a change made while the file is written marks the
    // instance dirty again; a failed write leaves it dirty.
    settings_dirty.store(false);
    const bool saved = writer && path && path[0] && writer(*this, path);
    if (!saved) settings_dirty.store(true);
    return saved;
}

bool Instance::SaveIfDirty(bool clear) {
    if (!par_set || !par_set->save_enabled) return false;
    if (clear) par_set->save_enabled = 0;
    // Only a changed instance is written.
    if (!settings_dirty.load()) return false;
    return SaveSettingsNow();
}

void Instance::AutoSaveLoop() {
    SystemAutoSaveClock system_clock;
    AutoSaveClock& clock = autosave_clock ? *autosave_clock : system_clock;
    // When the instance became dirty (ms on the clock; -1 while clean).
    int64_t dirty_since = -1;

    for (;;) {
        if (autosave_thread.StopRequested()) return;
        const bool posted = clock.Wait(&autosave_sem, kAutoSaveQuietMs);
        if (autosave_thread.StopRequested()) return;

        if (!settings_dirty.load()) {
            dirty_since = -1;
            continue;
        }
        if (posted) {
            // A change restarts the quiet minute. Changes that keep coming do
            // not put the save off for longer than kAutoSaveMaxDeferMs.
            const int64_t now = clock.NowMs();
            if (dirty_since < 0) dirty_since = now;
            if (now - dirty_since < kAutoSaveMaxDeferMs) continue;
        }

        // A quiet minute (or a long run of changes) with the instance dirty.
        if (par_set && par_set->save_enabled) {
            autosave_attempts.fetch_add(1);
            if (SaveSettingsNow()) autosave_successes.fetch_add(1);
        } else {
            // Saving is off: the change is dropped from the AutoSave's view.
            settings_dirty.store(false);
        }
        // A failed save is tried again after the next quiet minute, or once
        // the changes have gone on for kAutoSaveMaxDeferMs from now.
        dirty_since = settings_dirty.load() ? clock.NowMs() : -1;
    }
}

// ---- ModelHost --------------------------------------------------------------------

bool Instance::GlobalBypass() const {
    const DspSettings* settings = par_set ? par_set->settings : nullptr;
    if (!settings) return false;
    // The store pass writes the byte while other threads read it.
    auto& bypass = const_cast<uint8_t&>(record_parts::page_fields(*settings).bypass);
    return (std::atomic_ref<uint8_t>(bypass).load(std::memory_order_relaxed) & 1) != 0;
}

void Instance::WarningState(WarningConditions& out) const {
    const LevelMeters* meters = par_set ? par_set->level_meters : nullptr;
    if (!meters) return;
    const auto flag = [](const std::atomic<uint8_t>& f) { return f.load(std::memory_order_relaxed) != 0; };
    out.agc = flag(meters->agc_flag);
    out.noise_gate = flag(meters->noise_gate_flag);
    out.bs412_ac = flag(meters->bs412_flag);
    out.high_cpu = flag(meters->high_load_flag);
    out.low_input = flag(meters->low_input_flag);
}

const char* Instance::HearStageName(int32_t stage) const { return hear_stage_name(stage); }
float Instance::DisplayDelay(int32_t) const {
    if (!par_set) return 0.0f;
    // Written by the audio entry at a rate set-up.
    auto& total = const_cast<int32_t&>(par_set->latency_total);
    auto& rate = const_cast<float&>(par_set->input_rate);
    const int32_t samples = std::atomic_ref<int32_t>(total).load(std::memory_order_relaxed);
    const float hz = std::atomic_ref<float>(rate).load(std::memory_order_relaxed);
    if (!(hz > 0.0f) || samples <= 0) return 0.0f;
    // Both channels are counted; the display histories keep ten seconds.
    return std::min(0.5f * static_cast<float>(samples) / hz, 9.0f);
}

namespace {

// What the status texts read of a running instance: the time-pulse record
// of its codec stream output (the GPS stamper's state), when it has one.
class InstanceStatusSource : public StatusSource {
public:
    explicit InstanceStatusSource(StreamCodecOutput* codec) : codec_(codec) {}
    bool PulseStatus(PulseRecord& record) override {
        if (!codec_) return false;
        // The block lock keeps the codec (and its side data) as it is while
        // it is read; the applies that make it hold the same lock.
        std::lock_guard<std::recursive_mutex> hold(codec_->BlockLock());
        NimbrelOutput* output = codec_->codec();
        nimbrel::CodecSideData* side = output ? output->side_data() : nullptr;
        if (!side) return false;
        const nimbrel::GpsPulseSnapshot p = side->pulse();
        record.state = p.state;
        record.has_time_stamps = p.has_time_stamps;
        record.status[0] = p.synchronised;
        record.pulse_second = p.pulse_second;
        record.stamp_second = p.stamp_second;
        record.encoder_offset = p.mean_offset;
        record.sample_offset = p.sample_rate;
        return true;
    }

private:
    StreamCodecOutput* codec_;
};

}  // namespace

void Instance::UpdateStatusTexts() {
    if (!model) return;
    InstanceStatusSource source(stream_codec);
    update_status_texts(*model, source);
}

void Instance::UpdateWarnings(int32_t view) {
    if (!model) return;
    if (auto* notice = dynamic_cast<DialogWidget*>(model->GetWidget(ID_WARNMINI_NEWVERSION)))
        notice->SetShownInViews(view, show_update_notice && !notice->message.empty());
    model->UpdateWarnings(view);
    // A background failure (a meter that met a value that is not a number, an
    // unknown widget asked for, a failed upload) reaches the user through the
    // message list: each new text once, a repeat of the same text counted.
    const LastError error = last_error();
    if (!error.text.empty() && (error.text != shown_error_text || error.count != shown_error_count)) {
        shown_error_text = error.text;
        shown_error_count = error.count;
        // A code of its own per report: the same text again counts up its entry.
        model->AddMessage(error.text.c_str(), 1000 + (error.count & 0xFFFF));
    }
}

void Instance::MarkSettingsDirty() {
    user_changes.fetch_add(1);
    model_changed.store(true);
    settings_dirty.store(true);
    sem_post(&autosave_sem);
}

int32_t Instance::NetworkInterfaceCount() {
    if (!par_set || !par_set->nimbrel_output) return 0;
    return par_set->nimbrel_output->RefreshInterfaces();
}

bool Instance::NetworkInterfaceAddress(int32_t i, std::string& name, std::string& address, std::string& other) {
    name.clear();
    address.clear();
    other.clear();
    if (!par_set || !par_set->nimbrel_output || i < 0 || i >= par_set->nimbrel_output->InterfaceCount()) return false;
    const nimbrel::NetworkInterface found = par_set->nimbrel_output->InterfaceAt(i);
    name = found.name;
    address = found.ipv4;
    other = found.ipv6;
    return true;
}

// The language files (".kvl") live in the settings folder's language folder,
// next to the preset and upload folders: "<settings base>.languages/".
std::string Instance::LanguageFolder() const {
    if (!par_set || !par_set->settings_base[0]) return std::string();
    return std::string(par_set->settings_base, strnlen(par_set->settings_base, sizeof par_set->settings_base)) +
           ".languages/";
}

bool Instance::IsDulmEdition() const { return edition_dulm; }

// ---- ActionLockHost ------------------------------------------------------------------

bool Instance::LockAction() { return par_set && par_set->LockAction(); }

void Instance::UnlockAction() {
    if (par_set) par_set->UnlockAction();
}
