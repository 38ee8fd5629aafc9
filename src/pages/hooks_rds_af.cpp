// Creator steps of the RDS alternative-frequency pages (data/pages/rds_af.tsv):
// the frequency names by the North-American flag, the list texts from the
// mirror, and the method-B flags sent back to the encoder as they are made.
#include <cstring>

#include "pages/page_hooks.h"
#include "pages/rds_pages.h"

namespace {

void rds_af_list_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    rds_set_list(w, rds_af_list(rds_north_american(ctx)));
}

void rds_afb_flag_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    int32_t kind = 0, k = 0;
    if (rds_afb_flag_position(w, &kind, &k))
        rds_port(ctx).SetAfMethodBFlag(kind, k, ctx.C().rds.mirror.afb_flags[kind][k] != 0);
}

void rds_text_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    rds_text_from_mirror(ctx.C().rds, w);
}

constexpr PageHookEntry kRdsAfHooks[] = {
    {"rds_af_list_create", rds_af_list_create},
    {"rds_afb_flag_create", rds_afb_flag_create},
    {"rds_text_create", rds_text_create},
};

}  // namespace

PageHook find_rds_af_hook(const char* name) {
    for (const PageHookEntry& e : kRdsAfHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
