// Hand-written steps of the stereo reverb and fake stereo pages
// (data/pages/stereo_reverb.tsv): the room summary, the roughness unit and the
// reverb equalizer's curve editor. Each hook checks that it runs at the widget
// it was written for.
#include <cstdio>
#include <cstring>

#include "model/widgets/peq_curve_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/wideband_page_support.h"

namespace {

using namespace wideband_pages;

// Room summary text of at most 62 characters. Type 0 is a room (three sizes),
// 1 a plate (two); anything else is an error.
void reverb_room_text(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {ID_TEXT_ROOMINFO}, "reverb_room_text");
    char text[63];
    const int32_t type = static_cast<int32_t>(ctx.Value(PARAM_StereoReverb_plate));
    const double x = ctx.Value(PARAM_StereoReverb_size_room_x), y = ctx.Value(PARAM_StereoReverb_size_room_y);
    if (type == 0)
        std::snprintf(text, sizeof text, "Room, %.1f x %.1f x %.1f meters", x, y,
                      ctx.Value(PARAM_StereoReverb_size_room_z));
    else if (type == 1)
        std::snprintf(text, sizeof text, "Plate, %.1f x %.1f meters", x, y);
    else
        std::snprintf(text, sizeof text, "Error");
    static_cast<DisplayTextWidget*>(w)->SetValue(text);
}

// The roughness is stored in metres and shown in the reverb's display unit.
void reverb_roughness_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_StereoReverb_wall_smoothness_errors}, "reverb_roughness_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(100.0f * ctx.P().wbst.reverb_unit_factor);
}

// Before the parametric mode: the changed flags taken on this page start clear.
void reverb_peq_begin(PageContext& ctx, Widget*, const PageRow&, const RowPos&) { ctx.taken_any = false; }

// The curve is drawn by hand unless the parametric values are in use (the
// mode counts as "draw by hand" while its choice is not shown).
void reverb_peq_hand_drawn(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_REVERB_EQ_PEQ_on}, "reverb_peq_hand_drawn");
    const bool parametric = w->visible && ctx.Value(PARAM_REVERB_EQ_PEQ_on) == 1.0;
    if (auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_reverb_equalizer_peq)))
        peq->SetEditable(!parametric);
}

// After the last parametric value: the curve follows the parametric values,
// at once when any of them (or the mode) was changed by a user.
void reverb_peq_refresh(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_REVERB_EQ_PEQ_Q_LF_ZEDIZ}, "reverb_peq_refresh");
    if (auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_reverb_equalizer_peq)))
        peq->UpdateFromProcessing(0, ctx.taken_any);
}

constexpr PageHookEntry kStereoReverbHooks[] = {
    {"reverb_room_text", reverb_room_text},
    {"reverb_roughness_factor", reverb_roughness_factor},
    {"reverb_peq_begin", reverb_peq_begin},
    {"reverb_peq_hand_drawn", reverb_peq_hand_drawn},
    {"reverb_peq_refresh", reverb_peq_refresh},
};

}  // namespace

PageHook find_stereo_reverb_hook(const char* name) {
    for (const PageHookEntry& e : kStereoReverbHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
