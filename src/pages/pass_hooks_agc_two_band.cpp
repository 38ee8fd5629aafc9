// Hand-written pass steps of the AGC 2 band pages (data/pages/agc_two_band.tsv).
// Each step checks that it runs at the widget it was written for.
#include <cmath>
#include <cstring>

#include "chain/agc2_main_values.h"
#include "chain/dynamics_settings.h"
#include "modules/dynamics/multiband_settings.h"
#include "pages/pass_support_agc_two_band.h"
#include "chain/record_parts.h"

namespace {

using namespace agc_pass;

// The speed limits and the band time each is shown in units of.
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
    {PARAM_AGC2_attackSpeedThreshold3, PARAM_AGC2_downspeed3, true},
    {PARAM_AGC2_releaseSpeedThreshold2, PARAM_AGC2_upspeed2, false},
    {PARAM_AGC2_releaseSpeedThreshold3, PARAM_AGC2_upspeed3, false},
};

// Every pass, whether the band is in use or not: a maximum attack speed shows
// in units of its band's attack time, a maximum release speed in units of its
// release time (with the fallbacks of the very short times).
void agc2_speed_factor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    for (const SpeedRow& r : kSpeedRows) {
        if (w && w->id == r.speed_id) {
            const float time = static_cast<float>(ctx.val(r.time_id));
            static_cast<FloatWidget*>(w)->SetDisplayFactor(r.attack ? front_pass::attack_speed_factor(time)
                                                                    : front_pass::release_speed_factor(time));
            return;
        }
    }
    expect_pass_step_at(w, {kSpeedRows[0].speed_id}, "agc2_speed_factor");
}

// Passes B, C and D: the monitor switches of bands 0 and 1 are never written
// to settings files (the creator makes all four unsaved; pass A repeats it).
void agc2_monitor_not_saved(PassContext& ctx, Widget* w, const PageRow& row, const RowPos& at) {
    expect_pass_step_at(w, {PARAM_AGC2_monitor_band0, PARAM_AGC2_monitor_band1}, "agc2_monitor_not_saved");
    not_saved(ctx, w, row, at);
}

constexpr int32_t kSdpStart[kAgc2Bands] = {PARAM_AGC2_sdp_threshold_band0, PARAM_AGC2_sdp_threshold_band1,
                                           PARAM_AGC2_sdp_threshold_band2, PARAM_AGC2_sdp_threshold_band3};
constexpr int32_t kSdpEnd[kAgc2Bands] = {PARAM_AGC2_sdp_threshold_end_band0, PARAM_AGC2_sdp_threshold_end_band1,
                                         PARAM_AGC2_sdp_threshold_end_band2, PARAM_AGC2_sdp_threshold_end_band3};

// Pass D: a band's sudden-drop protection reaches its full speed-up below its
// start: the end threshold is lowered to the start threshold when at or above it.
void agc2_sdp_end_order(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    for (int32_t k = 0; k < kAgc2Bands; ++k)
        if (w && w->id == kSdpEnd[k]) return lower_to(w, ctx.val(kSdpStart[k]));
    expect_pass_step_at(w, {kSdpEnd[0]}, "agc2_sdp_end_order");
}

// Every pass: per band, the adaptive input gate slowdown never stays at or
// below the band's input gate freeze, the dynamic gate slowdown never at or
// below its dynamic gate freeze. In pass B the field keeps the value written
// before the raise.
void agc2_soft_gate_floor(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (w) {
        const int32_t input = w->id - PARAM_AGC2A_ADAPTIVE_gate_threshold_soft_band0;
        const int32_t dynamic = w->id - PARAM_AGC2A_ADAPTIVE_green_line_soft_gate_band0;
        if (input >= 0 && input < kAgc2Bands)
            return front_pass::raise_to(w, ctx.val(PARAM_AGC2A_ADAPTIVE_gate_threshold_hard_band0 + input));
        if (dynamic >= 0 && dynamic < kAgc2Bands)
            return front_pass::raise_to(w, ctx.val(PARAM_AGC2A_ADAPTIVE_green_line_hard_gate_band0 + dynamic));
    }
    expect_pass_step_at(w, {PARAM_AGC2A_ADAPTIVE_gate_threshold_soft_band0}, "agc2_soft_gate_floor");
}

// Store pass, at a band's adaptive input gate slowdown (after its floor):
// the band's two adaptive input gate values, as their rows wrote them, go to
// the second gate pair of the band's records, which the adaptive engine reads
// for the AGC bands. The first pair stays the main page's release gate, which
// the AGC 2 engine of every band follows.
void agc2_adaptive_input_gate(PassContext& ctx, Widget* w, const PageRow& row, const RowPos& at) {
    const int32_t k = w ? w->id - PARAM_AGC2A_ADAPTIVE_gate_threshold_soft_band0 : -1;
    if (k < 0 || k >= kAgc2Bands) {
        expect_pass_step_at(w, {PARAM_AGC2A_ADAPTIVE_gate_threshold_soft_band0}, "agc2_adaptive_input_gate");
        return;
    }
    agc2_soft_gate_floor(ctx, w, row, at);
    agc2_band_input_gate(record_parts::pre_agc(ctx.S), k, ctx.P.agc.input_gate_freeze[k],
                         ctx.P.agc.input_gate_slowdown[k]);
}

// The band frequencies (band 3's identifier does not follow band 2's).
constexpr int32_t kFrequency[kAgc2Bands] = {PARAM_AGC2_Freq_band0, PARAM_AGC2_Freq_band1, PARAM_AGC2_Freq_band2,
                                            PARAM_AGC2_Freq_band3};
constexpr int32_t kLabel[kAgc2Bands] = {PARAM_AGC2_Label_band0, PARAM_AGC2_Label_band1, PARAM_AGC2_Label_band2,
                                        PARAM_AGC2_Label_band3};

// Passes A and B: a band's label shows its frequency, read again right before.
void agc2_band_label(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    for (int32_t k = 0; k < kAgc2Bands; ++k)
        if (w && w->id == kLabel[k]) return front_pass::band_label(ctx, w, kFrequency[k]);
    expect_pass_step_at(w, {kLabel[0]}, "agc2_band_label");
}

// Pass D: after a change of band k's frequency (either changed flag, both
// taken), the frequency is kept between the band below (band 0: the slider's
// minimum) and the band above (the highest band in use: the slider's maximum;
// an upper neighbour below the lower one counts as the lower one). A bound or
// value that is not a number gives way to the other operand, so NaN never
// survives a clamp. The changed-by-a-user flag the load raises is taken and
// dropped.
void agc2_crossover_clamp(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    int32_t k = -1;
    for (int32_t b = 0; b < kAgc2Bands; ++b)
        if (w && w->id == kFrequency[b]) k = b;
    if (k < 0) expect_pass_step_at(w, {kFrequency[0]}, "agc2_crossover_clamp");
    auto* f = static_cast<FloatWidget*>(w);
    const bool user = w->TakeChanged(kPassView);
    const bool value = w->TakeValueChanged(kPassView);
    if (!user && !value) return;
    const int32_t m = band_count(ctx);
    const float v = f->value;
    const float lower = k == 0 ? f->minimum : static_cast<float>(ctx.val(kFrequency[k - 1]));
    float upper = f->maximum;
    if (k < m - 1) {
        const float next = static_cast<float>(ctx.val(kFrequency[k + 1]));
        upper = next < lower ? lower : next;
    }
    pass_fields::load_number(w, std::fmax(std::fmin(upper, v), lower));
    (void)w->TakeChanged(kPassView);
}

// Store pass: the main band's "Window" is the AGC level record's window; the
// AGC 2 compressor's main band runs with it.
void agc2_main_band_window_step(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Dualband_Window}, "agc2_main_band_window");
    agc2_main_band_window(record_parts::pre_agc(ctx.S), record_parts::dynamics(ctx.S).agc_level.window);
}

constexpr int32_t kRelativeThreshold[kAgc2Bands] = {PARAM_AGC2BASS_DualbandVol0, PARAM_AGC2BASS_DualbandVol1,
                                                    PARAM_AGC2_DualbandVol2, PARAM_AGC2_DualbandVol3};

// Store pass, after the plain store of a band's relative threshold: the band
// rides towards its record's ceiling moved by it, so that its attack and
// release reach programme below -12 dBFS once the threshold is lowered.
void agc2_band_threshold_step(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    for (int32_t k = 0; k < kAgc2Bands; ++k)
        if (w && w->id == kRelativeThreshold[k])
            return agc2_band_threshold(record_parts::pre_agc(ctx.S), k, ctx.P.agc.relative_threshold[k]);
    expect_pass_step_at(w, {kRelativeThreshold[0]}, "agc2_band_threshold");
}

constexpr PassHookEntry kAgcTwoBandPassHooks[] = {
    {"agc2_speed_factor", agc2_speed_factor},
    {"agc2_monitor_not_saved", agc2_monitor_not_saved},
    {"agc2_sdp_end_order", agc2_sdp_end_order},
    {"agc2_soft_gate_floor", agc2_soft_gate_floor},
    {"agc2_adaptive_input_gate", agc2_adaptive_input_gate},
    {"agc2_band_label", agc2_band_label},
    {"agc2_crossover_clamp", agc2_crossover_clamp},
    {"agc2_main_band_window", agc2_main_band_window_step},
    {"agc2_band_threshold", agc2_band_threshold_step},
};

}  // namespace

PassHook find_agc_two_band_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAgcTwoBandPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
