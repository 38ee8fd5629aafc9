// Hand-written creation steps of the scheduler page (data/pages/scheduler.tsv).
#include <cstring>

#include "pages/hook_support.h"
#include "pages/scheduler_support.h"

namespace {

void sched_text(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    scheduler_support::load_text(ctx.C().sys_sched, w, at);
}

struct Entry {
    const char* name;
    PageHook hook;
};
constexpr Entry kHooks[] = {
    {"sched_text", sched_text},
};

}  // namespace

PageHook find_scheduler_hook(const char* name) {
    for (const Entry& e : kHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
