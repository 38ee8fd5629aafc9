// Hand-written pass steps of the RDS alternative-frequency pages
// (data/pages/rds_af.tsv): the visible method-A entries, the frequency names by
// the North-American flag, the mirror comparison of the method, the codes and
// the lists, and the method-B flags, which every pass sends again.
#include <cstring>

#include "model/widgets/text_widget.h"
#include "pages/pass_support_rds_af.h"

namespace {

// Every pass, before the method-A entries: the last entry in use, from the
// values the widgets hold now (the load takes them before it loads).
void rds_af_last(PassContext& ctx, Widget*, const PageRow&, const RowPos&) {
    int32_t last = -1;
    for (int32_t n = 0; n < kRdsAfCount; ++n)
        if (Widget* w = ctx.model.GetWidget(PARAM_FM_RDS_AltFreq1 + n); w && pass_fields::widget_number(w) >= 0.0)
            last = n;
    ctx.Locals<rds_af_pass_locals>().last = last;
}

// Every pass at a method-A entry: its frequency names; the store also hands a
// changed code to the encoder.
void rds_af_entry(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t n = w ? w->id - PARAM_FM_RDS_AltFreq1 : -1;
    if (n < 0 || n >= kRdsAfCount) expect_pass_step_at(w, {PARAM_FM_RDS_AltFreq1}, "rds_af_entry");
    rds_set_list(w, rds_af_list(rds_north_american(ctx)));
    if (ctx.kind != PassKind::Store) return;
    const int32_t v = pass_fields::convert<int32_t>(pass_fields::widget_number(w));
    if (v == ctx.C.rds.mirror.af[n]) return;
    ctx.C.rds.mirror.af[n] = v;
    rds_port(ctx).SetAf(n, v);
}

// Store: the method, the tuning frequency and the method-B list texts.
void rds_af_store(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    RdsMirror& m = ctx.C.rds.mirror;
    RdsPagesPort& port = rds_port(ctx);
    const int32_t v = pass_fields::convert<int32_t>(pass_fields::widget_number(w));
    switch (w ? w->id : ID_NONE) {
        case PARAM_FM_RDS_AFAB:
            if (v != m.af_method) {
                m.af_method = v;
                port.SetAfMethod(v);
            }
            return;
        case PARAM_FM_RDS_AFB_TUNINGFREQ:
            if (v != m.af_tuning) {
                m.af_tuning = v;
                port.SetAfTuningFrequency(v);
            }
            return;
        default: break;
    }
    int32_t length = 0;
    char* text = rds_mirror_text(ctx.C.rds, w, &length);
    if (!text) {
        expect_pass_step_at(w, {PARAM_FM_RDS_AFAB}, "rds_af_store");
        return;
    }
    if (!rds_text_to_mirror(ctx.C.rds, w)) return;
    const char* key = w->GetKey();
    const int32_t set = key[6] - '0';
    const int32_t part = static_cast<int32_t>(std::strchr("MSR", key[5]) - "MSR");
    port.SetAfMethodBList(set, part, text);
}

// Every pass at a method-B flag: the load sends the loaded value back, the
// store writes the widget into the mirror and sends it (no comparison), state
// and status send the mirror's flag again.
void rds_afb_flag(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    int32_t kind = 0, k = 0;
    if (!rds_afb_flag_position(w, &kind, &k)) {
        expect_pass_step_at(w, {PARAM_RDS_AFB_SAME_875}, "rds_afb_flag");
        return;
    }
    uint8_t& flag = ctx.C.rds.mirror.afb_flags[kind][k];
    if (ctx.kind == PassKind::Store) flag = pass_fields::widget_number(w) != 0.0;
    rds_port(ctx).SetAfMethodBFlag(kind, k, flag != 0);
}

void rds_load_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    int32_t length = 0;
    if (!rds_mirror_text(ctx.C.rds, w, &length)) expect_pass_step_at(w, {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0}, "rds_load_text");
    rds_text_from_mirror(ctx.C.rds, w);
}

constexpr PassHookEntry kRdsAfPassHooks[] = {
    {"rds_af_last", rds_af_last},   {"rds_af_entry", rds_af_entry},   {"rds_af_store", rds_af_store},
    {"rds_afb_flag", rds_afb_flag}, {"rds_load_text", rds_load_text},
};

}  // namespace

PassHook find_rds_af_pass_hook(const char* name) {
    for (const PassHookEntry& e : kRdsAfPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
