// Hand-written steps of the Multiband Compressor 1 speeds, levels, behaviour
// and burst pages (data/pages/multiband1_speeds.tsv): the attack, release and
// release-hold factors A, R and H, the band display factors and the untranslated
// compatibility label.
#include <cstring>

#include "pages/mb1_page_support.h"

namespace {

using namespace mb1_pages;

// Right after the "Speeds" page widget: A, R and H from the master speeds, the
// "Hotter" factor k and the quick aggressiveness q. A and R never fall below
// 0.001; H has no lower bound. Kept for the band rows here and on the attack and
// release pages.
void mb1_speed_factors(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    expect_after(ctx, "ID_SUBLEVEL_MULTIBAND3_SPEEDS", "mb1_speed_factors");
    const double q = quick_aggressiveness(ctx);
    const double k = hotter_release_factor(ctx);
    const double attack = ctx.Value(PARAM_Multiband3_AttackMultiplier) * 0.25 / q;
    const double release = 0.4 * k * ctx.Value(PARAM_Multiband3_ReleaseMultiplier) / q;
    Mb1PageFields& f = ctx.P().mb1;
    f.attack_factor = static_cast<float>(attack < 0.001 ? 0.001 : attack);
    f.release_factor = static_cast<float>(release < 0.001 ? 0.001 : release);
    f.hold_factor = static_cast<float>(k * ctx.Value(PARAM_Multiband3_ReleaseHoldMultiplier) / q);
}

// Band attack time x A, release time x R, release hold x H.
void mb1_band_speed_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t family = expect_band_row(
        w, at, {PARAM_Multiband3_downspeed_band0, PARAM_Multiband3_upspeed_band0, PARAM_Multiband3_brake_band0},
        "mb1_band_speed_factor");
    const Mb1PageFields& f = ctx.P().mb1;
    set_factor(w, family == 0 ? f.attack_factor : family == 1 ? f.release_factor : f.hold_factor);
}

void mb1_output_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband3_amplification_out_band0}, "mb1_output_factor");
    set_factor(w, ctx.P().mb1.band[at.loop[0]].output_display_factor);
}

void mb1_untranslated(PageContext&, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband3_attack_compatibility_mode_band0}, "mb1_untranslated");
    w->SetTranslatable(false);
}

constexpr PageHookEntry kMultiband1SpeedsHooks[] = {
    {"mb1_speed_factors", mb1_speed_factors},
    {"mb1_band_speed_factor", mb1_band_speed_factor},
    {"mb1_output_factor", mb1_output_factor},
    {"mb1_untranslated", mb1_untranslated},
};

}  // namespace

PageHook find_multiband1_speeds_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband1SpeedsHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
