// Process-wide pieces of the engine around the one instance: the
// reference-counted engine globals, the edition flags, and the preset
// scheduler of the application object (its choice of the scheduled preset and
// its thread body, which this edition constructs but does not start).
#pragma once

#include <semaphore.h>
#include <time.h>

#include <cstdint>

#include "runtime/assert_handler.h"  // set_last_error_text, clear_last_error_text

class Model;
class ParSet;
class KV_Thread;
struct PresetSchedule;

// ---------------------------------------------------------------------------
// Engine globals

// First of the program: counts the user, marks the engine started, acquires
// the real-FFT set-ups (made on the first call) and fills the CPU presets.
void engine_globals_acquire();
// Last of the program: releases the real-FFT set-ups (the last user frees
// them) and counts the user off. A release without an acquire does nothing.
void engine_globals_release();
// Current number of users.
int32_t engine_globals_users();

// ---------------------------------------------------------------------------
// Edition flags (set before `main` from the marker files ".kv.vek",
// ".kv.dulm2" and ".kv.dulm4" in the working folder; read_edition_flags is
// the program start-up's)

extern bool edition_vek;
extern bool edition_dulm;   // either Dulm edition
extern bool edition_dulm2;
extern bool edition_dulm4;
extern bool edition_plain;

// ---------------------------------------------------------------------------
// Preset scheduler

// The local time in the week of `now` in seconds since Monday 00:00:00.
int32_t schedule_week_time(time_t now);

// The preset the schedule wants at `week_time` (seconds since Monday 00:00):
// the forced entry when there is one, else the latest valid event before
// that time (the week's last event stays in force from the previous week).
// Writes the preset name (at most 256 characters and a zero) into `name` and
// sets schedule.current_entry; false (current_entry -1, `name` untouched)
// when nothing is due.
bool schedule_current_entry(PresetSchedule& schedule, int32_t week_time, char (&name)[257]);

// PresetSchedule::CurrentEntry (the same at the local time now) and
// PresetSchedule::CurrentIndex are defined with the scheduler (engine_globals.cpp).

// Loads a preset file or preset into the Model: (model, preset-store flag,
// file name, category, flag, user column) -> the load's result. The settings
// code installs the real one; without it a load returns -1.
using PresetLoader = int32_t (*)(Model& model, bool preset_store, const char* file, int32_t category,
                                 int32_t flag, int32_t user_column);
void set_preset_loader(PresetLoader loader);

// The scheduler of the application object: watches a settings file and loads
// the scheduled presets. Its thread ("GUI Scheduler thread", plain join, body
// Run) is constructed but not started in this edition; an owner that starts it
// must do so after the instance is built.
class GuiScheduler {
public:
    GuiScheduler();
    ~GuiScheduler();
    GuiScheduler(const GuiScheduler&) = delete;
    GuiScheduler& operator=(const GuiScheduler&) = delete;

    // Loop until the thread's stop flag is set: wait up to 1.007 s, then Step.
    void Run();
    // One round: the file watch, then the schedule (`week_time` as for
    // schedule_current_entry).
    void Step(int32_t week_time);

    ParSet* par_set = nullptr;  // not owned
    Model* model = nullptr;     // not owned
    int64_t watched_mtime = -1;         // -1 before the first examination of the file
    char last_preset[257] = {};          // the preset loaded last by the schedule
    uint8_t pending = 0;                 // a scheduled load is pending
    sem_t wake;
    KV_Thread* thread = nullptr;         // owned; not started
};

// The exit-time teardown of the scheduler: stops its thread when it runs,
// destroys its semaphore and the thread object.
void destroy_gui_scheduler(GuiScheduler* scheduler);
