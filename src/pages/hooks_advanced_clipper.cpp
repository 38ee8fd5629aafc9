// Hand-written creation steps of the Advanced Clipper main page
// (data/pages/advanced_clipper.tsv): the clipper drive starts from its field
// plus one (the field holds the drive minus one), and both drives get their
// display factors.
#include <cstring>

#include "pages/hook_support.h"

namespace {

using namespace hook_support;

double simple_factor(PageContext& ctx) {
    return ctx.On(PARAM_FinalLimiterEnabled) ? ctx.Value(PARAM_FinalLimiterPreAmp) : 1.0;
}

void clipper_drive(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Loudness}, "clipper_drive");
    auto* f = static_cast<FloatWidget*>(w);
    const float drive = ctx.P().bhl.loudness + 1.0f;
    f->SetValue(drive);
    f->SetDefault(drive);
    const double quick = ctx.model.GetWidget(PARAM_QUICK_ExtraLoudness) ? ctx.Value(PARAM_QUICK_ExtraLoudness) : 1.0;
    f->SetDisplayFactor(static_cast<float>(quick * simple_factor(ctx)));
}

void normal_drive_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Loudness_Normal}, "normal_drive_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(static_cast<float>(ctx.Value(PARAM_Loudness) * simple_factor(ctx)));
}

constexpr PageHookEntry kAdvancedClipperHooks[] = {
    {"clipper_drive", clipper_drive},
    {"normal_drive_factor", normal_drive_factor},
};

}  // namespace

PageHook find_advanced_clipper_hook(const char* name) {
    for (const PageHookEntry& e : kAdvancedClipperHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
