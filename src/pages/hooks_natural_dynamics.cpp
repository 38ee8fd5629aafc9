// Hand-written steps of the Dynamics and Natural Dynamics pages
// (data/pages/natural_dynamics.tsv). Each hook checks that it runs at the
// widget it was written for.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/page_creator.h"

namespace {

[[noreturn]] void misplaced(const Widget* w, const char* hook, const char* written_for) {
    std::fprintf(stderr, "pages: hook %s runs at %s, written for %s\n", hook, w ? identifier_name(w->id) : "no widget",
                 written_for);
    std::abort();
}

// The two band-freedom sliders are offered only while band coupling is not at
// its "off" end.
void nd_coupling_shown(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (!w || (w->id != PARAM_NATURALDYNAMICS_loosen_lowest && w->id != PARAM_NATURALDYNAMICS_loosen_highest))
        misplaced(w, "nd_coupling_shown", "PARAM_NATURALDYNAMICS_loosen_lowest");
    auto* coupling = dynamic_cast<FloatWidget*>(ctx.model.GetWidget(PARAM_NATURALDYNAMICS_band_coupling));
    w->SetVisible(coupling && coupling->IsWithinLinkedLimits());
}

// The text next to each band's frequency slider: the frequency just created,
// printed as "%.0f Hz".
void nd_frequency_text(PageContext& ctx, Widget* w, const PageRow& row, const RowPos&) {
    static const char kPrefix[] = "PARAM_NATURALDYNAMICS_Label_band";
    const size_t n = std::strlen(row.id_name);
    const int32_t k = n ? row.id_name[n - 1] - '0' : -1;
    if (!w || std::strncmp(row.id_name, kPrefix, sizeof kPrefix - 1) != 0 || k < 0 || k >= kDynamicsPageBands)
        misplaced(w, "nd_frequency_text", "PARAM_NATURALDYNAMICS_Label_bandK");
    char text[32];
    std::snprintf(text, sizeof text, "%.0f Hz", ctx.Value(PARAM_NATURALDYNAMICS_Freq_band0 + k));
    static_cast<DisplayTextWidget*>(w)->SetValue(text);
}

constexpr PageHookEntry kNaturalDynamicsHooks[] = {
    {"nd_coupling_shown", nd_coupling_shown},
    {"nd_frequency_text", nd_frequency_text},
};

}  // namespace

PageHook find_natural_dynamics_hook(const char* name) {
    for (const PageHookEntry& e : kNaturalDynamicsHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
