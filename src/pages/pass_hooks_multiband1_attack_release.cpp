// Pass steps of the Multiband Compressor 1 attack and release pages
// (data/pages/multiband1_attack_release.tsv): the maximum-speed and shape
// display factors. The page-wide summaries of these pages are taken by the
// closing sweep after the level-drops page (pass_support_multiband.h).
#include <cstring>

#include "pages/pass_support_multiband1_attack_release.h"

namespace {

using namespace mb_pass;

// Maximum attack speed 750 / (d x A), maximum release speed 504 / (u x R), d and
// u the band's attack and release times (at least 0.003 and 0.0018).
void mb1p_max_speed_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    int32_t family = 0;
    const int32_t k =
        band_at(w, at, {kMb1.attack_threshold, kMb1.release_threshold}, "mb1p_max_speed_factor", &family);
    const SpeedFactors f = speed_factors(ctx, kMb1.master);
    if (family == 0)
        set_factor(w, max_attack_speed_factor(ctx.val(kMb1.downspeed + k), f.A));
    else
        set_factor(w, max_release_speed_factor(ctx.val(kMb1.upspeed + k), f.R));
}

// A shape shows the processing's compensation factor while its auto fix is
// ticked (the value, enabled or not), else 1.
void mb1p_shape_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    int32_t family = 0;
    const int32_t k = band_at(w, at,
                              {PARAM_Multiband4_attackResistance_band0, PARAM_Multiband4_releaseResistance_band0},
                              "mb1p_shape_factor", &family);
    const MbBandFields f = kMb1.fields(ctx.S, ctx.P, k);
    const bool fix = ctx.val((family == 0 ? kMb1.attack_autofix : kMb1.release_autofix) + k) != 0.0;
    float& factor = family == 0 ? *f.attack_resistance_factor : *f.release_resistance_factor;
    set_factor(w, fix ? pass_fields::read(factor) : 1.0);
}

constexpr PassHookEntry kMultiband1AttackReleasePassHooks[] = {
    {"mb1p_max_speed_factor", mb1p_max_speed_factor},
    {"mb1p_shape_factor", mb1p_shape_factor},
};

}  // namespace

PassHook find_multiband1_attack_release_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband1AttackReleasePassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
