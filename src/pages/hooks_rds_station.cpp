// Creator steps of the RDS station and text page (data/pages/rds_station.tsv):
// the on-air displays, the texts from the encoder's mirror, the programme-type
// names and the first hand-over of the slow-labelling codes and PIN.
#include <cstring>

#include "pages/page_hooks.h"
#include "pages/rds_pages.h"

namespace {

void rds_current_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    rds_refresh_current(ctx.C().rds, rds_port(ctx), w);
}

void rds_text_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    rds_text_from_mirror(ctx.C().rds, w);
}

void rds_pty_list_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    rds_set_list(w, rds_pty_list(rds_north_american(ctx)));
}

void rds_rule1(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    rds_slow_labelling_set(ctx.model, ctx.C().rds, rds_port(ctx), w->id);
}

// A "UECP is connected" display starts with its input's flag.
void rds_connected_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t i = rds_connected_index(w);
    if (i >= 0) pass_fields::load_number(w, ctx.C().rds.uecp.connected[i]);
}

constexpr PageHookEntry kRdsStationHooks[] = {
    {"rds_current_create", rds_current_create},
    {"rds_text_create", rds_text_create},
    {"rds_pty_list_create", rds_pty_list_create},
    {"rds_rule1", rds_rule1},
    {"rds_connected_create", rds_connected_create},
};

}  // namespace

PageHook find_rds_station_hook(const char* name) {
    for (const PageHookEntry& e : kRdsStationHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
