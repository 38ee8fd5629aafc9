// Hand-written pass steps of the Advanced Clipper's sound tab
// (data/pages/advanced_clipper_sound.tsv): the distortion curve's lower limit
// and the curve widget's refresh.
#include <cstring>

#include "modules/clipper/clipper_settings.h"
#include "pages/pass_support_advanced_clipper_sound.h"
#include "chain/record_parts.h"

namespace {

// Every pass, at the base level: the lower limit of the distortion curve
// (20 log10 of the base level's ratio, never below 0 dB) goes into the
// clipper's curve record, so the final clipper sees a new base level at the
// next pass of any kind. The curve widget takes the limit here too, before
// its own row: the curve the store pass copies then already carries it, so a
// second store finds nothing to change.
void distortion_lower_limit(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_ControlledDistortion_lowerlimit}, "distortion_lower_limit");
    const float limit = store_distortion_lower_limit(record_parts::clipper(ctx.S).distortion_per, static_cast<FloatWidget*>(w)->value);
    if (auto* curve = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_Distortion_per))) curve->SetLinkedValue(limit);
}

// Every pass, after the curve's plain load or store: the widget shows the
// lower limit and follows the processing (the store pass ends a pending
// refresh).
void distortion_curve_refresh(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Distortion_per}, "distortion_curve_refresh");
    auto* peq = static_cast<PeqWidget*>(w);
    peq->SetLinkedValue(pass_fields::read(record_parts::clipper(ctx.S).distortion_per.clamp_floor));
    peq->UpdateFromProcessing(ctx.code(), false);
}

constexpr PassHookEntry kAdvancedClipperSoundPassHooks[] = {
    {"distortion_lower_limit", distortion_lower_limit},
    {"distortion_curve_refresh", distortion_curve_refresh},
};

}  // namespace

PassHook find_advanced_clipper_sound_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAdvancedClipperSoundPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
