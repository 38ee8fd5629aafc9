// Pass rules of the Multiband Compressor 1 pages after its band pages (level
// drops, band crossovers, spectral balance, band coupling; sound and behaviour
// pages of the newer types; detection and tweak pages of the old type) and the
// steps both multiband compressors share on those pages: the band frequency
// texts, the frequency order of the crossover sliders and the take-over of an
// automatic coupling matrix.
//
// The rule expressions of data/pages/multiband1_*.tsv name the conditions of
// mb1p::. The compressor types are 1 digital, 2 analog and 3 adaptive; a band
// "in use" belongs to a newer type (not digital) and lies below the band count.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "dsp/core/band_display.h"
#include "model/identifiers.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/pass_api.h"
#include "pages/pass_support_multiband.h"

struct multiband1_bands_pass_locals {};

namespace mb_shared {

// The slider's value as a float (0 when the widget is missing).
inline float value_of(const PassContext& ctx, int32_t id) { return static_cast<float>(ctx.val(id)); }

// Enabled flag as it stands (for a widget later in the walk: as the previous
// run left it).
inline bool enabled_of(const PassContext& ctx, int32_t id) { return mb_pass::enabled_of(ctx, id); }

// Enabled and inside its labelled ends.
inline bool in_use(const PassContext& ctx, int32_t id) { return mb_pass::in_use(ctx, id); }
inline bool within(const PassContext& ctx, int32_t id) { return mb_pass::within(ctx, id); }

// A widget of another page the rules read only when it exists: without it the
// rule is left out (true), so a missing page does not lock its neighbours.
inline bool on_or_absent(const PassContext& ctx, int32_t id) {
    return !ctx.model.GetWidget(id) || ctx.on(id);
}

// A band's frequency text: the frequency slider's value as "%.0f Hz" from the
// Model's scratch texts.
inline void band_frequency_text(PassContext& ctx, Widget* w, int32_t frequency_id) {
    auto* text = dynamic_cast<DisplayTextWidget*>(w);
    if (!text) return;
    const float hz = value_of(ctx, frequency_id);
    text->SetValue(ctx.model.ScratchPrintfFloat("%.0f Hz", &hz));
}

// Frequency order of a crossover slider (status pass): after a change (a user's
// change or a change of the enabled state), the slider is raised to its lower
// neighbour when it stands at or below it and lowered to its upper neighbour
// when it stands at or above it; the neighbours as they stand now (0: none).
// The correction itself is not reported as a user's change.
inline void frequency_order(Widget* w, Widget* lower, Widget* upper) {
    auto* f = dynamic_cast<FloatWidget*>(w);
    if (!f) return;
    const bool changed = f->TakeChanged(kPassView);
    const bool state_changed = f->TakeValueChanged(kPassView);
    if (!changed && !state_changed) return;
    if (auto* lo = dynamic_cast<FloatWidget*>(lower); lo && f->value <= lo->value) pass_fields::load_number(f, lo->value);
    if (auto* hi = dynamic_cast<FloatWidget*>(upper); hi && f->value >= hi->value) pass_fields::load_number(f, hi->value);
    (void)f->TakeChanged(kPassView);
}

// The display of the coupling matrix of set 3's (page 0) or set 5's (page 1)
// compressor in the chain the pages show (null: no chain).
CouplingMatrixDisplay* coupling_display(const PassContext& ctx, int32_t page);

// The automatic coupling matrix the processing announced on `display`: taken
// once (in the first pass that runs after the processing published it), the
// weights it gave written into the record `mb` (what the page shows and a
// row switched to manual starts from); then each row whose Auto switch is
// enabled and on takes the record's matrix row as its sliders' values and
// defaults. `cell(r, c)` and `auto_switch(r)` give the identifiers (0-based
// row and column). The take reads one publication whole, and a matrix
// announced while this runs is not lost.
template <class CellId, class AutoId>
inline bool take_coupling_matrix(const PassContext& ctx, CouplingMatrixDisplay* display, MultibandSettings& mb,
                                 CellId cell, AutoId auto_switch) {
    float matrix[kMultibandBands][kMultibandBands];
    uint8_t given[kMultibandBands];
    if (!display || !display->Take(matrix, given)) return false;
    for (int32_t r = 0; r < kMultibandBands; ++r)
        for (int32_t c = 0; c < given[r]; ++c) pass_fields::write(mb.couplingMatrix[r][c], matrix[r][c]);
    for (int32_t r = 0; r < kMultibandBands; ++r) {
        const Widget* a = ctx.model.GetWidget(auto_switch(r));
        if (!a || !a->enabled || pass_fields::widget_number(a) == 0.0) continue;
        for (int32_t c = 0; c < kMultibandBands; ++c) {
            auto* f = dynamic_cast<FloatWidget*>(ctx.model.GetWidget(cell(r, c)));
            if (!f) continue;
            const float v = pass_fields::read(mb.couplingMatrix[r][c]);
            pass_fields::load_number(f, v);
            f->SetValueChecked(v);
        }
    }
    return true;
}

}  // namespace mb_shared

namespace mb1p {

inline int32_t compressor_type(const PassContext& ctx) {
    return static_cast<int32_t>(ctx.val(PARAM_Multiband34_Type12));
}
inline int32_t band_count(const PassContext& ctx) { return static_cast<int32_t>(ctx.val(PARAM_Multiband3_Bands)); }
// The compressor's switch, enabled and on.
inline bool compressor_on(const PassContext& ctx) { return ctx.on(PARAM_multiband3_on); }
inline bool band_in_use(const PassContext& ctx, int32_t k) { return compressor_type(ctx) != 1 && k < band_count(ctx); }
inline bool band_enabled(const PassContext& ctx, int32_t k) { return compressor_on(ctx) && band_in_use(ctx, k); }
inline bool non_adaptive_band(const PassContext& ctx, int32_t k) {
    return band_in_use(ctx, k) && compressor_type(ctx) != 3;
}
inline int32_t detection_type(const PassContext& ctx, int32_t k) {
    return static_cast<int32_t>(ctx.val(PARAM_Multiband3_DetectionType_band0 + k));
}
inline bool detection_type_in(const PassContext& ctx, int32_t k, std::initializer_list<int32_t> set) {
    const int32_t dt = detection_type(ctx, k);
    for (int32_t v : set)
        if (dt == v) return true;
    return false;
}
inline bool wave_squared(const PassContext& ctx) { return ctx.val(PARAM_Multiband3_wavessquared) != 0.0; }

// The 81 coupling sliders and nine Auto switches (their identifiers are not
// one arithmetic family).
inline constexpr int32_t kCouplingCells[kMultibandBands][kMultibandBands] = {
    {PARAM_Multiband3_BandCouplingMatrix_1_1, PARAM_Multiband3_BandCouplingMatrix_1_2,
     PARAM_Multiband3_BandCouplingMatrix_1_3, PARAM_Multiband3_BandCouplingMatrix_1_4,
     PARAM_Multiband3_BandCouplingMatrix_1_5, PARAM_Multiband3_BandCouplingMatrix_1_6,
     PARAM_Multiband3_BandCouplingMatrix_1_7, PARAM_Multiband3_BandCouplingMatrix_1_8,
     PARAM_Multiband3_BandCouplingMatrix_1_9},
    {PARAM_Multiband3_BandCouplingMatrix_2_1, PARAM_Multiband3_BandCouplingMatrix_2_2,
     PARAM_Multiband3_BandCouplingMatrix_2_3, PARAM_Multiband3_BandCouplingMatrix_2_4,
     PARAM_Multiband3_BandCouplingMatrix_2_5, PARAM_Multiband3_BandCouplingMatrix_2_6,
     PARAM_Multiband3_BandCouplingMatrix_2_7, PARAM_Multiband3_BandCouplingMatrix_2_8,
     PARAM_Multiband3_BandCouplingMatrix_2_9},
    {PARAM_Multiband3_BandCouplingMatrix_3_1, PARAM_Multiband3_BandCouplingMatrix_3_2,
     PARAM_Multiband3_BandCouplingMatrix_3_3, PARAM_Multiband3_BandCouplingMatrix_3_4,
     PARAM_Multiband3_BandCouplingMatrix_3_5, PARAM_Multiband3_BandCouplingMatrix_3_6,
     PARAM_Multiband3_BandCouplingMatrix_3_7, PARAM_Multiband3_BandCouplingMatrix_3_8,
     PARAM_Multiband3_BandCouplingMatrix_3_9},
    {PARAM_Multiband3_BandCouplingMatrix_4_1, PARAM_Multiband3_BandCouplingMatrix_4_2,
     PARAM_Multiband3_BandCouplingMatrix_4_3, PARAM_Multiband3_BandCouplingMatrix_4_4,
     PARAM_Multiband3_BandCouplingMatrix_4_5, PARAM_Multiband3_BandCouplingMatrix_4_6,
     PARAM_Multiband3_BandCouplingMatrix_4_7, PARAM_Multiband3_BandCouplingMatrix_4_8,
     PARAM_Multiband3_BandCouplingMatrix_4_9},
    {PARAM_Multiband3_BandCouplingMatrix_5_1, PARAM_Multiband3_BandCouplingMatrix_5_2,
     PARAM_Multiband3_BandCouplingMatrix_5_3, PARAM_Multiband3_BandCouplingMatrix_5_4,
     PARAM_Multiband3_BandCouplingMatrix_5_5, PARAM_Multiband3_BandCouplingMatrix_5_6,
     PARAM_Multiband3_BandCouplingMatrix_5_7, PARAM_Multiband3_BandCouplingMatrix_5_8,
     PARAM_Multiband3_BandCouplingMatrix_5_9},
    {PARAM_Multiband3_BandCouplingMatrix_6_1, PARAM_Multiband3_BandCouplingMatrix_6_2,
     PARAM_Multiband3_BandCouplingMatrix_6_3, PARAM_Multiband3_BandCouplingMatrix_6_4,
     PARAM_Multiband3_BandCouplingMatrix_6_5, PARAM_Multiband3_BandCouplingMatrix_6_6,
     PARAM_Multiband3_BandCouplingMatrix_6_7, PARAM_Multiband3_BandCouplingMatrix_6_8,
     PARAM_Multiband3_BandCouplingMatrix_6_9},
    {PARAM_Multiband3_BandCouplingMatrix_7_1, PARAM_Multiband3_BandCouplingMatrix_7_2,
     PARAM_Multiband3_BandCouplingMatrix_7_3, PARAM_Multiband3_BandCouplingMatrix_7_4,
     PARAM_Multiband3_BandCouplingMatrix_7_5, PARAM_Multiband3_BandCouplingMatrix_7_6,
     PARAM_Multiband3_BandCouplingMatrix_7_7, PARAM_Multiband3_BandCouplingMatrix_7_8,
     PARAM_Multiband3_BandCouplingMatrix_7_9},
    {PARAM_Multiband3_BandCouplingMatrix_8_1, PARAM_Multiband3_BandCouplingMatrix_8_2,
     PARAM_Multiband3_BandCouplingMatrix_8_3, PARAM_Multiband3_BandCouplingMatrix_8_4,
     PARAM_Multiband3_BandCouplingMatrix_8_5, PARAM_Multiband3_BandCouplingMatrix_8_6,
     PARAM_Multiband3_BandCouplingMatrix_8_7, PARAM_Multiband3_BandCouplingMatrix_8_8,
     PARAM_Multiband3_BandCouplingMatrix_8_9},
    {PARAM_Multiband3_BandCouplingMatrix_9_1, PARAM_Multiband3_BandCouplingMatrix_9_2,
     PARAM_Multiband3_BandCouplingMatrix_9_3, PARAM_Multiband3_BandCouplingMatrix_9_4,
     PARAM_Multiband3_BandCouplingMatrix_9_5, PARAM_Multiband3_BandCouplingMatrix_9_6,
     PARAM_Multiband3_BandCouplingMatrix_9_7, PARAM_Multiband3_BandCouplingMatrix_9_8,
     PARAM_Multiband3_BandCouplingMatrix_9_9},
};
inline constexpr int32_t kCouplingAuto[kMultibandBands] = {
    PARAM_Multiband3_BandCouplingMatrix_Auto_1, PARAM_Multiband3_BandCouplingMatrix_Auto_2,
    PARAM_Multiband3_BandCouplingMatrix_Auto_3, PARAM_Multiband3_BandCouplingMatrix_Auto_4,
    PARAM_Multiband3_BandCouplingMatrix_Auto_5, PARAM_Multiband3_BandCouplingMatrix_Auto_6,
    PARAM_Multiband3_BandCouplingMatrix_Auto_7, PARAM_Multiband3_BandCouplingMatrix_Auto_8,
    PARAM_Multiband3_BandCouplingMatrix_Auto_9};

// Row r's Auto switch (1-based) enabled and on, as it
// stands (before the row's own step: as the previous run left it).
inline bool auto_row(const PassContext& ctx, int32_t r) {
    const Widget* a = ctx.model.GetWidget(kCouplingAuto[r - 1]);
    return a && a->enabled && pass_fields::widget_number(a) != 0.0;
}

}  // namespace mb1p
