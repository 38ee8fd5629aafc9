// Rules of the post-AGC compressor pages (data/pages/post_agc_compressor.tsv):
// the named values of the design and the group's pass locals.
#pragma once

#include "pages/pass_support_multiband.h"

struct post_agc_compressor_pass_locals {
    // "Speed changed": the dynamic speed change, attack time or release time
    // had a user change (flags taken after the slow-movement slider); the two
    // relative speed sliders are then marked changed.
    bool speed_changed = false;
};

// The page belongs to the legacy AGC (AGC type 1); the compressor's own switch
// (effective value); the digital or the analog settings show.
namespace sb1 {
inline bool legacy_agc(const PassContext& ctx) { return ctx.val(PARAM_Agc_Type12) == 1.0; }
inline bool compressor_on(const PassContext& ctx) { return ctx.on(PARAM_Singleband1_on); }
inline bool analog(const PassContext& ctx) { return ctx.val(PARAM_Singleband1_Type12) == 2.0; }
inline bool digital_shown(const PassContext& ctx) { return legacy_agc(ctx) && !analog(ctx); }
inline bool analog_shown(const PassContext& ctx) { return legacy_agc(ctx) && analog(ctx); }
// An RMS detection (5, 6 or 9), and with it an RMS size above 0.
inline bool rms_detection(const PassContext& ctx) {
    const int32_t dt = static_cast<int32_t>(ctx.val(PARAM_Singleband1_DetectionType));
    return (dt == 5 || dt == 6 || dt == 9) && ctx.val(PARAM_Singleband1A_rms_size) > 0.0;
}
// The gate freeze, or failing that the gate level, stands between its ends.
inline bool gate_within(const PassContext& ctx) {
    return mb_pass::within(ctx, PARAM_Singleband1A_gate_threshold_hard) ||
           mb_pass::within(ctx, PARAM_Singleband1_gate);
}
// The gate speed applies while the gate is in use and the maximum gate speed
// does not replace it (the form of the Low Level Boost and AGC pages): it
// shows exactly while it can be used.
inline bool gate_speed_used(const PassContext& ctx) {
    return gate_within(ctx) && !(rms_detection(ctx) && ctx.val(PARAM_Singleband1A_max_gate_speed) != 0.0);
}
}  // namespace sb1
