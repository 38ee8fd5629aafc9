// Hand-written creation steps of the configuration page (data/pages/configuration.tsv).
#include <cstring>

#include "model/widgets/button_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/buttons_page.h"
#include "pages/buttons_page_host.h"
#include "pages/configuration_support.h"
#include "pages/language_files.h"
#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// Unlike the other steps here, this one makes no check of its own on which widget it runs at; the
// choice of text is left to show_fixed_text.
void config_fixed_text(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    configuration_support::show_fixed_text(ctx.model, w);
}

// The language choice lists the Model's languages.
void config_language_list(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_Language}, "config_language_list");
    auto* choice = static_cast<EnumWidget*>(w);
    // The list goes in first, so language_rule already works on a choice that has its options.
    choice->SetOptionList(&ctx.model.language_list);
    configuration_support::language_rule(ctx.model, choice);
}

// Goes by the value of the setting itself, not by sources.show_deprecated: 0 hides the row, 1
// leaves it shown.
void config_old_mouse_hide(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_GUI_oldmouse}, "config_old_mouse_hide");
    w->SetHideFlags(ctx.Value(PARAM_Force_show_deprecated_settings) == 0.0, false);
}

void config_title_text(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_NOVST_TITLE_EXTRA_INFO}, "config_title_text");
    // The saved title of the interface preferences wins; the system configuration's text is used
    // only when there are no preferences.
    if (const InterfacePreferences* prefs = configuration_support::preferences(&ctx.sources))
        configuration_support::load_text(w, prefs->title_info.saved);
    else
        configuration_support::load_text(w, ctx.C().sys_config.title_extra_info);
}

// "Export selected language to file": Export.kvl in the language folder.
void config_export_button(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {NOSAVEPARAM_EXPORT_LANGUAGE}, "config_export_button");
    // The context is the Model, so this button needs no page host and is always wired.
    static_cast<ButtonWidget*>(w)->callback = ButtonCallback{&ctx.model, OnExportLanguage};
}

// The cast is unchecked, so the context has to be a ButtonsPageHost pointer, as
// config_reset_medians_button passes it. A null context does nothing, and the result is 0 either
// way.
int32_t OnResetMedians(void* context, int32_t) {
    if (auto* host = static_cast<ButtonsPageHost*>(context)) host->ResetMedians();
    return 0;
}

// "Reset medians" asks the instance to reset its multiband compressors.
void config_reset_medians_button(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_ALL_RESETMEDIAN}, "config_reset_medians_button");
    // Without a host the button keeps the callback it had.
    if (ButtonsPageHost* host = buttons_page_host(ctx.model))
        static_cast<ButtonWidget*>(w)->callback = ButtonCallback{host, OnResetMedians};
}

constexpr PageHookEntry kConfigurationHooks[] = {
    {"config_fixed_text", config_fixed_text},         {"config_language_list", config_language_list},
    {"config_old_mouse_hide", config_old_mouse_hide}, {"config_title_text", config_title_text},
    {"config_export_button", config_export_button},   {"config_reset_medians_button", config_reset_medians_button},
};

}  // namespace

// The match is exact and case-sensitive, and name must not be null because strcmp reads it. An
// unknown name gives nullptr, so test the result before calling it.
PageHook find_configuration_hook(const char* name) {
    for (const PageHookEntry& e : kConfigurationHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
