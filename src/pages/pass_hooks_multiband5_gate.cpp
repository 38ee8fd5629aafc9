// Pass steps of the Multiband Compressor 2 gate, level and limit pages
// (data/pages/multiband5_gate.tsv): the band gate floor and the display
// factors of the level sliders.
#include <cstring>

#include "pages/pass_support_multiband5_gate.h"

namespace {

using mb_pass::band_at;
using mb_pass::set_factor;

// G2k is taken from the band's freeze and slowdown as they stand, then the
// slowdown is raised to the freeze when it does not stand above it.
void mb5_band_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband5_gate_threshold_soft_band0}, "mb5_band_gate_floor");
    ctx.Locals<multiband5_gate_pass_locals>().gate_used =
        mb5p::within(ctx, PARAM_Multiband5_gate_threshold_hard_band0 + k) ||
        mb5p::within(ctx, PARAM_Multiband5_gate_threshold_soft_band0 + k);
    mb_pass::raise_to(dynamic_cast<FloatWidget*>(w),
                      static_cast<float>(ctx.val(PARAM_Multiband5_gate_threshold_hard_band0 + k)));
}

// Band density and band mix: value x the processing's factor of the band.
void mb5_band_density_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband5_DensityDrive_band0}, "mb5_band_density_factor");
    set_factor(w, pass_fields::read(ctx.P.mb5b.density_factor[k]));
}
void mb5_band_mix_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband5_amplification_out_band0}, "mb5_band_mix_factor");
    set_factor(w, pass_fields::read(ctx.P.mb5b.band_mix_factor[k]));
}
// Stop threshold: x 0.2512 in the adaptive types, else 1 (the maximum stays).
void mb5_stop_threshold_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    band_at(w, at, {PARAM_Multiband5_threshold_stop_band0}, "mb5_stop_threshold_factor");
    set_factor(w, mb5p::adaptive_type(ctx) ? 0.2512 : 1.0);
}

constexpr PassHookEntry kMultiband5GatePassHooks[] = {
    {"mb5_band_gate_floor", mb5_band_gate_floor},
    {"mb5_band_density_factor", mb5_band_density_factor},
    {"mb5_band_mix_factor", mb5_band_mix_factor},
    {"mb5_stop_threshold_factor", mb5_stop_threshold_factor},
};

}  // namespace

PassHook find_multiband5_gate_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband5GatePassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
