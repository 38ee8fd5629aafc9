// CPU presets and the engine's process-wide start-up values.
//
// The CPU preset table lists the ways the processing can be spread over threads
// and cores; the user picks one for latency or for throughput. The table and the
// processor counts are filled at every engine start-up on the main thread, before
// any processing thread reads them, and take no lock.
#pragma once

#include <cstdint>

struct CpuPreset {
    uint8_t available;       // can be chosen on this machine
    int32_t cores;           // processors occupied (physical cores for paired presets); -1 for preset 0
    uint8_t latency;         // latency group: one block spread over a processing thread and its channel threads
    uint8_t paired;          // processing thread and channel thread on the two hyperthreads of one core
    uint8_t shared_with_io;  // occupies every processor of the machine
};

constexpr int32_t kCpuPresetCount = 16;
extern CpuPreset cpu_presets[kCpuPresetCount];

// Online processors, two copies: the first is read by the instance build and the
// core option list of the settings model, the second by the refresh of the CPU
// lists.
extern int32_t online_processor_count;
extern int32_t online_processor_count_lists;

// 1 once the first engine has started; never cleared.
extern int32_t engine_globals_started;
void engine_globals_mark_started();

// Reads the number of online processors into both copies and fills the table.
void init_cpu_presets();
// The same for a machine with `processors` online processors.
void init_cpu_presets(int32_t processors);

// 6 when preset 6 is available, else 2 when preset 2 is, else 1.
int32_t default_cpu_preset_latency();
// The highest available preset among 15 down to 10; 1 when none is.
int32_t default_cpu_preset_throughput();
