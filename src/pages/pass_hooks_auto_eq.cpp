// Hand-written pass steps of the Auto EQ pages (data/pages/auto_eq.tsv). Each
// step checks that it runs at the widget it was written for.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pages/pass_support_auto_eq.h"

namespace {

using namespace front_pass;

// Every pass: the band-count choice raises its warning when a user changes it.
void aeq_bands_warning(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_NCME_Bands}, "aeq_bands_warning");
    static_cast<EnumWidget*>(w)->linked_warning = PARAM_WARNING_NCMEBANDS;
}

// Every pass: band k's band mix shows with the output display factor the
// processing keeps for it. A factor that is not a positive finite number
// (processing not running yet, a broken band) shows the plain value.
void aeq_output_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = w ? w->id - PARAM_NCME_amplification_out_band0 : -1;
    if (k < 0 || k >= kDynamicsPageBands)
        expect_pass_step_at(w, {PARAM_NCME_amplification_out_band0}, "aeq_output_factor");
    const float f = pass_fields::read(ctx.P.dyn.aeq.output_display_factor[k]);
    static_cast<FloatWidget*>(w)->SetDisplayFactor(std::isfinite(f) && f > 0.0f ? f : 1.0f);
}

int32_t band_of(const Widget* w, int32_t first_id, const char* step) {
    const int32_t k = w ? w->id - first_id : -1;
    if (k < 0 || k >= kDynamicsPageBands) expect_pass_step_at(w, {first_id}, step);
    return k;
}

[[noreturn]] void misplaced(const Widget* w, const char* written_for, const char* step) {
    std::fprintf(stderr, "pages: pass step %s runs at %s, written for %sK\n", step,
                 w ? identifier_name(w->id) : "no widget", written_for);
    std::abort();
}

// Band of a row of the bands page, written out band by band ("..._bandK"; the
// label identifiers of the bands are not consecutive).
int32_t band_of_row(const Widget* w, const PageRow& row, const char* prefix, const char* step) {
    const size_t n = std::strlen(prefix);
    const int32_t k = std::strlen(row.id_name) == n + 1 ? row.id_name[n] - '0' : -1;
    if (!w || w->id != row.id || std::strncmp(row.id_name, prefix, n) != 0 || k < 0 || k >= kDynamicsPageBands)
        misplaced(w, prefix, step);
    return k;
}

// Passes A and B: band k's label shows its frequency as just loaded / written.
void aeq_band_label(PassContext& ctx, Widget* w, const PageRow& row, const RowPos&) {
    band_label(ctx, w, PARAM_NCME_Freq_band0 + band_of_row(w, row, "PARAM_NCME_Label_band", "aeq_band_label"));
}

// Pass D: the crossover frequencies stay in order after a change.
void aeq_crossover(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    (void)band_of(w, PARAM_NCME_Freq_band0, "aeq_crossover");
    const int32_t* n = ctx.let("n");
    crossover_order(ctx, w, PARAM_NCME_Freq_band0, n ? *n : kDynamicsPageBands);
}

constexpr PassHookEntry kAutoEqPassHooks[] = {
    {"aeq_bands_warning", aeq_bands_warning},
    {"aeq_output_factor", aeq_output_factor},
    {"aeq_band_label", aeq_band_label},
    {"aeq_crossover", aeq_crossover},
};

}  // namespace

PassHook find_auto_eq_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAutoEqPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
