// The stereo flags of the stereo pages (data/pages/stereo.tsv,
// stereo_delay.tsv, stereo_reverb.tsv).
//
// The flags are read on the Stereo page, before the effect pages are walked,
// and the last heading of the fake-stereo page (another group) shows from
// them. A group's pass locals live only while that group is walked, so the
// reading is handed on through a record per thread, stamped with the Model
// and the pass that wrote it (the passes of one Model run on one thread, the
// stereo group always before the reverb group).
#pragma once

#include "pages/pass_support_wideband_main.h"

namespace wbst_pass {

struct StereoFlags {
    const Model* model = nullptr;
    PassKind kind = PassKind::Load;
    bool effects_on = false;
};

inline StereoFlags& stereo_flags() {
    thread_local StereoFlags flags;
    return flags;
}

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
