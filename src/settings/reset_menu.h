// The reset menu (one entry per resettable page, then the three whole-range
// resets) and the reset of a category of settings to its defaults.
#pragma once

#include <cstdint>
#include <functional>

class Model;
class UserRights;
struct PresetStore;

// Model::BuildResetMenu: fills model.reset_menu (at most 47 entries; pages
// without a widget are skipped), then re-applies the reset choice's value.
void build_reset_menu(Model& model);

// What a category reset uses around the Model; every hook left empty is
// skipped.
struct ResetTarget {
    Model* model = nullptr;
    PresetStore* store = nullptr;        // active-preset displays
    const UserRights* rights = nullptr;  // grants of a user (selected sub-levels)
    std::function<void()> load_from_parset;     // Model::LoadFromParSet
    std::function<void()> set_level_coupling;   // raise the level-coupling flag
    std::function<void(int32_t)> update_band_count;  // Model::UpdateBandCount (layout)
    std::function<void()> update_cpu_lists;     // Model::UpdateCpuLists
    std::function<void()> update_enable_states; // Model::UpdateEnableStates
    std::function<void()> store_to_parset;      // Model::StoreToParSet
    // The reset before a preset load: the station's settings
    // (settings/station_settings.h) are left alone.
    bool keep_station = false;
};

// Model::ResetCategory: resets the resettable widgets of the category's range
// (get_category_range) with the reset kind (a value source: 0 or 1 the base
// default, 3 or 4 the run-time default), clears the category's active-preset
// displays and runs its refreshes. A widget no settings file holds is reset
// with kind 1 when kind 3 or 4 is asked. With ID_SAVE_SELECTED_SUBLEVELS and a
// user index 0..11, the widgets of every sub-level not granted to that user
// are left alone. The Model's mutex is held for the widget changes (10 s; a
// reset that cannot take it changes nothing and returns false).
bool reset_category(ResetTarget& target, int32_t category, int32_t kind, bool load_first, bool sync_after,
                    int32_t user);
