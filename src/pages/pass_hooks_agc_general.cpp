// Hand-written pass steps of the legacy AGC and pre-AGC pages
// (data/pages/agc_general.tsv). Each step checks that it runs at the widget it
// was written for.
#include <cstring>

#include "chain/pre_agc_set.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/pass_support_agc_general.h"
#include "chain/record_parts.h"

namespace {

using namespace agc_pass;

// Passes A and B: the first band group serves bands 1 and 2 together ("Band 1"
// while there is only one band), the second band 3.
void agc1_band_label(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_DUALBAND_BANDLABEL12, PARAM_DUALBAND_BANDLABEL3}, "agc1_band_label");
    const char* text = "Band 3";
    if (w->id == PARAM_DUALBAND_BANDLABEL12) text = legacy_band_count(ctx) > 1 ? "Band 1 + 2" : "Band 1";
    if (auto* label = dynamic_cast<DisplayTextWidget*>(w)) label->SetValue(text);
}

// Every pass: the compatibility heading carries the deprecated hide request,
// overridden while one of its deprecated settings holds a non-default choice
// (improved release off, or a block size of 16384, each only while enabled),
// so the heading stays reachable whenever something under it matters. Both
// settings lie later on the page, so the override follows their previous run.
// Generator need: `hide=` gives a request without override; a hide request
// whose override is an expression needs this step (and agc_bass_page_hide).
void agc1_newstyle_hide(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_OPEN_AGC_NEWSTYLE}, "agc1_newstyle_hide");
    const Widget* release = ctx.model.GetWidget(PARAM_AGC_improved_release);
    const Widget* block = ctx.model.GetWidget(PARAM_AgcBlockLatencySize);
    bool override_hide = false;
    if (release && release->enabled && ctx.val(PARAM_AGC_improved_release) == 0.0) override_hide = true;
    else if (block && block->enabled && ctx.val(PARAM_AgcBlockLatencySize) == 16384.0) override_hide = true;
    w->SetHideFlags(!ctx.deprecated_shown(), override_hide);
}

// Store pass, after the plain store of either pre-AGC speedup: the page sets
// the speedups on the first band; every band rides at them. Done here, inside
// the store pass, so that only the store pass writes the pre-AGC records
// while blocks run (a block derives nothing while a store pass is open).
void pre_agc_share_speedups(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_AGC2_downspeed_PRE, PARAM_AGC2_upspeed_PRE}, "pre_agc_share_speedups");
    pre_agc_share_speedups(record_parts::pre_agc(ctx.S).compressor);
}

constexpr PassHookEntry kAgcGeneralPassHooks[] = {
    {"agc1_band_label", agc1_band_label},
    {"agc1_newstyle_hide", agc1_newstyle_hide},
    {"pre_agc_share_speedups", pre_agc_share_speedups},
};

}  // namespace

PassHook find_agc_general_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAgcGeneralPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
