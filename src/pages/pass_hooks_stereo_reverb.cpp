// Hand-written pass steps of the stereo reverb and fake stereo pages
// (data/pages/stereo_reverb.tsv): the room summary, the roughness unit and the
// reverb equalizer's curve editor. Each step checks that it runs at the widget
// it was written for.
#include <cstdio>
#include <cstring>

#include "pages/pass_support_stereo_reverb.h"

namespace {

using namespace wbst_pass;

// Load and store: the room summary, at most 63 characters. Type 0 is a room
// (three sizes), 1 a plate (two); anything else is an error.
void reverb_room_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_TEXT_ROOMINFO}, "reverb_room_text");
    char text[64];
    text[sizeof text - 1] = 0;
    const int32_t type = static_cast<int32_t>(ctx.val(PARAM_StereoReverb_plate));
    const double x = ctx.val(PARAM_StereoReverb_size_room_x), y = ctx.val(PARAM_StereoReverb_size_room_y);
    if (type == 0)
        std::snprintf(text, sizeof text, "Room, %.1f x %.1f x %.1f meters", x, y, ctx.val(PARAM_StereoReverb_size_room_z));
    else if (type == 1)
        std::snprintf(text, sizeof text, "Plate, %.1f x %.1f meters", x, y);
    else
        std::snprintf(text, sizeof text, "Error");
    static_cast<DisplayTextWidget*>(w)->SetValue(text);
}

// Every pass: the roughness is stored in metres and shown in the reverb's
// display unit. The factor is the unit factor the reverb publishes (a stable
// value), not the path length its room-shape calculation runs through, so the
// slider is not re-sent on every update while the room is being computed.
void reverb_roughness_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_StereoReverb_wall_smoothness_errors}, "reverb_roughness_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(100.0f * pass_fields::read(ctx.P.wbst.reverb_unit_factor));
}

// Every pass, before the parametric mode: the curve's pending flag starts clear.
void reverb_pending_begin(PassContext& ctx, Widget*, const PageRow&, const RowPos&) { ctx.taken_any = false; }

// Every pass: take the mode's changed flag, then the curve is editable unless
// the parametric values drive it (the mode enabled and set to 1).
void reverb_peq_mode(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_REVERB_EQ_PEQ_on}, "reverb_peq_mode");
    ctx.taken_any = w->TakeChanged(kPassView) || ctx.taken_any;
    if (Widget* peq = ctx.model.GetWidget(PARAM_reverb_equalizer_peq)) peq->SetEditable(!reverb_parametric(ctx));
}

// Every pass: a parametric value's changed flag joins the curve's pending flag.
void reverb_take(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const bool band = w && ((w->id >= PARAM_REVERB_EQ_PEQ_Gain_0 && w->id <= PARAM_REVERB_EQ_PEQ_Gain_5) ||
                            (w->id >= PARAM_REVERB_EQ_PEQ_Frequency_0 && w->id <= PARAM_REVERB_EQ_PEQ_Frequency_5) ||
                            (w->id >= PARAM_REVERB_EQ_PEQ_Q_0 && w->id <= PARAM_REVERB_EQ_PEQ_Q_5));
    if (!band)
        expect_pass_step_at(w,
                            {PARAM_REVERB_EQ_PEQ_Gain_LF, PARAM_REVERB_EQ_PEQ_Frequency_LF, PARAM_REVERB_EQ_PEQ_Q_LF,
                             PARAM_REVERB_EQ_PEQ_Gain_HF, PARAM_REVERB_EQ_PEQ_Frequency_HF, PARAM_REVERB_EQ_PEQ_Q_HF,
                             PARAM_REVERB_EQ_PEQ_Gain_LF_ZEDIZ, PARAM_REVERB_EQ_PEQ_Frequency_LF_ZEDIZ},
                            "reverb_take");
    ctx.taken_any = w->TakeChanged(kPassView) || ctx.taken_any;
}

// Every pass, at the last parametric value: its flag, then the curve refresh
// with the pass code and the pending flag.
void reverb_peq_refresh(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_REVERB_EQ_PEQ_Q_LF_ZEDIZ}, "reverb_peq_refresh");
    ctx.taken_any = w->TakeChanged(kPassView) || ctx.taken_any;
    if (auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_reverb_equalizer_peq)))
        peq->UpdateFromProcessing(ctx.code(), ctx.taken_any);
}

// Store, state and status passes: the listening checkbox is never written to
// settings files (the load pass repeats it through the row's nosave flag).
void not_saved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_stereo_reverb_hear}, "not_saved");
    w->SetSaved(false);
}

constexpr PassHookEntry kStereoReverbPassHooks[] = {
    {"not_saved", not_saved},
    {"reverb_room_text", reverb_room_text},
    {"reverb_roughness_factor", reverb_roughness_factor},
    {"reverb_pending_begin", reverb_pending_begin},
    {"reverb_peq_mode", reverb_peq_mode},
    {"reverb_take", reverb_take},
    {"reverb_peq_refresh", reverb_peq_refresh},
};

}  // namespace

PassHook find_stereo_reverb_pass_hook(const char* name) {
    for (const PassHookEntry& e : kStereoReverbPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
