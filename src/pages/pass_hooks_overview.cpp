// Hand-written pass steps of the overview group (data/pages/overview.tsv): the
// active-preset names (texts, copied whole) and the processing preset rule.
#include <cstring>

#include "model/widgets/text_widget.h"
#include "pages/overview_support.h"
#include "pages/pass_api.h"

namespace {

char* name_field(PassContext& ctx, Widget* w, const char* step) {
    const int32_t category = w ? overview_support::preset_category_of(w->id) : -1;
    if (category < 0 || (w->id >= ID_PRESETBREVAN_ACTIVE_CONFIG_H && w->id <= ID_PRESETBREVAN_ACTIVE_BIMP_H))
        expect_pass_step_at(w, {ID_PRESETBREVAN_ACTIVE_CONFIG}, step);
    return ctx.C.sys_overview.active_preset[category];
}

// A: the widget shows the active preset name of its category.
void overview_load_preset_name(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    char* field = name_field(ctx, w, "overview_load_preset_name");
    char text[sizeof ctx.C.sys_overview.active_preset[0]];
    std::memcpy(text, field, sizeof text);
    text[sizeof text - 1] = 0;
    static_cast<StringWidget*>(w)->SetTextResetChildren(text);
}

// B: a changed name is copied back whole (384 characters and the terminator).
void overview_store_preset_name(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    char* field = name_field(ctx, w, "overview_store_preset_name");
    static_cast<StringWidget*>(w)->CopyTextTo(field);
}

// Every pass, after the processing hash: when a user changed the processing
// preset's name or hash, the preset store marks that preset active. Both
// changed marks are taken, so one change makes one call.
void overview_processing_preset_rule(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_PRESETBREVAN_ACTIVE_PROCESSING_H}, "overview_processing_preset_rule");
    Widget* name = ctx.model.GetWidget(ID_PRESETBREVAN_ACTIVE_PROCESSING);
    const bool name_changed = name && name->TakeChanged(kPassView);
    const bool hash_changed = w->TakeChanged(kPassView);
    if (name_changed || hash_changed) ctx.host.MarkActivePreset(overview_support::kMarkProcessing);
}

constexpr PassHookEntry kOverviewPassHooks[] = {
    {"overview_load_preset_name", overview_load_preset_name},
    {"overview_store_preset_name", overview_store_preset_name},
    {"overview_processing_preset_rule", overview_processing_preset_rule},
};

}  // namespace

PassHook find_overview_pass_hook(const char* name) {
    for (const PassHookEntry& e : kOverviewPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
