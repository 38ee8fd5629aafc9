// The AGC's start gain: what a settings load or a category reset asks the
// store pass to re-apply, so that the AGC starts from the level the settings
// expect instead of from wherever the previous programme left it.
#include "chain/chain_context.h"
#include "chain/dynamics_settings.h"
#include "chain/record_parts.h"
#include "engine/parset.h"
#include "modules/dynamics/dualband_agc.h"

namespace {

void preset_context(ChainContext* context, float g) {
    if (!context) return;
    if (DualbandAgc* agc = context->dualband_agc) agc->PresetGain(g);
}

}  // namespace

void ParSet::PresetAgcGain(bool skip_normal) {
    if (!agc_preset_on || !settings) return;
    const DualbandAgcSettings& agc = record_parts::dynamics(*settings).agc;
    const float threshold = agc.level ? agc.level->threshold : 0.0f;
    const float g = DualbandAgc::StartGain(threshold, agc.startupInputLevel, agc_level_factor);
    if (!(g >= 0.0f)) return;  // a target level that is not a number seeds nothing
    if (!skip_normal) preset_context(chain_context, g);
    preset_context(chain_context_lqll, g);
}
