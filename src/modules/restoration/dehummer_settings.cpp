#include "modules/restoration/dehummer_settings.h"

#include <cstring>
#include <type_traits>

void DehummerSettings::SetDefaults() {
    constants[0] = 0.1f;
    constants[1] = 0.3f;
    constants[2] = 3.0f;
    constants[3] = 0.5f;
    profile_valid = 0;
    // Cleared in place: a profile is far too large for a temporary on a
    // small thread stack.
    static_assert(std::is_trivially_copyable_v<NoiseProfile>);
    for (NoiseProfile& p : profiles) std::memset(static_cast<void*>(&p), 0, sizeof(p));
}
