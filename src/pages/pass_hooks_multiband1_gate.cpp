// Pass steps of the Multiband Compressor 1 gate, levels and limit pages
// (data/pages/multiband1_gate.tsv): the band gate floor, the band density
// factor and the stop-threshold scale of the adaptive type.
#include <cstring>

#include "pages/pass_support_multiband1_gate.h"

namespace {

using namespace mb_pass;

// After the band's gate freeze: the band's input gate slowdown (on the levels
// page of the old type) is raised to the freeze when it lies below it.
void mb1p_band_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {kMb1.gate_hard}, "mb1p_band_gate_floor");
    raise_to(slider(ctx, kMb1.gate_level + k), static_cast<FloatWidget*>(w)->value);
}

void mb1p_density_band_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband4_DensityDrive_band0}, "mb1p_density_band_factor");
    set_factor(w, pass_fields::read(ctx.P.mb1.band[k].density_display_factor));
}

// The adaptive type shows the relative stop threshold x 0.2512 up to 131072;
// the other types unscaled up to 524288.
void mb1p_stop_threshold_scale(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    band_at(w, at, {PARAM_Multiband3_threshold_stop_band0}, "mb1p_stop_threshold_scale");
    auto* f = static_cast<FloatWidget*>(w);
    const bool adaptive = mb1::T(ctx) == 3;
    f->SetDisplayFactor(adaptive ? 0.2512f : 1.0f);
    f->SetMaximum(adaptive ? 131072.0f : 524288.0f);
}

constexpr PassHookEntry kMultiband1GatePassHooks[] = {
    {"mb1p_band_gate_floor", mb1p_band_gate_floor},
    {"mb1p_density_band_factor", mb1p_density_band_factor},
    {"mb1p_stop_threshold_scale", mb1p_stop_threshold_scale},
};

}  // namespace

PassHook find_multiband1_gate_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband1GatePassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
