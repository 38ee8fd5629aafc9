// Program-wide objects made before `main` runs: the oscillator tables of the
// composite signal, the interpolator normalisation constants, two 16-entry
// tables, the web interface file names, the edition flags, the instance
// registry with its lock, the application object and the thread registry.
//
// One static initialiser fills them in a fixed order (static_init.cpp); they
// live until the process ends and are released by exit handlers in the reverse
// order of their registration.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "engine/engine_globals.h"  // edition flags
#include "instance/instance.h"        // instance registry

class Instance;
class KV_Thread;

// Oscillator tables: rows 0..16,385 over the phase h = i / 4096.
constexpr int32_t kOscillatorRows = 16386;
extern float osc_table_t1[kOscillatorRows][8];  // sin 2pih, 4pih, 6pih, 4pi(h+1/8); sin 7pih, 7.5pih, 8pih, 0
extern float osc_table_t1c[kOscillatorRows];    // cos 6pih
extern float osc_table_t2[kOscillatorRows][4];  // sin 2pih, 4pih, 6pih, 4pi(h+1/8)
extern float osc_table_t3[kOscillatorRows][4];  // sin 2pih, 4pih, cos 6pih, sin 4pi(h+1/8)
extern float osc_table_t4[kOscillatorRows][8];  // as T1
extern float osc_table_t5[kOscillatorRows][8];  // sin 2pih, 4pih, cos 6pih, sin 4pi(h+1/8); cos 7pih, 7.5pih, 8pih, 0

// 1 / sum over k of sinc(a_k / 4) w_k (w_k + 1), a_k = 2k - 15, w_k = max(cos(a_k pi / 32), 0).
extern float interpolator_norm_a;
extern float interpolator_norm_b;

// The table of the CPU-preset form that the instance set-up fills (cleared at start).
struct InstanceCpuEntry {
    uint8_t available = 0;
    int32_t cores = 0;
    uint8_t latency = 0;
    uint8_t paired = 0;
    uint8_t shared_with_io = 0;
};
extern InstanceCpuEntry instance_cpu_table[16];

// Web interface file names: STRUCTURE_FILE "SA.json"; OVERVIEW_FILE absent (null).
extern const char* web_structure_file;
extern const char* web_overview_file;

// Sets the edition flags (engine_globals.h) from the marker files ".kv.vek",
// ".kv.dulm2" and ".kv.dulm4" in the working folder.
void read_edition_flags();

constexpr int32_t kRandomTableSize = 4096;

// The application object. Its destructor runs at exit.
struct Application {
    Instance* default_instance = nullptr;
    KV_Thread* scheduler_thread = nullptr;  // "GUI Scheduler thread", constructed, not started
    float random_table[kRandomTableSize] = {};
    sem_t semaphore;
    bool semaphore_ready = false;
    int32_t ints[4] = {-1, -1, -1, -1};
    float level = -1.0f;
    uint8_t flag = 1;
    char text[257] = {};
};
extern Application* application;

// (r AND 32767) x 0.000027465819585 - 0.449999988 in single precision.
float random_table_value(int r);

// Runs the static start-up once (it runs before `main`; later calls do nothing).
void static_startup();
