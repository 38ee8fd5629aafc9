// Hand-written pass steps of the Dehummer page (data/pages/repair_dehummer.tsv):
// training data usable (U), the status line and the two training switches.
#include <cstdio>
#include <cstring>

#include "modules/restoration/dehummer_settings.h"
#include "pages/pass_support_repair_dehummer.h"
#include "chain/record_parts.h"

namespace {

using Locals = repair_dehummer_pass_locals;

// Every pass, at the page's sub-level: U before the walk changes anything.
void dehummer_page_start(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_SUBLEVEL_PNR}, "dehummer_page_start");
    Locals& L = ctx.Locals<Locals>();
    L.usable = dehummer_data_usable(ctx.S);
    L.training_changed = false;
}

// Every pass: the status line from the switch as this pass left it. Load
// first shows the previous text; store first keeps the widget's text.
void dehummer_status(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {NOSAVEPARAM_dehummer_status}, "dehummer_status");
    auto* text = static_cast<StringWidget*>(w);
    char* buffer = ctx.P.repair.dehummer_status;
    if (ctx.kind == PassKind::Load) text->SetValue(buffer);
    if (ctx.kind == PassKind::Store) text->CopyTextTo(buffer);
    DehummerSettings& d = record_parts::dehummer(ctx.S);
    const bool present = pass_fields::read(d.profile_valid) != 0 && pass_fields::read(d.profiles[0].compatible) != 0;
    std::snprintf(buffer, sizeof ctx.P.repair.dehummer_status, "%s",
                  dehummer_status_text(ctx.on(PARAM_pnr_on), pass_fields::read(d.collect_data) != 0, present,
                                       ctx.val(PARAM_pnr_continuous_learning) != 0.0));
    text->SetValue(buffer);
}

// Every pass, at each training switch: load shows the collect flag; the
// switch stays out of settings files; a user change writes the flag; after
// the second switch, a change of either leaves both showing the flag (so the
// second switch wins when both changed).
void training_switch(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_analysis_collect_data, PARAM_analysis_collect_data_add}, "training_switch");
    Locals& L = ctx.Locals<Locals>();
    uint8_t& collect = record_parts::dehummer(ctx.S).collect_data;
    auto* sw = static_cast<BoolWidget*>(w);
    if (ctx.kind == PassKind::Load) sw->SetValue(pass_fields::read(collect) != 0);
    sw->SetSaved(false);
    if (sw->TakeChanged(kPassView)) {
        pass_fields::write(collect, static_cast<uint8_t>(sw->value ? 1 : 0));
        L.training_changed = true;
    }
    if (w->id == PARAM_analysis_collect_data_add && L.training_changed) {
        const bool v = pass_fields::read(collect) != 0;
        for (int32_t id : {PARAM_analysis_collect_data, PARAM_analysis_collect_data_add})
            if (auto* b = dynamic_cast<BoolWidget*>(ctx.model.GetWidget(id))) b->SetValue(v);
    }
}

constexpr PassHookEntry kRepairDehummerPassHooks[] = {
    {"dehummer_page_start", dehummer_page_start},
    {"dehummer_status", dehummer_status},
    {"training_switch", training_switch},
};

}  // namespace

PassHook find_repair_dehummer_pass_hook(const char* name) {
    for (const PassHookEntry& e : kRepairDehummerPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
