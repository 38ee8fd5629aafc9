// Hand-written pass steps of the RDS station and text page
// (data/pages/rds_station.tsv): the on-air displays, the comparison of every
// setting with the encoder's mirror and the encoder action when they differ,
// TP and TA, the group sequences, and the slow-labelling codes and PIN.
#include <cstring>

#include "model/widgets/bool_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/pass_support_rds_station.h"

namespace {

bool bool_of(const Widget* w) { return pass_fields::widget_number(w) != 0.0; }

// Store: compares a number setting with its mirror field; on a difference the
// mirror takes it and `send` runs.
template <class T, class Send>
void store_number(const Widget* w, T& mirror, Send send) {
    const T v = pass_fields::convert<T>(pass_fields::widget_number(w));
    if (v == mirror) return;
    mirror = v;
    send(v);
}

void rds_store(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    RdsMirror& m = ctx.C.rds.mirror;
    RdsPagesPort& port = rds_port(ctx);
    auto& L = ctx.Locals<rds_station_pass_locals>();
    switch (w ? w->id : ID_NONE) {
        case PARAM_FM_RDS_PI: store_number(w, m.pi, [&](int32_t v) { port.SetPi(v); }); return;
        case NOSAVEPARAM_RdsPS:
            if (rds_text_to_mirror(ctx.C.rds, w)) rds_send_template(port, 0, m.ps);
            return;
        case PARAM_FM_RDS_LongPSEnabled:
            store_number(w, m.long_ps_enabled, [&](uint8_t v) { port.SetLongPsEnabled(v != 0); });
            return;
        case PARAM_RdsLongPS:
            if (rds_text_to_mirror(ctx.C.rds, w)) port.SetLongPsText(m.long_ps);
            return;
        case PARAM_FM_RDS_DecodeLatin:
            store_number(w, m.input_encoding, [&](int32_t v) { port.SetInputEncoding(v); });
            return;
        case PARAM_FM_RDS_RadioTextEnabled:
            store_number(w, m.rt_enabled, [&](uint8_t v) { port.SetRtEnabled(v != 0); });
            return;
        case NOSAVEPARAM_RdsRadioText:
            if (rds_text_to_mirror(ctx.C.rds, w)) rds_send_template(port, 1, m.rt);
            return;
        case PARAM_FM_RDS_PTY:
            rds_set_list(w, rds_pty_list(rds_north_american(ctx)));
            store_number(w, m.pty, [&](int32_t v) { port.SetPty(v); });
            return;
        case PARAM_FM_RDS_DynamicPTY:
            store_number(w, m.dynamic_pty, [&](uint8_t v) { port.SetDynamicPty(v != 0); });
            return;
        case PARAM_FM_RDS_PTYNEnabled:
            store_number(w, m.ptyn_enabled, [&](uint8_t v) { port.SetPtynEnabled(v != 0); });
            return;
        case NOSAVEPARAM_RdsPtynText:
            if (rds_text_to_mirror(ctx.C.rds, w)) rds_send_template(port, 3, m.ptyn);
            return;
        case PARAM_FM_RDS_TP:
            L.tp_changed = false;
            store_number(w, m.tp, [&](uint8_t v) {
                port.SetTp(v != 0);
                L.tp_changed = true;
            });
            return;
        case PARAM_FM_RDS_TA:
            // TA goes out only together with TP: a TA switched on while TP is
            // off is stored (and sent) as off.
            if (L.tp_changed || static_cast<uint8_t>(bool_of(w)) != m.ta) {
                const bool t = bool_of(w) && ctx.val(PARAM_FM_RDS_TP) != 0.0;
                m.ta = t;
                port.SetTa(t);
            }
            L.tp_changed = false;
            return;
        case PARAM_FM_RDS_TA_TIMEOUT_ON:
            store_number(w, m.ta_timeout_enabled, [&](uint8_t v) { port.SetTaTimeoutEnabled(v != 0); });
            return;
        case PARAM_FM_RDS_TA_TIMEOUT_VALUE: {
            const float v = static_cast<const FloatWidget*>(w)->value;
            if (v != m.ta_timeout) {
                m.ta_timeout = v;
                port.SetTaTimeout(v);
            }
            return;
        }
        case PARAM_FM_RDS_Music: store_number(w, m.music, [&](uint8_t v) { port.SetMusic(v != 0); }); return;
        case PARAM_FM_RDS_ArtificialHead:
            store_number(w, m.artificial_head, [&](uint8_t v) { port.SetArtificialHead(v != 0); });
            return;
        case PARAM_FM_RDS_Compressed:
            store_number(w, m.compressed, [&](uint8_t v) { port.SetCompressed(v != 0); });
            return;
        case PARAM_FM_RDS_ClockTimeEnabled:
            store_number(w, m.clock_time_enabled, [&](uint8_t v) { port.SetClockTimeEnabled(v != 0); });
            return;
        case PARAM_FM_RDS_GS_ON:
            store_number(w, m.group_sequence_enabled, [&](uint8_t v) { port.SetGroupSequenceEnabled(v != 0); });
            return;
        case PARAM_FM_RDS_GS:
            if (rds_text_to_mirror(ctx.C.rds, w)) rds_send_main_sequence(port, m.group_sequence);
            return;
        case PARAM_FM_RDS_EXGS:
            if (rds_text_to_mirror(ctx.C.rds, w)) rds_send_extended_sequence(port, m.extended_group_sequence);
            return;
        default: break;
    }
    expect_pass_step_at(w, {PARAM_FM_RDS_PI}, "rds_store");
}

// Load: a text widget takes its mirror text.
void rds_load_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    int32_t length = 0;
    if (!rds_mirror_text(ctx.C.rds, w, &length)) expect_pass_step_at(w, {NOSAVEPARAM_RdsPS}, "rds_load_text");
    rds_text_from_mirror(ctx.C.rds, w);
}

// Every pass: the on-air displays.
void rds_current(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {OUTPUT_FM_RDS_PI, OUTPUT_FM_RDS_PS, OUTPUT_FM_RDS_RT, OUTPUT_FM_RDS_CLOCKTIME},
                        "rds_current");
    rds_refresh_current(ctx.C.rds, rds_port(ctx), w);
}

// Every pass: the programme-type names by the North-American flag.
void rds_pty_list_step(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_FM_RDS_PTY}, "rds_pty_list");
    rds_set_list(w, rds_pty_list(rds_north_american(ctx)));
}

// Every pass: the connected flags the remote inputs report (a display, never
// written back).
void rds_connected(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t i = rds_connected_index(w);
    if (i < 0) expect_pass_step_at(w, {NOSAVEPARAM_UECP_CONNECTED}, "rds_connected");
    pass_fields::load_number(w, pass_fields::read(ctx.C.rds.uecp.connected[i]));
}

// Every pass, after each set: the slow-labelling codes and the PIN.
void rds_rule1(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_FM_RDS_ECC, PARAM_FM_RDS_LAN, PARAM_FM_RDS_EWS, PARAM_FM_RDS_PIN_MINUTE}, "rds_rule1");
    rds_slow_labelling_set(ctx.model, ctx.C.rds, rds_port(ctx), w->id);
}

constexpr PassHookEntry kRdsStationPassHooks[] = {
    {"rds_store", rds_store},       {"rds_load_text", rds_load_text}, {"rds_current", rds_current},
    {"rds_pty_list", rds_pty_list_step}, {"rds_connected", rds_connected}, {"rds_rule1", rds_rule1},
};

}  // namespace

PassHook find_rds_station_pass_hook(const char* name) {
    for (const PassHookEntry& e : kRdsStationPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
