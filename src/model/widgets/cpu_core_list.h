// CPU core lists: the option lists of the CPU presets, the mapping of the older
// single preset setting onto the preference, and the settings derived from the
// chosen preset (processing thread count, channel split and a core per thread).
//
// Core 0 belongs to the input, collect, interface and server threads; the
// processing threads and their channel threads take cores 1 upward, and only a
// preset that occupies every processor puts its last thread on core 0.
#pragma once

#include <cstdint>

class Model;

constexpr int32_t kCoreAny = 1022;      // any core
constexpr int32_t kCoreMask = 1023;     // a custom mask
constexpr int kCpuThreadSlots = 7;      // processing threads with their own affinity settings
constexpr int32_t kNoPreset = -9999;

// Texts of one CPU preset in the option lists.
struct CpuPresetText {
    int32_t preset;
    const char* name;         // full list's short text; what settings files store
    const char* long_text;    // full list's long text
    const char* label;        // latency / throughput list's short text
    const char* description;  // latency / throughput list's long text
};
// The texts of preset n (1..15), or null for a preset that has none.
const CpuPresetText* cpu_preset_text(int32_t preset);

// What a preset derives.
struct CpuLayout {
    int32_t threads = 0;
    bool multicore = false;              // blocks are split over channel threads (latency presets)
    int32_t io_core = kCoreAny;          // input, collect, interface and server threads
    int32_t first[kCpuThreadSlots];      // first-channel core per processing thread
    int32_t second[kCpuThreadSlots];     // second-channel core (latency presets)
};
// The layout of preset 1, 6..8 or 10..15 with or without pinning (`shared`:
// the preset occupies every processor, so its last thread goes on core 0).
// False for any other preset.
bool derive_cpu_layout(int32_t preset, bool pinning, bool shared, CpuLayout& out);

// The identifiers of the affinity settings of the processing threads; a slot
// the model does not list holds ID_NONE and is left out.
struct CpuAffinityIds {
    int32_t first[kCpuThreadSlots];
    int32_t second[kCpuThreadSlots];
};
extern const CpuAffinityIds kCpuAffinityIds;

// Model::BuildCpuPresetLists: fills the Model's CPU lists 0 (all presets, with
// (0, "User defined")), 1 (latency presets 2..8) and 2 (throughput presets 1
// and 9..15) from the available presets of the runtime table.
void build_cpu_preset_lists(Model& model);

// Model::UpdateCpuPreset: maps the legacy PARAM_CPU_PRESETS onto the preference
// and the optimising presets.
void update_cpu_preset(Model& model);

// Model::UpdateCpuLists: chooses the preset from the preference and writes the
// derived settings; `pinning_allowed` is the instance's permission to pin
// threads (PARAM_CPU_MULTIPLE must also be on).
void update_cpu_lists(Model& model, bool pinning_allowed);
