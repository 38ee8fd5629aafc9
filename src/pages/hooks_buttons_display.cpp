// Hand-written creation steps of the BUTTONS page's main display (data/pages/buttons_display.tsv):
// the reading, marks and over speed of the level meters.
#include <cstring>

#include "model/widgets/meter_widget.h"
#include "pages/buttons_page.h"
#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// The meters are made as plain widgets of their place until their level
// sources are wired; the steps then have nothing to set.
DisplayTwoWidget* meter(Widget* w) { return dynamic_cast<DisplayTwoWidget*>(w); }

// "IN ": clip reading and the two marks.
void bp_meter_in(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {OUTPUT_LEVEL_INPUT2, OUTPUT_LEVEL_INPUT}, "bp_meter_in");
    if (DisplayTwoWidget* m = meter(w)) {
        m->SetReading(1, 16);
        m->SetMarks(28, 35);
    }
}

// "OUT": over reading.
void bp_meter_out(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {OUTPUT_LEVEL_HARDLIMIT}, "bp_meter_out");
    if (DisplayTwoWidget* m = meter(w)) m->SetReading(2, 16);
}

// The first "OUT": over reading, and the fast over threshold while the
// parameter set runs without overlap.
void bp_meter_out_fast(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {OUTPUT_LEVEL_HARDLIMIT2}, "bp_meter_out_fast");
    if (DisplayTwoWidget* m = meter(w)) {
        m->SetReading(2, 16);
        const ButtonsPageHost* host = buttons_page_host(ctx.model);
        m->SetSpeedFactor(host && host->NoOverlap());
    }
}

constexpr PageHookEntry kButtonsDisplayHooks[] = {
    {"bp_meter_in", bp_meter_in},
    {"bp_meter_out", bp_meter_out},
    {"bp_meter_out_fast", bp_meter_out_fast},
};

}  // namespace

PageHook find_buttons_display_hook(const char* name) {
    for (const PageHookEntry& e : kButtonsDisplayHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
