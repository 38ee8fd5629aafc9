// Hand-written pass steps of the configuration page (data/pages/configuration.tsv).
#include <cstring>

#include "chain/eq_effects_settings.h"
#include "modules/restoration/spectral_hole_settings.h"
#include "modules/stereo/stereo_reverb_settings.h"
#include "pages/configuration_support.h"
#include "pages/language_files.h"
#include "pages/page_creator.h"
#include "pages/pass_api.h"
#include "chain/record_parts.h"

void configuration_support::language_rule(Model& model, EnumWidget* choice) {
    if (!choice->TakeChanged(kPassView)) return;
    const int32_t index = choice->value;
    if (index < 0) return;
    load_chosen_language(model, *choice);
    if (index == 0) return;
    if (Widget* warning = model.GetWidget(PARAM_WARNING_TRANSLA)) warning->SetShownInViews(-1, true);
}

namespace {

void config_fixed_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    configuration_support::show_fixed_text(ctx.model, w);
}

void config_language_rule(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Language}, "config_language_rule");
    configuration_support::language_rule(ctx.model, static_cast<EnumWidget*>(w));
}

// Every pass: "Old mouse behavior" is asked to hide unless deprecated
// settings are shown.
void config_old_mouse_hide(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_GUI_oldmouse}, "config_old_mouse_hide");
    w->SetHideFlags(ctx.val(PARAM_Force_show_deprecated_settings) == 0.0, false);
}

// "Title bar info": the text is the saved text of the bank's title record;
// the page's field keeps a copy.
void config_title_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_NOVST_TITLE_EXTRA_INFO}, "config_title_text");
    if (const InterfacePreferences* prefs = configuration_support::preferences(ctx.walk.sources))
        configuration_support::load_text(w, prefs->title_info.saved);
    else
        configuration_support::load_text(w, ctx.C.sys_config.title_extra_info);
}

void config_store_title_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_NOVST_TITLE_EXTRA_INFO}, "config_store_title_text");
    char (&text)[sizeof ctx.C.sys_config.title_extra_info] = ctx.C.sys_config.title_extra_info;
    static_cast<StringWidget*>(w)->CopyTextTo(text);
    InterfacePreferences* prefs = configuration_support::preferences(ctx.walk.sources);
    if (prefs && std::strncmp(prefs->title_info.saved, text, SavedText::kChars) != 0) prefs->title_info.SetBoth(text);
}

// "Show tooltips": the bank's switch; the page's field keeps a copy.
void config_tooltips(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_GUI_show_tooltips}, "config_tooltips");
    InterfacePreferences* prefs = configuration_support::preferences(ctx.walk.sources);
    if (ctx.kind == PassKind::Load) {
        pass_fields::load(w, prefs ? prefs->show_tooltips : ctx.C.sys_config.show_tooltips);
    } else if (ctx.kind == PassKind::Store) {
        pass_fields::store(w, ctx.C.sys_config.show_tooltips);
        if (prefs) pass_fields::store(w, prefs->show_tooltips);
    }
}

// B: "Block all processing when doing difficult calculations" also goes into
// the three records that can build their tables in one call. Pages walked
// later store their own switch into the same field (stereo reverb, Absolute
// Highs) and win there; the delossifier's hole filler has no switch of its
// own and follows this one.
void config_store_block_flags(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_ALL_collect_immediately}, "config_store_block_flags");
    const uint8_t block = ctx.C.sys_config.collect_immediately & 1;
    record_parts::stereo_reverb(ctx.S).collect_immediately = block;
    record_parts::highs_effects(ctx.S).absolute_highs.collect_immediately = block;
    record_parts::delossifier_hole(ctx.S).collect_immediately = block;
}

constexpr PassHookEntry kConfigurationPassHooks[] = {
    {"config_fixed_text", config_fixed_text},
    {"config_language_rule", config_language_rule},
    {"config_old_mouse_hide", config_old_mouse_hide},
    {"config_title_text", config_title_text},
    {"config_store_title_text", config_store_title_text},
    {"config_tooltips", config_tooltips},
    {"config_store_block_flags", config_store_block_flags},
};

}  // namespace

PassHook find_configuration_pass_hook(const char* name) {
    for (const PassHookEntry& e : kConfigurationPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
