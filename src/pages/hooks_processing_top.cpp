// Hand-written creation steps of the Processing top page (data/pages/processing_top.tsv).
#include <cstring>

#include "pages/hook_support.h"
#include "pages/repair_pass_support.h"

namespace {

using namespace hook_support;

// A post amplifier above 0 dB switches the limit off; the slider's maximum
// is 0 dB while the limit holds, else +20 dB.
void post_amp_rule_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_PostAmpLimit}, "post_amp_rule_create");
    auto* limit = static_cast<BoolWidget*>(w);
    if (ctx.Value(PARAM_PostAmp) > 1.0) limit->SetValue(false);
    if (FloatWidget* amp = float_at(ctx, PARAM_PostAmp)) amp->SetMaximum(limit->value ? 1.0f : 10.0f);
}

// "Phat Bass" keeps a hide request.
void phat_bass_hide(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_QUICK_BB}, "phat_bass_hide");
    w->SetHideFlags(true, false);
}

// The quick-adjust values go out to the modules that use them (the
// multiband switches are made later, so they count as off here).
void quick_copies_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_QUICK_Highs_BandMix}, "quick_copies_create");
    copy_quick_values(ctx.S(), ctx.P(), ctx.On(PARAM_multiband3_on) && ctx.On(PARAM_multiband5_on));
}

// The ITU.1770 switch's field follows "Show GUI elements that are CPU heavy";
// the widget keeps the value it was made with.
void meter_switch_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_itu1770_Display}, "meter_switch_create");
    ctx.P().repair.itu1770_display = ctx.Value(OUTPUT_FM_RF_On) != 0.0 ? 1 : 0;
}

constexpr PageHookEntry kProcessingTopHooks[] = {
    {"post_amp_rule_create", post_amp_rule_create},
    {"phat_bass_hide", phat_bass_hide},
    {"quick_copies_create", quick_copies_create},
    {"meter_switch_create", meter_switch_create},
};

}  // namespace

PageHook find_processing_top_hook(const char* name) {
    for (const PageHookEntry& e : kProcessingTopHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
