// Hand-written steps of the Auto EQ pages (data/pages/auto_eq.tsv). Each hook
// checks that it runs at the widget it was written for.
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

// Band index of a row of the bands page, from its identifier name ("..._bandK").
int32_t band_of_name(const char* id_name) {
    const size_t n = std::strlen(id_name);
    return n ? id_name[n - 1] - '0' : -1;
}

// The band-mix value of band i is shown with that band's output display factor.
void aeq_band_mix_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t i = at.loop_depth ? at.loop[at.loop_depth - 1] : -1;
    if (!w || i < 0 || i >= kDynamicsPageBands || w->id != PARAM_NCME_amplification_out_band0 + i)
        misplaced(w, "aeq_band_mix_factor", "PARAM_NCME_amplification_out_band0 + i");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(ctx.P().dyn.aeq.output_display_factor[i]);
}

// The text next to each band's frequency slider: the frequency just created,
// printed as "%.0f Hz".
void aeq_frequency_text(PageContext& ctx, Widget* w, const PageRow& row, const RowPos&) {
    const int32_t k = band_of_name(row.id_name);
    if (!w || std::strncmp(row.id_name, "PARAM_NCME_Label_band", 21) != 0 || k < 0 || k >= kDynamicsPageBands)
        misplaced(w, "aeq_frequency_text", "PARAM_NCME_Label_bandK");
    char text[32];
    std::snprintf(text, sizeof text, "%.0f Hz", ctx.Value(PARAM_NCME_Freq_band0 + k));
    static_cast<DisplayTextWidget*>(w)->SetValue(text);
}

constexpr PageHookEntry kAutoEqHooks[] = {
    {"aeq_band_mix_factor", aeq_band_mix_factor},
    {"aeq_frequency_text", aeq_frequency_text},
};

}  // namespace

PageHook find_auto_eq_hook(const char* name) {
    for (const PageHookEntry& e : kAutoEqHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
