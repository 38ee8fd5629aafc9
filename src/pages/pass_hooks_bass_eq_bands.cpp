// Hand-written pass steps of the Bass EQ band pages (data/pages/bass_eq_bands.tsv):
// the band-mix display factors, the frequency texts and the order of the band
// frequencies. Each step checks that it runs at the widget it was written for.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pages/pass_support_bass_eq_bands.h"

namespace {

int32_t band_of(const Widget* w, int32_t first_id, const char* step) {
    const int32_t k = w ? w->id - first_id : -1;
    if (k < 0 || k >= kBassEqBands) {
        std::fprintf(stderr, "pages: pass step %s runs at %s, written for %s + k\n", step,
                     w ? identifier_name(w->id) : "no widget", identifier_name(first_id));
        std::abort();
    }
    return k;
}

// Every pass: band k's band mix shows with the display factor the processing
// keeps for it; a factor that is not a positive finite number shows the plain
// value.
void bass_eq_band_mix_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = band_of(w, PARAM_NCME_BASS_amplification_out_band0, "bass_eq_band_mix_factor");
    const float f = pass_fields::read(ctx.P.bass.eq.band_mix_factor[k]);
    static_cast<FloatWidget*>(w)->SetDisplayFactor(std::isfinite(f) && f > 0.0f ? f : 1.0f);
}

// Load and store: band k's text shows its frequency as just loaded or written,
// "%.0f Hz" (the status pass leaves the text alone).
void bass_eq_band_label(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = band_of(w, PARAM_NCME_BASS_Label_band0, "bass_eq_band_label");
    const float f = static_cast<float>(ctx.val(PARAM_NCME_BASS_Freq_band0 + k));
    static_cast<DisplayTextWidget*>(w)->SetValue(ctx.model.ScratchPrintfFloat("%.0f Hz", &f));
}

// Status: a band frequency a user moved stays between its neighbours. With
// either changed flag of the band set, it is raised to the band below (k > 0)
// when at or below it, then lowered to the band above (k < N - 1, N the band
// count with the top band) when at or above it, so the upper neighbour wins
// when the neighbours are out of order. The changed-by-a-user flag the
// correction raises is taken again, so the correction is not a user change.
// Frequencies a settings document just applied are not a user's change: their
// flags are taken and they stay as the document gave them.
void bass_eq_band_order(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = band_of(w, PARAM_NCME_BASS_Freq_band0, "bass_eq_band_order");
    const bool user = w->TakeChanged(kPassView);
    const bool value = w->TakeValueChanged(kPassView);
    if ((!user && !value) || ctx.model.applying_document) return;
    const int32_t bands = static_cast<int32_t>(ctx.val(PARAM_NCME_BASS_Bands));
    if (k > 0) {
        const double p = ctx.val(PARAM_NCME_BASS_Freq_band0 + k - 1);
        if (!(p < pass_fields::widget_number(w))) pass_fields::load_number(w, p);
    }
    if (k < bands - 1) {
        const double q = ctx.val(PARAM_NCME_BASS_Freq_band0 + k + 1);
        if (!(q > pass_fields::widget_number(w))) pass_fields::load_number(w, q);
    }
    (void)w->TakeChanged(kPassView);
}

constexpr PassHookEntry kBassEqBandsPassHooks[] = {
    {"bass_eq_band_mix_factor", bass_eq_band_mix_factor},
    {"bass_eq_band_label", bass_eq_band_label},
    {"bass_eq_band_order", bass_eq_band_order},
};

}  // namespace

PassHook find_bass_eq_bands_pass_hook(const char* name) {
    for (const PassHookEntry& e : kBassEqBandsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
