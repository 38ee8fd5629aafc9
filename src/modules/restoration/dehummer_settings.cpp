/*
 * Sets the hum remover's defaults, copies its tuning into a separate record, and discards learned
 * profiles by raising flags that the Dehummer acts on at its next block.
 */
#include "modules/restoration/dehummer_settings.h"

#include <cstring>
#include <type_traits>

// Leaves on and difference as they are.
void DehummerSettings::SetDefaults() {
    constants[0] = 0.1f;
    constants[1] = 0.3f;
    constants[2] = 3.0f;
    constants[3] = 0.5f;
    profile_valid = 0;
    collect_data = 0;
    reset_request[0] = reset_request[1] = 0;
    new_profile[0] = new_profile[1] = 0;
    min_median_position = 0.1f;
    // With 2,048 collected rows, these trims average sorted ranks 205 to 1,433 of each bin.
    ignore_lowest = 0.1f;
    ignore_highest = 0.3f;
    min_multiplier = 1.0f;
    avg_multiplier = 1.0f;
    sigma_multiplier = 3.0f;
    sigma_steepness = 0.5f;
    continuous = 0;
    continuous_time = 0.5f;
    // Cleared in place: a profile is far too large for a temporary on a
    // small thread stack.
    static_assert(std::is_trivially_copyable_v<NoiseProfile>);
    for (NoiseProfile& p : profiles) std::memset(static_cast<void*>(&p), 0, sizeof(p));
}

DehummerParams DehummerSettings::Tuning() const {
    DehummerParams p;
    p.min_median_position = min_median_position;
    p.ignore_lowest = ignore_lowest;
    p.ignore_highest = ignore_highest;
    p.min_multiplier = min_multiplier;
    p.avg_multiplier = avg_multiplier;
    p.sigma_multiplier = sigma_multiplier;
    p.sigma_steepness = sigma_steepness;
    p.continuous = continuous;
    p.continuous_time = continuous_time;
    return p;
}

void DehummerSettings::ClearTrainingData() {
    // Each variant clears only its own flag, so both are raised.
    reset_request[0] = 1;
    reset_request[1] = 1;
    // Stops attenuation even before the restart empties the profile.
    profile_valid = 0;
}
