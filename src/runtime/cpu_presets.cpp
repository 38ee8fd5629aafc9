/*
 * Fills the preset table from constant shapes and a processor count, then picks defaults from it.
 * The table must be filled before a default is asked for: until then it is all zero and both
 * pickers return 1. Filling it again overwrites every entry.
 */
#include "runtime/cpu_presets.h"

#include <unistd.h>

CpuPreset cpu_presets[kCpuPresetCount];
int32_t online_processor_count = 0;
int32_t online_processor_count_lists = 0;
int32_t engine_globals_started = 0;

void engine_globals_mark_started() { engine_globals_started = 1; }

// If sysconf fails it returns -1, which leaves only presets 0 and 1 available.
void init_cpu_presets() { init_cpu_presets(static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN))); }

namespace {

enum Availability { kAlways, kNever, kWhenEnoughProcessors };

struct PresetShape {
    int32_t cores;
    uint8_t latency;
    uint8_t paired;
    Availability availability;
    int32_t processors_when_shared;  // machine size on which the preset occupies every processor; 0: never
};

// Presets 2 to 5 (hyperthread pairs) and 9 keep their numbers for settings files
// but are never offered here.
constexpr PresetShape kShapes[kCpuPresetCount] = {
    {-1, 0, 0, kAlways, 0},                 // 0: user defined
    {1, 0, 0, kAlways, 1},                  // 1: single core
    {1, 1, 1, kNever, 2},                   // 2
    {2, 1, 1, kNever, 4},                   // 3
    {3, 1, 1, kNever, 6},                   // 4
    {4, 1, 1, kNever, 8},                   // 5
    {2, 1, 0, kWhenEnoughProcessors, 2},    // 6
    {4, 1, 0, kWhenEnoughProcessors, 4},    // 7
    {6, 1, 0, kWhenEnoughProcessors, 6},    // 8
    {2, 0, 0, kNever, 2},                   // 9
    {2, 0, 0, kWhenEnoughProcessors, 2},    // 10 to 15: throughput over 2 to 7 cores
    {3, 0, 0, kWhenEnoughProcessors, 3},
    {4, 0, 0, kWhenEnoughProcessors, 4},
    {5, 0, 0, kWhenEnoughProcessors, 5},
    {6, 0, 0, kWhenEnoughProcessors, 6},
    {7, 0, 0, kWhenEnoughProcessors, 7},
};

}  // namespace

// With 4 processors, presets 0, 1, 6, 7, 10, 11 and 12 become available, and the defaults are 6
// for latency and 12 for throughput.
void init_cpu_presets(int32_t processors) {
    online_processor_count = processors;
    online_processor_count_lists = processors;
    for (int32_t n = 0; n < kCpuPresetCount; n++) {
        const PresetShape& shape = kShapes[n];
        CpuPreset& preset = cpu_presets[n];
        preset.cores = shape.cores;
        preset.latency = shape.latency;
        preset.paired = shape.paired;
        switch (shape.availability) {
            case kAlways: preset.available = 1; break;
            case kNever: preset.available = 0; break;
            case kWhenEnoughProcessors: preset.available = processors >= shape.cores ? 1 : 0; break;
        }
        // Tests equality, not a minimum: preset 7 is flagged on 4 processors but not on 8, where
        // four stay free. The flag ignores availability, so preset 3 also gets it on 4.
        preset.shared_with_io =
            shape.processors_when_shared > 0 && processors == shape.processors_when_shared ? 1 : 0;
    }
}

int32_t default_cpu_preset_latency() {
    if (cpu_presets[6].available) return 6;
    if (cpu_presets[2].available) return 2;
    return 1;
}

// Core counts rise from preset 10 to 15, so the first hit going down uses the most cores: 6
// processors give 14, 16 give 15.
int32_t default_cpu_preset_throughput() {
    for (int32_t n = 15; n >= 10; n--) {
        if (cpu_presets[n].available) return n;
    }
    return 1;
}
