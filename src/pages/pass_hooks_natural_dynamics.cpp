// Hand-written pass steps of the Dynamics and Natural Dynamics pages
// (data/pages/natural_dynamics.tsv). Each step checks that it runs at the
// widget it was written for.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pages/pass_support_natural_dynamics.h"

namespace {

using namespace front_pass;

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

// Every pass: the band-count choice raises its warning when a user changes it.
void nd_bands_warning(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_NATURALDYNAMICS_Bands}, "nd_bands_warning");
    static_cast<EnumWidget*>(w)->linked_warning = PARAM_WARNING_NDBANDS;
}

// Pass C, after each band's punch switch got its enabled state: Any.
void nd_punch_any(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    (void)band_of(w, PARAM_Expander_PunchOn_band0, "nd_punch_any");
    ctx.Locals<natural_dynamics_pass_locals>().any_punch |= ctx.on(w->id);
}

// Passes A and B: band k's label shows its frequency as just loaded / written.
void nd_band_label(PassContext& ctx, Widget* w, const PageRow& row, const RowPos&) {
    band_label(ctx, w, PARAM_NATURALDYNAMICS_Freq_band0 + band_of_row(w, row, "PARAM_NATURALDYNAMICS_Label_band", "nd_band_label"));
}

// Pass D: the crossover frequencies stay in order after a user's change.
// Frequencies a settings document just applied are not a user's change: their
// flags are taken and they stay as the document gave them.
void nd_crossover(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    (void)band_of(w, PARAM_NATURALDYNAMICS_Freq_band0, "nd_crossover");
    if (ctx.model.applying_document) {
        (void)w->TakeChanged(kPassView);
        (void)w->TakeValueChanged(kPassView);
        return;
    }
    const int32_t* n = ctx.let("n");
    crossover_order(ctx, w, PARAM_NATURALDYNAMICS_Freq_band0, n ? *n : kDynamicsPageBands);
}

constexpr PassHookEntry kNaturalDynamicsPassHooks[] = {
    {"nd_bands_warning", nd_bands_warning},
    {"nd_punch_any", nd_punch_any},
    {"nd_band_label", nd_band_label},
    {"nd_crossover", nd_crossover},
};

}  // namespace

PassHook find_natural_dynamics_pass_hook(const char* name) {
    for (const PassHookEntry& e : kNaturalDynamicsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
