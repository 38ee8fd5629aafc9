// Hand-written pass steps of the BUTTONS page's main display (data/pages/buttons_display.tsv):
// view modes and the level meters' reading, marks and over speed, repeated by
// every pass.
#include <cstring>

#include "pages/pass_support_buttons_display.h"

namespace {

DisplayTwoWidget* meter(Widget* w) { return dynamic_cast<DisplayTwoWidget*>(w); }

// Captions and meter-bar headings shown in every view.
void bp_view0(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    if (!w) expect_pass_step_at(w, {ID_OPEN_WAVE_INPUT}, "bp_view0");
    w->SetViewMode(0);
}

void bp_meter_speed(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {OUTPUT_LEVEL_HARDLIMIT2}, "bp_meter_speed");
    const ButtonsPageHost* host = buttons_page_host(ctx.model);
    if (DisplayTwoWidget* m = meter(w)) m->SetSpeedFactor(host && host->NoOverlap());
}

void bp_meter_in_pass(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {OUTPUT_LEVEL_INPUT}, "bp_meter_in_pass");
    if (DisplayTwoWidget* m = meter(w)) {
        m->SetReading(1, 16);
        m->SetMarks(28, 35);
    }
}

void bp_meter_out_pass(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {OUTPUT_LEVEL_HARDLIMIT}, "bp_meter_out_pass");
    if (DisplayTwoWidget* m = meter(w)) m->SetReading(2, 16);
}

constexpr PassHookEntry kButtonsDisplayPassHooks[] = {
    {"bp_view0", bp_view0},
    {"bp_meter_speed", bp_meter_speed},
    {"bp_meter_in_pass", bp_meter_in_pass},
    {"bp_meter_out_pass", bp_meter_out_pass},
};

}  // namespace

PassHook find_buttons_display_pass_hook(const char* name) {
    for (const PassHookEntry& e : kButtonsDisplayPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
