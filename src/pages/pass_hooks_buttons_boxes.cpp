// Hand-written pass steps of the BUTTONS page's third run (data/pages/buttons_boxes.tsv):
// the update-notification option, the boxes' linked settings and the
// placement copy that ends every pass.
#include <cstring>

#include "pages/pass_support_buttons_boxes.h"

namespace {

// Load: the option follows the instance's update-notification byte.
void bp_update_notice_load(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_SHOW_NEWVERSION}, "bp_update_notice_load");
    const ButtonsPageHost* host = buttons_page_host(ctx.model);
    if (host) static_cast<BoolWidget*>(w)->SetValue(host->UpdateNotice());
}

// Store: the option's value is the instance's update-notification byte.
void bp_update_notice_store(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_SHOW_NEWVERSION}, "bp_update_notice_store");
    if (ButtonsPageHost* host = buttons_page_host(ctx.model)) host->SetUpdateNotice(static_cast<BoolWidget*>(w)->value);
}

// A box takes its remembered answer from its linked setting (or writes a
// pending answer into it).
void bp_sync_dialog(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    auto* dialog = dynamic_cast<DialogWidget*>(w);
    if (!dialog) expect_pass_step_at(w, {ID_KvHelpBox}, "bp_sync_dialog");
    dialog->SyncFromLinkedSetting();
}

// The end of every pass: the six placement settings into the page fields.
void bp_copy_placements(PassContext& ctx, Widget*, const PageRow&, const RowPos&) {
    bp::copy_placements(ctx.model, ctx.C);
}

constexpr PassHookEntry kButtonsBoxesPassHooks[] = {
    {"bp_update_notice_load", bp_update_notice_load},
    {"bp_update_notice_store", bp_update_notice_store},
    {"bp_sync_dialog", bp_sync_dialog},
    {"bp_copy_placements", bp_copy_placements},
};

}  // namespace

PassHook find_buttons_boxes_pass_hook(const char* name) {
    for (const PassHookEntry& e : kButtonsBoxesPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
