/*
 * Gives a band-envelope record its mode-dependent starting values, and takes the copy of it and
 * its level record that an engine works from.
 */
#include "modules/dynamics/band_envelope_settings.h"

#include "modules/dynamics/level_control_settings.h"

void BandEnvelopeSettings::SetDefaults() {
    first_constant = 25.0f;
    second_constant = 70.0f;
    // The two constants above need no level record, so they are set even without one.
    if (!level) return;
    level->amplification = 1.0f;
    if (mode == 2)
        level->threshold = 8192.0f;
    else if (mode == 1)
        level->threshold = 1.5f;
    else
        level->threshold = 16384.0f;
    level->clip = (mode == 3) ? 24525.0f : kClipOff;
    if (mode == 1)
        level->gate = 50.0f;
    else if (mode != 3)
        level->gate = 250.0f;
    if (mode == 0)
        level->window = 6.0f;
    else if (mode == 3)
        level->window = 1.0f;
    else
        level->window = 3.0f;
}

BandEnvelopeParams BandEnvelopeParams::Of(const BandEnvelopeSettings& record, float threshold_scale) {
    BandEnvelopeParams p;
    p.envelope = record;
    // The copied pointer would still lead to the caller's record, which is not owned here; its
    // values go into `p.level` instead.
    p.envelope.level = nullptr;
    p.threshold_scale = threshold_scale;
    if (record.level) {
        p.level = *record.level;
        // The curve is worked out at copy time, so a later change to `peq` shows only after
        // another call.
        p.side_chain = SideChainCurve::Of(record.level->peq);
        p.has_level = true;
    }
    return p;
}
