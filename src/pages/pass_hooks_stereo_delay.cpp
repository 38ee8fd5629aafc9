// Hand-written pass step of the stereo delay page (data/pages/stereo_delay.tsv):
// the ordered pairs the status pass keeps after a user change.
#include <cstring>

#include "pages/pass_support_stereo_delay.h"

namespace {

using namespace wbst_pass;

// Status pass: after a user change of one slider of a pair, the slider is
// pulled back to its partner's limit (the threshold stays at most 2/3 of the
// "wider than" limit, that limit at least 1.5 x the threshold, each start
// corner at or below its end corner). The load is not a user change: the
// flag it raises is taken and dropped.
void sd_ordered_pair(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w,
                        {PARAM_StereoDelay_Maximum, PARAM_StereoDelay_Maximum_Zero, PARAM_StereoDelay_highpass_start,
                         PARAM_StereoDelay_highpass_end, PARAM_StereoDelay_lowpass_start, PARAM_StereoDelay_lowpass_end},
                        "sd_ordered_pair");
    const bool user = w->TakeChanged(kPassView);
    const bool moved = w->TakeValueChanged(kPassView);
    if (!user && !moved) return;
    const float v = static_cast<FloatWidget*>(w)->value;
    float load = v;
    switch (w->id) {
        case PARAM_StereoDelay_Maximum: {
            const float limit = static_cast<float>(ctx.val(PARAM_StereoDelay_Maximum_Zero)) * 0.6666667f;
            if (v >= limit) load = limit;
            break;
        }
        case PARAM_StereoDelay_Maximum_Zero: {
            const float limit = static_cast<float>(ctx.val(PARAM_StereoDelay_Maximum)) * 1.5f;
            if (v <= limit) load = limit;
            break;
        }
        case PARAM_StereoDelay_highpass_start:
        case PARAM_StereoDelay_lowpass_start: {
            const int32_t end = w->id == PARAM_StereoDelay_highpass_start ? PARAM_StereoDelay_highpass_end
                                                                          : PARAM_StereoDelay_lowpass_end;
            const float e = static_cast<float>(ctx.val(end));
            if (e <= v) load = e;
            break;
        }
        default: {  // the end corners
            const int32_t start = w->id == PARAM_StereoDelay_highpass_end ? PARAM_StereoDelay_highpass_start
                                                                          : PARAM_StereoDelay_lowpass_start;
            const float s = static_cast<float>(ctx.val(start));
            if (s >= v) load = s;
            break;
        }
    }
    pass_fields::load_number(w, load);
    (void)w->TakeChanged(kPassView);
}

// Store, state and status passes: the listening checkbox is never written to
// settings files (the load pass repeats it through the row's nosave flag).
void not_saved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_StereoDelay_hear}, "not_saved");
    w->SetSaved(false);
}

constexpr PassHookEntry kStereoDelayPassHooks[] = {
    {"not_saved", not_saved},
    {"sd_ordered_pair", sd_ordered_pair},
};

}  // namespace

PassHook find_stereo_delay_pass_hook(const char* name) {
    for (const PassHookEntry& e : kStereoDelayPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
