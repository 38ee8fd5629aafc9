// Hand-written creation steps of the noise gate page (data/pages/repair_noise_fm.tsv).
#include <cstdio>
#include <cstring>

#include "modules/restoration/noise_gate_settings.h"
#include "pages/hook_support.h"
#include "chain/record_parts.h"
#include "pages/repair_pass_support.h"

namespace {

using namespace hook_support;

// A band level shows the band's share of the total removal (display factor =
// the total level), and the band's gate level is derived from both fields.
void noise_band_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t band = at.loop[0] + 1;
    expect_one_of(w, {PARAM_NoiseGate_Band1 + band - 1}, "noise_band_create");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(static_cast<float>(ctx.Value(PARAM_NoiseLevel)));
    RepairPageFields& r = ctx.P().repair;
    record_parts::noise_gate(ctx.S()).ceiling[band] = noise_band_threshold(r.noise_level, r.noise_band_level[band]);
}

// The band's label: its frequency in whole hertz (rounded).
void noise_band_label(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t band = at.loop[0] + 1;
    expect_one_of(w, {PARAM_NoiseGate_Label_Band1 + band - 1}, "noise_band_label");
    const int32_t hz = static_cast<int32_t>(record_parts::noise_gate(ctx.S()).frequency[band] + 0.5f);
    std::snprintf(w->label, sizeof w->label, "%d Hz", hz);
    w->SetEnglishLabel(w->label);
}

constexpr PageHookEntry kRepairNoiseFmHooks[] = {
    {"noise_band_create", noise_band_create},
    {"noise_band_label", noise_band_label},
};

}  // namespace

PageHook find_repair_noise_fm_hook(const char* name) {
    for (const PageHookEntry& e : kRepairNoiseFmHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
