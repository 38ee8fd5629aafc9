// The preset scheduler (see preset_scheduler.h).
#include "instance/preset_scheduler.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "engine/parset.h"
#include "model/identifiers.h"
#include "runtime/kv_thread.h"
#include "runtime/timed_locks.h"
#include "settings/settings_file.h"

int32_t schedule_week_time(time_t now) {
    tm local{};
    localtime_r(&now, &local);
    const int32_t day = (local.tm_wday + 6) % 7;  // Monday 0 .. Sunday 6
    return ((local.tm_hour + 24 * day) * 60 + local.tm_min) * 60 + local.tm_sec;
}

namespace {

void copy_preset_name(char (&name)[257], const char* text) {
    std::memset(name, 0, sizeof name);
    std::memcpy(name, text, strnlen(text, 256));
}

}  // namespace

bool schedule_current_entry(PresetSchedule& schedule, int32_t week_time, char (&name)[257]) {
    if (schedule.forced_entry >= 0 && schedule.forced_entry < kScheduleEntries) {
        copy_preset_name(name, schedule.presets[schedule.forced_entry]);
        schedule.current_entry = schedule.forced_entry;
        return true;
    }
    const int32_t count = schedule.event_count < kScheduleEvents ? schedule.event_count : kScheduleEvents;
    if (count > 0) {
        // The week's last event stays in force until the first event of the
        // new week has passed.
        const ScheduleEvent* choice = &schedule.events[count - 1];
        int32_t best = 0;
        for (int32_t i = 0; i < count; ++i) {
            const ScheduleEvent& event = schedule.events[i];
            if (event.valid && event.week_time < week_time && event.week_time > best) {
                choice = &event;
                best = event.week_time;
            }
        }
        if (choice->valid && choice->entry >= 0 && choice->entry < kScheduleEntries) {
            copy_preset_name(name, schedule.presets[choice->entry]);
            schedule.current_entry = choice->entry;
            return true;
        }
    }
    schedule.current_entry = -1;
    return false;
}

bool schedule_current_entry(PresetSchedule& schedule, char (&name)[257]) {
    return schedule_current_entry(schedule, schedule_week_time(time(nullptr)), name);
}

namespace {

int32_t default_preset_loader(Model& model, bool preset_store, const char* file, int32_t category, int32_t flag,
                              int32_t user_column) {
    return model_load_preset(&model, preset_store, file, category, flag != 0, user_column);
}

std::atomic<PresetLoader> g_preset_loader{&default_preset_loader};

}  // namespace

void set_preset_loader(PresetLoader loader) { g_preset_loader.store(loader ? loader : &default_preset_loader); }

GuiScheduler::GuiScheduler() {
    sem_init(&wake, 0, 0);
    thread = new KV_Thread(0, "GUI Scheduler thread", [this] { Run(); }, false, true, true);
}

GuiScheduler::~GuiScheduler() {
    if (thread) {
        thread->stop.store(true, std::memory_order_release);
        sem_post(&wake);
        thread->Stop();
        delete thread;
        thread = nullptr;
    }
    sem_destroy(&wake);
}

void GuiScheduler::Run() {
    while (!thread->StopRequested()) {
        bool timed_out = false;
        sem_wait_1007ms(&wake, &timed_out);
        if (thread->StopRequested()) return;
        Step(schedule_week_time(time(nullptr)));
    }
}

void GuiScheduler::Step(int32_t week_time) {
    if (!par_set || !model) return;
    const PresetLoader load = g_preset_loader.load();

    // File watch: a changed modification time loads the file.
    if (par_set->watch_enabled && par_set->watch_file[0]) {
        struct stat st{};
        if (::stat(par_set->watch_file, &st) != 0) {
            watched_mtime = -1;
        } else if (static_cast<int64_t>(st.st_mtime) != watched_mtime) {
            watched_mtime = static_cast<int64_t>(st.st_mtime);
            load(*model, false, par_set->watch_file, par_set->watch_load_all ? ID_SAVE_TOTALINI : ID_SAVE_AUDIOFM, 0,
                 -1);
        }
    }

    // Schedule: a preset other than the last one is due.
    PresetSchedule& schedule = par_set->schedule;
    char name[257] = {};
    if (schedule.enabled && schedule_current_entry(schedule, week_time, name) &&
        std::strncmp(name, last_preset, 256) != 0) {
        std::memcpy(last_preset, name, sizeof last_preset);
        pending = 0;
        par_set->schedule_load_result =
            load(*model, false, name, schedule.load_all ? ID_SAVE_TOTALINI : ID_SAVE_AUDIOFM, 0, -1);
        par_set->schedule_load_entry = schedule.CurrentIndex();
    }
}

void destroy_gui_scheduler(GuiScheduler* scheduler) { delete scheduler; }
