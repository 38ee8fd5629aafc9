// Hand-written pass step of the BS412 Hot Sound page
// (data/pages/bs412_hot_sound.tsv).
#include <cstring>

#include "pages/pass_support_bs412_hot_sound.h"

namespace {

// Every pass: the release time is shown at 0.4 of its stored value.
void hot_release_factor(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_Singleband2_upspeed_412}, "hot_release_factor");
    static_cast<FloatWidget*>(w)->SetDisplayFactor(0.4f);
}

constexpr PassHookEntry kBs412HotSoundPassHooks[] = {
    {"hot_release_factor", hot_release_factor},
};

}  // namespace

PassHook find_bs412_hot_sound_pass_hook(const char* name) {
    for (const PassHookEntry& e : kBs412HotSoundPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
