// Rules of the Multiband Compressor 1 gate, levels and limit pages
// (data/pages/multiband1_gate.tsv).
#pragma once

#include "pages/pass_support_multiband.h"

struct multiband1_gate_pass_locals {};

namespace mb1 {
// G_k of the design: the band's gate freeze or gate level stands between its
// ends (enabled or not).
inline bool band_gate_in_range(const PassContext& ctx, int32_t k) {
    return mb_pass::within(ctx, PARAM_Multiband4_gate_threshold_hard_band0 + k) ||
           mb_pass::within(ctx, PARAM_Multiband3_gate_band0 + k);
}
}  // namespace mb1
