// The preset scheduler of the application object: its choice of the scheduled
// preset from the parameter set's weekly schedule, the preset loader it loads
// through, the hand-over of the scheduler page's switches to the parameter set,
// and its thread, which the program starts when a run watches a settings file
// or follows a time schedule.
#pragma once

#include <semaphore.h>
#include <time.h>

#include <cstdint>

class Instance;
class Model;
class ParSet;
class KV_Thread;
struct PresetSchedule;
struct SystemSchedulerFields;

// The local time in the week of `now` in seconds since Monday 00:00:00.
int32_t schedule_week_time(time_t now);

// The preset the schedule wants at `week_time` (seconds since Monday 00:00):
// the forced entry when there is one, else the latest valid event before
// that time (the week's last event stays in force from the previous week).
// Writes the preset name (at most 256 characters and a zero) into `name` and
// sets schedule.current_entry; false (current_entry -1, `name` untouched)
// when nothing is due.
bool schedule_current_entry(PresetSchedule& schedule, int32_t week_time, char (&name)[257]);
// The same at the local time now.
bool schedule_current_entry(PresetSchedule& schedule, char (&name)[257]);

// Loads a preset file or preset into the Model: (model, preset-store flag,
// file name, category, flag, user column) -> the load's result. By default the
// instance's load (its Model, then the store pass into the parameter set) when
// the scheduler knows its instance, else the settings file's model_load_preset
// into the Model alone; tests install their own.
using PresetLoader = int32_t (*)(Model& model, bool preset_store, const char* file, int32_t category,
                                 int32_t flag, int32_t user_column);
// Installs `loader` (null: the default again).
void set_preset_loader(PresetLoader loader);

// The end of every store pass: the scheduler page's switches and texts become
// the parameter set's file watch and schedule (the page's items are entries 0
// to 11, their test switches the forced entries; the other entries stay
// empty). The schedule's events are parsed again when a time text, file name
// or test switch changed. Safe beside a running scheduler.
void schedule_from_page(ParSet& ps, const SystemSchedulerFields& page);
// The entry the scheduler chose last (-1 none), for the page's "Active" display.
int32_t schedule_active_entry(const ParSet& ps);
// The entry of the last scheduled load (-1 none), read under the same lock.
int32_t schedule_loaded_entry(const ParSet& ps);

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

    // Loop until the thread's stop flag is set: wait up to 1.007 s (or until
    // `wake` is posted), then Step at the week time of `clock`.
    void Run();
    // Takes the built instance's parameter set and Model and starts the thread
    // (once). False when the instance is not built or the thread could not
    // start.
    bool Start(Instance& owner);
    // One round: the file watch, then the schedule (`week_time` as for
    // schedule_current_entry).
    void Step(int32_t week_time);

    ParSet* par_set = nullptr;    // not owned
    Model* model = nullptr;       // not owned
    Instance* instance = nullptr; // not owned; null: loads reach the Model only
    int64_t watched_mtime = -1;         // -1 before the first examination of the file
    char last_preset[257] = {};          // the preset loaded last by the schedule
    uint8_t pending = 0;                 // a scheduled load is pending
    sem_t wake;
    KV_Thread* thread = nullptr;         // owned; started by Start only
    time_t (*clock)(time_t*) = &time;    // the time source of Run (tests give a fake one)
};

// The exit-time teardown of the scheduler: stops its thread when it runs,
// destroys its semaphore and the thread object.
void destroy_gui_scheduler(GuiScheduler* scheduler);
