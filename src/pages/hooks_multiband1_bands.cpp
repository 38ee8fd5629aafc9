// Hand-written steps of the Multiband Compressor 1 level-drops, bands,
// spectral-balance and band-coupling pages (data/pages/multiband1_bands.tsv):
// the derived sudden-drop speed-up factor, the fix-up step that sets the
// starting visibility of the band rows of all earlier sub-pages, the band
// frequency texts and the coupling flag byte.
#include <cstdio>

#include "chain/chain_context.h"
#include "chain/record_parts.h"
#include "model/widgets/text_widget.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/mb1_page_support.h"

namespace {

using namespace mb1_pages;

constexpr int32_t kBands = 9;

bool effectively_enabled(PageContext& ctx, int32_t id) {
    Widget* w = ctx.model.GetWidget(id);
    return w && w->IsEffectivelyEnabled();
}

// After the band's relative speed-up: the factor by which sudden drops speed
// the release up, 1 + (maximum dynamic adjustment - 1) x maximum slow-down x
// relative speed-up, all three from the band's record.
void mb1_sdp_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband4_sdp_speedup_band0}, "mb1_sdp_factor");
    const int32_t i = at.loop[0];
    const BandGainSettings& band = *record_parts::multiband_3(ctx.S()).gain[i];
    Mb1MorePageFields& more = ctx.P().mb1b;
    more.sdp_speedup_factor[i] = 1.0f + (band.dynamicattackrelease_dynamic_speed_change - 1.0f) *
                                            band.dynamicattackrelease_dynamic_speed_change_rel_slow *
                                            more.sdp_speedup[i];
}

// Some band in use whose release speed is limited, whose dynamic adjustment is
// active and may slow down, and whose sudden drop protection is on.
bool sudden_drop_used(PageContext& ctx) {
    for (int32_t i = 0; i < kBands; ++i) {
        if (!band_in_use_new(ctx, i)) continue;
        const int32_t release = PARAM_Multiband4_releaseSpeedThreshold_band0 + i;
        const int32_t adjust = PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band0 + i;
        const int32_t slowdown = PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band0 + i;
        if (effectively_enabled(ctx, release) && within_limits(ctx, release) && effectively_enabled(ctx, adjust) &&
            within_limits(ctx, adjust) && effectively_enabled(ctx, slowdown) && ctx.Value(slowdown) > 0.0 &&
            ctx.Value(PARAM_Multiband4_sudden_drop_protection_band0 + i) != 0.0)
            return true;
    }
    return false;
}

void show(PageContext& ctx, int32_t id, bool on) {
    if (Widget* w = ctx.model.GetWidget(id)) w->SetVisible(on);
}

// Between the level-drops page and the bands page, once every band sub-page
// exists: the starting visibility of the rows that depend on what the pages
// found while they were built (flags of the attack, release, dynamic, gate and
// limit pages, and of this page).
void mb1_fixup(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    const bool after_last_meter = !ctx.made.empty() &&
                                  std::strcmp(ctx.made.back().row->id_name, "ID_Multiband4_OUT_SDP_band0") == 0 &&
                                  ctx.made.back().band == kBands - 1;
    if (!after_last_meter) {
        std::fprintf(stderr, "pages: hook mb1_fixup does not follow the last sudden-drop meter\n");
        std::abort();
    }
    const Mb1FixupFlags& f = ctx.P().mb1.fixup;
    const int32_t t = type_of(ctx);
    const bool new_type = t != 1 && t != 3;  // type 2
    const bool d = ctx.sources.show_deprecated;
    // Set right after each band's peak-mode row: some band is in use with a new type.
    const bool detection_rows_used = t != 1 && bands_of(ctx) >= 1;
    const bool sdp = sudden_drop_used(ctx);
    for (int32_t i = 0; i < kBands; ++i) {
        const bool c = band_in_use_new(ctx, i);
        show(ctx, PARAM_Multiband4_attackSpeedLetThrough_band0 + i, c && f.attack_limited);
        show(ctx, PARAM_Multiband4_attack_oil_temperature_rise_speed_band0 + i, c && f.attack_limited);
        show(ctx, PARAM_Multiband4_attackResistance_AutoFix_band0 + i, c && new_type && (f.attack_autofix_off || d));
        show(ctx, PARAM_Multiband4_releaseSpeedLetThrough_band0 + i, c && t != 3 && f.release_limited);
        show(ctx, PARAM_Multiband4_release_oil_temperature_rise_speed_band0 + i, c && t != 3 && f.release_limited);
        show(ctx, PARAM_Multiband4_releaseResistance_AutoFix_band0 + i, c && new_type && (f.release_autofix_off || d));
        show(ctx, PARAM_Multiband4_peak_mode_band0 + i, c && t != 3 && detection_rows_used);
        show(ctx, PARAM_Multiband4_limit_speed_band0 + i, c && f.limit_used);
        show(ctx, PARAM_Multiband3_limit_before_compress_band0 + i, c && f.limit_used && t != 3);
        show(ctx, PARAM_Multiband4A_ADAPTIVE_limiter_attack_band0 + i, c && f.limiter_rows_used);
        show(ctx, PARAM_Multiband4A_ADAPTIVE_limiter_release_band0 + i, c && f.limiter_rows_used);
        const bool dynamic = c && t != 3 && f.dynamic_adjustment_used;
        for (int32_t base : {PARAM_Multiband4_dynamicattackrelease_dynamic_threshold_fast_band0,
                             PARAM_Multiband4_dynamicattackrelease_dynamic_threshold_slow_band0,
                             PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_fast_band0,
                             PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band0,
                             PARAM_Multiband4_dynamicattackrelease_immediate_attack_band0})
            show(ctx, base + i, dynamic);
        show(ctx, PARAM_Multiband4_covfefe_band0 + i, false);
        show(ctx, PARAM_Multiband4_rms_allow_fast_s_db_band0 + i, false);
        show(ctx, PARAM_Multiband4_sdp_threshold_band0 + i, c && (sdp || t == 3));
        show(ctx, PARAM_Multiband4_sdp_threshold_end_band0 + i, c && (sdp || t == 3));
        show(ctx, ID_Multiband4_OUT_SDP_band0 + i, c && (sdp || t == 3));
        show(ctx, PARAM_Multiband4_sdp_speedup_band0 + i, c && sdp);
        show(ctx, PARAM_Multiband4_max_gate_speed_band0 + i, c && t != 3 && f.gate_used);
        show(ctx, PARAM_Multiband4_gate_speed_band0 + i, c && t != 3 && f.gate_used);
        show(ctx, PARAM_Multiband4A_ADAPTIVE_matrix_reducestereo_channelmix_band0 + i,
             c && t == 3 && (f.matrix_mix_used || d));
    }
    show(ctx, ID_OPEN_MULTIBAND4_MORE_DEPRECATED, false);
    show(ctx, ID_OPEN_MULTIBAND4_MORE_ATTACK_OIL, t != 3 && f.release_limited);
    show(ctx, ID_OPEN_MULTIBAND4_MORE_RELEASE_SPEEDUP, f.release_limited || t != 1);
    show(ctx, ID_OPEN_MULTIBAND4_MORE_DETECTION_PEAK, t != 3 && detection_rows_used);
}

// The band's text row starts with the band's centre frequency as "%.0f Hz".
// The text is the widget's start text: the change marks that setting it
// leaves are taken back, as for a text given at construction.
void mb1_band_label(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t i = w ? w->id - ID_Multiband3_Label_band0 : -1;
    if (i < 0 || i >= kBands) {
        std::fprintf(stderr, "pages: hook mb1_band_label runs at %s\n", w ? identifier_name(w->id) : "no widget");
        std::abort();
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.0f Hz", ctx.Value(PARAM_Multiband3_Freq_band0 + i));
    auto* display = static_cast<DisplayTextWidget*>(w);
    const int32_t source = display->value_source;
    display->SetValue(text);
    display->value_source = source;
    display->text_changed = false;
    for (int32_t v = 0; v < kViewCount; ++v) display->changed[v] = display->label_changed[v] = display->redraw[v] = false;
}

// The coupling page clears the flag byte that follows the normalize flags, and
// forgets a matrix the processing announced before the page was made.
void mb1_coupling_flag_clear(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    expect_after(ctx, "ID_MULTIBAND3_MAIN_BANDCOUPLING_DETAILS", "mb1_coupling_flag_clear");
    MultibandSettings& mb1 = record_parts::multiband_3(ctx.S()).compressor;
    if (mb1.couplingChanged) mb1.couplingChanged = 0;
    if (ctx.sources.chain) ctx.sources.chain->coupling_displays[0].Forget();
}

constexpr PageHookEntry kMultiband1BandsHooks[] = {
    {"mb1_sdp_factor", mb1_sdp_factor},
    {"mb1_fixup", mb1_fixup},
    {"mb1_band_label", mb1_band_label},
    {"mb1_coupling_flag_clear", mb1_coupling_flag_clear},
};

}  // namespace

PageHook find_multiband1_bands_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband1BandsHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
