// Hand-written pass step of data/pages/advanced_clipper_highs.tsv.
#include <cstring>

#include "pages/pass_support_advanced_clipper_highs.h"

namespace {

// Store, state and status passes: the unbound slider is never written to
// settings files (the load pass repeats it through the row's nosave flag).
void not_saved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_new_highs_gap_protection_bass_priority}, "not_saved");
    w->SetSaved(false);
}

constexpr PassHookEntry kAdvancedClipperHighsPassHooks[] = {
    {"not_saved", not_saved},
};

}  // namespace

PassHook find_advanced_clipper_highs_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAdvancedClipperHighsPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
