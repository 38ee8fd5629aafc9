// Hand-written creation steps of the broadcasting pages (data/pages/broadcasting.tsv):
// the pre-emphasis line, the RDS2 logo file and its first hand-over to the
// RDS encoder, the widgets never taken from settings files, and the section
// record the group leaves behind.
#include <cstring>

#include "pages/hook_support.h"
#include "pages/pass_support_broadcasting.h"

namespace {
using namespace hook_support;

// The line under the pre-emphasis choice: "Pre-emphasis: 50 µs" or "... 75 µs".
void bc_preemphasis_text(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_FM_PreemphasisTime_Mini}, "bc_preemphasis_text");
    char text[kPreEmphasisTextLength + 1];
    bcast_pass::format_pre_emphasis_text(static_cast<int32_t>(ctx.Value(PARAM_FM_PreemphasisTime)), text, sizeof text);
    static_cast<DisplayTextWidget*>(w)->SetValue(text);
}

// The logo file starts from the stored name; the RDS encoder then gets the
// logo transfer (the logo type while "Encode RDS2" is on, else 255).
void bc_logo_create(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {PARAM_FM_Rds2LogoFile}, "bc_logo_create");
    auto* s = static_cast<StringWidget*>(w);
    s->SetValue(ctx.P().bcast.rds2_logo_file);
    bcast_pass::hand_logo_transfer(ctx.passes.host, ctx.On(PARAM_FM_Rds2Encoder),
                                   static_cast<int32_t>(ctx.Value(PARAM_FM_Rds2LogoType)), s->value);
}

// Testing-only and experimental switches: never read from settings files.
void bc_not_loaded(PageContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w,
                  {PARAM_always_encode_for_high_sample_rate, PARAM_multipath_clipper_on, PARAM_multipath_clipper,
                   PARAM_AM_Asymmetry_AlsoForFM},
                  "bc_not_loaded");
    w->SetLoadedFromSettings(false);
}

// After the last page the section record "Watermarking" stays in the scratch
// for what is made next.
void bc_section_after(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    ctx.section.Init("Watermarking", nullptr);
}

constexpr PageHookEntry kBroadcastingHooks[] = {
    {"bc_preemphasis_text", bc_preemphasis_text},
    {"bc_logo_create", bc_logo_create},
    {"bc_not_loaded", bc_not_loaded},
    {"bc_section_after", bc_section_after},
};

}  // namespace

PageHook find_broadcasting_hook(const char* name) {
    for (const PageHookEntry& e : kBroadcastingHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
