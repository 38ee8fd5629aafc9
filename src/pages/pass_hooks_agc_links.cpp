// Hand-written pass steps of the AGC band-link, side-chain and bass pages
// (data/pages/agc_links.tsv). Each step checks that it runs at the widget it
// was written for.
#include <cstring>

#include "pages/pass_support_agc_links.h"

namespace {

using namespace agc_pass;

// Every pass: the parametric choice's changed flag joins the curve's pending
// flag; the drawn side-chain curve is editable unless the parametric values
// drive it.
void agc_sidechain_mode_take(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_AGC2_PEQ_on}, "agc_sidechain_mode_take");
    front_pass::take_changed(ctx, w);
    if (Widget* peq = ctx.model.GetWidget(PARAM_Dualband_peq)) peq->SetEditable(!sidechain_parametric(ctx));
}

bool in_range(int32_t id, int32_t first, int32_t count) { return id >= first && id < first + count; }

bool is_parametric_setting(int32_t id) {
    return id == PARAM_AGC2_PEQ_legacy || in_range(id, PARAM_AGC2_PEQ_Gain_0, 6) ||
           in_range(id, PARAM_AGC2_PEQ_Frequency_0, 6) || in_range(id, PARAM_AGC2_PEQ_Q_0, 6) ||
           id == PARAM_AGC2_PEQ_Gain_LF || id == PARAM_AGC2_PEQ_Frequency_LF || id == PARAM_AGC2_PEQ_Q_LF ||
           id == PARAM_AGC2_PEQ_Gain_HF || id == PARAM_AGC2_PEQ_Frequency_HF || id == PARAM_AGC2_PEQ_Q_HF ||
           id == PARAM_AGC2_PEQ_Gain_LF_ZEDIZ || id == PARAM_AGC2_PEQ_Frequency_LF_ZEDIZ;
}

// Every pass: a parametric setting's changed flag joins the pending flag (all
// are taken, whatever the earlier ones held).
void agc_sidechain_take(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (!w || !is_parametric_setting(w->id)) expect_pass_step_at(w, {PARAM_AGC2_PEQ_legacy}, "agc_sidechain_take");
    front_pass::take_changed(ctx, w);
}

// Every pass, at the last parametric setting: its flag, then the side-chain
// curve's refresh with the pass's code and the pending flag of the section.
void agc_sidechain_take_refresh(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_AGC2_PEQ_Q_LF_ZEDIZ}, "agc_sidechain_take_refresh");
    front_pass::take_changed(ctx, w);
    front_pass::refresh_curve(ctx, PARAM_Dualband_peq, ctx.taken_any);
}

// Passes A, B and C: the deprecated bass AGC page carries the deprecated hide
// request, overridden while the bass AGC is on (the switch lies later on the
// page, so the override follows its previous run).
void agc_bass_page_hide(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_SUBLEVEL_AGC_BASS}, "agc_bass_page_hide");
    w->SetHideFlags(!ctx.deprecated_shown(), ctx.on(PARAM_PreCompBass_on));
}

constexpr PassHookEntry kAgcLinksPassHooks[] = {
    {"agc_sidechain_mode_take", agc_sidechain_mode_take},
    {"agc_sidechain_take", agc_sidechain_take},
    {"agc_sidechain_take_refresh", agc_sidechain_take_refresh},
    {"agc_bass_page_hide", agc_bass_page_hide},
};

}  // namespace

PassHook find_agc_links_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAgcLinksPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
