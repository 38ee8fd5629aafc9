// Hand-written pass step of the Stereo page (data/pages/stereo.tsv): the
// stereo flags read before the effect pages are walked.
//
// Generator need: locals that live across page groups. The flags are read
// here and used by the last heading of the fake-stereo page (group
// stereo_reverb); they are handed on through the per-thread record of
// pass_support_stereo.h.
#include <cstring>

#include "pages/pass_support_stereo.h"

namespace {

using namespace wbst_pass;

// Every pass, after the overview headings: effects on = any of the boost,
// image, delay and reverb switches (effective values; their own rows come
// later, so their enabled flags are those the previous state pass left).
void stereo_read_flags(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {ID_OPEN_STEREO_DELAY_SHORT}, "stereo_read_flags");
    StereoFlags& f = stereo_flags();
    f.model = &ctx.model;
    f.kind = ctx.kind;
    const bool boost = ctx.on(PARAM_StereoBoost_Enabled);
    const bool image = ctx.on(PARAM_StereoImage_Enabled);
    const bool delay = ctx.on(PARAM_StereoDelay_Enabled);
    const bool reverb = ctx.on(PARAM_stereo_reverb_on);
    f.effects_on = boost || image || delay || reverb;
}

struct Entry {
    const char* name;
    PassHook hook;
};
constexpr Entry kPassHooks[] = {
    {"stereo_read_flags", stereo_read_flags},
};

}  // namespace

PassHook find_stereo_pass_hook(const char* name) {
    for (const Entry& e : kPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
