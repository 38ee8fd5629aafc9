// Pass steps of the Multiband Compressor 1 old-type detection and tweak pages
// (data/pages/multiband1_tweaks.tsv).
#include <cstring>

#include "pages/page_creator.h"
#include "pages/pass_support_multiband1_tweaks.h"

namespace {

// Every pass: the detection type's option texts follow the compressor type
// (type 1 names what each value means in the analog type); the value is kept.
void mb1_detection_options(PassContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    (void)mb_pass::band_at(w, at, {PARAM_Multiband3_DetectionType_band0}, "mb1_detection_options");
    const char* list = mb1p::compressor_type(ctx) == 1 ? "opt_pages_sb1_detection1" : "opt_pages_sb1_detection2";
    if (OptionList* options = find_page_option_list(list))
        if (auto* choice = dynamic_cast<EnumWidget*>(w)) choice->SetOptionList(options);
}

constexpr PassHookEntry kMultiband1TweaksPassHooks[] = {
    {"mb1_detection_options", mb1_detection_options},
};

}  // namespace

PassHook find_multiband1_tweaks_pass_hook(const char* name) {
    for (const PassHookEntry& e : kMultiband1TweaksPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
