// Pass steps the two multiband compressors share (Multiband Compressor 1 and
// Multiband Compressor 2 band pages): the condition helpers of their rules, the
// speed display factors, the change propagation of the dynamic speed sliders,
// the floors, the sudden-drop speed factor written into the processing fields,
// and the closing sweep after the last band page with the page-wide summaries it
// reads.
//
// A compressor is described once by an MbCompressor (its identifier families,
// its type semantics and where its derived fields live); kMb1 is Multiband
// Compressor 1. Multiband Compressor 2 describes itself the same way and calls
// the same steps.
//
// The summaries ("some active band uses this feature") are taken from the
// widgets when the closing sweep runs, right after the last band of the
// level-drops page: every value and enabled state they read was set earlier in
// the same run, or (for widgets of later pages, such as the detection types)
// left by the previous run, which is also what a page-by-page gathering reads.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "model/identifiers.h"
#include "pages/pass_api.h"

namespace mb_pass {

constexpr int32_t kBands = 9;

// ---- Condition helpers ------------------------------------------------------------------

inline Widget* widget(const PassContext& ctx, int32_t id) { return id > 0 ? ctx.model.GetWidget(id) : nullptr; }
inline FloatWidget* slider(const PassContext& ctx, int32_t id) { return dynamic_cast<FloatWidget*>(widget(ctx, id)); }

// The slider stands between its labelled ends ("off", "unlimited"); the enabled
// flag is not looked at. False when there is no such slider.
inline bool within(const PassContext& ctx, int32_t id) {
    const FloatWidget* f = slider(ctx, id);
    return f && f->IsWithinLinkedLimits();
}
// In use: enabled and between its labelled ends.
inline bool in_use(const PassContext& ctx, int32_t id) {
    const FloatWidget* f = slider(ctx, id);
    return f && f->enabled && f->IsWithinLinkedLimits();
}
// The enabled flag of a widget as it stands (for a later widget: as the
// previous run of the state pass left it).
inline bool enabled_of(const PassContext& ctx, int32_t id) {
    const Widget* w = widget(ctx, id);
    return w && w->enabled;
}
// "Enable Hear and Difference/Monitor buttons"; on when the Model has no such
// preference widget.
inline bool hear_buttons(const PassContext& ctx) {
    return !ctx.model.GetWidget(PARAM_GUI_enable_hear_and_difference) ||
           ctx.val(PARAM_GUI_enable_hear_and_difference) != 0.0;
}

inline void mark_user_changed(Widget* w) {
    if (w) w->MarkChanged(-1, true);
}
inline void set_factor(Widget* w, double factor) {
    if (auto* f = dynamic_cast<FloatWidget*>(w)) f->SetDisplayFactor(static_cast<float>(factor));
}
inline void show(const PassContext& ctx, int32_t id, bool on) {
    if (Widget* w = widget(ctx, id)) w->SetVisible(on);
}

// Floor: the slider is raised to `floor` when `floor` is not below its value
// (equal values leave it alone, since a load of the same value changes nothing).
inline void raise_to(FloatWidget* w, float floor) {
    if (w && floor >= w->value) pass_fields::load_number(w, floor);
}

// ---- Speed display factors ----------------------------------------------------------------

// The factors of the master speeds (design names G, T, A, R, H):
//   G = 1 / max(q, 0.01), q the quick aggressiveness (1 without that widget);
//   T = 100 below a total multiplier of 0.01, else 1 / total multiplier;
//   A = attack multiplier x G x 0.25, at least 0.001;
//   R = release multiplier x G x T x 0.4, at least 0.001;
//   H = hold multiplier x G x T, no lower bound.
struct SpeedFactors {
    double G, T, A, R, H;
};
struct MasterSpeedIds {
    int32_t total, attack, release, hold;  // hold 0: the compressor has none
};
inline double aggressiveness_factor(const PassContext& ctx) {
    if (!ctx.model.GetWidget(PARAM_QUICK_Aggressiveness)) return 1.0;
    const double q = ctx.val(PARAM_QUICK_Aggressiveness);
    return 1.0 / (q < 0.01 ? 0.01 : q);
}
inline double total_factor(const PassContext& ctx, int32_t total_id) {
    const double m = ctx.val(total_id);
    return m < 0.01 ? 100.0 : 1.0 / m;
}
inline double density_factor(const PassContext& ctx) {
    return ctx.model.GetWidget(PARAM_QUICK_Density) ? ctx.val(PARAM_QUICK_Density) : 1.0;
}
inline SpeedFactors speed_factors(const PassContext& ctx, const MasterSpeedIds& ids) {
    SpeedFactors f{};
    f.G = aggressiveness_factor(ctx);
    f.T = total_factor(ctx, ids.total);
    const double a = ctx.val(ids.attack) * f.G * 0.25;
    f.A = a < 0.001 ? 0.001 : a;
    const double r = ctx.val(ids.release) * f.G * (f.T * 0.4);
    f.R = r < 0.001 ? 0.001 : r;
    f.H = ids.hold ? ctx.val(ids.hold) * (f.T * f.G) : 0.0;
    return f;
}
// Maximum attack speed of a band: 750 / (d x A), d the band's attack time taken
// as at least 0.003; maximum release speed: 504 / (u x R), u at least 0.0018.
inline double max_attack_speed_factor(double attack_time, double A) {
    return 750.0 / ((attack_time < 0.003 ? 0.003 : attack_time) * A);
}
inline double max_release_speed_factor(double release_time, double R) {
    return 504.0 / ((release_time < 0.0018 ? 0.0018 : release_time) * R);
}

// The sudden-drop speed factor 1 + (s - 1) x (r x u), s the dynamic speed
// change, r the relative slow-down, u the sudden-drop speed-up: one fused
// multiply-add in single precision, so the result does not depend on how the
// compiler contracts the expression.
inline float sdp_speed_factor(float s, float r, float u) { return std::fmaf(s - 1.0f, r * u, 1.0f); }

// ---- The compressor description ----------------------------------------------------------

// Where the processing fields of a band live for the steps that read or write
// them directly.
struct MbBandFields {
    float* dynamic_speed_change;  // s
    float* rel_slow;              // r
    float* sdp_speedup;           // u
    float* sdp_speed_factor;      // written: 1 + (s - 1) x (r x u)
    float* attack_resistance_factor;   // read as display factors
    float* release_resistance_factor;
};

// Band-0 identifiers of a compressor's families (band k = base + k; 0 = the
// compressor has no such family) and its type semantics.
struct MbCompressor {
    const char* name;
    int32_t main_switch;  // M: its effective value
    int32_t type;         // compressor type choice
    int32_t bands;        // band count choice
    bool (*digital)(int32_t type);
    bool (*adaptive)(int32_t type);
    MasterSpeedIds master;
    int32_t downspeed, upspeed;
    int32_t attack_threshold, attack_autofix, attack_let_through, attack_rise;
    int32_t release_threshold, release_autofix, release_let_through, release_rise;
    int32_t dyn_change, dyn_fast, dyn_slow, rel_fast, rel_slow, immediate_attack;
    int32_t adaptive_limiter_attack, adaptive_limiter_release;
    int32_t legacy_limiter, channel_mix;
    int32_t gate_hard, gate_level, max_gate_speed, gate_speed;
    int32_t limit_speed, limit_before_compress;
    int32_t detection_type, peak_mode, covfefe, rms_allow_fast;
    int32_t sdp_on, sdp_threshold, sdp_threshold_end, sdp_meter, sdp_speedup;
    // Headings of the band-speed page the closing sweep sets.
    int32_t more_deprecated, more_attack_oil, more_release_speedup, more_detection_peak;
    MbBandFields (*fields)(DspSettings& S, ProcessingFields& P, int32_t band);
};

inline int32_t type_of(const PassContext& ctx, const MbCompressor& c) {
    return static_cast<int32_t>(ctx.val(c.type));
}
inline int32_t bands_of(const PassContext& ctx, const MbCompressor& c) {
    return static_cast<int32_t>(ctx.val(c.bands));
}
// Active band: a band in use with a type that is not the digital one.
inline bool active(const PassContext& ctx, const MbCompressor& c, int32_t k) {
    return !c.digital(type_of(ctx, c)) && k < bands_of(ctx, c);
}
// B of the state rules: the main switch is on and the band is active.
inline bool band_enabled(const PassContext& ctx, const MbCompressor& c, int32_t k) {
    return ctx.on(c.main_switch) && active(ctx, c, k);
}

// ---- Change propagation -------------------------------------------------------------------

// Takes (tests and clears) the changed-by-a-user flags of band k's dynamic
// speed change, attack time and release time, always all three and in this
// order; true when any was set. The two relative speed sliders of the band are
// then marked changed by a user.
inline bool take_speed_changes(const PassContext& ctx, const MbCompressor& c, int32_t k) {
    bool any = false;
    for (int32_t base : {c.dyn_change, c.downspeed, c.upspeed})
        if (Widget* w = widget(ctx, base ? base + k : 0)) any = w->TakeChanged(11) || any;
    return any;
}

// ---- Sudden drop --------------------------------------------------------------------------

// Writes band k's sudden-drop speed factor from the band's processing fields
// (every pass, every band).
inline void write_sdp_speed_factor(const PassContext& ctx, const MbCompressor& c, int32_t k) {
    MbBandFields f = c.fields(ctx.S, ctx.P, k);
    const float s = pass_fields::read(*f.dynamic_speed_change);
    const float r = pass_fields::read(*f.rel_slow);
    const float u = pass_fields::read(*f.sdp_speedup);
    pass_fields::write(*f.sdp_speed_factor, sdp_speed_factor(s, r, u));
}

// The drop protection of band k is in force: the dynamic speed change is in use,
// the relative slow-down is enabled and above 0, the maximum release speed is in
// use and the band's switch is on.
inline bool drop_protection_in_force(const PassContext& ctx, const MbCompressor& c, int32_t k) {
    return in_use(ctx, c.dyn_change + k) && enabled_of(ctx, c.rel_slow + k) && ctx.val(c.rel_slow + k) > 0.0 &&
           in_use(ctx, c.release_threshold + k) && ctx.val(c.sdp_on + k) != 0.0;
}

// Enabled state of band k's drop-protection switch. The design enables it by
// "(P and Q) or adaptive" alone, which leaves the switch live with the
// compressor off and for bands beyond the band count, unlike every other band
// widget; here it also needs the main switch and an active band.
inline bool sdp_switch_enabled(const PassContext& ctx, const MbCompressor& c, int32_t k) {
    const bool pq = in_use(ctx, c.dyn_change + k) && enabled_of(ctx, c.rel_slow + k) &&
                    ctx.val(c.rel_slow + k) > 0.0 && in_use(ctx, c.release_threshold + k);
    return band_enabled(ctx, c, k) && (pq || c.adaptive(type_of(ctx, c)));
}

// ---- Summaries and the closing sweep ------------------------------------------------------

// Page-wide summaries: true when the test holds for at least one active band.
struct MbSummaries {
    bool attack_speed_used = false;      // maximum attack speed between its ends
    bool attack_autofix_off = false;     // attack shape auto fix off
    bool release_speed_used = false;     // maximum release speed between its ends
    bool release_autofix_off = false;    // release shape auto fix off
    bool dynamic_speed_used = false;     // analog type, dynamic speed change between its ends
    bool adaptive_limiter_used = false;  // limiter type 3
    bool channel_mix_used = false;       // matrix channel mix enabled and not at its default
    bool gate_used = false;              // gate freeze or gate level between its ends
    bool classic_limiter_used = false;   // limiter type not 3
    bool peak_detection_used = false;    // detection type none of 0, 7, 10
    bool window_detection_used = false;  // detection type 5 or 6
    bool drop_protection_used = false;   // drop protection in force
};

inline MbSummaries summaries(const PassContext& ctx, const MbCompressor& c) {
    MbSummaries s;
    const int32_t t = type_of(ctx, c);
    const bool analog = !c.digital(t) && !c.adaptive(t);
    for (int32_t k = 0; k < kBands; ++k) {
        if (!active(ctx, c, k)) continue;
        s.attack_speed_used |= within(ctx, c.attack_threshold + k);
        s.attack_autofix_off |= ctx.val(c.attack_autofix + k) == 0.0;
        s.release_speed_used |= within(ctx, c.release_threshold + k);
        s.release_autofix_off |= ctx.val(c.release_autofix + k) == 0.0;
        s.dynamic_speed_used |= analog && within(ctx, c.dyn_change + k);
        const int32_t limiter = static_cast<int32_t>(ctx.val(c.legacy_limiter + k));
        s.adaptive_limiter_used |= limiter == 3;
        s.classic_limiter_used |= limiter != 3;
        if (const Widget* mix = widget(ctx, c.channel_mix ? c.channel_mix + k : 0))
            s.channel_mix_used |= mix->enabled && !mix->IsAtDefault();
        s.gate_used |= within(ctx, c.gate_hard + k) || (c.gate_level && within(ctx, c.gate_level + k));
        const int32_t dt = static_cast<int32_t>(ctx.val(c.detection_type + k));
        s.peak_detection_used |= dt != 0 && dt != 7 && dt != 10;
        s.window_detection_used |= dt == 5 || dt == 6;
        s.drop_protection_used |= drop_protection_in_force(ctx, c, k);
    }
    return s;
}

// After the last band of the level-drops page (no cursor movement): the
// visibility of the band widgets that depend on the summaries, then four
// headings of the band-speed page. Runs in every pass.
//
// The "Speedups" heading of the attack settings follows the attack summary: the
// design ties it to the release summary, which shows an empty heading while only
// the release speed is limited and hides the attack speed-ups it heads while only
// the attack speed is.
inline void closing_sweep(const PassContext& ctx, const MbCompressor& c) {
    const MbSummaries s = summaries(ctx, c);
    const int32_t t = type_of(ctx, c);
    const bool digital = c.digital(t), adaptive = c.adaptive(t);
    const bool analog = !digital && !adaptive;
    const bool d = ctx.deprecated_shown();
    for (int32_t k = 0; k < kBands; ++k) {
        const bool v = active(ctx, c, k);
        const bool x = v && !adaptive;
        auto band = [&](int32_t base, bool on) {
            if (base) show(ctx, base + k, on);
        };
        band(c.attack_let_through, v && s.attack_speed_used);
        band(c.attack_rise, v && s.attack_speed_used);
        band(c.attack_autofix, v && analog && (s.attack_autofix_off || d));
        band(c.release_let_through, x && s.release_speed_used);
        band(c.release_rise, x && s.release_speed_used);
        band(c.release_autofix, v && analog && (s.release_autofix_off || d));
        band(c.peak_mode, x && s.peak_detection_used);
        band(c.limit_speed, v && s.classic_limiter_used);
        band(c.limit_before_compress, x && s.classic_limiter_used);
        band(c.adaptive_limiter_attack, v && s.adaptive_limiter_used);
        band(c.adaptive_limiter_release, v && s.adaptive_limiter_used);
        for (int32_t base : {c.dyn_fast, c.dyn_slow, c.rel_fast, c.rel_slow, c.immediate_attack})
            band(base, x && s.dynamic_speed_used);
        band(c.covfefe, x && s.window_detection_used);
        band(c.rms_allow_fast, x && s.window_detection_used);
        band(c.sdp_threshold, v && (s.drop_protection_used || adaptive));
        band(c.sdp_threshold_end, v && (s.drop_protection_used || adaptive));
        band(c.sdp_meter, v && (s.drop_protection_used || adaptive));
        band(c.sdp_speedup, v && s.drop_protection_used);
        band(c.max_gate_speed, x && s.gate_used);
        band(c.gate_speed, x && s.gate_used);
        band(c.channel_mix, v && adaptive && (s.channel_mix_used || d));
    }
    show(ctx, c.more_deprecated, !adaptive && s.window_detection_used);
    show(ctx, c.more_attack_oil, !adaptive && s.attack_speed_used);
    show(ctx, c.more_release_speedup, s.release_speed_used || !digital);
    show(ctx, c.more_detection_peak, !adaptive && s.peak_detection_used);
}

// ---- Multiband Compressor 1 ----------------------------------------------------------------

inline bool mb1_digital(int32_t type) { return type == 1; }
inline bool mb1_adaptive(int32_t type) { return type == 3; }

// The band's speed settings live in its band-gain record (multiband set 3).
MbBandFields mb1_fields(DspSettings& S, ProcessingFields& P, int32_t k);

inline constexpr MbCompressor kMb1{
    "Multiband Compressor 1",
    PARAM_multiband3_on,
    PARAM_Multiband34_Type12,
    PARAM_Multiband3_Bands,
    mb1_digital,
    mb1_adaptive,
    {PARAM_Multiband3_TotalMultiplier, PARAM_Multiband3_AttackMultiplier, PARAM_Multiband3_ReleaseMultiplier,
     PARAM_Multiband3_ReleaseHoldMultiplier},
    PARAM_Multiband3_downspeed_band0,
    PARAM_Multiband3_upspeed_band0,
    PARAM_Multiband4_attackSpeedThreshold_band0,
    PARAM_Multiband4_attackResistance_AutoFix_band0,
    PARAM_Multiband4_attackSpeedLetThrough_band0,
    PARAM_Multiband4_attack_oil_temperature_rise_speed_band0,
    PARAM_Multiband4_releaseSpeedThreshold_band0,
    PARAM_Multiband4_releaseResistance_AutoFix_band0,
    PARAM_Multiband4_releaseSpeedLetThrough_band0,
    PARAM_Multiband4_release_oil_temperature_rise_speed_band0,
    PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_band0,
    PARAM_Multiband4_dynamicattackrelease_dynamic_threshold_fast_band0,
    PARAM_Multiband4_dynamicattackrelease_dynamic_threshold_slow_band0,
    PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_fast_band0,
    PARAM_Multiband4_dynamicattackrelease_dynamic_speed_change_rel_slow_band0,
    PARAM_Multiband4_dynamicattackrelease_immediate_attack_band0,
    PARAM_Multiband4A_ADAPTIVE_limiter_attack_band0,
    PARAM_Multiband4A_ADAPTIVE_limiter_release_band0,
    PARAM_Multiband4_legacy_limiter_band0,
    PARAM_Multiband4A_ADAPTIVE_matrix_reducestereo_channelmix_band0,
    PARAM_Multiband4_gate_threshold_hard_band0,
    PARAM_Multiband3_gate_band0,
    PARAM_Multiband4_max_gate_speed_band0,
    PARAM_Multiband4_gate_speed_band0,
    PARAM_Multiband4_limit_speed_band0,
    PARAM_Multiband3_limit_before_compress_band0,
    PARAM_Multiband3_DetectionType_band0,
    PARAM_Multiband4_peak_mode_band0,
    PARAM_Multiband4_covfefe_band0,
    PARAM_Multiband4_rms_allow_fast_s_db_band0,
    PARAM_Multiband4_sudden_drop_protection_band0,
    PARAM_Multiband4_sdp_threshold_band0,
    PARAM_Multiband4_sdp_threshold_end_band0,
    ID_Multiband4_OUT_SDP_band0,
    PARAM_Multiband4_sdp_speedup_band0,
    ID_OPEN_MULTIBAND4_MORE_DEPRECATED,
    ID_OPEN_MULTIBAND4_MORE_ATTACK_OIL,
    ID_OPEN_MULTIBAND4_MORE_RELEASE_SPEEDUP,
    ID_OPEN_MULTIBAND4_MORE_DETECTION_PEAK,
    mb1_fields,
};

// Short names of the Multiband Compressor 1 rules (data/pages/multiband1_*.tsv).
// Design names: M the effective value of the main switch, T the compressor type,
// N the band count; a band is present while k < N, active while it is present
// with a type other than 1 ("Digital").
}  // namespace mb_pass

namespace mb1 {
using mb_pass::kMb1;
inline bool M(const PassContext& ctx) { return ctx.on(PARAM_multiband3_on); }
inline int32_t T(const PassContext& ctx) { return mb_pass::type_of(ctx, kMb1); }
inline int32_t N(const PassContext& ctx) { return mb_pass::bands_of(ctx, kMb1); }
inline bool present(const PassContext& ctx, int32_t k) { return k < N(ctx); }
inline bool present_on(const PassContext& ctx, int32_t k) { return M(ctx) && present(ctx, k); }
// Present with the digital type (the old-type band pages).
inline bool digital_band(const PassContext& ctx, int32_t k) { return T(ctx) == 1 && present(ctx, k); }
inline bool active(const PassContext& ctx, int32_t k) { return mb_pass::active(ctx, kMb1, k); }
inline bool active_on(const PassContext& ctx, int32_t k) { return M(ctx) && active(ctx, k); }
// Active and not adaptive (X of the design).
inline bool active_x(const PassContext& ctx, int32_t k) { return active(ctx, k) && T(ctx) != 3; }
// Active with the adaptive type.
inline bool adaptive_band(const PassContext& ctx, int32_t k) { return active(ctx, k) && T(ctx) == 3; }
}  // namespace mb1

namespace mb_pass {

// The band index of a band row of a compressor family; stops loudly unless the
// widget is band k of the family `base` (band-0 identifier).
inline int32_t band_at(const Widget* w, const RowPos& at, std::initializer_list<int32_t> bases, const char* step,
                       int32_t* family = nullptr) {
    if (w && at.loop_depth == 1) {
        int32_t f = 0;
        for (int32_t base : bases) {
            if (w->id == base + at.loop[0]) {
                if (family) *family = f;
                return at.loop[0];
            }
            ++f;
        }
    }
    std::fprintf(stderr, "pages: pass step %s runs at %s, written for the bands of %s\n", step,
                 w ? identifier_name(w->id) : "no widget", identifier_name(*bases.begin()));
    std::abort();
}

}  // namespace mb_pass
