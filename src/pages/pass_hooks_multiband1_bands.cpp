// Pass steps of the Multiband Compressor 1 level-drops, bands, spectral-balance
// and band-coupling pages (data/pages/multiband1_bands.tsv): the sudden-drop
// speed factor, the closing sweep after the level-drops page, the band
// frequency texts, the frequency order and the coupling-matrix take-over.
// Each step checks that it runs at the row it was written for.
#include <cstring>

#include "chain/chain_context.h"
#include "chain/record_parts.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/pass_support_multiband1_bands.h"

namespace {

using mb_pass::kMb1;

// After a band's relative speed-up: the band's sudden-drop speed factor from
// its processing fields (every pass, every band, in use or not).
void mb1_sdp_speed_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    const int32_t k = mb_pass::band_at(w, at, {PARAM_Multiband4_sdp_speedup_band0}, "mb1_sdp_speed_factor");
    mb_pass::write_sdp_speed_factor(ctx, kMb1, k);
}

// After the last level-drops band: the visibility of the band widgets that
// follow the page-wide summaries of the band pages.
void mb1_closing_sweep(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (w) expect_pass_step_at(w, {0}, "mb1_closing_sweep");
    mb_pass::closing_sweep(ctx, kMb1);
}

// The band's frequency text under its slider (load and store).
void mb1_band_text(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = w ? w->id - ID_Multiband3_Label_band0 : -1;
    if (k < 0 || k >= mb_pass::kBands) expect_pass_step_at(w, {ID_Multiband3_Label_band0}, "mb1_band_text");
    mb_shared::band_frequency_text(ctx, w, PARAM_Multiband3_Freq_band0 + k);
}

// Status: a changed crossover frequency stays between its neighbours (the
// last band in use has no upper neighbour). Frequencies a settings document
// just applied are not a user's change: without neighbours their flags are
// only taken, and they stay as the document gave them.
void mb1_frequency_order(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = w ? w->id - PARAM_Multiband3_Freq_band0 : -1;
    if (k < 0 || k >= mb_pass::kBands) expect_pass_step_at(w, {PARAM_Multiband3_Freq_band0}, "mb1_frequency_order");
    const bool document = ctx.model.applying_document;
    Widget* lower = !document && k > 0 ? ctx.model.GetWidget(PARAM_Multiband3_Freq_band0 + k - 1) : nullptr;
    Widget* upper =
        !document && k < mb1p::band_count(ctx) - 1 ? ctx.model.GetWidget(PARAM_Multiband3_Freq_band0 + k + 1) : nullptr;
    mb_shared::frequency_order(w, lower, upper);
}

// Before the first coupling row: an automatic matrix the processing announced
// becomes the value and default of the rows whose Auto switch is on.
void mb1_coupling_takeover(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (w) expect_pass_step_at(w, {0}, "mb1_coupling_takeover");
    mb_shared::take_coupling_matrix(
        ctx, mb_shared::coupling_display(ctx, 0), record_parts::multiband_3(ctx.S).compressor, [](int32_t r, int32_t c) { return mb1p::kCouplingCells[r][c]; },
        [](int32_t r) { return mb1p::kCouplingAuto[r]; });
}

}  // namespace

CouplingMatrixDisplay* mb_shared::coupling_display(const PassContext& ctx, int32_t page) {
    ChainContext* chain = ctx.walk.sources ? ctx.walk.sources->chain : nullptr;
    return chain ? &chain->coupling_displays[page] : nullptr;
}

namespace {

constexpr PassHookEntry kMultiband1BandsPassHooks[] = {
    {"mb1_sdp_speed_factor", mb1_sdp_speed_factor}, {"mb1_closing_sweep", mb1_closing_sweep},
    {"mb1_band_text", mb1_band_text},               {"mb1_frequency_order", mb1_frequency_order},
    {"mb1_coupling_takeover", mb1_coupling_takeover},
};

}  // namespace

PassHook find_multiband1_bands_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband1BandsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
