// Hand-written creation steps of the BUTTONS page's first run (data/pages/buttons_presets.tsv).
#include <cstring>

#include "model/widgets/button_widget.h"
#include "pages/buttons_page.h"
#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// The page's title is never translated.
void bp_untranslated(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {ID_SUBLEVEL_BUTTONS}, "bp_untranslated");
    w->SetTranslatable(false);
}

// "Clear recent presets" works on the instance's preset store.
void bp_clear_recent_button(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {ID_PRESETBREVAN_CLEAR_RECENT}, "bp_clear_recent_button");
    if (ButtonsPageHost* host = buttons_page_host(ctx.model))
        static_cast<ButtonWidget*>(w)->callback = ButtonCallback{host, OnClearRecentPresets};
}

// The buttons of other pages whose callbacks belong with this page: "Copy
// Multiband 1 settings to Multiband 2" (made earlier by the processing pages).
void bp_foreign_buttons(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    ButtonsPageHost* host = buttons_page_host(ctx.model);
    auto* copy = dynamic_cast<ButtonWidget*>(ctx.model.GetWidget(ID_MULTIBAND5_COPY_FROM));
    if (host && copy && !copy->callback.function) copy->callback = ButtonCallback{host, OnCopyMultibandSettings};
}

constexpr PageHookEntry kButtonsPresetsHooks[] = {
    {"bp_untranslated", bp_untranslated},
    {"bp_clear_recent_button", bp_clear_recent_button},
    {"bp_foreign_buttons", bp_foreign_buttons},
};

}  // namespace

PageHook find_buttons_presets_hook(const char* name) {
    for (const PageHookEntry& e : kButtonsPresetsHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
