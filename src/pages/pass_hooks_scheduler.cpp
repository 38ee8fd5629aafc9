// Hand-written pass steps of the scheduler page (data/pages/scheduler.tsv): the
// text fields, the active-item display and the rules of the time schedule.
#include <cstring>

#include "model/widgets/list_manager.h"
#include "pages/pass_api.h"
#include "pages/scheduler_support.h"

namespace {

void sched_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    scheduler_support::load_text(ctx.C.sys_sched, w, at);
}

// B: a changed text is copied back whole (with its terminator).
void sched_store_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    size_t size = 0;
    char* field = scheduler_support::text_field(ctx.C.sys_sched, w, at, &size);
    static_cast<StringWidget*>(w)->CopyTextTo(field);
}

// A and B: the item the scheduler runs now is shown active.
void sched_active(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t i = at.loop_depth ? at.loop[0] : -1;
    expect_pass_step_at(w, {NOSAVEPARAM_PollStsTimeSchedule_Active_0 + i}, "sched_active");
    static_cast<BoolWidget*>(w)->SetValue(i == ctx.C.sys_sched.active_item);
}

// A: the number of items shown, kept within the list's limits; B: stored back.
void sched_items_shown(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_LISTMANAGER_TIMESCHEDULE}, "sched_items_shown");
    auto* list = static_cast<ListManagerWidget*>(w);
    if (ctx.kind == PassKind::Load)
        list->SetRowCount(pass_fields::read(ctx.C.sys_sched.items_shown));
    else
        pass_fields::write(ctx.C.sys_sched.items_shown, static_cast<int32_t>(list->value));
}

// A and B, after the items: an item whose time, file or test switch a user
// changed is marked used in the list and the schedule is read again; a test
// switch a user turned on turns every other one off (one test at a time).
void sched_rules(PassContext& ctx, Widget*, const PageRow&, const RowPos&) {
    auto* list = dynamic_cast<ListManagerWidget*>(ctx.model.GetWidget(PARAM_LISTMANAGER_TIMESCHEDULE));
    if (!list) return;  // no scheduler page in this edition
    SystemSchedulerFields& f = ctx.C.sys_sched;
    int32_t tested = -1;
    bool any = false;
    for (int32_t i = 0; i < kScheduleItems; ++i) {
        Widget* time = ctx.model.GetWidget(NOSAVEPARAM_PollStsTimeScheduleTime_0 + i);
        Widget* file = ctx.model.GetWidget(NOSAVEPARAM_PollStsTimeScheduleFile_0 + i);
        auto* test = dynamic_cast<BoolWidget*>(ctx.model.GetWidget(NOSAVEPARAM_PollStsTimeSchedule_Test_0 + i));
        if (!time || !file || !test) continue;
        const bool time_changed = time->TakeChanged(kPassView);
        const bool file_changed = file->TakeChanged(kPassView);
        const bool test_changed = test->TakeChanged(kPassView);
        if (test_changed && test->value) tested = i;
        if (time_changed || file_changed || test_changed) {
            list->MarkEntryUsed(i);
            any = true;
        }
    }
    if (tested >= 0) {
        for (int32_t j = 0; j < kScheduleItems; ++j) {
            auto* test = dynamic_cast<BoolWidget*>(ctx.model.GetWidget(NOSAVEPARAM_PollStsTimeSchedule_Test_0 + j));
            if (!test) continue;
            test->SetValue(j == tested);
            (void)test->TakeChanged(kPassView);  // our own change, not the user's
            pass_fields::write(f.test[j], static_cast<uint8_t>(j == tested));
        }
    }
    if (any) ctx.model.schedule_dirty = 1;
}

constexpr PassHookEntry kSchedulerPassHooks[] = {
    {"sched_text", sched_text},
    {"sched_store_text", sched_store_text},
    {"sched_active", sched_active},
    {"sched_rules", sched_rules},
    {"sched_items_shown", sched_items_shown},
};

}  // namespace

PassHook find_scheduler_pass_hook(const char* name) {
    for (const PassHookEntry& e : kSchedulerPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
