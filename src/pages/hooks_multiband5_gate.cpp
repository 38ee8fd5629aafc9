// Hand-written steps of the Multiband Compressor 2 gate, levels and limit pages
// (data/pages/multiband5_gate.tsv): the gate pair and the computed display
// factors. Each hook checks that it runs at the row it was written for.
#include <cstring>

#include "pages/mb5_page_steps.h"

namespace {

using mb5_steps::band_of;
using mb5_steps::set_factor;

// The band's gate slowdown never starts below its gate freeze.
void mb5_band_gate_raise(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int band = band_of(w, at, PARAM_Multiband5_gate_threshold_soft_band0, "mb5_band_gate_raise");
    mb5_steps::raise_to(ctx, w, PARAM_Multiband5_gate_threshold_hard_band0 + band);
}

void mb5_band_density_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int band = band_of(w, at, PARAM_Multiband5_DensityDrive_band0, "mb5_band_density_factor");
    set_factor(w, ctx.P().mb5b.density_factor[band]);
}

// The adaptive compressor shows its relative stop threshold 12 dB lower.
void mb5_stop_threshold_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    band_of(w, at, PARAM_Multiband5_threshold_stop_band0, "mb5_stop_threshold_factor");
    set_factor(w, mb5_steps::adaptive(ctx) ? 0.2512 : 1.0);
}

void mb5_band_mix_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int band = band_of(w, at, PARAM_Multiband5_amplification_out_band0, "mb5_band_mix_factor");
    set_factor(w, ctx.P().mb5b.band_mix_factor[band]);
}

constexpr PageHookEntry kMultiband5GateHooks[] = {
    {"mb5_band_gate_raise", mb5_band_gate_raise},
    {"mb5_band_density_factor", mb5_band_density_factor},
    {"mb5_stop_threshold_factor", mb5_stop_threshold_factor},
    {"mb5_band_mix_factor", mb5_band_mix_factor},
};

}  // namespace

PageHook find_multiband5_gate_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband5GateHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
