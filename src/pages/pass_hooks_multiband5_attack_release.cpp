// Pass steps of the Multiband Compressor 2 attack and release pages
// (data/pages/multiband5_attack_release.tsv): the display factors of the band
// times, maximum speeds and shapes.
#include <cstring>

#include "pages/pass_support_multiband5_attack_release.h"

namespace {

using mb_pass::band_at;
using mb_pass::set_factor;

// Attack time: value x A2 (the main page's attack factor).
void mb5_attack_time_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    band_at(w, at, {PARAM_Multiband5_downspeed_band0}, "mb5_attack_time_factor");
    set_factor(w, pass_fields::read(ctx.P.mb5.attack_factor));
}
// Maximum attack speed: value x 750 / (d x A2), d the band's attack time.
void mb5_attack_speed_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband5_attackSpeedThreshold_band0}, "mb5_attack_speed_factor");
    set_factor(w, mb_pass::max_attack_speed_factor(ctx.val(PARAM_Multiband5_downspeed_band0 + k),
                                                   pass_fields::read(ctx.P.mb5.attack_factor)));
}
// Attack shape: the band's compensation factor while its auto fix is on, else 1.
void mb5_attack_shape_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband5_attackResistance_band0}, "mb5_attack_shape_factor");
    const bool fix = ctx.val(PARAM_Multiband5_attackResistance_AutoFix_band0 + k) != 0.0;
    set_factor(w, fix ? pass_fields::read(ctx.P.mb5b.attack_shape_factor[k]) : 1.0f);
}
// Release time: value x R2.
void mb5_release_time_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    band_at(w, at, {PARAM_Multiband5_upspeed_band0}, "mb5_release_time_factor");
    set_factor(w, pass_fields::read(ctx.P.mb5.release_factor));
}
// Maximum release speed: value x 504 / (u x R2), u the band's release time.
void mb5_release_speed_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband5_releaseSpeedThreshold_band0}, "mb5_release_speed_factor");
    set_factor(w, mb_pass::max_release_speed_factor(ctx.val(PARAM_Multiband5_upspeed_band0 + k),
                                                    pass_fields::read(ctx.P.mb5.release_factor)));
}
void mb5_release_shape_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband5_releaseResistance_band0}, "mb5_release_shape_factor");
    const bool fix = ctx.val(PARAM_Multiband5_releaseResistance_AutoFix_band0 + k) != 0.0;
    set_factor(w, fix ? pass_fields::read(ctx.P.mb5b.release_shape_factor[k]) : 1.0f);
}

constexpr PassHookEntry kMultiband5AttackReleasePassHooks[] = {
    {"mb5_attack_time_factor", mb5_attack_time_factor},     {"mb5_attack_speed_factor", mb5_attack_speed_factor},
    {"mb5_attack_shape_factor", mb5_attack_shape_factor},   {"mb5_release_time_factor", mb5_release_time_factor},
    {"mb5_release_speed_factor", mb5_release_speed_factor}, {"mb5_release_shape_factor", mb5_release_shape_factor},
};

}  // namespace

PassHook find_multiband5_attack_release_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband5AttackReleasePassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
