// Hand-written creation steps of the Bass EQ band pages
// (data/pages/bass_eq_bands.tsv).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/widgets/text_widget.h"
#include "pages/hook_support.h"

namespace {

using namespace hook_support;

[[noreturn]] void misplaced(const Widget* w, const char* hook, const char* written_for) {
    std::fprintf(stderr, "pages: hook %s runs at %s, written for %s\n", hook, w ? identifier_name(w->id) : "no widget",
                 written_for);
    std::abort();
}

// The band-mix value of band i is shown with the factor the processing keeps
// for that band.
void bass_eq_band_mix_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t i = at.loop_depth ? at.loop[at.loop_depth - 1] : -1;
    if (!w || i < 0 || i >= kBassEqBands || w->id != PARAM_NCME_BASS_amplification_out_band0 + i)
        misplaced(w, "bass_eq_band_mix_factor", "PARAM_NCME_BASS_amplification_out_band0 + i");
    const float f = ctx.P().bass.eq.band_mix_factor[i];
    static_cast<FloatWidget*>(w)->SetDisplayFactor(f > 0.0f ? f : 1.0f);
}

// The text next to each band's frequency: the frequency just created, "%.0f Hz".
void bass_eq_frequency_text(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = w ? w->id - PARAM_NCME_BASS_Label_band0 : -1;
    if (k < 0 || k >= kBassEqBands) misplaced(w, "bass_eq_frequency_text", "PARAM_NCME_BASS_Label_bandK");
    char text[32];
    std::snprintf(text, sizeof text, "%.0f Hz", ctx.Value(PARAM_NCME_BASS_Freq_band0 + k));
    static_cast<DisplayTextWidget*>(w)->SetValue(text);
}

constexpr PageHookEntry kBassEqBandsHooks[] = {
    {"bass_eq_band_mix_factor", bass_eq_band_mix_factor},
    {"bass_eq_frequency_text", bass_eq_frequency_text},
};

}  // namespace

PageHook find_bass_eq_bands_hook(const char* name) {
    for (const PageHookEntry& e : kBassEqBandsHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
