#include "modules/dynamics/band_gain_settings.h"

#include <cstring>

#include "modules/dynamics/level_control_settings.h"

void BandGainSettings::SetDefaults() {
    parameters[0] = (alternative_rules & 1) ? 45.0f : 50.0f;
    parameters[1] = 1.25f;
    parameters[2] = (extra_weighting & 1) ? 6.0f : 12.0f;
    adaptive_b = 1;  // adaptive route B1 (the fast gain) unless an owner rewrites it
    if (!level) return;
    if (!(alternative_rules & 1) && (gated_variant & 1)) {
        level->gate = 512.0f;
        level->gate_aux = 2625.0f;
    }
    level->clip = kClipOff;
}

BandGainParams BandGainParams::Of(const BandGainSettings& record) {
    BandGainParams p;
    // Byte for byte, padding included: the engine finds a changed record by
    // comparing its bytes.
    std::memcpy(static_cast<void*>(&p.gain), &record, sizeof record);
    p.gain.level = nullptr;
    if (record.level) {
        p.level = *record.level;
        p.side_chain = SideChainCurve::Of(record.level->peq);
        p.has_level = true;
    }
    return p;
}
