// Hand-written pass steps of the Basstardizer page (data/pages/basstardizer.tsv):
// the page's hide request, the strength's display factor, the stored location
// and the order of the four legacy frequency limits.
#include <cmath>
#include <cstring>

#include "pages/pass_support_basstardizer.h"

namespace {

// Every pass: hidden with the deprecated settings, unless the effect is on
// (its switch as the previous pass left it).
void basstardizer_page_hide(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_SUBLEVEL_BASSBOOST}, "basstardizer_page_hide");
    w->SetHideFlags(!ctx.deprecated_shown(), ctx.on(PARAM_BassBoost_Enabled));
}

// Every pass: the legacy strength is shown times the quick-adjust slider.
void quick_bb_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_BassBoost_Strength2}, "quick_bb_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(quick_bass_boost(ctx.model));
}

// Store: the location is also kept as the stored location that picks the
// monitored-stage threshold of the effect's switch.
void bass_boost_location_copy(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_bassboost_before_mb}, "bass_boost_location_copy");
    pass_fields::write(ctx.P.bass_highs.bass_boost_location_copy,
                       pass_fields::convert<int32_t>(pass_fields::widget_number(w)));
}

constexpr int32_t kLegacyFrequencies[] = {PARAM_BassBoost_Freq1, PARAM_BassBoost_Freq2, PARAM_BassBoost_HarmonicsFreq1,
                                          PARAM_BassBoost_HarmonicsFreq2};

int32_t legacy_frequency_index(const Widget* w) {
    for (int32_t k = 0; k < 4; ++k)
        if (w && w->id == kLegacyFrequencies[k]) return k;
    return -1;
}

// Load: a loaded value is not a user's change, so the order rules below leave
// loaded limits alone until one of them is changed.
void bass_boost_take_loaded(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    if (legacy_frequency_index(w) < 0) expect_pass_step_at(w, {PARAM_BassBoost_Freq1}, "bass_boost_take_loaded");
    (void)w->TakeChanged(kPassView);
}

// Status: after a user's change of one of the four limits (input filter start
// F1 and end F2, output filter start H1 and end H2, in Hz) the changed one is
// moved to keep them in order with a gap of 50 Hz; the value is written even
// when it stays the same, and the change this makes is taken again. Values a
// settings document just applied are not a user's change: their change is
// taken and they stay as the document gave them.
void bass_boost_frequency_order(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const int32_t k = legacy_frequency_index(w);
    if (k < 0) expect_pass_step_at(w, {PARAM_BassBoost_Freq1}, "bass_boost_frequency_order");
    if (!w->TakeChanged(kPassView) || ctx.model.applying_document) return;
    constexpr double kGap = 50.0;
    const double f1 = ctx.val(PARAM_BassBoost_Freq1), f2 = ctx.val(PARAM_BassBoost_Freq2);
    const double h1 = ctx.val(PARAM_BassBoost_HarmonicsFreq1), h2 = ctx.val(PARAM_BassBoost_HarmonicsFreq2);
    double next = 0.0;
    switch (k) {
        case 0:  // F1 stays at least the gap below F2; below a gap's worth of F2 it drops to 0
            next = f2 >= kGap ? std::fmin(f1, f2 - kGap) : std::fmin(f1, 0.0);
            break;
        case 1: {  // F2 at least the gap above F1, but not above H1
            const double y = f2 <= f1 + kGap ? f1 + kGap : f2;
            next = h1 <= y ? h1 : y;
            break;
        }
        case 2: {  // H1 not below F2, and at least the gap below H2
            const double y = f2 < h1 ? h1 : f2;
            next = h2 - kGap <= y ? h2 - kGap : y;
            break;
        }
        default:  // H2 at least the gap above H1
            next = h2 > h1 + kGap ? h2 : h1 + kGap;
            break;
    }
    static_cast<FloatWidget*>(w)->SetValue(static_cast<float>(next));
    (void)w->TakeChanged(kPassView);
}

constexpr PassHookEntry kBasstardizerPassHooks[] = {
    {"basstardizer_page_hide", basstardizer_page_hide},
    {"quick_bb_factor", quick_bb_factor},
    {"bass_boost_location_copy", bass_boost_location_copy},
    {"bass_boost_take_loaded", bass_boost_take_loaded},
    {"bass_boost_frequency_order", bass_boost_frequency_order},
};

}  // namespace

PassHook find_basstardizer_pass_hook(const char* name) {
    for (const PassHookEntry& e : kBasstardizerPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
