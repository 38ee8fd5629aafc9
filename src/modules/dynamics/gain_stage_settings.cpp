/*
 * Loads a gain stage's defaults, running the nested record's own defaults before overriding three
 * of its parameters so that the overrides stay.
 */
#include "modules/dynamics/gain_stage_settings.h"

void GainStageSettings::SetDefaults() {
    gain_factor = 1.0f;
    option = 1;
    boost_factor = 1.122f;
    cut_factor = 0.944f;
    fraction = 0.5f;
    gain.SetDefaults();
    gain.parameters[0] = 5.0f;
    gain.parameters[1] = 25.0f;
    gain.parameters[2] = 2.0f;
    // With no level record linked, the level values below are not written.
    if (!gain.level) return;
    LevelControlSettings& l = *gain.level;
    l.amplification = 1.0f;
    l.amplification_out = 1.1885f;
    l.threshold = 7770.5f;
    l.knee = 2.4f;
    l.ratio = 1.122f;
    l.clip = 13045.2f;
}
