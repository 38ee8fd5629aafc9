// Hand-written creation steps of the True Bass page (data/pages/true_bass.tsv):
// the display factors of the band strengths and of the look-up ranges.
#include <cmath>
#include <cstring>

#include "pages/hook_support.h"

namespace {

using namespace hook_support;

float positive_or_one(double v) { return std::isfinite(v) && v > 0.0 ? static_cast<float>(v) : 1.0f; }

// A band strength shows its value times the True Bass quick-adjust value (1
// while the quick-adjust slider is not made).
void true_bass_quick_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_biyf1_volume, PARAM_biyf2_volume}, "true_bass_quick_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(positive_or_one(ctx.Value(PARAM_QUICK_BIYF)));
}

// "Look at frequencies up to" holds a multiple of the band's peak frequency
// and shows it in Hz.
void true_bass_peak_factor(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_biyf1_lpf_pre_filter, PARAM_biyf2_lpf_pre_filter}, "true_bass_peak_factor");
    const int32_t peak = w->id == PARAM_biyf1_lpf_pre_filter ? PARAM_biyf1_lowpass_freq : PARAM_biyf2_lowpass_freq;
    static_cast<FloatWidget*>(w)->SetDisplayFactor(static_cast<float>(ctx.Value(peak)));
}

constexpr PageHookEntry kTrueBassHooks[] = {
    {"true_bass_quick_factor", true_bass_quick_factor},
    {"true_bass_peak_factor", true_bass_peak_factor},
};

}  // namespace

PageHook find_true_bass_hook(const char* name) {
    for (const PageHookEntry& e : kTrueBassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
