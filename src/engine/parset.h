// The parameter set: the processing side of an instance.
//
// It holds every value the processing reads (plain fields, read without a lock
// by the processing and written by the settings synchronisation), the engine
// objects it owns (frame works, chain contexts, filters and meters), the thread
// settings with their commit, the higher-level action lock and the rate set-up
// results. The rate set-up operations live in rate_setup.cpp; the audio entry
// (ProcessFrame, ProcessFrameEx) lives with the pipeline in audio_entry.cpp.
//
// Scalar fields are single aligned words of at most 64 bits; a block may see a
// mix of old and new values of different fields.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "chain/common_buffers.h"
#include "engine/settings_gate.h"
#include "runtime/thread_tuning.h"

class ChainContext;
class FrameWork;
class Instance;
class KV_Thread;
class TiltFilter;
class RmsMeter;
class BandFilter;
class CosineTableModule;
class OldSamplesBank;
struct LevelMeters;
struct DspSettings;
struct InstancePaths;
struct HistoryTaps;
class NimbrelOutput;
class NimbrelFeedModule;
class FmRds;
class RdsSync;
class Bs412AnalysisFilter;
class EmphasisFilterAnalysis;
struct EmphasisSettings;
struct DeriveInputs;

// One thread-settings record: the CPU-affinity choice (-1: none; 1,022 all
// cores; 1,023 the custom mask; n: core n), the custom mask and whether the
// user changed it.
struct AffinitySetting {
    int32_t setting = -1;
    uint64_t mask = 0;
    bool changed = false;
};

// Room for the derivation's inputs and block switches kept by ParSet.
constexpr int32_t kDerivedInputsBytes = 32;
constexpr int32_t kDerivedSwitchesBytes = 64;
constexpr int32_t kThreadSettingCount = 25;  // record 0, then three groups of eight
constexpr int32_t kThreadSettingRdsSync = 22;
constexpr int32_t kThreadSettingCollect = 23;

// One event of the weekly preset schedule.
struct ScheduleEvent {
    bool valid = false;
    int32_t day = 0;       // 0 = Monday .. 6 = Sunday
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t reserved = 0;
    int32_t entry = 0;     // 0 .. 31
    int32_t week_time = -1;  // seconds since Monday 00:00; -1 when unset
};

constexpr int32_t kScheduleEntries = 32;
constexpr int32_t kScheduleEvents = 224;

// The weekly preset schedule: `times` holds each entry's day and time text,
// ParSet::ParseNameTable turns them into `events` sorted by time in the week.
struct PresetSchedule {
    bool enabled = false;
    bool load_all = false;
    int32_t mode = 1;
    char times[kScheduleEntries][32] = {};
    char presets[kScheduleEntries][257] = {};
    bool forced[kScheduleEntries] = {};
    int32_t forced_entry = -1;
    int32_t current_entry = -1;
    ScheduleEvent events[kScheduleEvents];
    int32_t event_count = 0;

    // The entry of the preset chosen last by the preset scheduler
    // (instance/preset_scheduler.h), -1 when none is due.
    int32_t CurrentIndex() const { return current_entry; }
};

// One framing as handed to the block analysis: block and overlap (twice),
// quality factor, block exponent and rate.
struct FramingRecord {
    int32_t block = 0;
    int32_t overlap = 0;
    int32_t overlap2 = 0;
    float quality = 0.0f;
    int32_t exponent = 0;
    float rate = 0.0f;
};

// Values of the settings record that the rate set-up reads for the multiplex
// output, the codec stream and the latency extras. They are written by the
// settings synchronisation like the other plain fields.
struct RateSettings {
    uint8_t fm_processing_on = 0;     // FM processing is switched on
    uint8_t mpx_on = 0;               // multiplex (composite) output switch
    uint8_t further_output = 0;       // the composite planes without the multiplex switch
    uint8_t codec_feed = 0;           // the multiplex feeds the codec stream
    uint8_t mpx_path_switch = 0;      // allows the multiplex path (mpx_path_requested)
    uint8_t stereo_on = 0;            // stereo encoder on
    uint8_t stereo_encoder_a = 0;     // the two stereo-encoder switches that raise
    uint8_t stereo_encoder_b = 0;     //   the 38K floor to 19,200 Hz
    uint8_t pilot_share_off = 0;      // the pilot share is switched off
    uint8_t rds_on = 0;
    uint8_t extra_share_on[2] = {0, 0};
    float pilot_share_pct = 9.0f;     // multiplex shares in percent
    float rds_share_pct = 4.0f;
    float extra_share_pct[2] = {0.0f, 0.0f};
    uint8_t force_input_rate_target = 0;  // 38K target rate = the input rate
    uint8_t codec_output_on = 0;
    float codec_output_rate = 0.0f;   // Hz
    uint8_t codec_rate_extra = 0;     // admits 76,800 and 153,600 Hz as codec rates
    uint8_t codec_mpx_switch = 0;     // with the codec rate: the multiplex leaves externally
    uint8_t r128_gain_switch = 0;     // gain switch of the loudness passes
    uint8_t long_blocks_on = 0;
    uint8_t long_blocks_allowed = 0;
    uint8_t lookahead_on = 0;
    int32_t lookahead_length = 0;     // frames at the decimated rate
    uint8_t delay_switch[3] = {0, 0, 0};  // chain switches whose modules add delay
    int32_t module_delay[2] = {0, 0};     // delay of those chain modules, frames
    float bandpass_freq[2] = {0.0f, 0.0f};        // centre of the two band-pass analysers
    float bandpass_half_width[2] = {0.0f, 0.0f};  // their half width
};

// A requested output-source override, copied into the parameter set by
// UpdateRateDependentValues while `set` is on.
struct OutputOverrideRequest {
    uint8_t set = 0;
    uint8_t active = 0;
    int32_t value = 0;
};

class alignas(64) ParSet {
public:
    ParSet();
    virtual ~ParSet();

    // Stops and joins every thread the parameter set owns: the frame works'
    // collect and processing threads, the RDS synchronisation thread, the
    // chains' channel threads and the RDS text files' reader. Frees nothing
    // (the destructor still can, later); for a process that ends and leaves
    // its memory to the system.
    void StopThreads();

    ParSet(const ParSet&) = delete;
    ParSet& operator=(const ParSet&) = delete;

    // ---- Action lock -------------------------------------------------------
    // Takes the higher-level action mutex (recursive) within 1,000 ms. On
    // time-out writes "Did not wait for higher level action mutex" to standard
    // error and returns false; the lock is then not held.
    bool LockAction();
    void UnlockAction();

    // ---- Thread settings ---------------------------------------------------
    // Makes the pending thread settings active and then raises
    // `thread_settings_update`, which the frame work consumes at its next block.
    void CommitThreadSettings();
    // The settings pages' thread choice as the pending settings: `threads`
    // processing threads (clamped to 1 .. kMaxProcessingThreads; the file
    // processor and the audio entry then process threaded) and the channel
    // split. CommitThreadSettings makes them active.
    void SetPendingThreads(int32_t threads, bool multicore);

    // ---- Block size and overlap --------------------------------------------
    // The settings pages' latency (block exponent, 7 .. 12), overlap factor
    // (0.2 .. 1.5) and CPU-limit choices. Written on the control side; a
    // choice that differs from the one held raises `framing_choice_changed`,
    // and the audio entry takes it over at its next frame and sets up the
    // rates and blocks again (TakeFramingChoice). Values outside the ranges
    // are kept to them, a NaN quality counts as 1.0.
    void SetFramingChoice(int32_t exponent, float quality, int32_t heavy, bool heavy_2048, bool heavy_vardekmask);
    // Audio thread: when a new choice is waiting, copies it into the rate
    // set-up's settings, marks the rates for a new set-up and returns true.
    bool TakeFramingChoice();

    // ---- AGC start gain (agc_preset.cpp) ------------------------------------
    // Seeds the AGC's trackers with its start gain while `agc_preset_on` is
    // set: g = min(max(threshold x 0.01 / L, 0), 0.01) from the AGC's target
    // level, L = 32768 x start-up input level x `agc_level_factor` (1 when
    // that product is below 1/32768). Skips the main chain context with
    // `skip_normal`; the low-latency context (never built here) when null.
    void PresetAgcGain(bool skip_normal);
    // The store pass's answer to a pending level re-application (a settings
    // load or a category reset): PresetAgcGain with skip_normal = arg != 0.
    void ApplyLqllLevels(int32_t arg) { PresetAgcGain(arg != 0); }

    // ---- Per-block hook ----------------------------------------------------
    // Runs once per processed block on the thread that feeds the audio entry,
    // after the block came back (the codec stream output compares its
    // settings there). Set before processing starts and cleared before the
    // object behind `user` goes; a hook must not allocate nor wait.
    using BlockHook = void (*)(void* user);
    void SetBlockHook(BlockHook hook, void* user);
    void RunBlockHook() {
        if (BlockHook hook = block_hook_.load(std::memory_order_acquire))
            hook(block_hook_user_.load(std::memory_order_relaxed));
    }

    // ---- Display poll ------------------------------------------------------
    // Called by the web server for each update or JSON request of a session,
    // with the session's reader slot (sessions 1 .. 8: slots 1 .. 8, the
    // remote-control client: slot 10). Moves the slot's read positions in
    // the display histories to the clock (completing a requested history
    // growth on the way); then, when the chain asked for a redraw of that
    // slot, takes the request and hands the slot to the widget-change hook.
    // A slot outside 0 .. 10 is ignored (slot + 1 must stay a reader slot).
    void OnControlTick(int32_t slot);
    // The receiver of the chain's redraw requests (the instance raises the
    // redraw flags of its display widgets). Set before the web server starts;
    // the hook runs on web server workers and must not wait.
    using WidgetChangeHook = void (*)(void* user, int32_t slot);
    void SetWidgetChangeHook(WidgetChangeHook hook, void* user);

    // ---- Rate set-up (rate_setup.cpp) --------------------------------------
    // Derives every rate- and block-dependent number from the input rate.
    // The FM transmitter's composite switches and shares of the settings
    // record into rate_settings (chain/derive_composite.h says what they are).
    void TakeCompositeRateSettings();
    void ConfigureRates(float rate);
    // Processing delay in samples of the interleaved stereo stream (both
    // channels counted, at the input rate): base = 2 x block_length, extra =
    // 2 x hop; total = base + (max(threads, 1) - 1) x extra, single = base,
    // both scaled by the decimation above 1 and at least 2. Also stores
    // latency_total / latency_single.
    void ComputeLatency(int32_t* total, int32_t* single, int32_t* base_copy_a, int32_t* base_copy_b,
                        int32_t decimation_factor, int32_t base, int32_t extra);
    void UpdateRateDependentValues();
    // Publishes the block switches of the chain context (null: nothing to do),
    // derived from the settings record when no store pass of the pages wrote
    // into it meanwhile (DspSettings::store_sequence); else the previous
    // block's switches stay.
    // `unless_unchanged`: derive nothing when the record, the derivation
    // inputs and the block switches are those of the last committed
    // derivation (the audio entry's periodic set-up refresh).
    void UpdateChainSwitches(ChainContext* context, bool unless_unchanged = false);
    // Builds the chain modules that wait for their stage switch
    // (ChainContext::lazy_stages) and whose switch the settings record turns
    // on now. The caller holds the audio side still (the settings gate's
    // write, or before the first block); returns how many it built.
    int32_t BuildStagesSwitchedOn();
    // What the derivation takes from the parameter set besides the record.
    DeriveInputs DerivationInputs() const;

    // ---- Preset schedule, folder names -------------------------------------
    // Parses the day and time text of every schedule entry into events sorted
    // by their time in the week; sets `event_count` and `forced_entry`.
    // Returns the number of events.
    int32_t ParseNameTable();
    // Derives the settings folder base and the upload folder from the paths
    // record, and sets the two default dynamic RDS texts.
    void InitPaths();

    // ---- Audio entry (audio_entry.cpp) -------------------------------------
    // One sample of one channel in; the same channel of the previous frame out.
    void ProcessFrame(float& sample, uint32_t channel, float rate);
    void ProcessFrameEx(float& sample, bool force_reconfigure, uint32_t channel, float rate);
    // `frames` interleaved frames of `channels` samples, in place: the same
    // output and state as frames x channels calls of ProcessFrameEx in order,
    // with `force_reconfigure` on the first sample only.
    void ProcessFrames(float* samples, int32_t frames, uint32_t channels, bool force_reconfigure, float rate);

    // ======== 1. Header ======================================================
    Instance* instance = nullptr;  // not owned
    int32_t web_status = 0;
    int32_t web_port = 8080;
    char web_whitelist[1025] = {};  // at most 1,024 characters; empty: only the local host is admitted
    // Spare web texts: kept with the web settings, read and written by nothing.
    char web_spare_text[1024] = {};
    char web_spare_long_text[2048] = {};
    InstancePaths* paths = nullptr;
    uint8_t save_enabled = 0;

    // ======== 2. Build options ===============================================
    char option_text[2][257] = {};
    uint8_t option_given[2] = {0, 0};

    // ======== 3. =============================================================
    uint8_t mpx_allowed = 0;

    // ======== 4. Shared buffers ==============================================
    // "Common::staticBuffer" and the six allocation records (block memory,
    // FFT work) that modules attach to.
    Common common;

    // ======== 5. Engine state ================================================
    DspSettings* settings = nullptr;
    OldSamplesBank* old_samples_bank = nullptr;
    HistoryTaps* history_taps = nullptr;  // not owned; the audio entry's sample histories
    LevelMeters* level_meters = nullptr;

    // ======== 6. Scalar parameters ===========================================
    // -- build defaults
    uint8_t multicore = 0;            // more than one online processor
    int32_t status_number = 0;        // 12 after the build
    uint8_t status_flag_alt_source = 0;  // status flag 3: when set, the settings record's flag is shown
    uint8_t status_header_byte = 0;      // status flag 5
    uint8_t status_flag_last = 0;        // status flag 6
    float edition_gain = 1.0f;        // 1.25 in the Dulm4 edition
    float output_sample_rate = 44100.0f;
    int32_t cpu_preset = 0;
    int32_t cpu_preset_lqll = 0;
    uint8_t cpu_preset_flag = 0;      // not the Dulm2 edition
    float reference_level = 0.0f;     // 1024.0 after the build
    float* scratch_buffer = nullptr;  // malloc'd scratch buffer (none yet)
    int32_t scratch_length = 0;
    // -- settings of the rate set-up
    int32_t PARAM_QualityLatency_BlockSize = 12;   // block exponent at the base rate
    float PARAM_QualityLatency_Quality2 = 1.0f;    // overlap factor q (0.2 .. 1.5)
    int32_t PARAM_block_heavy_processing = 0;      // CPU-limiting level
    uint8_t PARAM_block_heavy_processing_2048 = 0;
    uint8_t PARAM_block_heavy_processing_vardekmask = 0;
    uint8_t PARAM_process_at_38K = 0;
    uint8_t PARAM_process_at_38K_auto_target = 0;
    float PARAM_process_at_38K_target = 16000.0f;  // Hz, 16,000 .. 24,000
    RateSettings rate_settings;
    // The chain's low-pass frequency (Hz) for the automatic 38K target; kept
    // current by the chain context, 0 while there is none.
    float chain_lowpass_frequency = 0.0f;

    // -- results of the rate set-up
    float input_rate = 44100.0f;
    int32_t block_exponent = 12;
    uint8_t small_blocks = 0;
    int32_t decimation = 1;
    float decimated_rate = 44100.0f;
    int32_t oversampling = 1;       // multiplex path, relative to the input rate
    int32_t total_factor = 1;       // min(oversampling x decimation, 4)
    int32_t oversampling_count = 1; // total_factor / decimation
    float processing_rate = 44100.0f;  // oversampling x input rate
    // processing_rate as the last rate set-up left it, for other threads (the
    // pages' walks).
    std::atomic<float> published_processing_rate{44100.0f};
    float internal_rate = 44100.0f;    // total_factor x decimated_rate
    float base_rate = 44100.0f;
    float resample_ratio = 1.0f;       // base_rate / decimated_rate
    float output_rate = 44100.0f;      // processing_rate x resample_ratio
    int32_t base_block = 4096;
    int32_t base_overlap = 2048;
    int32_t base_hop = 2048;
    int32_t block_length = 4096;
    int32_t overlap = 2048;
    int32_t hop = 2048;
    int32_t frames_per_hop = 4096;
    int32_t latency_total = 8192;   // samples, both channels counted; all threads
    int32_t latency_single = 8192;  // the same with one thread
    float block_gain = 1.0f;
    float inv_rate = 1.0f / 44100.0f;
    float inv_processing_rate = 1.0f / 44100.0f;
    float target_rate = 32000.0f;      // T of the 38K search
    uint8_t framing_changed = 0;
    uint8_t long_blocks = 0;
    uint8_t r128_gain_active = 0;
    float bandpass_upper[2] = {0.0f, 0.0f};
    float bandpass_lower[2] = {0.0f, 0.0f};
    FramingRecord base_framing;
    FramingRecord decimated_framing;

    // -- switches derived by UpdateRateDependentValues
    OutputOverrideRequest output_override_request;
    uint8_t external_mpx = 0;
    uint8_t codec_rate_flag = 0;
    uint8_t mpx_path_requested = 0;
    uint8_t mpx_path_active = 0;
    uint8_t mpx_oversampled = 0;       // the multiplex path runs oversampled
    uint8_t rds_active = 0;
    uint8_t stereo_active = 0;
    uint8_t output_source_normal = 1;  // the override is below 2

    // -- block derivation from the settings record (UpdateChainSwitches)
    // The highpass of the bandpass page as derived for the current block:
    // frequency and order always from one store pass.
    struct HighpassSetup {
        std::atomic<float> frequency{0.0f};
        std::atomic<int32_t> order{0};
    } highpass_setup;
    // Derivations that kept the previous block's values because a store pass
    // of the pages ran meanwhile.
    uint32_t derivations_kept = 0;
    // The store sequence of the settings record the switches were last
    // derived from (UpdateChainSwitches; the audio entry derives again when
    // a store pass moved it on).
    uint32_t derived_sequence = 0xFFFFFFFFu;
    // What else the last committed derivation started from: a refresh that
    // finds all of it unchanged derives nothing (derivations_skipped counts
    // those).
    // (the inputs and block switches as bytes: their types stay out of this
    // header; rate_setup.cpp checks the sizes).
    const ChainContext* derived_context = nullptr;
    alignas(8) unsigned char derived_inputs[kDerivedInputsBytes] = {};
    alignas(8) unsigned char derived_switches[kDerivedSwitchesBytes] = {};
    uint32_t derivations_skipped = 0;

    // -- audio entry
    uint8_t rate_change_pending = 1;
    uint8_t reconfigure_request = 0;
    int32_t loudness_pass_mode = 3;
    float pass_gain = 1.0f;
    uint8_t input_tilt_enabled = 0;
    uint8_t tilt_bypass = 0;
    uint8_t collect_tilt_enabled = 0;  // the collect thread runs its tilt filter
    int32_t channel_count = 2;
    int32_t dither_index = 0;
    float dither_value = 0.0f;
    alignas(64) float frame_exchange[80] = {};
    int32_t meter_frame_count = 0;
    uint32_t frames_since_start = 0;
    uint32_t startup_frames = 0;
    uint8_t itu1770_on = 0;
    uint8_t output_source_override_active = 0;
    int32_t output_source_override = 0;
    float output_gain = 1.0f;         // the post amplifier ("Post amplifier" of the Processing page)
    uint8_t output_gain_bypass = 0;
    // AGC start gain (PresetAgcGain): its switch and the level factor of the
    // start-up input level.
    uint8_t agc_preset_on = 1;
    float agc_level_factor = 1.0f;
    int32_t output_step_count = 4;  // output step divisor: 1 (decimation 4), 2 (2), else 4

    // ======== 7. Modules kept outside the chain ==============================
    TiltFilter* input_tilt = nullptr;    // audio entry
    TiltFilter* collect_tilt = nullptr;  // collect thread
    TiltFilter* spare_tilt = nullptr;    // built and deleted with the set; no stage runs it
    RmsMeter* collect_rms = nullptr;
    CosineTableModule* cosine_tables[7] = {};
    BandFilter* band_filters[2] = {};
    void* spare_blocks[2] = {};  // zeroed 64-byte blocks; nothing reads them
    // A record the build makes and the teardown deletes; nothing reads its
    // two values.
    struct SpareRecord {
        virtual ~SpareRecord() = default;
        int32_t values[2] = {-1, 128};
    };
    SpareRecord* spare_record = nullptr;
    Bs412AnalysisFilter* bs412_analysis = nullptr;         // handed to the frame work's output side
    EmphasisFilterAnalysis* emphasis_analysis[2] = {};     // over the pre-emphasis curve / fresh_emphasis
    EmphasisSettings* fresh_emphasis = nullptr;
    EmphasisSettings* preemphasis_curve = nullptr;        // the pre-emphasis curve record
    alignas(64) float dither_table[4096] = {};
    alignas(64) float dither_table_b[4096] = {};
    int32_t dither_index_b = 0;

    // ======== 8. Codec stream side ===========================================
    NimbrelOutput* nimbrel_output = nullptr;
    NimbrelFeedModule* nimbrel_feed = nullptr;

    // ======== 9. RDS side ====================================================
    FmRds* fm_rds = nullptr;
    RdsSync* rds_sync_thread = nullptr;

    // ======== 10. Thread settings ============================================
    AffinitySetting pending_thread_settings[kThreadSettingCount];
    AffinitySetting active_thread_settings[kThreadSettingCount];
    // The active records in the form the threads apply (choice, low 32 bits
    // of the mask); a setting below 0 means all cores. Kept by
    // CommitThreadSettings; the frame work, the chain context and the RDS
    // thread point into it.
    CpuAffinitySetting affinity_records[kThreadSettingCount];
    // Pending pair of thread counts (Normal, low-latency), committed into the
    // active pair below.
    int32_t PARAM_cpu_nof_threads = 4;
    int32_t PARAM_cpu_nof_threads_LQLL = 1;
    // Active pair. 0 processing threads: blocks are processed inline on the
    // audio thread until thread settings are committed.
    int32_t thread_count_setting = 0;
    int32_t thread_count_setting_lqll = 0;
    uint8_t multicore_pending = 0;
    uint8_t multicore_active = 0;
    // History settings of the sample-history bank, made active by the commit.
    uint8_t history_switch_pending = 0;
    uint8_t history_switch_active = 0;
    float history_count_pending = 0.0f;
    int32_t history_count_active = 0;
    int32_t thread_settings_counter = 0;
    // Raised last by CommitThreadSettings (release); the frame work exchanges
    // it for 0 (acquire) and applies the active settings.
    std::atomic<uint8_t> thread_settings_update{0};
    // The latest choice of SetFramingChoice, and the flag that it waits
    // (raised with release after the values, taken with acquire).
    struct FramingChoice {
        std::atomic<int32_t> exponent{12};
        std::atomic<float> quality{1.0f};
        std::atomic<int32_t> heavy{0};
        std::atomic<uint8_t> heavy_2048{0};
        std::atomic<uint8_t> heavy_vardekmask{0};
    } framing_choice;
    std::atomic<uint8_t> framing_choice_changed{0};

    // The per-block hook (SetBlockHook).
    std::atomic<BlockHook> block_hook_{nullptr};
    std::atomic<void*> block_hook_user_{nullptr};
    // The widget-change hook (SetWidgetChangeHook).
    std::atomic<WidgetChangeHook> widget_change_hook_{nullptr};
    std::atomic<void*> widget_change_user_{nullptr};

    // ======== 11. Chain contexts and frame works =============================
    ChainContext* chain_context = nullptr;
    ChainContext* chain_context_lqll = nullptr;  // not created in this edition
    FrameWork* framework = nullptr;
    FrameWork* framework_lqll = nullptr;         // not created in this edition
    // Where a store from another thread meets the audio entry and the blocks
    // of `framework` (engine/settings_gate.h); every audio entry above passes it.
    SettingsGate settings_gate;

    // ======== 12. Folder names ===============================================
    char settings_base[256] = {};
    char upload_folder[256] = {};
    char derived_path[256] = {};

    // ======== 13. Preset schedule ============================================
    PresetSchedule schedule;
    // The settings-file watch and the scheduler's last load.
    uint8_t watch_enabled = 0;
    char watch_file[257] = {};
    uint8_t watch_load_all = 0;
    int32_t schedule_load_result = 0;
    int32_t schedule_load_entry = -1;

    // ======== 14. Higher-level action mutex (recursive) ======================
    pthread_mutex_t action_mutex;

    // ---- caches of the rate set-up (rate_setup.cpp) ------------------------
    struct FramingCache {
        bool valid = false;
        float quality = 0.0f;
        int32_t exponent = 0;
        int32_t channels = 0;
        uint8_t at_38k = 0;
        float target = 0.0f;
        float rate = 0.0f;
    } framing_cache;
    struct SearchCache {
        bool valid = false;
        uint8_t at_38k = 0;
        int32_t exponent = 0;
        float decimated_rate = 0.0f;
        float target = 0.0f;
        uint8_t codec_rate_flag = 0;
        float base_rate = 0.0f;
        int32_t block_length = 0;
        int32_t decimation = 0;
        int32_t hop = 0;
    } search_cache;
    struct OverlapCache {
        bool valid = false;
        int32_t overlap_in = 0;
        int32_t block_length = 0;
        int32_t base_block = 0;
        int32_t overlap_out = 0;
    } overlap_cache;
    uint8_t last_small_blocks = 0;
};
