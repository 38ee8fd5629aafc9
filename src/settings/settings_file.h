// Settings files and presets as the settings model reads and writes them, in
// the least form the program needs while the settings-file reader and writer
// are being built: the contracts that callers rely on (which files count as
// read, what a saved file holds and how it is put in place) are kept; no
// setting is applied from a file yet.
#pragma once

#include <cstdint>

class Model;
struct PresetEntry;
struct PresetStore;

// Resets every resettable widget of the category to its default (no page holds
// one yet, so nothing changes).
void model_reset_category(Model* model, int32_t category, int32_t a, int32_t b, int32_t c, int32_t user);
// Reads a settings file or built-in preset and applies it to the widgets: 1
// when the file could be opened and read, 0 when not (no settings are applied
// yet; the settings-file reader joins with its own part).
int32_t model_load_preset(Model* model, bool preset_store, const char* file, int32_t category, bool flag,
                          int32_t user);
// Reads a built-in preset's description and date into `entry`; true when read.
bool model_read_preset_entry(Model* model, bool builtin, PresetEntry& entry, PresetStore* store);

// True when the preset can be read: for a factory preset (`factory` set) when
// `store` lists a factory entry of that name, else when the file `path` opens.
bool preset_readable(const PresetStore* store, uint8_t factory, const char* path);
// True when the settings file `path`, or else its backup `path` + ".bak",
// opens. When neither does, writes "Warning: Could not open KVS file '<path>'"
// and an empty line to standard error.
bool settings_file_readable(const char* path);
// Writes every setting to `path` through the safe writer: the text goes to
// `path` + ".NEW", an existing file is kept as `path` + ".bak", then the new
// file takes the name. The whole settings range is the preset information and
// the list of recent presets of `store` (may be null). True on success;
// nothing is left half-written.
bool save_settings_file(const PresetStore* store, const char* path, bool exclude_configuration);
