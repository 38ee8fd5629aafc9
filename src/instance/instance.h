// Instance: one processing instance as the rest of the program holds it.
//
// The instance owns the parameter set (ParSet: the engine and every value the
// processing reads), the settings model (Model: pages and widgets), the preset
// store and the user-rights tree, and keeps the bookkeeping between the two
// sides that touch the same settings:
//  - `model_changed`: a widget changed since the ParSet was last brought up to
//    date (UpdateParSetFromModel clears it);
//  - `settings_dirty`: the settings differ from the settings file; the
//    "Model AutoSave" thread writes the file after a quiet minute;
//  - the queue of changed widgets and the status snapshot for the pages.
//
// The web workers find the instance only through the registry
// (get_instance_locked), whose recursive mutex serialises every use of the
// Model with the build's registration and the shutdown's unregistration.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "instance/instance_build.h"  // InstanceBuildOptions
#include "model/model.h"            // ModelHost
#include "model/widgets/button_widget.h"  // ActionLockHost
#include "model/list_rows.h"          // ListRowHost
#include "model/widgets/preset_widget.h"  // PresetBrowserHost
#include "pages/buttons_page_host.h"     // ButtonsPageHost
#include "pages/stream_pages_host.h"     // StreamPagesHost
#include "runtime/kv_thread.h"

class ChainContext;
class ParSet;
class Model;
class Widget;
struct PresetStore;
class UserRights;
class StreamCodecOutput;
class Instance;
struct InstancePages;
struct ConfigFields;
struct HistoryTaps;

// ---------------------------------------------------------------------------
// Hooks of the settings code (installed by it; the defaults are stand-ins)

// The synchronisation passes of the Model that UpdateParSetFromModel runs. A
// null entry is skipped (update_deprecated_settings null counts as false). The
// passes may throw standard exceptions.
struct ParSetUpdatePasses {
    bool (*update_deprecated_settings)(Model& model) = nullptr;  // Model::UpdateDeprecatedSettings
    void (*update_status)(Model& model, int32_t argument) = nullptr;  // Model::UpdateStatus
    void (*store_to_parset)(Model& model) = nullptr;            // Model::StoreToParSet
    void (*update_enable_states)(Model& model) = nullptr;       // Model::UpdateEnableStates
};
void set_parset_update_passes(const ParSetUpdatePasses& passes);
ParSetUpdatePasses parset_update_passes();
// The passes over the instance's processing pages (instance_pages.h), as the
// program installs them.
ParSetUpdatePasses instance_page_update_passes();

// Writes all settings of the instance (category ID_SAVE_TOTALINI) into the
// file `path` without rescanning the preset store; true when the file is in
// place. The settings code installs the real writer; without one every save
// fails (and the instance stays dirty).
using SettingsWriter = bool (*)(Instance& instance, const char* path);
void set_settings_writer(SettingsWriter writer);
SettingsWriter settings_writer();

// Installs the reset-menu action of the enum widgets (set_enum_reset_action):
// resets the chosen category of the Model (arguments 0, 1, 1 and the view) and
// brings the instance's ParSet up to date. Instance::Instance calls it.
void install_enum_reset_action();

// ---------------------------------------------------------------------------
// AutoSave timing

// The clock and the wait of the AutoSave loop, replaceable for tests.
class AutoSaveClock {
public:
    virtual ~AutoSaveClock() = default;
    // Milliseconds on a steady clock.
    virtual int64_t NowMs() = 0;
    // Waits on `sem` at most `timeout_ms`; true when the semaphore was taken
    // (posted), false on time-out.
    virtual bool Wait(sem_t* sem, int32_t timeout_ms) = 0;
};

// The real one: CLOCK_MONOTONIC and the engine's timed semaphore waits.
class SystemAutoSaveClock : public AutoSaveClock {
public:
    int64_t NowMs() override;
    bool Wait(sem_t* sem, int32_t timeout_ms) override;
};

constexpr int32_t kAutoSaveQuietMs = 60000;        // a minute without a change
constexpr int64_t kAutoSaveMaxDeferMs = 300000;    // dirty this long: save even while changes go on

// ---------------------------------------------------------------------------
// Registry slot state

// Per registry slot: two 16-bit values; bit 0 of `current` marks the instance
// active.
class InstanceSlotState {
public:
    virtual ~InstanceSlotState() = default;
    virtual bool Changed() const { return current != saved; }
    virtual void Revert() { current = saved; }
    virtual void Accept() { saved = current; }
    virtual void Set(uint32_t value) {
        current = static_cast<uint16_t>(value);
        saved = static_cast<uint16_t>(value);
    }
    uint16_t current = 0;
    uint16_t saved = 0;
};

constexpr int32_t kInstanceSlots = 1;
extern InstanceSlotState instance_slot_states[kInstanceSlots];

// ---------------------------------------------------------------------------
// Instance

class Instance : public ModelHost,
                 public ActionLockHost,
                 public ButtonsPageHost,
                 public StreamPagesHost,
                 public ListRowHost {
public:
    // Defaults, mutexes and semaphore; the AutoSave thread object is made but
    // not started; then Reset. Also installs the enum reset action.
    Instance();
    // Shutdown first when built; then releases the mutexes, the semaphore and
    // the thread object.
    ~Instance() override;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Builds the processing side and registers the instance (instance_build.cpp).
    bool Build(const InstanceBuildOptions& options);

    // Back to the unbuilt state (does not delete the ParSet or the Model).
    void Reset();

    ParSet* GetParSet() const { return par_set; }
    Model* GetModel() const { return model; }
    // The widget of `id`, null without Model or widget.
    Widget* WidgetById(int32_t id) const;

    // Appends the widget to `changed_widgets` (queue mutex, 1 s limit; without
    // the mutex nothing is queued). The caller sets the widget's queued flag.
    void QueueChangedWidget(Widget* widget);
    // Raises redraw flags `pos` and `pos` + 1 of every DC-wave widget (processing
    // threads, no lock).
    void MarkWidgetChanged(int32_t pos);
    // settings_dirty = flag; posts the AutoSave semaphore once.
    void PostRequest(bool flag);
    // Brings the ParSet up to date from the Model (the synchronisation passes).
    void UpdateParSetFromModel() override;
    // Copies the status snapshot from the ParSet.
    void UpdateStatusSnapshot();
    // The view preparation of a web request, before the widgets are read:
    // the status texts (uptime, logo status, MPX range, time pulse).
    void UpdateStatusTexts();
    // Then, after the control tick: the new-version notice, the warnings of
    // `view` (opened and closed with their conditions) and a new last-error
    // text, which goes into the message list once.
    void UpdateWarnings(int32_t view);
    // True when the user column may NOT change the sub-level.
    bool CheckUserRight(int32_t sub_level_id, int32_t user_column, int32_t flag);
    // Unregisters, stops the AutoSave thread, final save, releases everything.
    void Shutdown();
    // The end of a process that leaves its memory to the system: when the
    // release of the built instance would write nothing (no final save, no
    // codec stream ever made, whose senders close their sockets in order),
    // unregisters it and stops and joins every thread it owns, frees nothing
    // and returns true; the instance must then not be used again (deleting it
    // still releases everything). Otherwise changes nothing and returns false:
    // Shutdown is the way out.
    bool StopForExit();
    // For a run whose displays nobody can look at (the file processor without
    // its web interface): from the next rate set-up on, the engine writes only
    // the sample history the level meters read (the composite) and none of the
    // display histories. The output does not change. Call before the first
    // frame goes in.
    void FeedMeterHistoryOnly();

    // Body of the "Model AutoSave" thread; returns when the thread's stop flag
    // is set.
    void AutoSaveLoop();
    // Writes all settings into the settings file of the paths record through the
    // settings writer. `settings_dirty` is cleared before the write (a change
    // during the write sets it again) and set again when the write fails.
    // False without a ParSet, paths or writer. The callers check the ParSet's
    // save-enabled flag.
    bool SaveSettingsNow();
    // When the ParSet's save-enabled flag is set (clearing it when `clear` is
    // set) and the settings differ from the file, writes all settings into the
    // settings file of the paths record. True when a file was written.
    bool SaveIfDirty(bool clear);
    // Loads the settings file `settings_file` into all settings (after a reset
    // of the audio and FM settings when `reset` is set), then applies the
    // interface override file ".kv.gui_override" of the working folder and
    // refreshes the status snapshot. Returns the load's result
    // (instance_settings.cpp).
    int32_t ReadGuiOverride(const char* settings_file, bool pass_on, bool reset);

    // ---- ModelHost ----------------------------------------------------------------
    bool GlobalBypass() const override;
    // Sets model_changed and settings_dirty, posts the AutoSave semaphore.
    void MarkSettingsDirty() override;
    int32_t NetworkInterfaceCount() override;
    bool NetworkInterfaceAddress(int32_t i, std::string& name, std::string& address,
                                 std::string& other) override;
    std::string LanguageFolder() const override;
    bool IsDulmEdition() const override;
    // The warning flags that the meter store keeps (AGC, noise gate, BS.412,
    // processor load, low input, buffers, control keys).
    void WarningState(WarningConditions& out) const override;
    const char* HearStageName(int32_t stage) const override;
    // The processing delay in seconds: the displays of every view show the
    // input as it was when its processed form leaves the program.
    float DisplayDelay(int32_t view) const override;

    // ---- ButtonsPageHost (instance_buttons_page.cpp) ----------------------------------
    bool UpdateNotice() const override { return show_update_notice; }
    void SetUpdateNotice(bool on) override { show_update_notice = on; }
    // The preset store's browser text; empty without a store.
    std::string SelectedPresetText() const override;
    void SetSelectedPresetText(const std::string& text) override;
    Model* PageModel() override { return model; }
    ConfigFields* ConfigValues() override { return config_fields; }
    // clear_recent_presets on the instance's store; false without one.
    bool ClearRecentPresets() override;
    // Multiband Compressor 1 settings onto Multiband Compressor 2 (copy_multiband_settings).
    void CopyMultibandSettings() override;
    // The band-count questions' answers (update_band_count): "Yes" gives the
    // section the default crossover frequencies of its new band count, "No"
    // keeps them.
    void AnswerBandQuestion(int32_t kind, bool yes) override;
    // reset_medians on the ParSet's chain context (instance_config.cpp).
    bool ResetMedians() override;
    // The preset list of the pages over the instance's preset store
    // (instance_preset_browser.cpp); made when the pages first ask.
    PresetBrowserHost* PresetBrowser() override;
    std::unique_ptr<PresetBrowserHost> preset_browser;

    // ---- StreamPagesHost (instance_stream.cpp) -----------------------------------------
    // The codec stream output made with the ParSet's codec side; null without one.
    StreamCodecLink* StreamCodec() override;
    // True unless the ".kv.dulm2" edition marker was found at start-up.
    bool FmOutputEnabled() const override;
    // The ParSet's processing rate (oversampling x input rate).
    float ProcessingSampleRate() const override;

    // ---- ListRowHost (instance_stream.cpp) ----------------------------------------------
    int32_t* CurrentScheduleEntry() override;
    // The codec output's copy of a destination follows the destination list.
    void ClearTargetSlot(int32_t row) override;
    void CopyTargetSlot(int32_t from, int32_t to) override;

    // ---- ActionLockHost ------------------------------------------------------------
    // ParSet::LockAction / UnlockAction; false without a ParSet.
    bool LockAction() override;
    void UnlockAction() override;

    // ---- Fields --------------------------------------------------------------------
    int32_t index = 0;
    bool single_instance = true;
    std::atomic<bool> model_changed{false};
    int32_t status_value = 0;
    bool status_flags[6] = {};
    bool show_update_notice = true;
    // The settings file that "Save settings" of the web interface writes: the
    // regular file the run read its settings from (empty: none, and the save
    // is refused). Read and written under the registry lock.
    std::string settings_save_path;
    // The web interface's password for changes as an Argon2 hash in the
    // encoded form ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"); empty: no
    // password, every admitted client may change settings. The password
    // itself is never kept.
    std::string web_password_hash;
    PresetStore* preset_store = nullptr;
    UserRights* user_rights = nullptr;
    float web_font_sizes[6] = {6.0f, 10.0f, 12.0f, 14.0f, 12.0f, 7.0f};
    int32_t web_blocks_per_line = 3;
    ParSet* par_set = nullptr;
    // The pages' own record (pages/config_fields.h: RDS, codec stream, BUTTONS
    // and system page values), made with the ParSet's settings record; the
    // pages bind it as C. Deleted after the ParSet, the Model and the codec
    // stream output, which read it.
    ConfigFields* config_fields = nullptr;
    Model* model = nullptr;
    // The processing pages made into `model` (instance_pages.h); deleted after it.
    InstancePages* pages = nullptr;
    // The codec stream output of the stream pages, made where the ParSet's
    // codec side is made; its settings comparison runs once per processed
    // block through the ParSet's block hook. Deleted after the ParSet and the
    // Model (null without a codec side).
    StreamCodecOutput* stream_codec = nullptr;
    // The taps of FeedMeterHistoryOnly (owned; null until it is called),
    // deleted after the ParSet that points at them.
    HistoryTaps* meter_taps = nullptr;
    bool built = false;
    int32_t queue_reserve = 0;
    std::vector<Widget*> changed_widgets;  // not owned
    std::vector<Widget*> dc_wave_widgets;  // not owned; each DC-wave widget adds itself
    // Redraw-flag arrays of the DC-wave widgets (parallel to dc_wave_widgets;
    // not owned), written by MarkWidgetChanged.
    std::vector<uint8_t*> dc_wave_redraw_flags;
    int32_t dc_wave_redraw_count = 0;  // bytes in each of those arrays
    pthread_mutex_t queue_mutex;  // recursive; guards changed_widgets
    pthread_mutex_t aux_mutex;    // recursive
    sem_t autosave_sem;
    KV_Thread autosave_thread;
    std::atomic<bool> settings_dirty{false};

    // Bookkeeping that Reset clears (read by code outside the instance).
    int32_t bookkeeping_capacity = 4096;
    int32_t bookkeeping_counters[12] = {};
    std::vector<Widget*> other_widget_lists[3];
    void* owner_extra = nullptr;   // the further owner pointer; cleared by Reset
    char display_name[64] = {};    // "Instance %d"

    // The last-error text and counter last put into the message list.
    std::string shown_error_text;
    int32_t shown_error_count = 0;

    // Settings changes a user made (MarkSettingsDirty counts them), and the
    // preset on air with its reference settings (instance_on_air.h).
    std::atomic<uint32_t> user_changes{0};
    std::shared_ptr<struct OnAirRecord> on_air;
    std::once_flag on_air_once;

    // The AutoSave loop's clock (not owned; null: the system clock).
    AutoSaveClock* autosave_clock = nullptr;
    // Saves the AutoSave loop attempted and how many of them succeeded.
    std::atomic<int32_t> autosave_attempts{0};
    std::atomic<int32_t> autosave_successes{0};

private:
    // The steps of Build, in their order (instance_build.cpp).
    // The parameter set's paths record, defaults, buffers and empty tables.
    void InitParameterSet(ParSet& ps, const InstanceBuildOptions& options);
    // What the chain side reads (settings record, thread settings, sample
    // histories), then the codec objects, which write into the record.
    void MakeEngineObjects(ParSet& ps, const InstanceBuildOptions& options);
    // The rest of the engine objects, which the chain side never reads, made
    // while it builds: modules kept outside the chain, RDS object, meters.
    void MakeEngineModules(ParSet& ps);
    // Starts the RDS thread and derives the folder names.
    void StartRds(ParSet& ps);
    // The chain context, built (on a helper thread or here) while the
    // settings model is made, is handed to the parameter set and the frame
    // work; the stages the record switches on get their modules.
    void AdoptChain(ParSet& ps, ChainContext* context);
    // Preset folder and store, the settings model and its pages (their chain
    // displays bound later, by FinishSettingsSide).
    void MakeSettingsModel();
    // The chain displays bound, the load pass, user rights, built-in presets,
    // status snapshot, AutoSave thread.
    void FinishSettingsSide();
    // Puts the instance into the registry (under its lock).
    void RegisterBuilt();
    // The start of both endings: out of the registry, AutoSave stopped.
    void UnregisterAndStopAutoSave();
};

// ---------------------------------------------------------------------------
// Registry

// The registry's one slot (null when no instance is registered) and its
// recursive mutex (usable from program load on).
extern Instance* instance_registry_slot;
extern pthread_mutex_t instance_registry_mutex;

// Takes instance_registry_mutex with a deadline 7.5 s ahead on the wall clock.
bool lock_instances();
constexpr int32_t kRegistryLockMs = 7500;
// The registered instance of `index`, with the registry mutex held (the caller
// unlocks instance_registry_mutex when done). Null, with the mutex released,
// when the slot is empty or the index is not 0; null after writing
// "Could not get the correct model for instance %d (timeout of 7500ms expired)\n"
// to standard error when the lock was not taken in time.
Instance* get_instance_locked(int32_t index);
