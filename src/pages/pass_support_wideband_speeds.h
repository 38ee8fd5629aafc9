// Values the second half of the Wideband Compressor page keeps between its
// rows within one pass run (data/pages/wideband_speeds.tsv).
#pragma once

#include "pages/pass_support_wideband_main.h"

struct wideband_speeds_pass_locals {
    // D1: the detection type as it stood when the gate-speed heading was
    // reached, before the detection type's own row in this run.
    int32_t d1 = 0;
    // K3 / SC3: a user changed the dynamic speed change, the attack or the
    // release time (their changed flags, taken after "Reduce slow movements").
    bool speeds_changed = false;
    // MR: the ratio maximum (as it stood before its own row) lies above the
    // ratio; P: MR and the progressive switch is on.
    bool max_above_ratio = false;
    bool progressive = false;
};

namespace wbst_pass {

// GD3: D1 selects a windowed detection (5, 6 or 9).
inline bool wb_window_d1(const wideband_speeds_pass_locals& L) { return L.d1 == 5 || L.d1 == 6 || L.d1 == 9; }
// GR3: GD3 and an RMS window is set.
inline bool wb_window_gate(const PassContext& ctx, const wideband_speeds_pass_locals& L) {
    return wb_window_d1(L) && ctx.val(PARAM_Singleband3_rms_size) > 0.0;
}
// GI3: the gate freeze level or else the gate slowdown level is in use
// (within its ends, enabled or not).
inline bool wb_gate_used(const PassContext& ctx) {
    return within(ctx, PARAM_Singleband3_gate_threshold_hard) || within(ctx, PARAM_Singleband2_gate);
}
// DS3: the dynamic speed adjustment is not at "off".
inline bool wb_dynamic_in_range(const PassContext& ctx) {
    return within(ctx, PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change);
}
// The keep-sum rule: separation below 1, or else linking below 32.
inline bool wb_channels_unlinked(const PassContext& ctx) {
    return ctx.val(PARAM_Singleband2_channel_separation) < 1.0 || ctx.val(PARAM_Singleband3_channel_linking) < 32.0;
}

}  // namespace wbst_pass
