// Hand-written steps of the AGC 2 band pages (data/pages/agc_two_band.tsv).
// Each hook checks that it runs at the widget it was written for.
#include <cstdio>
#include <cstring>

#include "model/widgets/text_widget.h"
#include "pages/agc_hook_support.h"

namespace {

using namespace agc_hooks;

// The speed limits show in the units of their band's time: the attack limit
// with 7500 / attack time (2,500,000 below 0.003), the release limit with
// 1260 / release time (700,000 below 0.0018). Both branches meet at the limit.
struct SpeedRow {
    int32_t speed_id;
    int32_t time_id;
    bool attack;
};
constexpr SpeedRow kSpeedRows[] = {
    {PARAM_AGC2BASS_attackSpeedThreshold, PARAM_AGC2BASS_downspeed, true},
    {PARAM_AGC2BASS_releaseSpeedThreshold, PARAM_AGC2BASS_upspeed, false},
    {PARAM_AGC2_attackSpeedThreshold, PARAM_AGC2_downspeed, true},
    {PARAM_AGC2_releaseSpeedThreshold, PARAM_AGC2_upspeed, false},
    {PARAM_AGC2_attackSpeedThreshold2, PARAM_AGC2_downspeed2, true},
    {PARAM_AGC2_attackSpeedThreshold2 + 1, PARAM_AGC2_downspeed2 + 1, true},
    {PARAM_AGC2_releaseSpeedThreshold2, PARAM_AGC2_upspeed2, false},
    {PARAM_AGC2_releaseSpeedThreshold2 + 1, PARAM_AGC2_upspeed2 + 1, false},
};

double speed_factor(double time, bool attack) {
    if (attack) return time < 0.003 ? 2500000.0 : 7500.0 / time;
    return time < 0.0018 ? 700000.0 : 1260.0 / time;
}

void agc2_speed_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    for (const SpeedRow& r : kSpeedRows) {
        if (w && w->id == r.speed_id) {
            static_cast<FloatWidget*>(w)->SetDisplayFactor(
                static_cast<float>(speed_factor(ctx.Value(r.time_id), r.attack)));
            return;
        }
    }
    expect_one_of(w, {kSpeedRows[0].speed_id}, "agc2_speed_factor");
}

// Right after the main band's monitor switch: the two override sliders of the
// main page show their combined factor from the main band's attack and release
// times and the dynamic adjustment ("Max speedup" divides, "Max slowdown"
// multiplies).
void agc2_link_overrides(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_AGC2_monitor_band1}, "agc2_link_overrides");
    FloatWidget* attack = float_at(ctx, PARAM_AGC2_downspeed);
    FloatWidget* release = float_at(ctx, PARAM_AGC2_upspeed);
    FloatWidget* adjust = float_at(ctx, PARAM_AGC2_dynamicattackrelease_dynamic_speed_change);
    if (FloatWidget* fast = float_at(ctx, PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_fast))
        fast->SetLinkedWidgets(attack, 0.25f, release, 0.4f, adjust, true);
    if (FloatWidget* slow = float_at(ctx, PARAM_AGC2_dynamicattackrelease_dynamic_speed_change_rel_slow))
        slow->SetLinkedWidgets(attack, 0.25f, release, 0.4f, adjust, false);
}

// A band's label starts with its crossover frequency ("%.0f Hz").
constexpr int32_t kFrequencyIds[4] = {PARAM_AGC2_Freq_band0, PARAM_AGC2_Freq_band1, PARAM_AGC2_Freq_band2,
                                      PARAM_AGC2_Freq_band3};
void agc2_band_label(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_AGC2_Label_band0, PARAM_AGC2_Label_band1, PARAM_AGC2_Label_band2, PARAM_AGC2_Label_band3},
                  "agc2_band_label");
    char text[32];
    std::snprintf(text, sizeof text, "%.0f Hz", ctx.Value(kFrequencyIds[w->id - PARAM_AGC2_Label_band0]));
    static_cast<DisplayTextWidget*>(w)->SetValue(text);
}

// Per band: the input gate slowdown never starts below the band's input gate
// freeze, the dynamic gate slowdown never below its dynamic gate freeze.
void agc2_gate_pair(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (w) {
        const int32_t input = w->id - PARAM_AGC2A_ADAPTIVE_gate_threshold_soft_band0;
        const int32_t dynamic = w->id - PARAM_AGC2A_ADAPTIVE_green_line_soft_gate_band0;
        if (input >= 0 && input < 4) return raise_to(ctx, w, PARAM_AGC2A_ADAPTIVE_gate_threshold_hard_band0 + input);
        if (dynamic >= 0 && dynamic < 4)
            return raise_to(ctx, w, PARAM_AGC2A_ADAPTIVE_green_line_hard_gate_band0 + dynamic);
    }
    expect_one_of(w, {PARAM_AGC2A_ADAPTIVE_gate_threshold_soft_band0}, "agc2_gate_pair");
}

constexpr PageHookEntry kAgcTwoBandHooks[] = {
    {"agc2_speed_factor", agc2_speed_factor},
    {"agc2_link_overrides", agc2_link_overrides},
    {"agc2_band_label", agc2_band_label},
    {"agc2_gate_pair", agc2_gate_pair},
};

}  // namespace

PageHook find_agc_two_band_hook(const char* name) {
    for (const PageHookEntry& e : kAgcTwoBandHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
