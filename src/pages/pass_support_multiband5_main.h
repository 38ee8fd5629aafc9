// Pass rules of the Multiband Compressor 2 pages (data/pages/multiband5_*.tsv):
// the compressor's description for the steps both multiband compressors share
// (kMb2, see pass_support_multiband.h) and the conditions the rule expressions
// name (mb5p::). The compressor types are 2 analog, 3 adaptive and 7 fully
// adaptive; there is no digital type, so every band in use is active.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "model/identifiers.h"
#include "pages/pass_api.h"
#include "pages/pass_support_multiband.h"
#include "pages/pass_support_multiband1_bands.h"

struct multiband5_main_pass_locals {};

namespace mb5p {

inline int32_t compressor_type(const PassContext& ctx) {
    return static_cast<int32_t>(ctx.val(PARAM_Multiband55_Type12));
}
inline bool adaptive_type(const PassContext& ctx) {
    const int32_t t = compressor_type(ctx);
    return t == 3 || t == 7;
}
inline bool fully_adaptive_type(const PassContext& ctx) { return compressor_type(ctx) == 7; }
inline int32_t band_count(const PassContext& ctx) { return static_cast<int32_t>(ctx.val(PARAM_Multiband5_Bands)); }
// The compressor's switch, enabled and on.
inline bool compressor_on(const PassContext& ctx) { return ctx.on(PARAM_multiband5_on); }
inline bool band_in_use(const PassContext& ctx, int32_t k) { return k < band_count(ctx); }
inline bool band_enabled(const PassContext& ctx, int32_t k) { return compressor_on(ctx) && band_in_use(ctx, k); }
// A band in use of a type that is not adaptive, adaptive, fully adaptive.
inline bool non_adaptive_band(const PassContext& ctx, int32_t k) { return band_in_use(ctx, k) && !adaptive_type(ctx); }
inline bool adaptive_band(const PassContext& ctx, int32_t k) { return band_in_use(ctx, k) && adaptive_type(ctx); }
inline bool fully_adaptive_band(const PassContext& ctx, int32_t k) {
    return band_in_use(ctx, k) && fully_adaptive_type(ctx);
}
inline int32_t detection_type(const PassContext& ctx, int32_t k) {
    return static_cast<int32_t>(ctx.val(PARAM_Multiband5_DetectionType_band0 + k));
}
inline bool detection_type_in(const PassContext& ctx, int32_t k, std::initializer_list<int32_t> set) {
    const int32_t dt = detection_type(ctx, k);
    for (int32_t v : set)
        if (dt == v) return true;
    return false;
}
inline int32_t limiter_type(const PassContext& ctx, int32_t k) {
    return static_cast<int32_t>(ctx.val(PARAM_Multiband5_legacy_limiter_band0 + k));
}
inline bool in_use(const PassContext& ctx, int32_t id) { return mb_pass::in_use(ctx, id); }
inline bool within(const PassContext& ctx, int32_t id) { return mb_pass::within(ctx, id); }
inline bool enabled_of(const PassContext& ctx, int32_t id) { return mb_pass::enabled_of(ctx, id); }
inline bool hear_buttons(const PassContext& ctx) { return mb_pass::hear_buttons(ctx); }
inline bool wave_squared(const PassContext& ctx) { return ctx.val(PARAM_Multiband5_wavessquared) != 0.0; }

// The clip slider applies: with limiter type 2 the clipper needs an RMS
// detection (5, 6 or 9) with an RMS size above 0; other types always.
inline bool clip_allowed(const PassContext& ctx, int32_t k) {
    if (limiter_type(ctx, k) != 2) return true;
    return detection_type_in(ctx, k, {5, 6, 9}) && ctx.val(PARAM_Multiband5_rms_size_band0 + k) > 0.0;
}
// A slider enabled with a value below 1024 (its "off" end).
inline bool enabled_below_off(const PassContext& ctx, int32_t id) {
    return enabled_of(ctx, id) && ctx.val(id) < 1024.0;
}
// Coupling row r (1-based): its Auto switch enabled and on, as it stands.
inline bool auto_row(const PassContext& ctx, int32_t r) {
    const Widget* a = ctx.model.GetWidget(PARAM_Multiband5_BandCouplingMatrix_Auto_1 + r - 1);
    return a && a->enabled && pass_fields::widget_number(a) != 0.0;
}

inline bool mb5_digital(int32_t) { return false; }
inline bool mb5_adaptive(int32_t type) { return type == 3 || type == 7; }

// The band's speed settings live in its band-gain record (multiband set 5).
mb_pass::MbBandFields mb5_fields(DspSettings& S, ProcessingFields& P, int32_t k);

// Multiband Compressor 2 for the shared steps. Its band-speed page has no
// release speed-up heading, and its gate level of a band is the soft
// threshold of the gate page.
inline constexpr mb_pass::MbCompressor kMb2{
    "Multiband Compressor 2",
    PARAM_multiband5_on,
    PARAM_Multiband55_Type12,
    PARAM_Multiband5_Bands,
    mb5_digital,
    mb5_adaptive,
    {PARAM_Multiband5_TotalMultiplier, PARAM_Multiband5_AttackMultiplier, PARAM_Multiband5_ReleaseMultiplier, 0},
    PARAM_Multiband5_downspeed_band0,
    PARAM_Multiband5_upspeed_band0,
    PARAM_Multiband5_attackSpeedThreshold_band0,
    PARAM_Multiband5_attackResistance_AutoFix_band0,
    PARAM_Multiband5_attackSpeedLetThrough_band0,
    PARAM_Multiband5_attack_oil_temperature_rise_speed_band0,
    PARAM_Multiband5_releaseSpeedThreshold_band0,
    PARAM_Multiband5_releaseResistance_AutoFix_band0,
    PARAM_Multiband5_releaseSpeedLetThrough_band0,
    PARAM_Multiband5_release_oil_temperature_rise_speed_band0,
    PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_band0,
    PARAM_Multiband5_dynamicattackrelease_dynamic_threshold_fast_band0,
    PARAM_Multiband5_dynamicattackrelease_dynamic_threshold_slow_band0,
    PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_fast_band0,
    PARAM_Multiband5_dynamicattackrelease_dynamic_speed_change_rel_slow_band0,
    PARAM_Multiband5_dynamicattackrelease_immediate_attack_band0,
    PARAM_Multiband5A_ADAPTIVE_limiter_attack_band0,
    PARAM_Multiband5A_ADAPTIVE_limiter_release_band0,
    PARAM_Multiband5_legacy_limiter_band0,
    PARAM_Multiband5A_ADAPTIVE_matrix_reducestereo_channelmix_band0,
    PARAM_Multiband5_gate_threshold_hard_band0,
    PARAM_Multiband5_gate_threshold_soft_band0,
    PARAM_Multiband5_max_gate_speed_band0,
    PARAM_Multiband5_gate_speed_band0,
    PARAM_Multiband5_limit_speed_band0,
    PARAM_Multiband5_limit_before_compress_band0,
    PARAM_Multiband5_DetectionType_band0,
    PARAM_Multiband5_peak_mode_band0,
    PARAM_Multiband5_covfefe_band0,
    PARAM_Multiband5_rms_allow_fast_s_db_band0,
    PARAM_Multiband5_sudden_drop_protection_band0,
    PARAM_Multiband5_sdp_threshold_band0,
    PARAM_Multiband5_sdp_threshold_end_band0,
    ID_Multiband5_OUT_SDP_band0,
    PARAM_Multiband5_sdp_speedup_band0,
    ID_OPEN_MULTIBAND5_MORE_DEPRECATED,
    ID_OPEN_MULTIBAND5_MORE_ATTACK_OIL,
    0,
    ID_OPEN_MULTIBAND5_MORE_DETECTION_PEAK,
    mb5_fields,
};

}  // namespace mb5p
