// Hand-written creation steps of the Dehummer page (data/pages/repair_dehummer.tsv).
#include <cstring>

#include "model/widgets/button_widget.h"
#include "modules/restoration/dehummer_settings.h"
#include "pages/hook_support.h"
#include "chain/record_parts.h"
#include "pages/repair_pass_support.h"

namespace {

using namespace hook_support;

// The status line from the state at creation: the Dehummer switch as made,
// the training flags of its record, and continuous learning (made later on
// the page, so not on yet when this runs).
void dehummer_status_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {NOSAVEPARAM_dehummer_status}, "dehummer_status_create");
    DehummerSettings& d = record_parts::dehummer(ctx.S());
    const bool present = d.profile_valid != 0 && d.profiles[0].compatible != 0;
    char* buffer = ctx.P().repair.dehummer_status;
    std::snprintf(buffer, sizeof ctx.P().repair.dehummer_status, "%s",
                  dehummer_status_text(ctx.On(PARAM_pnr_on), d.collect_data != 0, present,
                                       ctx.Value(PARAM_pnr_continuous_learning) != 0.0));
    static_cast<StringWidget*>(w)->SetValue(buffer);
}

// The two training switches show the Dehummer's collect flag; a change mark
// (which every new widget carries) writes the switch back into the flag, and
// after the second switch both show the flag.
void training_switch_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_analysis_collect_data, PARAM_analysis_collect_data_add}, "training_switch_create");
    uint8_t& collect = record_parts::dehummer(ctx.S()).collect_data;
    auto* sw = static_cast<BoolWidget*>(w);
    sw->SetValue(collect != 0);
    if (sw->TakeChanged(kPassView)) collect = sw->value ? 1 : 0;
    if (w->id == PARAM_analysis_collect_data_add)
        for (int32_t id : {PARAM_analysis_collect_data, PARAM_analysis_collect_data_add})
            if (auto* b = dynamic_cast<BoolWidget*>(ctx.model.GetWidget(id))) b->SetValue(collect != 0);
}

// "Clear training data" acts on the Dehummer record.
void clear_training_button(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_PNR_RESET}, "clear_training_button");
    if (auto* b = dynamic_cast<ButtonWidget*>(w)) b->callback = {&record_parts::dehummer(ctx.S()), clear_training_data};
}

constexpr PageHookEntry kRepairDehummerHooks[] = {
    {"dehummer_status_create", dehummer_status_create},
    {"training_switch_create", training_switch_create},
    {"clear_training_button", clear_training_button},
};

}  // namespace

PageHook find_repair_dehummer_hook(const char* name) {
    for (const PageHookEntry& e : kRepairDehummerHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
