// Rule helpers of the stereo delay page (data/pages/stereo_delay.tsv).
#pragma once

#include "pages/pass_support_stereo.h"

namespace wbst_pass {

// DE: the stereo delay's switch, effective value.
inline bool stereo_delay_on(const PassContext& ctx) { return ctx.on(PARAM_StereoDelay_Enabled); }

}  // namespace wbst_pass

struct stereo_delay_pass_locals {};
