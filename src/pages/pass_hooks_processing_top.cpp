// Hand-written pass steps of the Processing top page (data/pages/processing_top.tsv):
// the post-amplifier limit, the quick-adjust copies and the meter switch copy.
#include <cstring>

#include "pages/pass_support_processing_top.h"

namespace {

// Every pass, after the limit's own step: a post amplifier above 0 dB
// switches the limit off (the field follows with the next store), and the
// slider's maximum is 0 dB while the limit holds, else +20 dB.
void post_amp_rule(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_PostAmpLimit}, "post_amp_rule");
    auto* limit = static_cast<BoolWidget*>(w);
    if (ctx.val(PARAM_PostAmp) > 1.0) limit->SetValue(false);
    if (auto* amp = dynamic_cast<FloatWidget*>(ctx.model.GetWidget(PARAM_PostAmp)))
        amp->SetMaximum(limit->value ? 1.0f : 10.0f);
}

// The store pass, after the last quick-adjust slider: the factor blocks of
// both multiband compressors (square roots while both are on) and the bass
// synthesis and harmonics factors, from the quick-adjust fields. Only the
// store pass runs while the processing is held, so the other passes (the
// web server's status pass among them) never write these records while a
// block reads them; the quick-adjust fields themselves change only in it.
void quick_copies(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_QUICK_Highs_BandMix}, "quick_copies");
    copy_quick_values(ctx.S, ctx.P, ctx.on(PARAM_multiband3_on) && ctx.on(PARAM_multiband5_on));
}

// Every pass: the ITU.1770 display field follows "Show GUI elements that are
// CPU heavy" (the store pass never stores the checkbox itself).
void meter_switch_copy(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_itu1770_Display}, "meter_switch_copy");
    pass_fields::write(ctx.P.repair.itu1770_display, static_cast<uint8_t>(ctx.val(OUTPUT_FM_RF_On) != 0.0 ? 1 : 0));
}

constexpr PassHookEntry kProcessingTopPassHooks[] = {
    {"post_amp_rule", post_amp_rule},
    {"quick_copies", quick_copies},
    {"meter_switch_copy", meter_switch_copy},
};

}  // namespace

PassHook find_processing_top_pass_hook(const char* name) {
    for (const PassHookEntry& e : kProcessingTopPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
