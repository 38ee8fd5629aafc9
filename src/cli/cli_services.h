// The services of the settings files, the presets and the web server that the
// command-line program calls, in the least form the program needs while those
// parts are still being built, and the file processor's own values:
//
//  - the preset categories of the command line;
//  - the settings operations (category reset, preset load, settings file load
//    and save, the Model's synchronisation passes) are free functions with the
//    contracts the program relies on; the safe settings-file writer is also
//    the instance's settings writer (AutoSave and the final save);
//  - `HttpServer` records its start-up arguments and serves nothing yet.
//
// The processing instance (engine/instance.h), the engine globals
// (engine/engine_globals.h) and the preset store and user-rights tree
// (engine/build_services.h) come from the engine.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/build_services.h"
#include "engine/engine_globals.h"
#include "instance/instance.h"

class ParSet;
class Model;

// ---------------------------------------------------------------------------
// Presets

constexpr int32_t kPresetCategoryCount = 5;

// "All", "BIMP", "Repair", "Processing", "Broadcasting" for 0..4, else
// "Unknown category".
const char* preset_category_name(int32_t category);
// The sub-level page of categories 0..4 (ID_SUBLEVEL_GLOBAL, ID_SUBLEVEL_BIMP,
// ID_SUBLEVEL_TOP1, ID_SUBLEVEL_TOP2, ID_SUBLEVEL_SIGNAL), else -1.
int32_t preset_category_page(int32_t category);

// ---------------------------------------------------------------------------
// File processor values

// Values of the parameter set that the file processor reads and that the
// parameter set does not carry yet.
struct ConsoleParSetFields {
    float input_gain[2] = {1.0f, 1.0f};  // input gain with the balance applied
    float progress_countdown = 0.0f;
    float progress_step = 0.05f;
    // Peak levels on the +-32768 scale: input left, input right, output left,
    // output right; negative while no new value has arrived.
    float levels[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    float r128_gain = 1.0f;
};

// The ParSet of the program's instance (null before it is built); the progress
// line reads the level meters through it.
extern ParSet* console_parset;
// The file processor's values (see ConsoleParSetFields): points at the one
// object of the program from load on.
extern ConsoleParSetFields* console_fields;
// Gives that object its defaults again (for a new instance).
void console_fields_reset();

// ---------------------------------------------------------------------------
// Settings operations of the Model and the ParSet

// Resets every resettable setting of the page's range to its default and runs
// the synchronisation passes.
void model_reset_category(Instance& instance, int32_t page, int32_t a, int32_t b, int32_t c, int32_t d);
// Loads a preset file or a built-in factory preset (by its name) into the
// settings of the page; true when it was read and applied.
bool model_load_preset(Instance& instance, uint8_t factory, const char* path, int32_t page, bool full_list,
                       int32_t view);
// Sets every widget from the ParSet (synchronisation pass A).
void model_load_from_parset(Instance& instance);
// Writes changed widgets back into the ParSet (synchronisation pass B).
void model_store_to_parset(Instance& instance);
// Loads a settings file into the whole settings range; true when it was read.
bool parset_load_settings_file(Instance& instance, const char* path, bool full_list, bool reset);
// Writes every setting to `path` through the safe writer: the text goes to
// `path` + ".NEW", an existing file is kept as `path` + ".bak", then the new
// file takes the name. True on success; nothing is left half-written.
bool parset_save_settings(Instance& instance, const char* path, bool exclude_configuration);
// The instance's settings writer (set_settings_writer): all settings through
// parset_save_settings. Installed when the program is loaded.
bool cli_settings_writer(Instance& instance, const char* path);

// ---------------------------------------------------------------------------
// Web server

class HttpServer {
public:
    // Takes the whitelist as the admitted client addresses (127.0.0.1 always).
    HttpServer(int32_t instance_index, uint16_t port, const char* whitelist, int32_t a, int32_t b,
               ParSet* parset);
    virtual ~HttpServer();

    int32_t instance_index;
    uint16_t port;
    std::string whitelist;
    ParSet* parset;
};
