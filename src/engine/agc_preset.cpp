// The AGC's start gain: what a settings load or a category reset asks the
// store pass to re-apply, so that the AGC starts from the level the settings
// expect instead of from wherever the previous programme left it.
#include <cmath>

#include "chain/chain_context.h"
#include "chain/dynamics_settings.h"
#include "chain/record_parts.h"
#include "engine/parset.h"

void ParSet::PresetAgcGain(bool skip_normal) {
    if (!agc_preset_on || !settings) return;
    const DualbandAgcSettings& agc = record_parts::dynamics(*settings).agc;
    const float threshold = agc.level ? agc.level->threshold : 0.0f;
    // The start-up input level is where the programme is expected at the
    // input; the AGC hears it multiplied by its drive. Leaving the drive out
    // would start the gain that much too high, and the gate would then hold
    // that lift over any noise ahead of the first programme (10 s of -75 dBFS
    // hiss came out at -47 dBFS through a drive of 32, against -76 dBFS after
    // programme).
    const float drive = agc.level ? agc.level->amplification : 1.0f;
    const float level_factor = agc_level_factor * ((drive > 0.0f && std::isfinite(drive)) ? drive : 1.0f);
    const float g = ChainContext::AgcStartGain(threshold, agc.startupInputLevel, level_factor);
    if (!(g >= 0.0f)) return;  // a target level that is not a number seeds nothing
    if (!skip_normal && chain_context) chain_context->PresetAgcGain(g);
    if (chain_context_lqll) chain_context_lqll->PresetAgcGain(g);
}
