// Settings record of the excessive-reverb protection, apart from its module
// class (reverb_protection.h).
#pragma once

#include <cstdint>

// Settings record of the module: `PARAM_StereoBoost_ExcessiveReverbProtection_Enabled`.
struct ExcessiveReverbProtectionSettings {
    uint8_t enabled = 0;   // "Protect against excessive reverb"
};
