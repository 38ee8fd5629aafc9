// Hand-written steps of the Multiband Compressor 1 attack and release pages
// (data/pages/multiband1_attack_release.tsv): the maximum-speed and shape
// display factors and the flags the fix-up step after the level-drops page reads.
#include <algorithm>
#include <cstring>

#include "pages/mb1_page_support.h"

namespace {

using namespace mb1_pages;

void mb1_clear_attack_flags(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    expect_after(ctx, "ID_MULTIBAND4_ATTACK", "mb1_clear_attack_flags");
    ctx.P().mb1.fixup.attack_limited = false;
    ctx.P().mb1.fixup.attack_autofix_off = false;
}

void mb1_clear_release_flags(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    expect_after(ctx, "ID_MULTIBAND4_RELEASE", "mb1_clear_release_flags");
    ctx.P().mb1.fixup.release_limited = false;
    ctx.P().mb1.fixup.release_autofix_off = false;
}

// Maximum attack speed: value x 750 / (t x A), t the band's attack time taken as
// at least 0.003; maximum release speed: value x 504 / (t x R), t the band's
// release time taken as at least 0.0018.
void mb1_max_speed_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t family = expect_band_row(
        w, at, {PARAM_Multiband4_attackSpeedThreshold_band0, PARAM_Multiband4_releaseSpeedThreshold_band0},
        "mb1_max_speed_factor");
    const int32_t i = at.loop[0];
    const Mb1PageFields& f = ctx.P().mb1;
    if (family == 0) {
        const double t = std::max(ctx.Value(PARAM_Multiband3_downspeed_band0 + i), 0.003);
        set_factor(w, 750.0 / (t * f.attack_factor));
    } else {
        const double t = std::max(ctx.Value(PARAM_Multiband3_upspeed_band0 + i), 0.0018);
        set_factor(w, 504.0 / (t * f.release_factor));
    }
}

// A shown band (new types) whose shape auto fix is off.
void mb1_autofix_flag(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t family = expect_band_row(
        w, at, {PARAM_Multiband4_attackResistance_AutoFix_band0, PARAM_Multiband4_releaseResistance_AutoFix_band0},
        "mb1_autofix_flag");
    if (!band_in_use_new(ctx, at.loop[0]) || ctx.Value(w->id) != 0.0) return;
    Mb1FixupFlags& flags = ctx.P().mb1.fixup;
    (family == 0 ? flags.attack_autofix_off : flags.release_autofix_off) = true;
}

// The shape shows the band's compensation factor while its auto fix is on.
void mb1_shape_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t family = expect_band_row(
        w, at, {PARAM_Multiband4_attackResistance_band0, PARAM_Multiband4_releaseResistance_band0}, "mb1_shape_factor");
    const int32_t i = at.loop[0];
    const Mb1BandFields& band = ctx.P().mb1.band[i];
    if (family == 0)
        set_factor(w, ctx.Value(PARAM_Multiband4_attackResistance_AutoFix_band0 + i) != 0.0 ? band.attack_shape_factor
                                                                                            : 1.0);
    else
        set_factor(w, ctx.Value(PARAM_Multiband4_releaseResistance_AutoFix_band0 + i) != 0.0
                          ? band.release_shape_factor
                          : 1.0);
}

// After the last row of a band: a shown band (new types) whose maximum speed is
// not "unlimited" marks the speed as limited.
void mb1_limited_flag(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t family = expect_band_row(
        w, at, {PARAM_Multiband4_attack_oil_temperature_rise_speed_band0, PARAM_Multiband4_nonlinearRelease_band0},
        "mb1_limited_flag");
    const int32_t i = at.loop[0];
    if (!band_in_use_new(ctx, i)) return;
    Mb1FixupFlags& flags = ctx.P().mb1.fixup;
    if (family == 0) {
        if (within_limits(ctx, PARAM_Multiband4_attackSpeedThreshold_band0 + i)) flags.attack_limited = true;
    } else {
        if (within_limits(ctx, PARAM_Multiband4_releaseSpeedThreshold_band0 + i)) flags.release_limited = true;
    }
}

constexpr PageHookEntry kMultiband1AttackReleaseHooks[] = {
    {"mb1_clear_attack_flags", mb1_clear_attack_flags},
    {"mb1_clear_release_flags", mb1_clear_release_flags},
    {"mb1_max_speed_factor", mb1_max_speed_factor},
    {"mb1_autofix_flag", mb1_autofix_flag},
    {"mb1_shape_factor", mb1_shape_factor},
    {"mb1_limited_flag", mb1_limited_flag},
};

}  // namespace

PageHook find_multiband1_attack_release_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband1AttackReleaseHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
