// Hand-written pass steps of the AGC main page (data/pages/agc_main.tsv). Each
// step checks that it runs at the widget it was written for.
#include <cstring>

#include "chain/agc2_main_values.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/pass_support_agc_main.h"
#include "chain/record_parts.h"

namespace {

using namespace agc_pass;

// Every pass: the AGC 2 band count chosen on the page is also the band count
// the AGC's multiband compressor runs with (a second field written from the
// same widget; it has no widget of its own).
void agc2_bands_in_use(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_AGC2_UseTwoBands}, "agc2_bands_in_use");
    const int32_t bands = pass_fields::convert<int32_t>(pass_fields::widget_number(w));
    pass_fields::write(ctx.P.agc.agc2_active_band_count, bands);
    // The processing record only inside a store pass (under its sequence).
    if (ctx.kind == PassKind::Store) agc2_set_band_count(record_parts::pre_agc(ctx.S), bands);
}

// Every pass, after the last value of the page that the AGC 2 engine reads:
// the main band's values go to the other AGC 2 bands, and the AGC type chooses
// the engine (adaptive with type 3).
void agc2_share_main_step(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_AGC2_symmetric_release_threshold_autopow2}, "agc2_share_main_values");
    agc2_share_main_values(record_parts::pre_agc(ctx.S), static_cast<int32_t>(ctx.val(PARAM_Agc_Type12)));
}

// Every pass: the full detection threshold never stays at or below the minimum
// one. In pass B the field keeps the value written before the raise; the
// raised value reaches it on the next store.
void agc2_sjp_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_AGC2_sudden_jump_full_detection_threshold}, "agc2_sjp_floor");
    front_pass::raise_to(w, ctx.val(PARAM_AGC2_sudden_jump_minimum_detection_threshold));
}

// Every pass, at the gate heading: G2, once for the run, before either gate
// slider is touched.
void agc2_gate_use(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_OPEN_AGC2_GATE3}, "agc2_gate_use");
    ctx.Locals<agc_main_pass_locals>().gate_used =
        within(ctx, PARAM_AGC2_gate_threshold_hard) || within(ctx, PARAM_AGC2_gate);
}

// Every pass: the gate slowdown never stays at or below the gate freeze.
void agc2_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_AGC2_gate}, "agc2_gate_floor");
    front_pass::raise_to(w, ctx.val(PARAM_AGC2_gate_threshold_hard));
}

// Every pass, after the dynamic speed change: DS and DSU, and the three
// changed-by-a-user flags the relative speeds depend on, all three taken (and
// so cleared) in this order whatever the first ones held.
void agc2_dynamic_speed(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_AGC2_dynamicattackrelease_dynamic_speed_change}, "agc2_dynamic_speed");
    auto& L = ctx.Locals<agc_main_pass_locals>();
    const auto* f = static_cast<const FloatWidget*>(w);
    L.dynamic_within = f->IsWithinLinkedLimits();
    L.dynamic_in_use = f->enabled && L.dynamic_within;
    bool changed = w->TakeChanged(kPassView);
    for (int32_t id : {PARAM_AGC2_downspeed, PARAM_AGC2_upspeed})
        if (Widget* speed = ctx.model.GetWidget(id)) changed = speed->TakeChanged(kPassView) || changed;
    L.speed_changed = changed;
}

// Every pass: after a change of a speed they are relative to, the relative
// speed sliders are marked changed by a user in every view (their shown
// formula follows those speeds).
void agc2_mark_relative(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w,
                        {PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_fast,
                         PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_slow},
                        "agc2_mark_relative");
    if (ctx.Locals<agc_main_pass_locals>().speed_changed) w->MarkChanged(-1, true);
}

// Passes B, C and D: the difference switch is never written to settings files
// (pass A repeats it through the row's nosave).
// Generator need: `nosave` is repeated in pass A only; the design repeats
// "not saved" in every pass on the listening switches. A flag that repeats it
// in all four passes would replace this step and agc2_monitor_not_saved.
void agc_diff_not_saved(PassContext& ctx, Widget* w, const PageRow& row, const RowPos& at) {
    expect_pass_step_at(w, {PARAM_DualbandDiff}, "agc_diff_not_saved");
    not_saved(ctx, w, row, at);
}

constexpr PassHookEntry kAgcMainPassHooks[] = {
    {"agc2_bands_in_use", agc2_bands_in_use},
    {"agc2_share_main_values", agc2_share_main_step},
    {"agc2_sjp_floor", agc2_sjp_floor},
    {"agc2_gate_use", agc2_gate_use},
    {"agc2_gate_floor", agc2_gate_floor},
    {"agc2_dynamic_speed", agc2_dynamic_speed},
    {"agc2_mark_relative", agc2_mark_relative},
    {"agc_diff_not_saved", agc_diff_not_saved},
};

}  // namespace

PassHook find_agc_main_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAgcMainPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
