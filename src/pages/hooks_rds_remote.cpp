// Creator steps of the RDS remote-control and monitoring pages
// (data/pages/rds_remote.tsv): the group-count texts and the reset button.
#include <cstring>

#include "model/widgets/button_widget.h"
#include "pages/page_hooks.h"
#include "pages/rds_pages.h"

namespace {

void rds_count_text(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    rds_set_count_text(rds_port(ctx), w);
}

// "RESET COUNTERS" resets the encoder's group counts and nothing else.
int32_t reset_counters(void* context, int32_t /*view*/) {
    static_cast<RdsPagesPort*>(context)->ResetGroupCounters();
    return 0;
}

void rds_reset_button(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (auto* button = dynamic_cast<ButtonWidget*>(w)) button->callback = {&rds_port(ctx), reset_counters};
}

// A packet display starts with its input's count.
void rds_packets_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    constexpr int32_t kIds[4] = {NOSAVEPARAM_UECP_COUNT, NOSAVEPARAM_UECP_COUNT_1, NOSAVEPARAM_UECP_COUNT_2,
                                 NOSAVEPARAM_UECP_COUNT_3};
    for (int32_t i = 0; i < 4; ++i)
        if (w && w->id == kIds[i]) pass_fields::load_number(w, ctx.C().rds.uecp.count[i]);
}

constexpr PageHookEntry kRdsRemoteHooks[] = {
    {"rds_count_text", rds_count_text},
    {"rds_reset_button", rds_reset_button},
    {"rds_packets_create", rds_packets_create},
};

}  // namespace

PageHook find_rds_remote_hook(const char* name) {
    for (const PageHookEntry& e : kRdsRemoteHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
