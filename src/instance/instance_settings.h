// The settings operations on a whole instance: the interface override file,
// and the preset and settings-file operations that the program calls with its
// instance. They hand the instance's Model, ParSet and preset store to the
// settings code (settings/settings_file.h).
#pragma once

#include <cstdint>
#include <string>

#include "settings/settings_apply.h"  // SettingsTarget

class Instance;
class Model;

// Applies the interface override file `file` (".kv.gui_override") to the
// widgets of `model`: a line "<id> ..." with id >= 1 that names a widget sets
// its show flag to "no 'hide' in the line" and its change flag to "no 'block'
// in the line". A missing file does nothing. Returns the number of widgets
// touched.
int32_t ApplyGuiOverrideFile(Model* model, const char* file);

// The settings code's view of an instance: its Model, preset store and the
// synchronisation passes that follow a load; with `with_rights` also the
// user-rights check that loads and saves of selected sub-levels ask.
SettingsTarget instance_settings_target(Instance& instance, bool with_rights);

// Resets every resettable setting of the page's range to its default and runs
// the synchronisation passes. `keep_station`: see settings_file.h.
void model_reset_category(Instance& instance, int32_t page, int32_t a, int32_t b, int32_t c, int32_t d,
                          bool keep_station = false);
// Loads a preset file or a built-in factory preset (by its name) into the
// settings of the page; true when it was read and applied. With
// `keep_station` (a preset) the station's settings keep their values.
bool model_load_preset(Instance& instance, uint8_t factory, const char* path, int32_t page, bool full_list,
                       int32_t view, bool keep_station = false);
// Sets every widget from the ParSet (synchronisation pass A).
void model_load_from_parset(Instance& instance);
// Writes changed widgets back into the ParSet (synchronisation pass B).
void model_store_to_parset(Instance& instance);
// Loads a settings file into the whole settings range; true when it was read.
bool parset_load_settings_file(Instance& instance, const char* path, bool full_list, bool reset);
// The same for the text of a settings file read already (`name` names it in
// the reports): a file is read once, so that a pipe or a named pipe gives
// its settings to the load.
bool parset_load_settings_text(Instance& instance, const char* name, const std::string& text, bool full_list,
                               bool reset);
// Writes every setting to `path` through the atomic writer (save_settings_file):
// true on success; nothing is left half-written; `reason` says why not.
bool parset_save_settings(Instance& instance, const char* path, bool exclude_configuration,
                          std::string* reason = nullptr);
// The instance's settings writer for set_settings_writer: all settings
// through parset_save_settings.
bool instance_settings_writer(Instance& instance, const char* path);
