// Hand-written creation steps of the CPU and latency page (data/pages/cpu_latency.tsv).
#include <cstring>

#include "model/widgets/cpu_core_list.h"
#include "model/widgets/enum_widget.h"
#include "pages/hook_support.h"

namespace {

using namespace hook_support;

bool is_core_list(int32_t id) {
    if (id == PARAM_CPU_AFFINITY_INPUT_E || id == PARAM_CPU_AFFINITY_COLLECT_E || id == PARAM_CPU_AFFINITY_GUI_E ||
        id == PARAM_CPU_AFFINITY_SERVER_E)
        return true;
    return (id >= PARAM_CPU_AFFINITY_NORM_1_E_0 && id < PARAM_CPU_AFFINITY_NORM_1_E_0 + kCpuThreadSlots) ||
           (id >= PARAM_CPU_AFFINITY_NORM_2_E_0 && id < PARAM_CPU_AFFINITY_NORM_2_E_0 + kCpuThreadSlots);
}

// The choices that list the Model's CPU presets or its cores: the full preset
// list, the throughput and latency preset lists ("Number of CPU cores"), and
// the core list of every thread kind.
void cpu_option_list(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    OptionVector* list = nullptr;
    if (w->id == PARAM_CPU_PRESETS) list = &ctx.model.cpu_lists[0];
    else if (w->id == PARAM_CPU_OPT_LATENCY) list = &ctx.model.cpu_lists[1];
    else if (w->id == PARAM_CPU_OPT_THRGHPT) list = &ctx.model.cpu_lists[2];
    else if (is_core_list(w->id)) list = &ctx.model.cpu_lists[3];
    if (!list) expect_one_of(w, {PARAM_CPU_PRESETS}, "cpu_option_list");  // stops: wrong place
    // The list swap looks the value up by its text; the setting keeps its
    // number whether or not the list names it (cores of another machine).
    auto* e = static_cast<EnumWidget*>(w);
    const int32_t v = e->value;
    e->SetOptionList(list);
    e->SetValue(v);
    w->TakeChanged(kPassView);  // a list swap is no change of the setting
}

// The page ends by deriving the thread layout from the chosen preference.
void cpu_update_lists(PageContext& ctx, Widget*, const PageRow&, const RowPos&) {
    update_cpu_lists(ctx.model, ctx.sources.primary_instance);
}

constexpr PageHookEntry kCpuHooks[] = {
    {"cpu_option_list", cpu_option_list},
    {"cpu_update_lists", cpu_update_lists},
};

}  // namespace

PageHook find_cpu_latency_hook(const char* name) {
    for (const PageHookEntry& e : kCpuHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
