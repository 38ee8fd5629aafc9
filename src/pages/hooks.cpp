// Hand-written steps of the processing pages that the data rows name with
// hook=NAME. Each hook checks that it runs at the widget it was written for.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/identifiers.h"
#include "model/widgets/peq_curve_widget.h"
#include "model/widgets/small_display.h"
#include "model/widgets/text_widget.h"
#include "pages/page_creator.h"

namespace {

void expect(const Widget* w, int32_t id, const char* hook) {
    if (!w || w->id != id) {
        std::fprintf(stderr, "pages: hook %s runs at %s, written for %s\n", hook, w ? identifier_name(w->id) : "no widget",
                     identifier_name(id));
        std::abort();
    }
}

// The phase-delay curve editor follows the processing's curve at creation.
void peq_follow_processing(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect(w, PARAM_phaseequalizer_peq, "peq_follow_processing");
    static_cast<PeqWidget*>(w)->UpdateFromProcessing(0, false);
}

// Both small bandpass displays exist now: fill them from the filter settings.
void bandpass_mini_update(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect(w, ID_BANDPASSMINI_MiniInfo, "bandpass_mini_update");
    const ProcessingFields& p = ctx.P();
    for (int32_t id : {ID_BANDPASSMINI_HPF, ID_BANDPASSMINI_MiniInfo}) {
        if (auto* mini = dynamic_cast<BandpassMiniWidget*>(ctx.model.GetWidget(id)))
            mini->SetLimits(static_cast<int32_t>(p.highpass_frequency), static_cast<int32_t>(p.lowpass_frequency), 0,
                            false, 0);
    }
}

// The lowpass note starts with the text the highpass display computed.
void lowpass_note(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect(w, ID_Lowpass_Overridden_By_FM, "lowpass_note");
    auto* mini = dynamic_cast<BandpassMiniWidget*>(ctx.model.GetWidget(ID_BANDPASSMINI_HPF));
    if (mini) static_cast<DisplayTextWidget*>(w)->SetValue(mini->LowpassNote());
}

// After the last parametric value: the curve editor is drawn by hand unless the
// parametric values are in use, and its curve follows them when any of the
// taken flags was set.
void parametric_curve_refresh(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect(w, PARAM_EQ_PEQ_Q_LF_ZEDIZ, "parametric_curve_refresh");
    auto* peq = dynamic_cast<PeqWidget*>(ctx.model.GetWidget(PARAM_equalizer_peq));
    if (!peq) return;
    peq->SetEditable(ctx.P().parametric.on != 1);
    peq->UpdateFromProcessing(0, ctx.taken_any);
}

constexpr PageHookEntry kHooks[] = {
    {"peq_follow_processing", peq_follow_processing},
    {"bandpass_mini_update", bandpass_mini_update},
    {"lowpass_note", lowpass_note},
    {"parametric_curve_refresh", parametric_curve_refresh},
};

// A row names a hook nobody registered (the generator checks the names, so
// this only happens when a registration is removed by hand): stop loudly.
void missing_hook(PageContext&, Widget*, const PageRow& row, const RowPos&) {
    std::fprintf(stderr, "pages: row %s names a hook that does not exist\n", row.id_name);
    std::abort();
}

}  // namespace

// Hooks shared by the groups without a hooks_<group>.cpp. The generated code of
// a group asks its own find_<group>_hook first and comes here after it.
PageHook find_page_hook(const char* name) {
    for (const PageHookEntry& e : kHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return missing_hook;
}
