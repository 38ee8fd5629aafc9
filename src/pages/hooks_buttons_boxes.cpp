// Hand-written creation steps of the BUTTONS page's third run (data/pages/buttons_boxes.tsv):
// the update-notification option, the answers of the questions and the
// placement copy that ends the page.
#include <cstring>

#include "model/widgets/bool_widget.h"
#include "pages/buttons_page.h"
#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// Value and default are the instance's update-notification byte.
void bp_update_notice(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_SHOW_NEWVERSION}, "bp_update_notice");
    const ButtonsPageHost* host = buttons_page_host(ctx.model);
    const bool on = host && host->UpdateNotice();
    auto* b = static_cast<BoolWidget*>(w);
    b->SetValue(on);
    b->SetDefault(on);
}

// The answers of a question, in their order; the close question's "don't
// ask again" setting is shown only where the question exists.
void bp_answers(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_WARNING_AGCBASS, PARAM_WARNING_MBBANDS, PARAM_WARNING_MB5BANDS, PARAM_WARNING_NCMEBANDS,
                   PARAM_WARNING_NCMEBASSBANDS, PARAM_WARNING_NDBANDS, PARAM_WARNING_LEGACYCLIPPER,
                   PARAM_WARNING_CLOSE},
                  "bp_answers");
    add_question_answers(ctx.model, w);
    if (w->id == PARAM_WARNING_CLOSE)
        if (Widget* setting = ctx.model.GetWidget(PARAM_close_dontshow)) setting->SetVisible(ctx.sources.primary_instance);
}

// After the last widget: the six placement settings into the page fields.
void bp_copy_placements(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    bp::copy_placements(ctx.model, ctx.C());
}

constexpr PageHookEntry kButtonsBoxesHooks[] = {
    {"bp_update_notice", bp_update_notice},
    {"bp_answers", bp_answers},
    {"bp_copy_placements", bp_copy_placements},
};

}  // namespace

PageHook find_buttons_boxes_hook(const char* name) {
    for (const PageHookEntry& e : kButtonsBoxesHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
