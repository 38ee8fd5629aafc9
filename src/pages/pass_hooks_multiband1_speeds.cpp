// Pass steps of the Multiband Compressor 1 band-speed, level, behaviour and
// burst pages (data/pages/multiband1_speeds.tsv): the band speed and output
// display factors and the progressive-ratio write-back of the status pass.
#include <cstring>

#include "pages/pass_support_multiband1_speeds.h"

namespace {

using namespace mb_pass;

// Band attack time x A, release time x R, release hold x H (A, R and H from the
// master speeds as they stand when the page is reached).
void mb1p_band_speed_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    int32_t family = 0;
    band_at(w, at, {PARAM_Multiband3_downspeed_band0, PARAM_Multiband3_upspeed_band0, PARAM_Multiband3_brake_band0},
            "mb1p_band_speed_factor", &family);
    const SpeedFactors f = speed_factors(ctx, kMb1.master);
    set_factor(w, family == 0 ? f.A : family == 1 ? f.R : f.H);
}

// The band's output level shows the factor the processing keeps for the band.
void mb1p_output_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband3_amplification_out_band0}, "mb1p_output_factor");
    set_factor(w, pass_fields::read(ctx.P.mb1.band[k].output_display_factor));
}

// Status pass: when the band's progressive-ratio switch differs from the value
// it last took from a settings file, its "updated" switch is set (never
// cleared here); every band, present or not.
void mb1p_progressive_updated(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband3_ratio_band0_max}, "mb1p_progressive_updated");
    auto* progressive = dynamic_cast<BoolWidget*>(widget(ctx, PARAM_Multiband3_ratio_progressive_band0 + k));
    Widget* updated = widget(ctx, PARAM_Multiband3_ratio_progressive_UPDATED_band0 + k);
    if (progressive && updated && progressive->value != progressive->stored_value)
        pass_fields::load_number(updated, 1.0);
}

constexpr PassHookEntry kMultiband1SpeedsPassHooks[] = {
    {"mb1p_band_speed_factor", mb1p_band_speed_factor},
    {"mb1p_output_factor", mb1p_output_factor},
    {"mb1p_progressive_updated", mb1p_progressive_updated},
};

}  // namespace

PassHook find_multiband1_speeds_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband1SpeedsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
