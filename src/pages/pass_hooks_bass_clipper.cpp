// Hand-written pass steps of the Bass Clipper page (data/pages/bass_clipper.tsv):
// the stored location copy and the display offset of the harmonic levels.
#include <cstring>

#include "pages/pass_support_bass_clipper.h"
#include "chain/record_parts.h"

namespace {

// Store: the location is also kept as the bass clipper's stored location,
// which picks the monitored-stage threshold of its switch and the stage the
// Hear output listens at.
void bass_clipper_location_copy(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_BassClipper_Location}, "bass_clipper_location_copy");
    pass_fields::write(record_parts::bass_clip_hear_selector(ctx.S), pass_fields::convert<int32_t>(pass_fields::widget_number(w)));
}

// Every pass: a harmonic level is shown with the global offset added.
void harmonic_offset(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    const bool level = w && w->id >= PARAM_BASSCLIPPER_remove_specific_harmonic_x3 &&
                       w->id <= PARAM_BASSCLIPPER_remove_specific_harmonic_x19;
    if (!level) expect_pass_step_at(w, {PARAM_BASSCLIPPER_remove_specific_harmonic_x3}, "harmonic_offset");
    static_cast<FloatWidget*>(w)->SetDisplayOffset(
        static_cast<float>(ctx.val(PARAM_BASSCLIPPER_remove_all_harmonics_offset)));
}

constexpr PassHookEntry kBassClipperPassHooks[] = {
    {"bass_clipper_location_copy", bass_clipper_location_copy},
    {"harmonic_offset", harmonic_offset},
};

}  // namespace

PassHook find_bass_clipper_pass_hook(const char* name) {
    for (const PassHookEntry& e : kBassClipperPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
