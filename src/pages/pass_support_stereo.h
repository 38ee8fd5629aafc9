// The stereo flags of the stereo pages (data/pages/stereo.tsv,
// stereo_delay.tsv, stereo_reverb.tsv).
//
// "Effects on" is read on the Stereo page, before the effect pages are
// walked (the let= local effects_on of data/pages/stereo.tsv), and the last
// heading of the fake-stereo page (group stereo_reverb) reads it with @uses.
#pragma once

#include "pages/pass_support_wideband_main.h"

namespace wbst_pass {

// ST: the stereo master switch, effective value.
inline bool stereo_master(const PassContext& ctx) { return ctx.on(PARAM_AllStereo_Enabled); }
// Repair on: azimuth correction or phase fix (effective values; both are
// built on the input pages, and count as off where the Model lacks them).
inline bool stereo_repair_on(const PassContext& ctx) {
    const bool azimuth = ctx.on(PARAM_StereoAzimuth_Enabled);
    const bool fix = ctx.on(PARAM_StereoFixPhase_on);
    return azimuth || fix;
}

}  // namespace wbst_pass

struct stereo_pass_locals {};
