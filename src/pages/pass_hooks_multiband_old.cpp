// Pass steps of the old multiband compressor pages (data/pages/multiband_old.tsv):
// the hide request of the page and its switch, the band numbers, the frequency
// order, the clip levels that are never negative, and the linked speeds.
#include <cmath>
#include <cstring>

#include "modules/dynamics/multiband_limiter_settings.h"
#include "pages/multiband_old_links.h"
#include "pages/pass_support_multiband1_bands.h"
#include "pages/pass_support_multiband_old.h"
#include "chain/record_parts.h"

namespace {

constexpr int32_t kOldBands = 10;
constexpr int32_t kLabels[kOldBands] = {
    ID_MultibandLegacy_Label_band1, ID_MultibandLegacy_Label_band2, ID_MultibandLegacy_Label_band3,
    ID_MultibandLegacy_Label_band4, ID_MultibandLegacy_Label_band5, ID_MultibandLegacy_Label_band6,
    ID_MultibandLegacy_Label_band7, ID_MultibandLegacy_Label_band8, ID_MultibandLegacy_Label_band9,
    ID_MultibandLegacy_Label_band10};
constexpr int32_t kFrequencies[kOldBands] = {PARAM_Multiband_Freq1, PARAM_Multiband_Freq2, PARAM_Multiband_Freq3,
                                             PARAM_Multiband_Freq4, PARAM_Multiband_Freq5, PARAM_Multiband_Freq6,
                                             PARAM_Multiband_Freq7, PARAM_Multiband_Freq8, PARAM_Multiband_Freq9,
                                             PARAM_Multiband_Freq10};
constexpr int32_t kClips[kOldBands] = {PARAM_MultibandClip1, PARAM_MultibandClip2, PARAM_MultibandClip3,
                                       PARAM_MultibandClip4, PARAM_MultibandClip5, PARAM_MultibandClip6,
                                       PARAM_MultibandClip7, PARAM_MultibandClip8, PARAM_MultibandClip9,
                                       PARAM_MultibandClip10};

// Index 0..9 of the widget in `ids`; stops loudly when it is none of them.
int32_t band_of(const Widget* w, const int32_t (&ids)[kOldBands], const char* step) {
    for (int32_t k = 0; k < kOldBands; ++k)
        if (w && w->id == ids[k]) return k;
    expect_pass_step_at(w, {ids[0]}, step);
    return 0;
}

// The page widget: OM is read here for the whole run; the page carries the
// deprecated hide request, overridden while the old compressor is on.
void mbold_page_hide(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_SUBLEVEL_MULTIBAND}, "mbold_page_hide");
    auto& L = ctx.Locals<multiband_old_pass_locals>();
    L.om = ctx.on(PARAM_MultibandEnabled);
    w->SetHideFlags(!ctx.deprecated_shown(), L.om);
}

// The old compressor's switch: the same hide request and override.
void mbold_switch_hide(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_MultibandEnabled}, "mbold_switch_hide");
    w->SetHideFlags(!ctx.deprecated_shown(), ctx.Locals<multiband_old_pass_locals>().om);
}

// Load and store: the band label shows the band number.
void mbold_band_number(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = band_of(w, kLabels, "mbold_band_number");
    const int32_t n = k + 1;
    if (auto* text = dynamic_cast<DisplayTextWidget*>(w)) text->SetValue(ctx.model.ScratchPrintf("%d", &n));
}

// Status: a changed band frequency stays between its neighbours (all ten bands
// count, whatever the band count). Frequencies a settings document just
// applied are not a user's change: without neighbours their flags are only
// taken, and they stay as the document gave them.
void mbold_frequency_order(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = band_of(w, kFrequencies, "mbold_frequency_order");
    const bool document = ctx.model.applying_document;
    Widget* lower = !document && k > 0 ? ctx.model.GetWidget(kFrequencies[k - 1]) : nullptr;
    Widget* upper = !document && k < kOldBands - 1 ? ctx.model.GetWidget(kFrequencies[k + 1]) : nullptr;
    mb_shared::frequency_order(w, lower, upper);
}

// Load: a clip slider that holds a negative value or no number takes 20.0;
// otherwise the field.
void mbold_clip_load(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = band_of(w, kClips, "mbold_clip_load");
    auto* f = dynamic_cast<FloatWidget*>(w);
    if (!f) return;
    if (f->value >= 0.0f)
        pass_fields::load(f, record_parts::multiband_limiter(ctx.S).clip[k + 1]);
    else
        pass_fields::load_number(f, 20.0);
}

// Store: the clip level is written only when it is a number not below 0.0; the
// field keeps its value otherwise (a NaN never reaches the processing).
void mbold_clip_store(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = band_of(w, kClips, "mbold_clip_store");
    auto* f = dynamic_cast<FloatWidget*>(w);
    if (f && f->value >= 0.0f) pass_fields::write(record_parts::multiband_limiter(ctx.S).clip[k + 1], f->value);
}

// After the last band (every pass): linked attack and decay speeds.
void mbold_link_speeds(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (w) expect_pass_step_at(w, {0}, "mbold_link_speeds");
    link_old_multiband_speeds(ctx.model);
}

constexpr PassHookEntry kMultibandOldPassHooks[] = {
    {"mbold_page_hide", mbold_page_hide},
    {"mbold_switch_hide", mbold_switch_hide},
    {"mbold_band_number", mbold_band_number},
    {"mbold_frequency_order", mbold_frequency_order},
    {"mbold_clip_load", mbold_clip_load},
    {"mbold_clip_store", mbold_clip_store},
    {"mbold_link_speeds", mbold_link_speeds},
};

}  // namespace

PassHook find_multiband_old_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultibandOldPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
