// Hand-written steps of the Multiband Compressor 1 old-type detection and
// tweak pages (data/pages/multiband1_tweaks.tsv).
#include "model/widgets/enum_widget.h"
#include "pages/mb1_page_support.h"

namespace {

using namespace mb1_pages;

// The detection type's long texts say what each value means in the current
// compressor type: with the old type (1) the texts that name the new type's
// meaning, otherwise the plain ones. The stored values are the same.
void mb1_detection_list(PageContext& ctx, Widget* w, const PageRow&, const RowPos& at) {
    expect_band_row(w, at, {PARAM_Multiband3_DetectionType_band0}, "mb1_detection_list");
    const char* list = type_of(ctx) == 1 ? "opt_pages_sb1_detection1" : "opt_pages_sb1_detection2";
    if (OptionList* options = find_page_option_list(list)) static_cast<EnumWidget*>(w)->SetOptionList(options);
}

constexpr PageHookEntry kMultiband1TweaksHooks[] = {
    {"mb1_detection_list", mb1_detection_list},
};

}  // namespace

PageHook find_multiband1_tweaks_hook(const char* name) {
    for (const PageHookEntry& e : kMultiband1TweaksHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
