// The preset scheduler (see preset_scheduler.h).
#include "instance/preset_scheduler.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_settings.h"
#include "model/identifiers.h"
#include "pages/system_page_fields.h"
#include "runtime/kv_thread.h"
#include "runtime/timed_locks.h"
#include "settings/settings_file.h"

// Turns a weekly schedule and a watched settings file into preset loads. The store pass copies the
// page's fields into the parameter set through schedule_from_page; about once a second the
// scheduler thread's Step reads them, chooses an entry and loads its preset when the name differs
// from the last one. Both sides share one mutex, which Step releases before it loads. Times are
// local seconds since Monday 00:00, so Tuesday 01:02:03 is ((1 + 24) * 60 + 2) * 60 + 3 = 90123.
int32_t schedule_week_time(time_t now) {
    tm local{};
    localtime_r(&now, &local);
    const int32_t day = (local.tm_wday + 6) % 7;  // Monday 0 .. Sunday 6
    return ((local.tm_hour + 24 * day) * 60 + local.tm_min) * 60 + local.tm_sec;
}

namespace {

void copy_preset_name(char (&name)[257], const char* text) {
    // Clearing all 257 bytes and copying at most 256 keeps the name terminated and leaves nothing
    // of a longer earlier name.
    std::memset(name, 0, sizeof name);
    std::memcpy(name, text, strnlen(text, 256));
}

}  // namespace

// Takes no lock although it writes current_entry; Step calls it with schedule_mutex held.
bool schedule_current_entry(PresetSchedule& schedule, int32_t week_time, char (&name)[257]) {
    // A forced entry wins over every event, whatever the time; an index outside the table falls
    // through to the events.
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
            // With events at 3600 and 90000, week time 50000 selects the first; at 1800 neither
            // has passed and the fallback, 90000, stays. An event takes effect one second after
            // its own time, and of two at the same time the first in the array wins.
            if (event.valid && event.week_time < week_time && event.week_time > best) {
                choice = &event;
                best = event.week_time;
            }
        }
        // The fallback has not been tested by the loop, so validity and the entry's range are
        // checked before it indexes the presets.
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

// Atomic because set_preset_loader may replace it while the scheduler thread reads it.
std::atomic<PresetLoader> g_preset_loader{&default_preset_loader};

// Guards the schedule and watch fields of every parameter set between the
// store passes that write them and the scheduler thread that reads them. Never
// held across a load: a load runs the store pass, which takes it.
std::mutex& schedule_mutex() {
    static std::mutex m;
    return m;
}

// Copies through a zero-padded buffer and returns whether the destination changed. The comparison
// covers all N bytes, so the padding makes equal texts compare equal.
template <size_t N, size_t M>
bool copy_text(char (&to)[N], const char (&from)[M]) {
    static_assert(N >= M, "the parameter set's text holds the page's");
    char text[N] = {};
    std::memcpy(text, from, strnlen(from, M - 1));
    if (std::memcmp(to, text, N) == 0) return false;
    std::memcpy(to, text, N);
    return true;
}

}  // namespace

void schedule_from_page(ParSet& ps, const SystemSchedulerFields& page) {
    // Held until the events are parsed, so Step cannot pair new texts with old events. The mutex
    // is not recursive: nothing called from here may take it again.
    std::lock_guard<std::mutex> lock(schedule_mutex());
    ps.watch_enabled = page.poll_enabled ? 1 : 0;
    copy_text(ps.watch_file, page.poll_file);
    ps.watch_load_all = page.poll_load_all ? 1 : 0;
    PresetSchedule& schedule = ps.schedule;
    schedule.enabled = page.schedule_enabled != 0;
    schedule.load_all = page.schedule_load_all != 0;
    static constexpr char kEmptyTime[32] = {};
    static constexpr char kEmptyFile[257] = {};
    bool changed = false;
    for (int32_t e = 0; e < kScheduleEntries; ++e) {
        // Entries past the page's items are cleared from the empty texts, and the page's arrays
        // are not indexed beyond their end.
        const bool item = e < kScheduleItems;
        // The |= operator evaluates its right side every time; a short-circuiting || would skip
        // the remaining copies after the first change.
        changed |= copy_text(schedule.times[e], item ? page.time[e] : kEmptyTime);
        changed |= copy_text(schedule.presets[e], item ? page.file[e] : kEmptyFile);
        const bool forced = item && page.test[e] != 0;
        changed |= schedule.forced[e] != forced;
        schedule.forced[e] = forced;
    }
    if (changed) ps.ParseNameTable();
}

int32_t schedule_active_entry(const ParSet& ps) {
    std::lock_guard<std::mutex> lock(schedule_mutex());
    return ps.schedule.current_entry;
}

int32_t schedule_loaded_entry(const ParSet& ps) {
    std::lock_guard<std::mutex> lock(schedule_mutex());
    return ps.schedule_load_entry;
}

void set_preset_loader(PresetLoader loader) { g_preset_loader.store(loader ? loader : &default_preset_loader); }

GuiScheduler::GuiScheduler() {
    // The semaphore must exist before the thread can run, since Run waits on it.
    sem_init(&wake, 0, 0);
    thread = new KV_Thread(0, "GUI Scheduler thread", [this] { Run(); }, false, true, true);
}

GuiScheduler::~GuiScheduler() {
    if (thread) {
        // The flag is set before the post so that the woken thread sees it and leaves without
        // another Step. The semaphore is destroyed last, after the thread that waits on it has
        // been stopped.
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
        Step(schedule_week_time(clock(nullptr)));
    }
}

bool GuiScheduler::Start(Instance& owner) {
    if (!thread || !owner.par_set || !owner.model) return false;
    // A thread that already has a handle counts as started, and the pointers it is using are left
    // alone.
    if (thread->handle.load() != pthread_t{}) return true;
    par_set = owner.par_set;
    model = owner.model;
    instance = &owner;
    return thread->Start() == 0;
}

void GuiScheduler::Step(int32_t week_time) {
    if (!par_set || !model) return;
    // Read once, so that both loads of a round go through the same loader.
    const PresetLoader loader = g_preset_loader.load();
    auto load = [&](const char* what, int32_t category) -> int32_t {
        // The instance's own load also runs the store pass, so the preset
        // reaches the processing and not only the pages.
        if (instance && loader == &default_preset_loader)
            return model_load_preset(*instance, 0, what, category, false, -1) ? 1 : 0;
        return loader(*model, false, what, category, 0, -1);
    };

    // What this round needs, read under the lock; the loads run without it.
    bool watch = false;
    bool watch_all = false;
    char file[257] = {};
    bool due = false;
    bool load_all = false;
    int32_t entry = -1;
    char name[257] = {};
    {
        std::lock_guard<std::mutex> lock(schedule_mutex());
        watch = par_set->watch_enabled && par_set->watch_file[0];
        watch_all = par_set->watch_load_all != 0;
        std::memcpy(file, par_set->watch_file, sizeof file);
        file[sizeof file - 1] = '\0';
        PresetSchedule& schedule = par_set->schedule;
        // A disabled schedule leaves current_entry as it was. Comparing with last_preset loads a
        // preset once, not on every round it stays in force; two successive events with the same
        // preset cause one load.
        due = schedule.enabled && schedule_current_entry(schedule, week_time, name) &&
              std::strncmp(name, last_preset, 256) != 0;
        load_all = schedule.load_all;
        entry = schedule.CurrentIndex();
    }

    // File watch: a changed modification time loads the file.
    if (watch) {
        struct stat st{};
        if (::stat(file, &st) != 0) {
            // Forgetting the time makes a file that comes back load again, even with its old
            // modification time. The same -1 at the start loads an existing file in the first
            // round.
            watched_mtime = -1;
        } else if (static_cast<int64_t>(st.st_mtime) != watched_mtime) {
            // Stored before the load, so a failed load is not repeated until the file's time
            // changes.
            watched_mtime = static_cast<int64_t>(st.st_mtime);
            load(file, watch_all ? ID_SAVE_TOTALINI : ID_SAVE_AUDIOFM);
        }
    }

    // Schedule: a preset other than the last one is due.
    if (due) {
        // Recorded before the load, so a preset that fails is not tried again every second. This
        // load follows the file watch, so when both fall in one round the scheduled preset is
        // applied last.
        std::memcpy(last_preset, name, sizeof last_preset);
        pending = 0;
        const int32_t result = load(name, load_all ? ID_SAVE_TOTALINI : ID_SAVE_AUDIOFM);
        std::lock_guard<std::mutex> lock(schedule_mutex());
        par_set->schedule_load_result = result;
        par_set->schedule_load_entry = entry;
    }
}

void destroy_gui_scheduler(GuiScheduler* scheduler) { delete scheduler; }
