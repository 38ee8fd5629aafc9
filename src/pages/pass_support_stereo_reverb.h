// Rule helpers of the stereo reverb and fake stereo pages
// (data/pages/stereo_reverb.tsv).
#pragma once

#include <cmath>

#include "pages/pass_support_stereo.h"

namespace wbst_pass {

// PM: the reverb equalizer's mode choice is enabled and set to "Use
// parametric settings".
inline bool reverb_parametric(const PassContext& ctx) {
    const Widget* mode = ctx.model.GetWidget(PARAM_REVERB_EQ_PEQ_on);
    return mode && mode->IsEffectivelyEnabled() && ctx.val(PARAM_REVERB_EQ_PEQ_on) == 1.0;
}
// Frequency and Q of a parametric band count while its gain is not flat.
inline bool reverb_band_active(const PassContext& ctx, int32_t gain_id) {
    return reverb_parametric(ctx) && std::fabs(ctx.val(gain_id)) > 0.01;
}

}  // namespace wbst_pass

struct stereo_reverb_pass_locals {};
