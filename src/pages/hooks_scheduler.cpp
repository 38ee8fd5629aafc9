// Hand-written creation steps of the scheduler page (data/pages/scheduler.tsv).
#include <cstring>

#include "model/list_rows.h"
#include "model/widgets/list_manager.h"
#include "pages/hook_support.h"
#include "pages/scheduler_support.h"

namespace {

void sched_text(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    scheduler_support::load_text(ctx.C().sys_sched, w, at);
}

// The time schedule's list: removing a row moves the rows after it up
// (with the running entry), the rows beyond the count are hidden.
void sched_list_rows(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    auto* list = dynamic_cast<ListManagerWidget*>(w);
    if (!list) return;
    list->clear_row = clear_schedule_row;
    list->copy_row = copy_schedule_row;
    list->show_row = show_schedule_row;
}

constexpr PageHookEntry kSchedulerHooks[] = {
    {"sched_text", sched_text},
    {"sched_list_rows", sched_list_rows},
};

}  // namespace

PageHook find_scheduler_hook(const char* name) {
    for (const PageHookEntry& e : kSchedulerHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
