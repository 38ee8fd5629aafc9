// Hand-written pass steps of the BUTTONS page's first run (data/pages/buttons_presets.tsv):
// the preset browser's text between the widget and the preset store.
#include <cstring>
#include <string>

#include "pages/pass_support_buttons_presets.h"

namespace {

// Load: the browser shows the store's selected-preset text. A change raises
// the widget's text-changed flag, so the next store writes the same text back.
void bp_preset_load(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_ENUMACTION_PRESETBREVAN}, "bp_preset_load");
    const ButtonsPageHost* host = buttons_page_host(ctx.model);
    if (!host) return;
    std::string text = host->SelectedPresetText();
    if (text.size() > static_cast<size_t>(kPresetNameChars)) text.resize(kPresetNameChars);
    static_cast<PresetsWidget*>(w)->SetValue(text.c_str());
}

// Store: a text the browser changed goes to the store, once.
void bp_preset_store(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_ENUMACTION_PRESETBREVAN}, "bp_preset_store");
    auto* browser = static_cast<PresetsWidget*>(w);
    ButtonsPageHost* host = buttons_page_host(ctx.model);
    if (!host || !browser->text_changed) return;
    host->SetSelectedPresetText(browser->value ? browser->value : "");
    browser->text_changed = false;
}

constexpr PassHookEntry kButtonsPresetsPassHooks[] = {
    {"bp_preset_load", bp_preset_load},
    {"bp_preset_store", bp_preset_store},
};

}  // namespace

PassHook find_buttons_presets_pass_hook(const char* name) {
    for (const PassHookEntry& e : kButtonsPresetsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
