// Applying a settings document to the Model, loading a settings file or
// preset, and the legacy conversions that turn settings of older versions into
// their present form on the way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "settings/settings_document.h"

class Model;
class Widget;
struct PresetStore;

// What loading and saving use around the Model. Only `model` is required;
// every hook left empty is skipped.
struct SettingsTarget {
    Model* model = nullptr;
    PresetStore* store = nullptr;
    // Model::StoreToParSet: changed widgets into the processing parameters.
    std::function<void()> store_to_parset;
    // Model::UpdateStatus with the force flag set.
    std::function<void()> update_status;
    // Instance::UpdateParSetFromModel.
    std::function<void()> update_parset;
    // Instance::CheckUserRight (page, user index, kind 0 load / 1 save).
    std::function<bool(int32_t, int32_t, int32_t)> check_user_right;
    // Where the verbose load report goes (standard error when null).
    std::FILE* report = nullptr;
    // A preset load: the station's settings (settings/station_settings.h)
    // keep their values whatever the document holds.
    bool keep_station = false;
};

// The extra step groups of a load; a scope switches each on or off.
enum ApplyGroup : uint32_t {
    kGroupGlobal = 1u << 0,
    kGroupRepair = 1u << 1,
    kGroupProcessing = 1u << 2,
    kGroupBroadcasting = 1u << 3,
    kGroupNoiseProfile = 1u << 4,
    kGroupAgc = 1u << 5,
    kGroupLoudness = 1u << 6,
    kGroupLoudnessPages = 1u << 7,
    kGroupNaturalDynamics3 = 1u << 8,
    kGroupMultiband3 = 1u << 9,
    kGroupMultiband5 = 1u << 10,
    kGroupSingleband2 = 1u << 11,
    kGroupFmRds = 1u << 12,
    kGroupDelossifier = 1u << 13,
    kGroupCodecInterfaces = 1u << 14,
    kGroupAll = (1u << 15) - 1,
};

// The groups a scope switches on (the user-rights form of "selected
// sub-levels" asks `target.check_user_right`).
uint32_t apply_groups_for_scope(const SettingsTarget& target, int32_t scope, int32_t user);

// The half-open range [first, end) of creation-order positions a scope
// covers: the save categories cover every widget; a sub-level identifier
// covers the sub-level and its pages; anything else is empty.
void settings_category_range(const Model& model, int32_t scope, uint32_t* first, uint32_t* end);

// The save category of the sub-levels selected in a view (the preset list's
// loads and saves), which no widget carries: a number above every identifier.
constexpr int32_t kSaveSelectedSubLevels = 0x10001;

// The identifier of a symbolic name ("PARAM_..."), or -1 when the build has
// no such identifier (ID_SAVE_SELECTED_SUBLEVELS: kSaveSelectedSubLevels).
int32_t identifier_by_name(const char* name);

// What a load did, for the caller's report.
struct ApplyResult {
    int32_t settings_set = 0;     // entries whose key the document held
    int32_t settings_kept = 0;    // entries the document did not hold (set again from their own text)
    int32_t values_refused = 0;   // values the widget did not take as given (unparsable, out of range)
    int32_t keys_unused = 0;      // keys of the document that no setting of the range read
    std::string error;            // why the apply failed (empty on success)
};

// Model::ApplySettings: gives the document's values to the widgets of the
// scope's range, runs the legacy conversions, then the synchronisation hooks.
// Returns true; a failure inside the loading loop (a standard exception)
// returns false, after the synchronisation hooks have still run so that the
// Model and the processing parameters agree on what was applied.
bool apply_settings(SettingsTarget& target, bool builtin, SettingsDoc& doc, int32_t scope, bool verbose,
                    const char* name, int32_t user, ApplyResult* result = nullptr);

// Model::LoadPreset: reads the source (a file path, or a built-in preset
// name with `builtin` set) and applies it under the Model's mutex (10 s; a
// mutex that cannot be taken fails the load). False when the source could not
// be read or the apply failed; the load-busy flag is lowered on every way out.
bool load_settings(SettingsTarget& target, bool builtin, const char* name, int32_t scope, bool verbose,
                   int32_t user, ApplyResult* result = nullptr);
// Told of every load of a settings file or preset that load_settings or
// load_settings_text applied (under the Model's mutex, after the apply and its
// synchronisation hooks): the source as given, whether it was a built-in
// preset, the name its "[Preset info]" gives ("" for none) and the scope. One
// observer; null removes it.
using SettingsLoadObserver = void (*)(Model& model, const char* source, bool builtin, const std::string& preset_name,
                                      int32_t scope);
void set_settings_load_observer(SettingsLoadObserver observer);

// The same for a settings text already read (a file that can be read only
// once, such as a pipe): `name` names it in the reports.
bool load_settings_text(SettingsTarget& target, const char* name, const std::string& text, int32_t scope,
                        bool verbose, int32_t user, ApplyResult* result = nullptr);
