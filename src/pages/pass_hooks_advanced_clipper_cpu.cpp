// Hand-written pass step of data/pages/advanced_clipper_cpu.tsv.
#include <cstring>

#include "pages/pass_support_advanced_clipper_cpu.h"

namespace {

// Store, state and status passes: the unbound slider is never written to
// settings files (the load pass repeats it through the row's nosave flag).
void not_saved(PassContext&, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_clipper_quality_reps_medium_size}, "not_saved");
    w->SetSaved(false);
}

constexpr PassHookEntry kAdvancedClipperCpuPassHooks[] = {
    {"not_saved", not_saved},
};

}  // namespace

PassHook find_advanced_clipper_cpu_pass_hook(const char* name) {
    for (const PassHookEntry& e : kAdvancedClipperCpuPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
