// Model: the settings and interface model of one processing instance.
//
// The Model owns every Widget of the instance, finds each one by its identifier
// with one bounds test and one array read, keeps them in creation order (the
// synchronisation passes walk that order), and holds the shared text buffers,
// lists and flags that the widgets and the passes need.
//
// The widget table is written only while the Model is built, on the building
// thread; afterwards it is read without a lock by whichever thread holds the
// instance.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "model/identifiers.h"
#include "model/option_lists.h"
#include "model/text_record.h"
#include "model/widget.h"

class ModelWarnings;
struct WarningConditions;


// What the Model and its widgets use of their processing instance and its
// parameter set. The instance implements it; tests use small fakes.
class ModelHost {
public:
    virtual ~ModelHost() = default;

    // The global processing-bypass flag of the parameter set ("GlobByps").
    virtual bool GlobalBypass() const = 0;
    // A user changed a value: set both dirty flags of the instance (settings
    // modified, save due) and post its AutoSave semaphore.
    virtual void MarkSettingsDirty() = 0;

    // Network interfaces known to the codec output (0 without a codec sender).
    virtual int32_t NetworkInterfaceCount() = 0;
    // Record i of the network interfaces: name, IPv4 address text and a further
    // text. False when there is no such record.
    virtual bool NetworkInterfaceAddress(int32_t i, std::string& name, std::string& address,
                                         std::string& other) = 0;
    // Folder of the language files that the parameter set names (may be empty).
    virtual std::string LanguageFolder() const = 0;
    // The restricted hardware edition offers only its two fixed network ports.
    virtual bool IsDulmEdition() const = 0;
    // Display delay of a view in seconds: how far behind the newest audio the
    // view's displays and meters are shown (0 by default).
    virtual float DisplayDelay(int32_t /*view*/) const { return 0.0f; }
    // The processing conditions behind the warnings (meter-store flags and
    // the parameter set's state); conditions left unset stay off.
    virtual void WarningState(WarningConditions& /*out*/) const {}
    // The name the "Hear" warning gives a stage of the processing chain
    // (WarningConditions::hear_stage).
    virtual const char* HearStageName(int32_t /*stage*/) const { return "(unknown)"; }
};

class Model;

// The construction steps that belong to other parts of the system (page creators,
// CPU preset lists, reset menu, band layouts, list-manager row states). A step left
// null is skipped.
struct ModelBuildSteps {
    // Fills CPU lists 0..2 (full, latency and throughput preset lists).
    void (*build_cpu_preset_lists)(Model& model) = nullptr;
    // Creates every page and widget through Model::AddWidget, sets
    // settings_widget_count, adds the end markers and loads the language texts.
    void (*create_all_pages)(Model& model) = nullptr;
    // Builds the reset menu.
    void (*build_reset_menu)(Model& model) = nullptr;
    // Applies the band counts of all multiband sections.
    void (*refresh_band_layouts)(Model& model, bool load_defaults) = nullptr;
    // Applies a list manager's row states for its current row count.
    void (*init_list_manager_rows)(Widget& list_manager) = nullptr;
    // File names of the built-in languages, in their table order.
    const char* const* builtin_language_names = nullptr;
    int32_t builtin_language_count = 0;
    // Context for the steps above (owned by the caller).
    void* context = nullptr;
};

// Size of each per-view and scratch text buffer.
constexpr int32_t kModelTextSize = 16386;
// Longest text made into one of them.
constexpr int32_t kModelTextMax = 8192;
// Number of rotating scratch texts.
constexpr int32_t kScratchTextCount = 8;

class Model {
public:
    // Builds the Model and all its widgets. `instance` must already hold its
    // parameter set. `steps` supplies the construction steps of other parts.
    explicit Model(ModelHost* instance, const ModelBuildSteps& steps = ModelBuildSteps());
    // Deletes every widget in creation order, then releases the Model's own parts.
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // The widget registered under `id`; null outside 0..15065 or when none is.
    Widget* GetWidget(int32_t id) const {
        return static_cast<uint32_t>(id) < static_cast<uint32_t>(ID_IDCOUNT) ? widget_by_id[id]
                                                                             : nullptr;
    }
    // Appends the widget to the creation order (the Model owns it from now on) and
    // registers it under its identifier unless the identifier is out of range or
    // already taken (the first widget keeps the identifier).
    void AddWidget(Widget* widget, int32_t creation_index);

    // Formats one number into the next of eight rotating scratch texts (at most
    // 8,192 characters). A text stays valid until eight further ones are made.
    const char* ScratchPrintf(const char* format, const int32_t* value);
    const char* ScratchPrintfFloat(const char* format, const float* value);
    // The text form (one "%s"), sharing the ring and its index with the two
    // above; its result holds at most 8,191 characters.
    const char* ScratchPrintfText(const char* format, const char* const* text);

    void UpdateAllViewFlags();
    // Applies the row states of every list manager (after the Model is stored in
    // the instance).
    void InitWidgetViews();
    // CPU list 3: "Any" (1022), the cores 0..min(processors, 32) - 1, "Use mask" (1023).
    void FillCpuCoreList();
    void FillInterfaceList();
    void FillLanguageList();

    // The translation table (English text to translated text).
    TranslationTable& Translations() { return translations; }

    // Adds a message to the message list (ID_ZORVIK_KOEK_ERRORS); without that
    // widget it prints a note and does nothing (widgets/message_list.cpp).
    void AddMessage(const char* text, int32_t code);
    // Opens and closes the warnings of `view` as the host's conditions changed
    // since the last call, adding their messages (widgets/message_list.cpp).
    void UpdateWarnings(int32_t view);

    // ---- Fields ------------------------------------------------------------------
    int32_t index_by_id[ID_IDCOUNT];       // creation index per identifier; -1 none
    Widget* widget_by_id[ID_IDCOUNT];      // widget per identifier; not owned here
    std::vector<Widget*> widgets;          // creation order; owns the widgets
    // The section and name records of the widgets, one copy of each distinct
    // record; the widgets keep pointers to them.
    TextRecordStore text_records;
    // The English labels of the widgets, one copy of each distinct text.
    LabelStore labels;
    ModelHost* instance;                   // not owned
    char view_text[kViewCount][kModelTextSize];  // one value-text buffer per view
    int32_t deprecated_pending = 0;        // 0 none, 1 settings file, 2 built-in preset
    // Set while the passes run right after a settings document was applied:
    // the changed marks they see come from the document, not from the user.
    bool applying_document = false;
    char scratch_text[kScratchTextCount][kModelTextSize];
    int32_t scratch_next = 0;
    uint32_t settings_widget_count = 0;    // widgets before the "---AUDIO/FM END---" marker
    OptionVector cpu_lists[4];             // 0..2 CPU presets; 3 core choices
    OptionVector language_list;            // value = position, both texts the name
    // Every dialog button in creation order; a language load translates their
    // captions and the translators' export writes them, after the widgets.
    std::vector<class DialogButton*> dialog_buttons;
    ChoiceList interface_list;             // at most 512 choices; value = IPv4 address
    uint8_t lqll_levels_pending = 0;
    uint8_t legacy_clipper_check = 0;
    uint8_t legacy_clipper_shown = 0;
    struct PulseStatus {
        uint8_t gps_lock = 0;
        uint8_t has_time_stamps = 0;
        uint8_t status[3] = {};
        char time_stamp[64] = {};
        char encoder_offset[64] = {};
        char sample_offset[64] = {};
    } pulse_status;
    struct RepairTexts {
        char state[64] = {};
        char learning[64] = {};
        char off[64] = {};
        char detail[128] = {};
    } repair_texts;
    char uptime_text[64] = {};
    char logo_status_text[64] = {};
    uint8_t stream_page_last = 0;
    uint8_t stream_key_missing_last = 0;  // the stream pages reported a protected stream without a usable key
    MenuList reset_menu;                   // at most 47 entries; filled by build_reset_menu
    int32_t last_page_ids[2];
    uint8_t rds_pages_flag = 1;
    TranslationTable translations;         // English text to translated text
    int32_t view_show_mask[kViewCount];
    int32_t view_value_mask[kViewCount];
    std::atomic<uint8_t> load_busy{0};     // a preset or settings file is being loaded
    std::atomic<uint8_t> in_status_pass{0};  // pass D is running
    pthread_mutex_t model_mutex;           // recursive; taken with a 10-second limit
    uint8_t schedule_dirty = 0;
    uint8_t stream_page_flag = 1;
    char reset_menu_text[205] = {};

    // The construction steps this Model was built with.
    ModelBuildSteps steps;
    // The remembered warning conditions (made by the first UpdateWarnings).
    std::unique_ptr<ModelWarnings> warnings;
};

// Returns the key unchanged; a key of nine or more characters is first written to
// standard error ("%s\n").
const char* check_key8(const char* key);
