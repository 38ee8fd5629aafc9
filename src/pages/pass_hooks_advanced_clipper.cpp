// Hand-written pass steps of the Advanced Clipper main page
// (data/pages/advanced_clipper.tsv): the switch reading of the page, the
// clipper drive's conversion (its field holds the drive minus one) and the
// drives' display factors.
#include <cstring>

#include "pages/pass_support_advanced_clipper.h"

namespace {

// Every pass, before the page: "advanced clipper active" as the page's rules read it.
void capture_advanced(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (w) expect_pass_step_at(w, {ID_SUBLEVEL_LOUDNESS}, "capture_advanced");
    ctx.Locals<advanced_clipper_pass_locals>().advanced = ctx.on(PARAM_LoudnessOn);
}

void set_drive_factor(PassContext& ctx, Widget* w) {
    static_cast<FloatWidget*>(w)->SetDisplayFactor(
        static_cast<float>(quick_extra_loudness(ctx) * simple_clipper_factor(ctx)));
}

// State and status passes: the clipper drive's display factor.
void clipper_drive_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Loudness}, "clipper_drive_factor");
    set_drive_factor(ctx, w);
}

// Load: the drive is the field plus one.
void clipper_drive_load(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Loudness}, "clipper_drive_load");
    pass_fields::load_number(w, static_cast<double>(pass_fields::read(ctx.P.bhl.loudness)) + 1.0);
    set_drive_factor(ctx, w);
}

// Store: the field is the drive minus one.
void clipper_drive_store(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Loudness}, "clipper_drive_store");
    pass_fields::write(ctx.P.bhl.loudness, static_cast<const FloatWidget*>(w)->value - 1.0f);
    set_drive_factor(ctx, w);
}

// Every pass: the other outputs' drive is shown relative to the clipper drive.
void normal_drive_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Loudness_Normal}, "normal_drive_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(
        static_cast<float>(ctx.val(PARAM_Loudness) * simple_clipper_factor(ctx)));
}

constexpr PassHookEntry kAdvancedClipperPassHooks[] = {
    {"capture_advanced", capture_advanced},
    {"clipper_drive_factor", clipper_drive_factor},
    {"clipper_drive_load", clipper_drive_load},
    {"clipper_drive_store", clipper_drive_store},
    {"normal_drive_factor", normal_drive_factor},
};

}  // namespace

PassHook find_advanced_clipper_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAdvancedClipperPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
