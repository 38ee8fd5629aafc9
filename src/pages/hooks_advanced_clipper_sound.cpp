// Hand-written creation steps of the Advanced Clipper's sound tab
// (data/pages/advanced_clipper_sound.tsv).
#include <cstring>

#include "modules/clipper/clipper_settings.h"
#include "pages/hook_support.h"
#include "pages/pass_support_advanced_clipper_sound.h"
#include "chain/record_parts.h"

namespace {

using namespace hook_support;

// "Limit effect" shows (value - 1) x 100 %.
void even_limit_offset(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Clipper_even_limit}, "even_limit_offset");
    static_cast<FloatWidget*>(w)->SetDisplayOffset(-100.0f);
}

// The distortion curve's lower limit follows the base level.
void distortion_lower_limit(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_ControlledDistortion_lowerlimit}, "distortion_lower_limit");
    store_distortion_lower_limit(record_parts::clipper(ctx.S()).distortion_per, static_cast<FloatWidget*>(w)->value);
}

// The curve widget starts with the lower limit and the processing's state.
void distortion_curve_created(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Distortion_per}, "distortion_curve_created");
    auto* peq = static_cast<PeqWidget*>(w);
    peq->SetLinkedValue(pass_fields::read(record_parts::clipper(ctx.S()).distortion_per.clamp_floor));
    peq->UpdateFromProcessing(0, false);
}

constexpr PageHookEntry kAdvancedClipperSoundHooks[] = {
    {"even_limit_offset", even_limit_offset},
    {"distortion_lower_limit", distortion_lower_limit},
    {"distortion_curve_created", distortion_curve_created},
};

}  // namespace

PageHook find_advanced_clipper_sound_hook(const char* name) {
    for (const PageHookEntry& e : kAdvancedClipperSoundHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
