/*
 * Translates between the choice of a CPU preset and the individual thread settings of the Model.
 * update_cpu_preset turns the single preset number into a preference; update_cpu_lists goes the
 * other way, from preference to preset, through derive_cpu_layout to thread count, channel split
 * and cores. build_cpu_preset_lists offers the choices. All of them work on the Model's settings
 * and the runtime's cpu_presets table and keep no state of their own.
 */
#include "model/widgets/cpu_core_list.h"

#include <cstdio>
#include <string>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/int_widget.h"
#include "runtime/cpu_presets.h"

namespace {

// Presets 0, 2 to 5 and 9 have no row, so cpu_preset_text returns null for them and the list
// builder leaves them out, apart from preset 0, which it handles itself. Whether a preset shares a
// processor with I/O is not part of these texts; that is appended from the runtime table.
constexpr CpuPresetText kTexts[] = {
    {1, "1 core", "1 processing core", "1", "1 Core - single thread (no optimization)"},
    {6, "2 cores latency", "2 Processing cores, optimized for latency", "2", "2 Cores - 2 threads"},
    {7, "4 cores latency", "4 Processing cores, optimized for latency", "4", "4 Cores - 4 threads"},
    {8, "12 cores latency", "6 Processing cores, optimized for latency", "6", "6 Cores - 6 threads"},
    {10, "2 cores performance", "2 Processing cores, optimized for throughput", "2", "2 Cores - 2 threads"},
    {11, "3 cores performance", "3 processing cores, optimized for throughput", "3", "3 Cores - 3 threads"},
    {12, "4 cores performance", "4 processing cores, optimized for throughput", "4", "4 Cores - 4 threads"},
    {13, "5 cores performance", "5 processing cores, optimized for throughput", "5", "5 Cores - 5 threads"},
    {14, "6 cores performance", "6 processing cores, optimized for throughput", "6", "6 Cores - 6 threads"},
    {15, "7 cores performance", "7 processing cores, optimized for throughput", "7", "7 Cores - 7 threads"},
};

// Splits the two short lists; whatever is outside this range, preset 1 included, goes to the
// throughput list.
bool is_latency_preset(int32_t n) { return n >= 2 && n <= 8; }

// The range is tested before the table is indexed, so numbers read from settings, such as
// kNoPreset, may be passed in.
bool preset_available(int32_t n) { return n >= 0 && n < kCpuPresetCount && cpu_presets[n].available; }

float value_of(const Model& model, int32_t id) {
    return widget_plain_value(model.GetWidget(id));
}

// A float holds whole numbers of this size exactly, so -9999 arrives here unchanged and can be
// compared with kNoPreset.
int32_t int_of(const Model& model, int32_t id) { return static_cast<int32_t>(value_of(model, id)); }

// Integer settings are set through their own value type: the float road of
// the value widgets rounds negative numbers towards zero (-9999 would arrive
// as -9998).
void set(Model& model, int32_t id, int32_t v) {
    // A null widget falls through all three branches and nothing is set.
    Widget* w = model.GetWidget(id);
    if (auto* e = dynamic_cast<EnumWidget*>(w))
        e->SetValue(v);
    else if (auto* i = dynamic_cast<IntWidget*>(w))
        i->SetValue(static_cast<int64_t>(v));
    else if (w)
        w->SetValueFromFloat(static_cast<float>(v));
}

void take_user_mark(Model& model, int32_t id) {
    // The returned flag is dropped on purpose: the call is made only to use up the mark.
    if (Widget* w = model.GetWidget(id)) w->TakeChanged(kPassView);
}

}  // namespace

// The core-list choices of the processing threads (main and per-channel
// second), one per thread row; the masks next to them are not core numbers.
const CpuAffinityIds kCpuAffinityIds = {
    {PARAM_CPU_AFFINITY_NORM_1_E_0, PARAM_CPU_AFFINITY_NORM_1_E_0 + 1, PARAM_CPU_AFFINITY_NORM_1_E_0 + 2,
     PARAM_CPU_AFFINITY_NORM_1_E_0 + 3, PARAM_CPU_AFFINITY_NORM_1_E_0 + 4, PARAM_CPU_AFFINITY_NORM_1_E_0 + 5,
     PARAM_CPU_AFFINITY_NORM_1_E_0 + 6},
    {PARAM_CPU_AFFINITY_NORM_2_E_0, PARAM_CPU_AFFINITY_NORM_2_E_0 + 1, PARAM_CPU_AFFINITY_NORM_2_E_0 + 2,
     PARAM_CPU_AFFINITY_NORM_2_E_0 + 3, PARAM_CPU_AFFINITY_NORM_2_E_0 + 4, PARAM_CPU_AFFINITY_NORM_2_E_0 + 5,
     PARAM_CPU_AFFINITY_NORM_2_E_0 + 6},
};

const CpuPresetText* cpu_preset_text(int32_t preset) {
    for (const CpuPresetText& t : kTexts)
        if (t.preset == preset) return &t;
    return nullptr;
}

bool derive_cpu_layout(int32_t preset, bool pinning, bool shared, CpuLayout& out) {
    // Filled before the preset is examined, so both core arrays are defined even when the result
    // is false; the other members of out are then left untouched.
    for (int k = 0; k < kCpuThreadSlots; ++k) out.first[k] = out.second[k] = kCoreAny;
    int32_t threads;
    bool latency;
    if (preset == 1) {
        threads = 1;
        latency = false;
    } else if (preset >= 6 && preset <= 8) {
        // Presets 6, 7 and 8 run 1, 2 and 3 threads with two cores each, first and second channel.
        threads = preset == 6 ? 1 : preset == 7 ? 2 : 3;
        latency = true;
    } else if (preset >= 10 && preset <= 15) {
        // Presets 10 to 15 give 2 to 7 threads; 7 is also kCpuThreadSlots, so the loop below stays
        // inside the arrays.
        threads = preset - 8;
        latency = false;
    } else {
        return false;
    }
    out.threads = threads;
    out.multicore = latency;
    out.io_core = pinning ? 0 : kCoreAny;
    if (!pinning) return true;
    // Cores 1, 2, 3 ... in thread order (first then second channel); the last one
    // is core 0 when the preset occupies every processor.
    const int32_t used = latency ? 2 * threads : threads;
    // Example: preset 7 has 2 threads and uses 4 cores. Thread 0 gets cores 1 and 2, thread 1 gets
    // core 3 and then core 4, or core 0 when shared is set. Preset 12 gives 1, 2, 3 and then 4 or
    // 0.
    int32_t core = 1;
    for (int k = 0; k < threads; ++k) {
        out.first[k] = core == used && shared ? 0 : core;
        ++core;
        if (latency) {
            out.second[k] = core == used && shared ? 0 : core;
            ++core;
        }
    }
    return true;
}

void build_cpu_preset_lists(Model& model) {
    OptionVector& full = model.cpu_lists[0];
    OptionVector& latency = model.cpu_lists[1];
    OptionVector& throughput = model.cpu_lists[2];
    full.Clear();
    latency.Clear();
    throughput.Clear();
    for (int32_t n = 0; n < kCpuPresetCount; ++n) {
        // Applies to preset 0 as well: "User defined" appears only if the table lists it as
        // available.
        if (!preset_available(n)) continue;
        if (n == 0) {
            full.Append(0, "User defined", "User defined");
            continue;
        }
        const CpuPresetText* t = cpu_preset_text(n);
        // An available preset without texts cannot be shown and is skipped.
        if (!t) continue;
        const std::string shared = cpu_presets[n].shared_with_io ? " (shared with I/O)" : "";
        full.Append(n, t->name, t->long_text + shared);
        (is_latency_preset(n) ? latency : throughput).Append(n, t->label, t->description + shared);
    }
}

void update_cpu_preset(Model& model) {
    // Example: 12 sets preference 1 and throughput preset 12, while 7 sets preference 2 and
    // latency preset 7. The stored number is taken over here without asking whether this machine
    // offers it; update_cpu_lists does that.
    const int32_t legacy = int_of(model, PARAM_CPU_PRESETS);
    if (legacy == 0) {
        set(model, PARAM_CPU_PREFERENCES, 3);
    } else if (legacy == 1) {
        set(model, PARAM_CPU_PREFERENCES, 0);
    } else if (legacy >= 2 && legacy <= 8) {
        set(model, PARAM_CPU_PREFERENCES, 2);
        set(model, PARAM_CPU_OPT_LATENCY, legacy);
    } else if (legacy >= 9 && legacy <= 15) {
        set(model, PARAM_CPU_PREFERENCES, 1);
        set(model, PARAM_CPU_OPT_THRGHPT, legacy);
    } else if (legacy == kNoPreset) {
        // Reached for kNoPreset only; the preference keeps its value. Other numbers outside 0..15
        // match no branch and change nothing, without a message.
        std::fprintf(stderr, "Legacy CPU preset has an unknown value %d, defaulting preference to %d\n", legacy,
                     int_of(model, PARAM_CPU_PREFERENCES));
    }
}

void update_cpu_lists(Model& model, bool pinning_allowed) {
    const int32_t preference = int_of(model, PARAM_CPU_PREFERENCES);
    int32_t n = -1;
    // Keeps the stored choice while the runtime table offers it. Otherwise the default is written
    // into the setting, so that the setting shows the preset really used.
    auto choose = [&](int32_t id, int32_t fallback) {
        const int32_t chosen = int_of(model, id);
        if (chosen != kNoPreset && preset_available(chosen)) return chosen;
        set(model, id, fallback);
        take_user_mark(model, id);  // derived here, not picked by the user
        return fallback;
    };
    switch (preference) {
        case 0: n = 1; break;
        case 1: n = choose(PARAM_CPU_OPT_THRGHPT, default_cpu_preset_throughput()); break;
        case 2: n = choose(PARAM_CPU_OPT_LATENCY, default_cpu_preset_latency()); break;
        // User defined: n stays -1, so the function leaves below before any thread setting is
        // written, and the user's own values survive.
        case 3: set(model, PARAM_CPU_PRESETS, 0); break;
        default: break;
    }
    CpuLayout layout;
    const bool shared = n >= 0 && n < kCpuPresetCount && cpu_presets[n].shared_with_io;
    const bool pinning = pinning_allowed && value_of(model, PARAM_CPU_MULTIPLE) != 0.0f;
    // Presets without a layout, such as 9, end here as well. derive_cpu_layout has to come last in
    // the condition, because it fills layout only for numbers it accepts.
    if (n < 1 || n > 15 || !derive_cpu_layout(n, pinning, shared, layout)) {
        take_user_mark(model, PARAM_CPU_PRESETS);
        return;
    }
    set(model, PARAM_CPU_PRESETS, n);
    for (int32_t id : {PARAM_CPU_AFFINITY_INPUT_E, PARAM_CPU_AFFINITY_COLLECT_E, PARAM_CPU_AFFINITY_GUI_E,
                       PARAM_CPU_AFFINITY_SERVER_E})
        set(model, id, layout.io_core);
    if (n == 1) {
        if (int_of(model, PARAM_CPU_OPT_LATENCY) == 1) set(model, PARAM_CPU_OPT_LATENCY, 0);
        if (int_of(model, PARAM_CPU_OPT_THRGHPT) == 1) set(model, PARAM_CPU_OPT_THRGHPT, 0);
    }
    set(model, PARAM_cpu_nof_threads, layout.threads);
    set(model, PARAM_ALLOW_MULTICORE_new, layout.multicore ? 1 : 0);
    // Only slots in use are written. Threads beyond the count keep their earlier cores, and
    // second-channel cores change only for a latency preset.
    for (int k = 0; k < layout.threads && k < kCpuThreadSlots; ++k) {
        set(model, kCpuAffinityIds.first[k], layout.first[k]);
        if (layout.multicore) set(model, kCpuAffinityIds.second[k], layout.second[k]);
    }
    // Has to follow all the writes above, since a later write could raise a mark again.
    for (int32_t id : {PARAM_CPU_PRESETS, PARAM_CPU_OPT_LATENCY, PARAM_CPU_OPT_THRGHPT, PARAM_cpu_nof_threads,
                       PARAM_ALLOW_MULTICORE_new, PARAM_CPU_AFFINITY_INPUT_E,
                       PARAM_CPU_AFFINITY_COLLECT_E, PARAM_CPU_AFFINITY_GUI_E, PARAM_CPU_AFFINITY_SERVER_E})
        take_user_mark(model, id);
    // Goes through all slots, including those not written in this run.
    for (int k = 0; k < kCpuThreadSlots; ++k) {
        take_user_mark(model, kCpuAffinityIds.first[k]);
        take_user_mark(model, kCpuAffinityIds.second[k]);
    }
}
