// Pass steps of the Multiband Compressor 2 level-drops, bands, spectral
// balance and band coupling pages (data/pages/multiband5_bands.tsv): the
// sudden-drop speed factor, the closing sweep, the editable band frequencies
// with their order and texts, and the coupling-matrix take-over.
#include <cstring>

#include "chain/record_parts.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/pass_support_multiband5_bands.h"

namespace {

using mb5p::kMb2;

// After a band's relative speed-up: the band's sudden-drop speed factor
// (every pass, every band).
void mb5_sdp_speed_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = mb_pass::band_at(w, at, {PARAM_Multiband5_sdp_speedup_band0}, "mb5_sdp_speed_factor");
    mb_pass::write_sdp_speed_factor(ctx, kMb2, k);
}

// After the last level-drops band: the visibility of the band widgets that
// follow the page-wide summaries.
void mb5_closing_sweep(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (w) expect_pass_step_at(w, {0}, "mb5_closing_sweep");
    mb_pass::closing_sweep(ctx, kMb2);
}

// A band frequency is editable after every pass; in the status pass a changed
// frequency stays between its neighbours. Frequencies a settings document just
// applied are not a user's change: without neighbours their flags are only
// taken, and they stay as the document gave them.
void mb5_frequency_step(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = w ? w->id - PARAM_Multiband5_Freq_band0 : -1;
    if (k < 0 || k >= mb_pass::kBands) expect_pass_step_at(w, {PARAM_Multiband5_Freq_band0}, "mb5_frequency_step");
    w->SetEditable(true);
    if (ctx.kind != PassKind::Status) return;
    const bool document = ctx.model.applying_document;
    Widget* lower = !document && k > 0 ? ctx.model.GetWidget(PARAM_Multiband5_Freq_band0 + k - 1) : nullptr;
    Widget* upper =
        !document && k < mb5p::band_count(ctx) - 1 ? ctx.model.GetWidget(PARAM_Multiband5_Freq_band0 + k + 1) : nullptr;
    mb_shared::frequency_order(w, lower, upper);
}

// Load and store: the band's frequency text.
void mb5_band_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = w ? w->id - ID_Multiband5_Label_band0 : -1;
    if (k < 0 || k >= mb_pass::kBands) expect_pass_step_at(w, {ID_Multiband5_Label_band0}, "mb5_band_text");
    mb_shared::band_frequency_text(ctx, w, PARAM_Multiband5_Freq_band0 + k);
}

// At the coupling page's heading, before the first row: the automatic matrix
// the processing announced becomes the value and default of the rows whose
// Auto switch is on.
void mb5_coupling_takeover(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_MULTIBAND5_MAIN_BANDCOUPLING_DETAILS}, "mb5_coupling_takeover");
    mb_shared::take_coupling_matrix(
        ctx, mb_shared::coupling_display(ctx, 1), record_parts::multiband_5(ctx.S).compressor,
        [](int32_t r, int32_t c) { return PARAM_Multiband5_BandCouplingMatrix_1_1 + 10 * r + c; },
        [](int32_t r) { return PARAM_Multiband5_BandCouplingMatrix_Auto_1 + r; });
}

constexpr PassHookEntry kMultiband5BandsPassHooks[] = {
    {"mb5_sdp_speed_factor", mb5_sdp_speed_factor}, {"mb5_closing_sweep", mb5_closing_sweep},
    {"mb5_frequency_step", mb5_frequency_step},     {"mb5_band_text", mb5_band_text},
    {"mb5_coupling_takeover", mb5_coupling_takeover},
};

}  // namespace

PassHook find_multiband5_bands_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband5BandsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
