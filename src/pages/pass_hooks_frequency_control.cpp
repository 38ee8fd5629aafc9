// Hand-written pass steps of the bandpass and equalizer pages (data/pages/
// frequency_control.tsv). Each step checks that it runs at the widget it was
// written for.
//
// Needs of these steps the pass framework does not offer yet, worked around
// here:
//  - the automatic-linearity flag of the high-pass filter is read from the
//    page fields (P.highpass_auto_linear) until the chain context reports it;
//  - the transmitter-filter test has no running instance to ask for the
//    chain's transmitter flag, so it asks a StatusSource without a chain
//    (flag false: with a transmitter on, its low-pass overrides the bandpass
//    low-pass whenever that low-pass is switched on).
#include <cstring>

#include "model/derived_settings.h"
#include "pages/pass_support_frequency_control.h"

namespace {

using namespace front_pass;

// Model::UpdateBandpassMini: both small bandpass displays take the high-pass
// and low-pass frequencies and the transmitter's low-pass; the transmitter
// overrides the bandpass low-pass while its low-pass filter is on (effective
// value) and the transmitter filter is not handled elsewhere.
void update_bandpass_minis(PassContext& ctx, int32_t code) {
    if (code == 0) return;
    const bool fm = ctx.on(PARAM_FM_LowpassFilterFrequency_Enabled);
    const bool am = ctx.on(PARAM_AM_LowpassFilterFrequency_Enabled);
    StatusSource no_chain;
    const bool in_force = (fm || am) && !is_transmitter_filter_handled(ctx.model, no_chain, code);
    const int32_t kind = fm ? 2 : am ? 1 : 0;
    const double tx = fm ? ctx.val(PARAM_FM_LowpassFilterFrequency) : am ? ctx.val(PARAM_AM_LowpassFilterFrequency) : 0.0;
    const auto hz = [](double v) { return pass_fields::convert<int32_t>(v); };
    const int32_t hp = hz(pass_fields::read(ctx.P.highpass_frequency));
    const int32_t lp = hz(pass_fields::read(ctx.P.lowpass_frequency));
    for (int32_t id : {ID_BANDPASSMINI_HPF, ID_BANDPASSMINI_MiniInfo})
        if (auto* mini = dynamic_cast<BandpassMiniWidget*>(ctx.model.GetWidget(id)))
            mini->SetLimits(hp, lp, hz(tx), in_force, kind);
}

// Every pass, after both small displays: their refresh with the pass code.
void bandpass_minis(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_BANDPASSMINI_MiniInfo}, "bandpass_minis");
    update_bandpass_minis(ctx, ctx.code());
}

// Passes A and B: the note takes the high-pass display's transmitter note.
void lowpass_note_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_Lowpass_Overridden_By_FM}, "lowpass_note_text");
    if (auto* mini = dynamic_cast<BandpassMiniWidget*>(ctx.model.GetWidget(ID_BANDPASSMINI_HPF)))
        static_cast<DisplayTextWidget*>(w)->SetValue(mini->LowpassNote());
}

// Passes B, C and D: the listening switches are never written to settings
// files (pass A repeats it through the row's nosave flag).
void keep_unsaved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_bandpass_hear, PARAM_equalizer_hear}, "keep_unsaved");
    w->SetSaved(false);
}

// Every pass: the parametric choice's changed flag joins the curve's pending
// flag; the drawn curve is editable unless the parametric values drive it.
void eq_mode_take(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_EQ_PEQ_on}, "eq_mode_take");
    take_changed(ctx, w);
    if (Widget* peq = ctx.model.GetWidget(PARAM_equalizer_peq)) peq->SetEditable(!parametric(ctx, PARAM_EQ_PEQ_on));
}

bool is_parametric_setting(int32_t id) {
    return id == PARAM_EQ_PEQ_legacy || (id >= PARAM_EQ_PEQ_Gain_0 && id < PARAM_EQ_PEQ_Gain_0 + 6) ||
           (id >= PARAM_EQ_PEQ_Frequency_0 && id < PARAM_EQ_PEQ_Frequency_0 + 6) ||
           (id >= PARAM_EQ_PEQ_Q_0 && id < PARAM_EQ_PEQ_Q_0 + 6) || id == PARAM_EQ_PEQ_Gain_LF ||
           id == PARAM_EQ_PEQ_Frequency_LF || id == PARAM_EQ_PEQ_Q_LF || id == PARAM_EQ_PEQ_Gain_HF ||
           id == PARAM_EQ_PEQ_Frequency_HF || id == PARAM_EQ_PEQ_Q_HF || id == PARAM_EQ_PEQ_Gain_LF_ZEDIZ ||
           id == PARAM_EQ_PEQ_Frequency_LF_ZEDIZ;
}

// Every pass: a parametric setting's changed flag joins the pending flag.
void eq_take(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (!w || !is_parametric_setting(w->id)) expect_pass_step_at(w, {PARAM_EQ_PEQ_legacy}, "eq_take");
    take_changed(ctx, w);
}

// Every pass, at the last parametric setting: its flag, then the curve's
// refresh with the pending flag of the section.
void eq_take_refresh(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_EQ_PEQ_Q_LF_ZEDIZ}, "eq_take_refresh");
    take_changed(ctx, w);
    refresh_curve(ctx, PARAM_equalizer_peq, ctx.taken_any);
}

constexpr PassHookEntry kFrequencyControlPassHooks[] = {
    {"bandpass_minis", bandpass_minis},   {"lowpass_note_text", lowpass_note_text},
    {"keep_unsaved", keep_unsaved},       {"eq_mode_take", eq_mode_take},
    {"eq_take", eq_take},                 {"eq_take_refresh", eq_take_refresh},
};

}  // namespace

PassHook find_frequency_control_pass_hook(const char* name) {
    for (const PassHookEntry& e : kFrequencyControlPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
