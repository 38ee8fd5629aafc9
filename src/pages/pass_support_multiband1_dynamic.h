// Rules of the Multiband Compressor 1 dynamic page
// (data/pages/multiband1_dynamic.tsv).
#pragma once

#include "pages/pass_support_multiband.h"

struct multiband1_dynamic_pass_locals {
    // K of the design: the band's dynamic speed change, attack time or release
    // time was changed (flags taken after the band's slow-movement slider); the
    // two relative speed sliders that follow are then marked changed.
    bool speed_changed = false;
};

namespace mb1 {
// O of the design: the intellilimit offset is enabled and below its "off" end.
inline bool intellilimit_on(const PassContext& ctx, int32_t k) {
    const int32_t id = PARAM_Multiband4A_ADAPTIVE_iltellilimit_offset_band0 + k;
    return mb_pass::enabled_of(ctx, id) && ctx.val(id) < 1024.0;
}
// The adaptive limiter rows: limiter type 3 with the limiter enabled and below
// its "off" end (L of the design).
inline bool adaptive_limiter_on(const PassContext& ctx, int32_t k) {
    const int32_t id = PARAM_Multiband4A_ADAPTIVE_limiter_band0 + k;
    return static_cast<int32_t>(ctx.val(PARAM_Multiband4_legacy_limiter_band0 + k)) == 3 &&
           mb_pass::enabled_of(ctx, id) && ctx.val(id) < 1024.0;
}
}  // namespace mb1
