// Hand-written pass steps of the broadcasting pages (data/pages/broadcasting.tsv):
// the values read when a walk enters the group, the FM and RDS2 states later
// rules use, the pre-emphasis line, the RDS2 logo hand-over and the RDS
// quadrature flags.
#include <cstdio>
#include <cstring>

#include "model/option_lists.h"
#include "pages/page_creator.h"
#include "pages/pass_support_broadcasting.h"

namespace bcast_pass {

bool logo_file_is_confined(const char* name) {
    if (!name || !*name) return false;
    if (name[0] == '/' || name[0] == '~' || name[0] == '.') return false;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
        // A path step ".." anywhere ("a/../b", "a/..").
        if (c == '/' && p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == 0)) return false;
        if (c == '/' && p[1] == '/') return false;
    }
    return true;
}

void hand_logo_transfer(PassHost* host, bool rds2_on, int32_t logo_type, const char* file) {
    if (!host) return;
    if (!logo_file_is_confined(file)) {
        host->SetLogoTransfer(255, "");
        return;
    }
    host->SetLogoTransfer(rds2_on ? logo_type : 255, file);
}

void format_pre_emphasis_text(int32_t choice, char* out, size_t size) {
    std::memset(out, 0, size);
    const char* shown = "";
    if (OptionList* list = find_page_option_list("opt_pages_fm_preemphasis_time"))
        for (int32_t k = 0; k < list->Count(); ++k)
            if (list->At(k).value == choice) shown = list->At(k).DisplayText();
    std::snprintf(out, size, "Pre-emphasis: %s", shown);
}

}  // namespace bcast_pass

namespace {

using bcast_pass::locals;

// Every pass, when it enters the group: the values the rules of the whole
// group read as they stood before this pass changed any of its widgets.
void bc_frame(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_SUBLEVEL_SIGNAL}, "bc_frame");
    broadcasting_pass_locals& l = locals(ctx);
    l.L = ctx.on(PARAM_LoudnessOn);
    l.H = ctx.on(PARAM_HardLimit);
    l.FM0 = ctx.on(PARAM_FM_Enabled);
    l.AM0 = ctx.on(PARAM_AM_Enabled);
    l.S = ctx.on(PARAM_FM_StereoEncoder);
    l.R = ctx.on(PARAM_FM_RdsEncoder);
}

// FM on: the FM switch as this pass leaves it.
void bc_fm_on(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_FM_Enabled}, "bc_fm_on");
    locals(ctx).fm = ctx.on(PARAM_FM_Enabled);
}

// RDS2 on: "Encode RDS2" as this pass leaves it.
void bc_rds2_on(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_FM_Rds2Encoder}, "bc_rds2_on");
    locals(ctx).rds2 = ctx.on(PARAM_FM_Rds2Encoder);
}

// P: composite clipping on, read before the Vardekmask page (the rules after it
// use this reading even though the switch itself is enabled further on).
void bc_composite_read(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_SUBLEVEL_LOUDNESS_VARDEK2}, "bc_composite_read");
    locals(ctx).P = ctx.on(PARAM_composite_clipper_on);
}

// Load and store: the pre-emphasis line follows the pre-emphasis choice.
void bc_preemphasis_text_pass(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_FM_PreemphasisTime_Mini}, "bc_preemphasis_text_pass");
    char text[kPreEmphasisTextLength + 1];
    bcast_pass::format_pre_emphasis_text(static_cast<int32_t>(ctx.val(PARAM_FM_PreemphasisTime)), text, sizeof text);
    static_cast<DisplayTextWidget*>(w)->SetValue(text);
}

int32_t logo_type(const PassContext& ctx) { return static_cast<int32_t>(ctx.val(PARAM_FM_Rds2LogoType)); }

// Load: the logo file name from its field, then the logo hand-over.
void bc_logo_load(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_FM_Rds2LogoFile}, "bc_logo_load");
    auto* s = static_cast<StringWidget*>(w);
    s->SetValue(ctx.P.bcast.rds2_logo_file);
    bcast_pass::hand_logo_transfer(&ctx.host, locals(ctx).rds2, logo_type(ctx), s->value);
}

// Store: the name into its field (when it changed), then the logo hand-over.
void bc_logo_store(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_FM_Rds2LogoFile}, "bc_logo_store");
    auto* s = static_cast<StringWidget*>(w);
    s->CopyTextTo(ctx.P.bcast.rds2_logo_file);
    bcast_pass::hand_logo_transfer(&ctx.host, locals(ctx).rds2, logo_type(ctx), s->value);
}

// State and status: the logo hand-over with RDS2 on as this pass found it.
void bc_logo_transfer(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_FM_Rds2LogoFile}, "bc_logo_transfer");
    bcast_pass::hand_logo_transfer(&ctx.host, locals(ctx).rds2, logo_type(ctx), static_cast<StringWidget*>(w)->value);
}

// Load and store: the RDS2 status line.
void bc_logo_status(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_FM_Rds2LogoStatus}, "bc_logo_status");
    static_cast<DisplayTextWidget*>(w)->SetValue(ctx.model.logo_status_text);
}

// Store of the quadrature checkbox: the requested flag is kept when it
// changed; the carrier flag (off while the codec encoder is on) is
// recomputed on every store, so switching the codec encoder on later takes
// the carrier out of quadrature without touching the checkbox.
void bc_quadrature_store(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_FM_RdsEncoderQuadrature}, "bc_quadrature_store");
    const uint8_t q = pass_fields::widget_number(w) != 0.0 ? 1 : 0;
    if (pass_fields::read(ctx.P.bcast.rds_quadrature) != q) pass_fields::write(ctx.P.bcast.rds_quadrature, q);
    const uint8_t carrier = q && !ctx.on(PARAM_NBRX_Encoder_Enabled) ? 1 : 0;
    if (pass_fields::read(ctx.P.bcast.rds_carrier_quadrature) != carrier)
        pass_fields::write(ctx.P.bcast.rds_carrier_quadrature, carrier);
}

constexpr PassHookEntry kBroadcastingPassHooks[] = {
    {"bc_frame", bc_frame},
    {"bc_fm_on", bc_fm_on},
    {"bc_rds2_on", bc_rds2_on},
    {"bc_composite_read", bc_composite_read},
    {"bc_preemphasis_text_pass", bc_preemphasis_text_pass},
    {"bc_logo_load", bc_logo_load},
    {"bc_logo_store", bc_logo_store},
    {"bc_logo_transfer", bc_logo_transfer},
    {"bc_logo_status", bc_logo_status},
    {"bc_quadrature_store", bc_quadrature_store},
};

}  // namespace

PassHook find_broadcasting_pass_hook(const char* name) {
    for (const PassHookEntry& e : kBroadcastingPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
