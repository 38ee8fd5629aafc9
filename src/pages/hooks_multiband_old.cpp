// Hand-written steps of the old multiband compressor pages
// (data/pages/multiband_old.tsv): the band label texts and the speed-link step
// that ends the pages.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/multiband_old_links.h"
#include "pages/page_creator.h"

namespace {

constexpr int32_t kOldBands = 10;

// The band label identifiers, band 1 to 10 (not one consecutive family).
constexpr int32_t kLabels[kOldBands] = {
    ID_MultibandLegacy_Label_band1, ID_MultibandLegacy_Label_band2, ID_MultibandLegacy_Label_band3,
    ID_MultibandLegacy_Label_band4, ID_MultibandLegacy_Label_band5, ID_MultibandLegacy_Label_band6,
    ID_MultibandLegacy_Label_band7, ID_MultibandLegacy_Label_band8, ID_MultibandLegacy_Label_band9,
    ID_MultibandLegacy_Label_band10};
constexpr int32_t kUpspeeds[kOldBands] = {PARAM_MultibandAtt1, PARAM_MultibandAtt2, PARAM_MultibandAtt3,
                                          PARAM_MultibandAtt4, PARAM_MultibandAtt5, PARAM_MultibandAtt6,
                                          PARAM_MultibandAtt7, PARAM_MultibandAtt8, PARAM_MultibandAtt9,
                                          PARAM_MultibandAtt10};
constexpr int32_t kDownspeeds[kOldBands] = {PARAM_MultibandDec1, PARAM_MultibandDec2, PARAM_MultibandDec3,
                                            PARAM_MultibandDec4, PARAM_MultibandDec5, PARAM_MultibandDec6,
                                            PARAM_MultibandDec7, PARAM_MultibandDec8, PARAM_MultibandDec9,
                                            PARAM_MultibandDec10};

// The band label display starts with the band number ("Band %s" shows "Band 3").
// The text is the widget's start text: the change marks that setting it leaves
// are taken back, as for a text given at construction.
void mbold_band_label(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    int32_t band = 0;
    for (int32_t k = 0; k < kOldBands; ++k)
        if (w && w->id == kLabels[k]) band = k + 1;
    if (band == 0) {
        std::fprintf(stderr, "pages: hook mbold_band_label runs at %s\n", w ? identifier_name(w->id) : "no widget");
        std::abort();
    }
    char text[16];
    std::snprintf(text, sizeof text, "%d", band);
    auto* display = static_cast<DisplayTextWidget*>(w);
    const int32_t source = display->value_source;
    display->SetValue(text);
    display->value_source = source;
    display->text_changed = false;
    for (int32_t v = 0; v < kViewCount; ++v) display->changed[v] = display->label_changed[v] = display->redraw[v] = false;
}

// One link switch over its ten speed sliders: when the switch is enabled and
// on, the user-change flags of the sliders are taken in band order; if any was
// set and the switch itself was not changed by a user, every slider takes the
// value of the last changed band. A change of the switch itself suppresses the
// copy (its flag is taken too, so all flags end cleared).
void link_speeds(Model& model, int32_t link_id, const int32_t (&speeds)[kOldBands]) {
    Widget* link = model.GetWidget(link_id);
    if (!link || !link->IsEffectivelyEnabled() || link->GetValueAsFloat() == 0.0f) return;
    bool any = false;
    float last = 0.0f;
    for (int32_t id : speeds) {
        auto* f = dynamic_cast<FloatWidget*>(model.GetWidget(id));
        if (f && f->TakeChanged(kPassView)) {
            any = true;
            last = f->value;
        }
    }
    if (!any || link->TakeChanged(kPassView)) return;
    for (int32_t id : speeds)
        if (auto* f = dynamic_cast<FloatWidget*>(model.GetWidget(id))) f->SetValue(last);
}

}  // namespace

void link_old_multiband_speeds(Model& model) {
    link_speeds(model, PARAM_MultibandLinkAttackSpeeds, kUpspeeds);
    link_speeds(model, PARAM_MultibandLinkDecaySpeeds, kDownspeeds);
}

namespace {

void mbold_speed_link(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    if (ctx.made.empty() || std::strcmp(ctx.made.back().row->id_name, "ID_Multiband_OutBar_Band10") != 0) {
        std::fprintf(stderr, "pages: hook mbold_speed_link does not follow the last band meter\n");
        std::abort();
    }
    link_old_multiband_speeds(ctx.model);
}

constexpr PageHookEntry kMultibandOldHooks[] = {
    {"mbold_band_label", mbold_band_label},
    {"mbold_speed_link", mbold_speed_link},
};

}  // namespace

PageHook find_multiband_old_hook(const char* name) {
    for (const PageHookEntry& e : kMultibandOldHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
