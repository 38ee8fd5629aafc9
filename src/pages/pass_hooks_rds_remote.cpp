// Hand-written pass steps of the RDS remote-control and monitoring pages
// (data/pages/rds_remote.tsv): the packet counts the remote inputs report and
// the group-count texts.
#include <cstring>

#include "model/widgets/int_widget.h"
#include "pages/pass_support_rds_remote.h"

namespace {

// Every pass: a packet display shows its input's count. The
// counts belong to the remote inputs that count the packets: the store never
// writes a shown count back over one that has moved on since.
void rds_packets(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    constexpr int32_t kIds[4] = {NOSAVEPARAM_UECP_COUNT, NOSAVEPARAM_UECP_COUNT_1, NOSAVEPARAM_UECP_COUNT_2,
                                 NOSAVEPARAM_UECP_COUNT_3};
    for (int32_t i = 0; i < 4; ++i)
        if (w && w->id == kIds[i]) {
            pass_fields::load_number(w, pass_fields::read(ctx.C.rds.uecp.count[i]));
            return;
        }
    expect_pass_step_at(w, {NOSAVEPARAM_UECP_COUNT}, "rds_packets");
}

// Every pass: a group-count display shows its count and share.
void rds_count_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (!rds_set_count_text(rds_port(ctx), w)) expect_pass_step_at(w, {NOSAVEPARAM_RDS_COUNT_0A}, "rds_count_text");
}

constexpr PassHookEntry kRdsRemotePassHooks[] = {
    {"rds_packets", rds_packets},
    {"rds_count_text", rds_count_text},
};

}  // namespace

PassHook find_rds_remote_pass_hook(const char* name) {
    for (const PassHookEntry& e : kRdsRemotePassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
