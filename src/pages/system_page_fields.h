// Values of the configuration side that the overview and system pages edit and
// no processing record holds. Part of the pages' own record
// (ConfigFields::sys_*, pages/config_fields.h); the chain does not read them.
// The web interface reads the page memory and the do-not-show-again
// preferences (message boxes of the buttons page); the instance copies the
// active preset names and hashes to and from its preset store, follows "Show
// deprecated settings" and the Hear and Difference buttons' switch, and
// commits the CPU page's thread settings to the parameter set. The global
// bypass is read by the processing and stays with the page fields
// (ProcessingFields::bypass).
#pragma once

#include <cstdint>

// Preset categories of the active-preset names, in this order.
enum ActivePresetCategory : int32_t {
    kActivePresetConfiguration = 0,
    kActivePresetRepair = 1,
    kActivePresetProcessing = 2,
    kActivePresetTransmitter = 3,
    kActivePresetBimp = 4,
    kActivePresetCount = 5,
};

struct SystemOverviewFields {
    // The page the web interface opened last ("Last visited page").
    int32_t last_visited_page = 0;
    // Active preset per category: name (at most 384 characters) and hash.
    char active_preset[kActivePresetCount][385] = {};
    int32_t active_hash[kActivePresetCount] = {};
};

// The global interface preferences: one value per do-not-show-again setting
// (0 "Warn me" / "Always ask", otherwise the answer chosen).
struct SystemGlobalFields {
    int32_t low_latency_quality_warning_dontshow = 0;
    int32_t bs412_quality_warning_dontshow = 0;
    int32_t fm_quality_warning_dontshow = 0;
    int32_t multiband_reset_dontshow = 0;
    int32_t multiband5_reset_dontshow = 0;
    int32_t multiband3mic_reset_dontshow = 0;
    int32_t ncme_reset_dontshow = 0;
    int32_t ncme_bass_reset_dontshow = 0;
    int32_t naturaldynamics_reset_dontshow = 0;
    int32_t close_dontshow = 0;
    int32_t close_or_tray = 0;
    int32_t warning_extreme_dontshow = 0;
    int32_t warning_legacyclipper_dontshow = 0;
    int32_t stereords_dontshow = 0;
    int32_t declipguisrate_dontshow = 0;
    int32_t butterworth_deemphasis_warning_dontshow = 0;
    int32_t polarstereo_warning_dontshow = 0;
    int32_t noisegate_warning_dontshow = 0;
    int32_t agclevel_warning_dontshow = 0;
    int32_t lowinput_warning_dontshow = 0;
    int32_t bs412action_warning_dontshow = 0;
    int32_t toohighcpu_warning_dontshow = 0;
    int32_t scheduler_dontshow = 0;
    int32_t controlkey_dontshow = 0;
    int32_t nimbrel0_dontshow = 0;
    int32_t buffer_normal_failed_warning_dontshow = 0;
    int32_t buffer_fm_failed_warning_dontshow = 0;
    int32_t autodep_dontshow = 0;
    int32_t preset_not_loaded_dontshow = 0;
};

// The configuration page: interface preferences, processing and
// median switches, the vector-unit flag. The pages and the instance apply them
// (deprecated-settings handling; the store pass hands the block flag to the
// modules that build their tables in one call).
struct SystemConfigFields {
    int32_t language = 0;               // index into the Model's language list
    uint8_t show_tooltips = 1;
    uint8_t show_deprecated = 0;        // "Show deprecated settings"
    uint8_t keep_deprecated = 0;        // "Keep deprecated settings"
    uint8_t fullscreen = 0;
    uint8_t waves_half_size = 0;
    uint8_t center_texts = 0;
    uint8_t old_mouse = 0;
    uint8_t hear_and_difference = 1;
    char title_extra_info[33] = {};     // title bar info (32 characters)
    uint8_t collect_immediately = 0;    // block processing during long recalculations
    uint8_t hide_median = 0;
    uint8_t vector_unit = 1;            // the program-wide vector-unit switch
    uint8_t fm_output = 1;              // this instance feeds an FM transmitter
};

// Preset-file polling and the time schedule (the preset scheduler reads them).
constexpr int32_t kScheduleItems = 12;
struct SystemSchedulerFields {
    uint8_t poll_enabled = 0;
    char poll_file[257] = {};
    uint8_t poll_load_all = 0;
    uint8_t schedule_enabled = 0;
    uint8_t schedule_load_all = 0;
    int32_t items_shown = 1;
    char time[kScheduleItems][32] = {};
    char file[kScheduleItems][257] = {};
    uint8_t test[kScheduleItems] = {};
    int32_t active_item = -1;  // the entry the scheduler runs now
};

// The skin page: interface colours and block weight (the interface reads them
// when it draws), and the web interface's font sizes and layout (primary
// instance only; the web server hands them to the browser).
struct SystemSkinFields {
    uint32_t main_dark = 0x1E2A38;     // title bar
    uint32_t main_light = 0x8CB4DC;    // light accent
    uint32_t main_accent = 0x2E78C8;
    uint32_t background = 0xF0F0F0;
    uint32_t block = 0xFFFFFF;         // contrasting block colour
    float block_fade = 0.5f;           // block weight 0..1
    float font_tiny_web = 8.0f;
    float font_medium_web = 10.0f;
    float font_normal_web = 12.0f;
    float font_header_web = 14.0f;
    float font_topbar_web = 12.0f;
    float block_spacing_web = 4.0f;
    int32_t blocks_per_line_web = 6;   // 6: no limit
};

// The CPU and latency page: what the instance reads when it starts its
// processing threads (count, channel split, core lists and masks per thread),
// and the page's latency, quality and CPU-saver choices.
constexpr int32_t kCpuThreadRows = 7;
struct SystemCpuFields {
    int32_t cpu_preset = 0;            // the older single preset setting
    int32_t preference = 0;            // 0 one thread, 1 throughput, 2 latency, 3 manual
    int32_t cores_throughput = 0;      // preset chosen for throughput
    int32_t cores_latency = 0;         // preset chosen for latency
    uint8_t assign_threads = 1;        // pin threads to their preferred cores
    int32_t latency_block_size = 10;   // latency choice (1024 samples)
    float quality = 1.0f;
    int32_t block_heavy = 0;           // "Limit CPU" choice
    uint8_t block_heavy_2048 = 0;
    uint8_t block_heavy_vardekmask = 0;
    uint8_t ignore_high = 0;           // do not process above the lowpass
    uint8_t ignore_high_auto = 1;
    int32_t ignore_high_above = 20000; // Hz
    uint8_t show_cpu_heavy = 1;        // CPU heavy monitoring shown
    int32_t core_input = 1022;         // core lists: 1022 any core, 1023 custom mask
    uint64_t mask_input = 0;
    int32_t core_collect = 1022;
    uint64_t mask_collect = 0;
    int32_t core_gui = 1022;
    uint64_t mask_gui = 0;
    int32_t core_server = 1022;
    uint64_t mask_server = 0;
    int32_t threads = 1;               // parallel processing threads
    uint8_t multicore = 0;             // a subthread per channel
    int32_t core_main[kCpuThreadRows] = {1022, 1022, 1022, 1022, 1022, 1022, 1022};
    uint64_t mask_main[kCpuThreadRows] = {};
    int32_t core_second[kCpuThreadRows] = {1022, 1022, 1022, 1022, 1022, 1022, 1022};
    uint64_t mask_second[kCpuThreadRows] = {};
};

// The plug-in page (the plug-in host glue reads them).
struct SystemPluginFields {
    float display_sync_time = 0.0f;    // seconds of host latency the displays wait
    float input_gain = 1.0f;           // linear
    float input_balance = 1.0f;        // linear, left against right
    float output_level = 1.0f;         // linear
};
