// Rule helpers of the Low Level Boost pages (data/pages/low_level_boost.tsv):
// the shared helpers of the front pages and the page's own named value.
#pragma once

#include "pages/pass_support_phase_effects.h"

// Besides the let= local legacy (NS: the no-symmetry
// switch's current value):
struct low_level_boost_pass_locals {
    // G: the gate is in use, the hard gate threshold or else the
    // gate lies inside its labelled ends (enabled or not). Taken once per pass
    // just before the maximum-gate-speed switch, before either gate slider of
    // this run is loaded, written or raised.
    bool gate_used = false;
};

namespace front_pass {
inline bool llb_gate_used(const PassContext& ctx) {
    return within(ctx, PARAM_Llb_gate_threshold_hard) || within(ctx, PARAM_Llb_gate);
}
}  // namespace front_pass
