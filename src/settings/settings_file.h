// Settings files and presets as the rest of the program calls them: thin
// entries over the document, the apply step and the writer
// (settings_document.h, settings_apply.h, settings_text.h).
#pragma once

#include <cstdint>
#include <string>

class Model;
struct PresetEntry;
struct PresetStore;

// Resets the resettable widgets of the category to their defaults
// (reset_category in reset_menu.h, without the instance's refresh hooks).
// With `keep_station` (the reset before a preset load) the station's settings
// are left alone (settings/station_settings.h).
void model_reset_category(Model* model, int32_t category, int32_t a, int32_t b, int32_t c, int32_t user,
                          bool keep_station = false);
// Reads a settings file (or a built-in preset with `builtin` set) and applies
// it to the widgets of `category` without synchronisation hooks: 1 when read
// and applied, 0 when not. `verbose` prints every setting loaded. With
// `keep_station` (a preset) the station's settings keep their values.
int32_t model_load_preset(Model* model, bool builtin, const char* file, int32_t category, bool verbose,
                          int32_t user, bool keep_station = false);
// Reads a built-in preset's description and date into `entry`; true when read.
bool model_read_preset_entry(Model* model, bool builtin, PresetEntry& entry, PresetStore* store);

// True when the preset can be read: for a factory preset (`factory` set) when
// `store` lists a factory entry of that name, else when the file `path` opens.
bool preset_readable(const PresetStore* store, uint8_t factory, const char* path);
// True when the settings file `path`, or else its backup `path` + ".bak",
// opens. When neither does, writes "Warning: Could not open KVS file '<path>'"
// and an empty line to standard error.
bool settings_file_readable(const char* path);
// Writes every setting of `model` with the preset information and recent
// presets of `store` (may be null) to `path` atomically (see safe_save.h).
// True on success; false without a model; `reason` says why not.
bool save_settings_file(Model* model, PresetStore* store, const char* path, std::string* reason = nullptr);
