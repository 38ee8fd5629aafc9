// Hand-written pass steps of the CPU and latency page (data/pages/cpu_latency.tsv).
#include <cstring>

#include "model/widgets/bool_widget.h"
#include "model/widgets/cpu_core_list.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/int_widget.h"
#include "pages/pass_api.h"
#include "pages/pass_support_cpu_latency.h"

namespace {

using Locals = cpu_latency_pass_locals;

bool pinning_allowed(const PassContext& ctx) { return !ctx.walk.sources || ctx.walk.sources->primary_instance; }

void set_choice(Model& model, int32_t id, int32_t v) {
    if (auto* e = dynamic_cast<EnumWidget*>(model.GetWidget(id))) e->SetValue(v);
}

int32_t choice(const PassContext& ctx, int32_t id) { return static_cast<int32_t>(ctx.val(id)); }

// Derives the thread layout again. What it changes among the choices above
// (a preset that is not available falls back to the default one) is not a
// user change: the marks are taken so the next pass does not act on them.
void update_lists(PassContext& ctx) {
    update_cpu_lists(ctx.model, pinning_allowed(ctx));
    for (int32_t id : {PARAM_CPU_PREFERENCES, PARAM_CPU_OPT_THRGHPT, PARAM_CPU_OPT_LATENCY})
        if (Widget* w = ctx.model.GetWidget(id)) w->TakeChanged(kPassView);
}

// The 64-bit masks go around the double road of the plain steps, which would
// round masks that use the high cores.
uint64_t* mask_field(SystemCpuFields& f, int32_t id) {
    switch (id) {
        case PARAM_CPU_AFFINITY_INPUT: return &f.mask_input;
        case PARAM_CPU_AFFINITY_COLLECT: return &f.mask_collect;
        case PARAM_CPU_AFFINITY_GUI: return &f.mask_gui;
        case PARAM_CPU_AFFINITY_SERVER: return &f.mask_server;
        default: break;
    }
    if (id >= PARAM_CPU_AFFINITY_NORM_1_NEW_0 && id < PARAM_CPU_AFFINITY_NORM_1_NEW_0 + kCpuThreadRows)
        return &f.mask_main[id - PARAM_CPU_AFFINITY_NORM_1_NEW_0];
    if (id >= PARAM_CPU_AFFINITY_NORM_2_NEW_0 && id < PARAM_CPU_AFFINITY_NORM_2_NEW_0 + kCpuThreadRows)
        return &f.mask_second[id - PARAM_CPU_AFFINITY_NORM_2_NEW_0];
    return nullptr;
}

void cpu_mask(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    uint64_t* field = mask_field(ctx.C.sys_cpu, w->id);
    if (!field) expect_pass_step_at(w, {PARAM_CPU_AFFINITY_INPUT}, "cpu_mask");  // stops: wrong place
    auto* hex = static_cast<IntWidget*>(w);
    if (ctx.kind == PassKind::Load) {
        hex->SetValue(static_cast<int64_t>(pass_fields::read(*field)));
        w->TakeChanged(kPassView);  // loaded, not picked by the user
    }
    else if (ctx.kind == PassKind::Store)
        pass_fields::write(*field, static_cast<uint64_t>(hex->value));
}

// A user change of the older single preset is mapped onto the preference.
void cpu_preset_rule(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_CPU_PRESETS}, "cpu_preset_rule");
    if (w->TakeChanged(kPassView)) update_cpu_preset(ctx.model);
}

void cpu_note_preference(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_CPU_PREFERENCES}, "cpu_note_preference");
    ctx.Locals<Locals>().preference_changed = w->TakeChanged(kPassView);
}

void cpu_note_core_count(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_CPU_OPT_THRGHPT, PARAM_CPU_OPT_LATENCY}, "cpu_note_core_count");
    if (w->TakeChanged(kPassView)) ctx.Locals<Locals>().core_count_changed = true;
}

// After the preference and the two core counts: a preference whose core
// count is a single core means one thread (preference 0); choosing a core
// count lets the preset decide the cores, so threads are no longer pinned.
// Then the thread layout is derived again.
void cpu_core_count_rule(PassContext& ctx, Widget*, const PageRow&, const RowPos&) {
    Locals& L = ctx.Locals<Locals>();
    if (!L.preference_changed && !L.core_count_changed) return;
    const int32_t preference = choice(ctx, PARAM_CPU_PREFERENCES);
    if ((preference == kCpuPreferenceLatency && choice(ctx, PARAM_CPU_OPT_LATENCY) == 1) ||
        (preference == kCpuPreferenceThroughput && choice(ctx, PARAM_CPU_OPT_THRGHPT) == 1))
        set_choice(ctx.model, PARAM_CPU_PREFERENCES, kCpuPreferenceOneThread);
    // A core count a settings document brings is no choice of the user's: the
    // document's own pinning switch stays.
    if (L.core_count_changed && !ctx.model.applying_document)
        if (auto* assign = dynamic_cast<BoolWidget*>(ctx.model.GetWidget(PARAM_CPU_MULTIPLE))) assign->SetValue(false);
    // A document brings its own core lists: they are not derived again.
    if (!ctx.model.applying_document) update_lists(ctx);
    if (ctx.kind == PassKind::Store) {
        // The rows above were stored before the rule changed them.
        SystemCpuFields& f = ctx.C.sys_cpu;
        pass_fields::write(f.cpu_preset, choice(ctx, PARAM_CPU_PRESETS));
        pass_fields::write(f.preference, choice(ctx, PARAM_CPU_PREFERENCES));
        pass_fields::write(f.cores_throughput, choice(ctx, PARAM_CPU_OPT_THRGHPT));
        pass_fields::write(f.cores_latency, choice(ctx, PARAM_CPU_OPT_LATENCY));
    }
    L.preference_changed = L.core_count_changed = false;
}

void cpu_assign_switch(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_pass_step_at(w, {PARAM_CPU_MULTIPLE}, "cpu_assign_switch");
    // A document's switch comes with the document's own core lists.
    if (w->TakeChanged(kPassView) && !ctx.model.applying_document) update_lists(ctx);
}

// Pass A only takes the mark its own load raised: a value from the parameter
// set is not a hand-picked one.
void cpu_note_manual(PassContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    if (w->TakeChanged(kPassView) && ctx.kind != PassKind::Load && !ctx.model.applying_document)
        ctx.Locals<Locals>().manual_changed = true;
}

// A hand-picked core, mask, thread count or channel split makes the
// preference manual.
void cpu_manual_rule(PassContext& ctx, Widget*, const PageRow&, const RowPos&) {
    Locals& L = ctx.Locals<Locals>();
    if (!L.manual_changed) return;
    L.manual_changed = false;
    set_choice(ctx.model, PARAM_CPU_PREFERENCES, kCpuPreferenceManual);
}

constexpr PassHookEntry kCpuLatencyPassHooks[] = {
    {"cpu_mask", cpu_mask},
    {"cpu_preset_rule", cpu_preset_rule},
    {"cpu_note_preference", cpu_note_preference},
    {"cpu_note_core_count", cpu_note_core_count},
    {"cpu_core_count_rule", cpu_core_count_rule},
    {"cpu_assign_switch", cpu_assign_switch},
    {"cpu_note_manual", cpu_note_manual},
    {"cpu_manual_rule", cpu_manual_rule},
};

}  // namespace

PassHook find_cpu_latency_pass_hook(const char* name) {
    for (const PassHookEntry& e : kCpuLatencyPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
