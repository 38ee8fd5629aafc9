// Hand-written pass steps of the noise gate page (data/pages/repair_noise_fm.tsv).
#include <cstring>

#include "modules/restoration/noise_gate_settings.h"
#include "pages/pass_support_repair_noise_fm.h"
#include "chain/record_parts.h"

namespace {

// Every pass, at each band level after its own load or store: the slider
// shows the band level times the total level, and the band's gate level is
// derived from the two fields (the load pass too derives it).
void noise_band_rule(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t band = at.loop[0] + 1;
    expect_pass_step_at(w, {PARAM_NoiseGate_Band1 + band - 1}, "noise_band_rule");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(static_cast<float>(ctx.val(PARAM_NoiseLevel)));
    RepairPageFields& r = ctx.P.repair;
    pass_fields::write(record_parts::noise_gate(ctx.S).ceiling[band],
                       noise_band_threshold(pass_fields::read(r.noise_level), pass_fields::read(r.noise_band_level[band])));
}

constexpr PassHookEntry kRepairNoiseFmPassHooks[] = {
    {"noise_band_rule", noise_band_rule},
};

}  // namespace

PassHook find_repair_noise_fm_pass_hook(const char* name) {
    for (const PassHookEntry& e : kRepairNoiseFmPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
