// Hand-written pass steps of the RDS EON pages (data/pages/rds_eon.tsv): the
// mirror comparison of every entry field with its encoder action, the move of
// an entry to the encoder slot of a new PSN, and the marking of entries that
// changed in the list manager.
#include <cstring>

#include "model/widgets/list_manager.h"
#include "model/widgets/text_widget.h"
#include "pages/pass_support_rds_eon.h"

namespace {

int32_t int_of(const Widget* w) { return pass_fields::convert<int32_t>(pass_fields::widget_number(w)); }

// Entry n gets the PSN `psn`: it leaves its old encoder slot for the new PSN's
// slot; the old slot is refilled from another entry that still has the old
// PSN (entry 9 first, else the highest of 0-8), or cleared.
void move_entry(RdsPagesPort& port, RdsMirror& m, int32_t n, int32_t psn) {
    const int32_t old = m.eon[n].psn;
    m.eon[n].psn = psn;
    const int32_t slot = old >= 0 ? old : n + 256;
    port.SetEonPsn(n, psn);
    int32_t k = -1;
    if (m.eon[9].psn == slot && n != 9) {
        k = 9;
    } else {
        for (int32_t e = kRdsEonShown - 1; e >= 0; --e)
            if (e != n && m.eon[e].psn == slot) {
                k = e;
                break;
            }
    }
    const RdsEonMirror& me = m.eon[n];
    if (k >= 0) {
        const RdsEonMirror& other = m.eon[k];
        port.SetEonPs(1, slot, other.ps);
        port.SetEonPs(0, n, me.ps);
        port.SetEonPi(1, slot, other.pi);
        port.SetEonPi(0, n, me.pi);
        port.SetEonTp(1, slot, other.tp != 0);
        port.SetEonTp(0, n, me.tp != 0);
        port.SetEonTa(1, slot, other.ta != 0);
        port.SetEonTa(0, n, me.ta != 0);
        port.SetEonPty(1, slot, other.pty);
        port.SetEonPty(0, n, me.pty);
        port.SetEonPin(1, slot, other.pin);
        port.SetEonPin(0, n, me.pin);
        port.SetEonAfCount(1, slot, 0);
        port.SetEonAfText(k, other.af_text);
        port.SetEonAfText(n, me.af_text);
        port.SetEonLinkage(1, slot, other.linkage);
        port.SetEonLinkage(0, n, me.linkage);
    } else {
        port.SetEonPs(1, slot, "");
        port.SetEonPs(0, n, me.ps);
        port.SetEonPi(1, slot, -1);
        port.SetEonPi(0, n, me.pi);
        port.SetEonTp(1, slot, false);
        port.SetEonTp(0, n, me.tp != 0);
        port.SetEonTa(1, slot, false);
        port.SetEonTa(0, n, me.ta != 0);
        port.SetEonPty(1, slot, -1);
        port.SetEonPty(0, n, me.pty);
        port.SetEonPin(1, slot, 0);
        port.SetEonPin(0, n, me.pin);
        port.SetEonAfCount(1, slot, 0);
        port.SetEonAfText(n, me.af_text);
        port.SetEonLinkage(1, slot, 0);
        port.SetEonLinkage(0, n, me.linkage);
    }
}

template <class T, class Send>
void store_number(const Widget* w, T& mirror, Send send) {
    const T v = pass_fields::convert<T>(pass_fields::widget_number(w));
    if (v == mirror) return;
    mirror = v;
    send(v);
}

// Store: the EON switches and every entry field.
void rds_eon_store(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    RdsMirror& m = ctx.C.rds.mirror;
    RdsPagesPort& port = rds_port(ctx);
    const int32_t id = w ? w->id : ID_NONE;
    if (id == PARAM_UECP_EonPsnSelection_on) {
        store_number(w, m.eon_enabled, [&](uint8_t v) { port.SetEonEnabled(v != 0); });
        return;
    }
    if (id == PARAM_UECP_EonFilterOnPSN) {
        store_number(w, m.eon_filter_psn, [&](uint8_t v) { port.SetEonFilterPsn(v != 0); });
        return;
    }
    int32_t n = 0, j = 0;
    if (!rds_eon_position(id, &n, &j)) {
        expect_pass_step_at(w, {PARAM_UECP_EonPsnSelection_on}, "rds_eon_store");
        return;
    }
    RdsEonMirror& e = m.eon[n];
    switch (j) {
        case 0: store_number(w, e.enabled, [&](uint8_t v) { port.SetEonItemEnabled(n, v != 0); }); return;
        case 1:
            if (int_of(w) != e.psn) move_entry(port, m, n, int_of(w));
            return;
        case 2: store_number(w, e.pi, [&](int32_t v) { port.SetEonPi(0, n, v); }); return;
        case 3:
            if (rds_text_to_mirror(ctx.C.rds, w)) port.SetEonPs(0, n, e.ps);
            return;
        case 4: store_number(w, e.pty, [&](int32_t v) { port.SetEonPty(0, n, v); }); return;
        case 5: store_number(w, e.send_pin, [&](uint8_t v) { port.SetEonSendPin(0, n, v != 0); }); return;
        case 6: store_number(w, e.pin, [&](int32_t v) { port.SetEonPin(0, n, v); }); return;
        case 7: store_number(w, e.tp, [&](uint8_t v) { port.SetEonTp(0, n, v != 0); }); return;
        case 8: store_number(w, e.ta, [&](uint8_t v) { port.SetEonTa(0, n, v != 0); }); return;
        case 9: store_number(w, e.send_linkage, [&](uint8_t v) { port.SetEonSendLinkage(0, n, v != 0); }); return;
        case 10: store_number(w, e.linkage, [&](int32_t v) { port.SetEonLinkage(0, n, v); }); return;
        case 11:
            if (rds_text_to_mirror(ctx.C.rds, w)) port.SetEonAfText(n, e.af_text);
            return;
        case 12: store_number(w, e.burst_14b, [&](uint8_t v) { port.SetEon14BBurst(0, n, v != 0); }); return;
        default: return;
    }
}

// Every pass at an entry's last widget: an entry whose widgets changed stays
// in the list.
void rds_eon_entry_used(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    int32_t n = 0, j = 0;
    if (!rds_eon_position(w ? w->id : ID_NONE, &n, &j) || j != 12)
        expect_pass_step_at(w, {PARAM_PSN_SendBurst14B_S000}, "rds_eon_entry_used");
    rds_eon_mark_used(ctx.model, n);
}

void rds_eon_store_burst(PassContext& ctx, Widget* w, const PageRow& row, const RowPos& at) {
    rds_eon_store(ctx, w, row, at);
    rds_eon_entry_used(ctx, w, row, at);
}

// Load: the number of entries shown, limited to the list's range.
void rds_eon_list_load(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_LISTMANAGER_EON}, "rds_eon_list_load");
    if (auto* list = dynamic_cast<ListManagerWidget*>(w)) list->SetRowCount(pass_fields::read(ctx.C.rds.listmanager_eon));
}

// Store: the number of entries shown (the list's count follows the entries in
// use, so it is no plain setting).
void rds_eon_list_store(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_LISTMANAGER_EON}, "rds_eon_list_store");
    pass_fields::write(ctx.C.rds.listmanager_eon, pass_fields::convert<int32_t>(pass_fields::widget_number(w)));
}

void rds_load_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    int32_t length = 0;
    if (!rds_mirror_text(ctx.C.rds, w, &length)) expect_pass_step_at(w, {PARAM_UECP_EonPsnPs_S000}, "rds_load_text");
    rds_text_from_mirror(ctx.C.rds, w);
}

constexpr PassHookEntry kRdsEonPassHooks[] = {
    {"rds_eon_store", rds_eon_store},
    {"rds_eon_entry_used", rds_eon_entry_used},
    {"rds_eon_store_burst", rds_eon_store_burst},
    {"rds_eon_list_load", rds_eon_list_load},
    {"rds_eon_list_store", rds_eon_list_store},
    {"rds_load_text", rds_load_text},
};

}  // namespace

PassHook find_rds_eon_pass_hook(const char* name) {
    for (const PassHookEntry& e : kRdsEonPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
