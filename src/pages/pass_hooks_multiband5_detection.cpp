// Pass steps of the Multiband Compressor 2 detection and behaviour pages
// (data/pages/multiband5_detection.tsv): the ratio test of the progressive
// ratio and the "updated" switch the status pass keeps.
#include <cstring>

#include "pages/pass_support_multiband5_detection.h"

namespace {

using mb_pass::band_at;

constexpr int32_t kRatioMax[mb_pass::kBands] = {
    PARAM_Multiband5_ratio_band0_max, PARAM_Multiband5_ratio_band1_max, PARAM_Multiband5_ratio_band2_max,
    PARAM_Multiband5_ratio_band3_max, PARAM_Multiband5_ratio_band4_max, PARAM_Multiband5_ratio_band5_max,
    PARAM_Multiband5_ratio_band6_max, PARAM_Multiband5_ratio_band7_max, PARAM_Multiband5_ratio_band8_max};

// State, after the band's ratio: Z2 = the maximum ratio is enabled (as the
// previous run left it) and above the ratio.
void mb5_ratio_below_max(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = band_at(w, at, {PARAM_Multiband5_ratio_band0}, "mb5_ratio_below_max");
    ctx.Locals<multiband5_detection_pass_locals>().ratio_below_max =
        mb5p::enabled_of(ctx, kRatioMax[k]) && ctx.val(PARAM_Multiband5_ratio_band0 + k) < ctx.val(kRatioMax[k]);
}

// Status, after the band's maximum ratio (all nine bands): when the
// progressive switch differs from the value it last took from a settings
// file, the band's "updated" switch goes on; it is never cleared here.
void mb5_progressive_updated(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    int32_t k = -1;
    for (int32_t b = 0; b < mb_pass::kBands; ++b)
        if (w && at.loop_depth == 1 && at.loop[0] == b && w->id == kRatioMax[b]) k = b;
    if (k < 0) expect_pass_step_at(w, {kRatioMax[0]}, "mb5_progressive_updated");
    auto* progressive = dynamic_cast<BoolWidget*>(ctx.model.GetWidget(PARAM_Multiband5_ratio_progressive_band0 + k));
    Widget* updated = ctx.model.GetWidget(PARAM_Multiband5_ratio_progressive_UPDATED_band0 + k);
    if (progressive && updated && progressive->GetValue(kValueCurrent) != progressive->GetValue(kValueStored))
        pass_fields::load_number(updated, 1.0);
}

constexpr PassHookEntry kMultiband5DetectionPassHooks[] = {
    {"mb5_ratio_below_max", mb5_ratio_below_max},
    {"mb5_progressive_updated", mb5_progressive_updated},
};

}  // namespace

PassHook find_multiband5_detection_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband5DetectionPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
