// Hand-written steps of the Multiband Compressor 2 level drops, bands, spectral
// balance and band coupling pages (data/pages/multiband5_bands.tsv): the
// derived sudden-drop factor, the fix-up step that sets the starting
// visibility of rows on the earlier sub-pages, the band frequency texts, the
// coupling flag and the section switch to the next compressor. Each hook
// checks that it runs at the row it was written for.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chain/chain_context.h"
#include "chain/record_parts.h"
#include "model/widgets/text_widget.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/mb5_page_steps.h"

namespace {

using mb5_steps::band_of;
using mb5_steps::expect_at;
using mb5_steps::within_limits;

constexpr int kBands = 9;

// After a band's three sudden-drop settings: the band's speed-up factor
// 1 + (dynamic adjustment - 1) x relative slowdown x relative speedup, from the
// values the widgets start with.
void mb5_sudden_drop_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int band = band_of(w, at, PARAM_Multiband5_sdp_speedup_band0, "mb5_sudden_drop_factor");
    const double adjustment = ctx.Value(PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_band0 + band);
    const double slowdown = ctx.Value(PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_slow_band0 + band);
    const double speedup = ctx.Value(PARAM_Multiband5_sdp_speedup_band0 + band);
    ctx.P().mb5b.sudden_drop_factor[band] = static_cast<float>(1.0 + (adjustment - 1.0) * slowdown * speedup);
}

// What the earlier sub-pages hold, over the bands in use (b <= n).
struct Summary {
    bool attack_limited = false;       // some maximum attack speed below "unlimited"
    bool attack_autofix_off = false;   // some attack auto-compensation off
    bool release_limited = false;
    bool release_autofix_off = false;
    bool dynamic_active = false;       // some dynamic adjustment above "off"
    bool band_in_use = false;
    bool channel_mix_changed = false;  // some shown stereo channel mix away from its default
    bool gate_active = false;          // some band gate level above "off"
    bool averaging = false;            // some detection type other than 0, 10 and 7
    bool drop_protection = false;      // some sudden drop protection that can act
};

bool shown(PageContext& ctx, int32_t id) {
    Widget* w = ctx.model.GetWidget(id);
    return w && w->visible;
}

Summary summarise(PageContext& ctx, int n) {
    Summary s;
    for (int k = 0; k < kBands && k < n; ++k) {
        s.band_in_use = true;
        s.attack_limited |= within_limits(ctx, PARAM_Multiband5_attackSpeedThreshold_band0 + k);
        s.attack_autofix_off |= ctx.model.GetWidget(PARAM_Multiband5_attackResistance_AutoFix_band0 + k) &&
                                ctx.Value(PARAM_Multiband5_attackResistance_AutoFix_band0 + k) == 0.0;
        s.release_limited |= within_limits(ctx, PARAM_Multiband5_releaseSpeedThreshold_band0 + k);
        s.release_autofix_off |= ctx.model.GetWidget(PARAM_Multiband5_releaseResistance_AutoFix_band0 + k) &&
                                 ctx.Value(PARAM_Multiband5_releaseResistance_AutoFix_band0 + k) == 0.0;
        const int32_t adjustment = PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_band0 + k;
        s.dynamic_active |= within_limits(ctx, adjustment);
        Widget* mix = ctx.model.GetWidget(PARAM_Multiband5A_ADAPTIVE_matrix_reducestereo_channelmix_band0 + k);
        s.channel_mix_changed |= mix && mix->visible && !mix->IsAtDefault();
        s.gate_active |= within_limits(ctx, PARAM_Multiband5_gate_threshold_hard_band0 + k) ||
                         within_limits(ctx, PARAM_Multiband5_gate_threshold_soft_band0 + k);
        if (ctx.model.GetWidget(PARAM_Multiband5_DetectionType_band0 + k)) {
            const int type = static_cast<int>(ctx.Value(PARAM_Multiband5_DetectionType_band0 + k));
            s.averaging |= type != 0 && type != 10 && type != 7;
        }
        const int32_t release_speed = PARAM_Multiband5_releaseSpeedThreshold_band0 + k;
        const int32_t slowdown = PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_slow_band0 + k;
        s.drop_protection |= ctx.Value(PARAM_Multiband5_sudden_drop_protection_band0 + k) != 0.0 &&
                             shown(ctx, release_speed) && within_limits(ctx, release_speed) &&
                             shown(ctx, adjustment) && within_limits(ctx, adjustment) && shown(ctx, slowdown) &&
                             ctx.Value(slowdown) > 0.0;
    }
    return s;
}

void set_shown(PageContext& ctx, int32_t id, bool on) {
    if (Widget* w = ctx.model.GetWidget(id)) w->SetVisible(on);
}

// Between the level drops and the bands page: the starting visibility of the
// rows whose state depends on what the sub-pages hold.
void mb5_fixup(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    const bool after_drops = !ctx.made.empty() &&
                             std::strcmp(ctx.made.back().row->id_name, "ID_Multiband5_OUT_SDP_band0") == 0 &&
                             ctx.made.back().band == kBands - 1;
    if (!after_drops) {
        std::fprintf(stderr, "pages: hook mb5_fixup does not follow the last sudden-drop meter\n");
        std::abort();
    }
    const int n = mb5_steps::bands(ctx);
    const bool adaptive = mb5_steps::adaptive(ctx);
    const bool analog = !adaptive;
    const bool deprecated = ctx.sources.show_deprecated;
    const Summary s = summarise(ctx, n);
    for (int k = 0; k < kBands; ++k) {
        const bool used = k < n;
        set_shown(ctx, PARAM_Multiband5_attackSpeedLetThrough_band0 + k, used && s.attack_limited);
        set_shown(ctx, PARAM_Multiband5_attack_oil_temperature_rise_speed_band0 + k, used && s.attack_limited);
        set_shown(ctx, PARAM_Multiband5_attackResistance_AutoFix_band0 + k,
                  used && analog && (s.attack_autofix_off || deprecated));
        set_shown(ctx, PARAM_Multiband5_releaseResistance_AutoFix_band0 + k,
                  used && analog && (s.release_autofix_off || deprecated));
        set_shown(ctx, PARAM_Multiband5_releaseSpeedLetThrough_band0 + k, used && analog && s.release_limited);
        set_shown(ctx, PARAM_Multiband5_release_oil_temperature_rise_speed_band0 + k,
                  used && analog && s.release_limited);
        set_shown(ctx, PARAM_Multiband5_peak_mode_band0 + k, used && analog && s.averaging);
        set_shown(ctx, PARAM_Multiband5_limit_speed_band0 + k, false);
        set_shown(ctx, PARAM_Multiband5_limit_before_compress_band0 + k, false);
        set_shown(ctx, PARAM_Multiband5A_ADAPTIVE_limiter_attack_band0 + k, used && s.band_in_use);
        set_shown(ctx, PARAM_Multiband5A_ADAPTIVE_limiter_release_band0 + k, used && s.band_in_use);
        for (int32_t id : {PARAM_Multiband5_dynamicattackrelease_dynamic_threshold_fast_band0,
                           PARAM_Multiband5_dynamicattackrelease_dynamic_threshold_slow_band0,
                           PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_fast_band0,
                           PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_slow_band0,
                           PARAM_Multiband5_dynamicattackrelease_immediate_attack_band0})
            set_shown(ctx, id + k, used && analog && s.dynamic_active);
        set_shown(ctx, PARAM_Multiband5_covfefe_band0 + k, false);
        set_shown(ctx, PARAM_Multiband5_rms_allow_fast_s_db_band0 + k, false);
        for (int32_t id : {PARAM_Multiband5_sdp_threshold_band0, PARAM_Multiband5_sdp_threshold_end_band0,
                           ID_Multiband5_OUT_SDP_band0})
            set_shown(ctx, id + k, used && (s.drop_protection || adaptive));
        set_shown(ctx, PARAM_Multiband5_sdp_speedup_band0 + k, used && s.drop_protection);
        set_shown(ctx, PARAM_Multiband5_max_gate_speed_band0 + k, used && analog && s.gate_active);
        set_shown(ctx, PARAM_Multiband5_gate_speed_band0 + k, used && analog && s.gate_active);
        set_shown(ctx, PARAM_Multiband5A_ADAPTIVE_matrix_reducestereo_channelmix_band0 + k,
                  used && adaptive && (s.channel_mix_changed || deprecated));
    }
    set_shown(ctx, ID_OPEN_MULTIBAND5_MORE_DEPRECATED, false);
    set_shown(ctx, ID_OPEN_MULTIBAND5_MORE_ATTACK_OIL, analog && s.release_limited);
    set_shown(ctx, ID_OPEN_MULTIBAND5_MORE_DETECTION_PEAK, analog && s.averaging);
}

// The band frequencies report their per-view state to the browser. The model
// has no per-widget switch for that yet; switching it on marks the widget
// changed for all views, which is what this does.
void mb5_frequency_view_flag(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    const bool frequency = w && w->id >= PARAM_Multiband5_Freq_band0 && w->id < PARAM_Multiband5_Freq_band0 + kBands;
    if (!frequency) {
        std::fprintf(stderr, "pages: hook mb5_frequency_view_flag runs at %s\n",
                     w ? identifier_name(w->id) : "no widget");
        std::abort();
    }
    w->MarkChanged(-1, false);
}

// The text display under a band frequency starts with that frequency in Hz.
void mb5_frequency_text(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int band = w ? w->id - ID_Multiband5_Label_band0 : -1;
    if (band < 0 || band >= kBands) {
        std::fprintf(stderr, "pages: hook mb5_frequency_text runs at %s\n", w ? identifier_name(w->id) : "no widget");
        std::abort();
    }
    const float hz = static_cast<float>(ctx.Value(PARAM_Multiband5_Freq_band0 + band));
    static_cast<DisplayTextWidget*>(w)->SetValue(ctx.model.ScratchPrintfFloat("%.0f Hz", &hz));
}

// The coupling page clears the compressor's matrix-changed byte (the byte after
// the normalize flags) when it is set, and forgets a matrix the processing
// announced before the page was made.
void mb5_clear_coupling_flag(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_at(w, ID_MULTIBAND5_MAIN_BANDCOUPLING_DETAILS, "mb5_clear_coupling_flag");
    MultibandSettings& mb = record_parts::multiband_5(ctx.S()).compressor;
    if (mb.couplingChanged) mb.couplingChanged = 0;
    if (ctx.sources.chain) ctx.sources.chain->coupling_displays[1].Forget();
}

// After the last coupling switch the wideband compressor's section follows.
void mb5_section_to_wideband(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    const bool after_last = !ctx.made.empty() && ctx.made.back().row->id == PARAM_Multiband5_BandCouplingMatrix_Norm_9;
    if (!after_last) {
        std::fprintf(stderr, "pages: hook mb5_section_to_wideband does not follow the last coupling switch\n");
        std::abort();
    }
    ctx.section.Init("Singleband Compressor 2", nullptr);
}

constexpr PageHookEntry kMultiband5BandsHooks[] = {
    {"mb5_sudden_drop_factor", mb5_sudden_drop_factor},
    {"mb5_fixup", mb5_fixup},
    {"mb5_frequency_view_flag", mb5_frequency_view_flag},
    {"mb5_frequency_text", mb5_frequency_text},
    {"mb5_clear_coupling_flag", mb5_clear_coupling_flag},
    {"mb5_section_to_wideband", mb5_section_to_wideband},
};

}  // namespace

PageHook find_multiband5_bands_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband5BandsHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
