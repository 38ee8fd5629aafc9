// Creator steps of the RDS EON pages (data/pages/rds_eon.tsv): the list
// manager's row operations, the texts from the mirror and the marking of
// entries in use.
#include <cstring>

#include "model/widgets/list_manager.h"
#include "pages/page_hooks.h"
#include "pages/rds_pages.h"

namespace {

void rds_eon_list_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    auto* list = dynamic_cast<ListManagerWidget*>(w);
    if (!list) return;
    list->SetValue(ctx.C().rds.listmanager_eon);
    list->clear_row = rds_eon_clear_entry;
    list->copy_row = rds_eon_copy_entry;
    list->show_row = rds_eon_show_entry;
}

void rds_text_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    rds_text_from_mirror(ctx.C().rds, w);
}

void rds_eon_entry_used(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    int32_t n = 0, j = 0;
    if (w && rds_eon_position(w->id, &n, &j)) rds_eon_mark_used(ctx.model, n);
}

constexpr PageHookEntry kRdsEonHooks[] = {
    {"rds_eon_list_create", rds_eon_list_create},
    {"rds_text_create", rds_text_create},
    {"rds_eon_entry_used", rds_eon_entry_used},
};

}  // namespace

PageHook find_rds_eon_hook(const char* name) {
    for (const PageHookEntry& e : kRdsEonHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
