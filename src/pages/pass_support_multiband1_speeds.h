// Rules of the Multiband Compressor 1 band-speed, level, behaviour and burst
// pages (data/pages/multiband1_speeds.tsv).
#pragma once

#include "pages/pass_support_multiband.h"

struct multiband1_speeds_pass_locals {};

namespace mb1 {
// Z of the progressive-ratio rules: the band's maximum ratio is enabled (as the
// previous state pass left it, the row comes later) and lies above the ratio.
inline bool ratio_below_max(const PassContext& ctx, int32_t k) {
    return mb_pass::enabled_of(ctx, PARAM_Multiband3_ratio_band0_max + k) &&
           ctx.val(PARAM_Multiband3_ratio_band0 + k) < ctx.val(PARAM_Multiband3_ratio_band0_max + k);
}
// K of the band limiter: with the limiter type 2 it needs an RMS detection
// (5, 6 or 9) with an RMS size above 0; the other types always allow it.
inline bool band_limiter_allowed(const PassContext& ctx, int32_t k) {
    if (static_cast<int32_t>(ctx.val(PARAM_Multiband4_legacy_limiter_band0 + k)) != 2) return true;
    const int32_t dt = static_cast<int32_t>(ctx.val(PARAM_Multiband3_DetectionType_band0 + k));
    return (dt == 5 || dt == 6 || dt == 9) && ctx.val(PARAM_Multiband3_rms_size_band0 + k) > 0.0;
}
}  // namespace mb1
