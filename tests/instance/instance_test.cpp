// The processing instance: registry and its lock, AutoSave, the final save,
// the synchronisation passes, the changed-widget queue, the action lock; and
// the engine globals and the preset scheduler.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"
#include "engine/engine_globals.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "instance/preset_scheduler.h"
#include "engine/parset.h"
#include "chain/settings_record.h"
#include "model/model.h"
#include "model/text_record.h"
#include "model/user_rights.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/enum_widget.h"
#include "runtime/assert_handler.h"
#include "runtime/cpu_presets.h"
#include "runtime/timed_locks.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Helpers

// A wall clock that runs `g_lag_ms` behind the real one: a deadline "now +
// 7.5 s" then lies only 7.5 s - lag ahead in real time.
std::atomic<int64_t> g_lag_ms{0};
int lagging_clock(timespec* now) {
    if (clock_gettime(CLOCK_REALTIME, now) != 0) return -1;
    const int64_t ns = now->tv_sec * 1000000000LL + now->tv_nsec - g_lag_ms.load() * 1000000LL;
    now->tv_sec = ns / 1000000000LL;
    now->tv_nsec = ns % 1000000000LL;
    return 0;
}

struct LaggingClock {
    explicit LaggingClock(int64_t lag_ms) {
        g_lag_ms = lag_ms;
        set_wall_clock_source(&lagging_clock);
    }
    ~LaggingClock() { set_wall_clock_source(nullptr); }
};

// Holds a mutex on another thread until released.
class Holder {
public:
    explicit Holder(pthread_mutex_t* mutex) : mutex_(mutex) {
        thread_ = std::thread([this] {
            pthread_mutex_lock(mutex_);
            held_ = true;
            while (!release_) usleep(1000);
            pthread_mutex_unlock(mutex_);
        });
        while (!held_) usleep(100);
    }
    ~Holder() { Release(); }
    void Release() {
        release_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    pthread_mutex_t* mutex_;
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// True when another thread can take the mutex right now.
bool free_for_others(pthread_mutex_t* mutex) {
    bool taken = false;
    std::thread([&] {
        taken = pthread_mutex_trylock(mutex) == 0;
        if (taken) pthread_mutex_unlock(mutex);
    }).join();
    return taken;
}

// The settings writer of the tests: records every call; fails while
// `fail_next` is above 0; may mark the instance dirty while it "writes".
struct WriterLog {
    std::vector<int64_t> times;  // clock time of each call (when a clock is set)
    std::vector<std::string> paths;
    int fail_next = 0;
    bool change_during_write = false;
    AutoSaveClock* clock = nullptr;
};
WriterLog g_writer;

bool recording_writer(Instance& instance, const char* path) {
    g_writer.times.push_back(g_writer.clock ? g_writer.clock->NowMs() : 0);
    g_writer.paths.push_back(path);
    if (g_writer.change_during_write) {
        g_writer.change_during_write = false;
        instance.MarkSettingsDirty();
    }
    if (g_writer.fail_next > 0) {
        --g_writer.fail_next;
        return false;
    }
    return true;
}

// Gives the instance a bare ParSet whose settings file is `file`.
ParSet* attach_parset(Instance& instance, const char* file = "settings-file", bool save_enabled = true) {
    ParSet* ps = new ParSet();
    ps->instance = &instance;
    ps->paths = new InstancePaths();
    std::snprintf(ps->paths->settings_file, sizeof ps->paths->settings_file, "%s", file);
    ps->save_enabled = save_enabled ? 1 : 0;
    instance.par_set = ps;
    return ps;
}

class InstanceTest : public testing::Test {
protected:
    void SetUp() override {
        g_writer = WriterLog();
        set_settings_writer(&recording_writer);
        set_parset_update_passes(ParSetUpdatePasses());
    }
    void TearDown() override {
        set_settings_writer(nullptr);
        set_parset_update_passes(ParSetUpdatePasses());
        instance_registry_slot = nullptr;
    }
};

// ---------------------------------------------------------------------------
// Registry

TEST_F(InstanceTest, RegistryLookupByIndex) {
    Instance instance;
    // Empty slot: null, and the lock is free again.
    EXPECT_EQ(get_instance_locked(0), nullptr);
    EXPECT_TRUE(free_for_others(&instance_registry_mutex));

    instance_registry_slot = &instance;
    // One slot only: index 1 finds nothing, whatever is registered.
    EXPECT_EQ(get_instance_locked(1), nullptr);
    EXPECT_TRUE(free_for_others(&instance_registry_mutex));

    // The registered instance comes back with the lock held for the caller.
    ASSERT_EQ(get_instance_locked(0), &instance);
    EXPECT_FALSE(free_for_others(&instance_registry_mutex));
    pthread_mutex_unlock(&instance_registry_mutex);
    EXPECT_TRUE(free_for_others(&instance_registry_mutex));
}

TEST_F(InstanceTest, HeldRegistryTimesOutWithItsMessage) {
    Instance instance;
    instance_registry_slot = &instance;
    Holder holder(&instance_registry_mutex);
    LaggingClock lag(7400);  // the 7.5 s limit ends about 100 ms from now
    kvtest::CaptureStderr err;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get_instance_locked(0), nullptr);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(err.take(), "Could not get the correct model for instance 0 (timeout of 7500ms expired)\n");
    // It did wait for the lock (until the deadline), not give up at once.
    EXPECT_GE(waited, 60ms);
    EXPECT_FALSE(lock_instances());
}

TEST_F(InstanceTest, ShutdownClearsTheSlotOnlyUnderTheRegistryMutex) {
    Instance instance;
    instance_registry_slot = &instance;
    auto holder = std::make_unique<Holder>(&instance_registry_mutex);
    LaggingClock lag(7400);
    kvtest::CaptureStderr err;
    std::atomic<bool> done{false};
    std::thread shutdown([&] {
        instance.Shutdown();
        done = true;
    });
    // The lock times out, but the slot stays while a web worker holds the
    // instance.
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(instance_registry_slot, &instance);
    holder->Release();
    shutdown.join();
    EXPECT_EQ(instance_registry_slot, nullptr);
    EXPECT_EQ(err.take(), "Could not get the correct model for instance 0 (timeout of 7500ms expired)\n");
    EXPECT_TRUE(free_for_others(&instance_registry_mutex));
}

TEST_F(InstanceTest, ShutdownLeavesAnotherInstanceRegistered) {
    Instance registered;
    Instance never_built;
    instance_registry_slot = &registered;
    never_built.Shutdown();
    EXPECT_EQ(instance_registry_slot, &registered);
    EXPECT_FALSE(never_built.built);
    EXPECT_EQ(never_built.par_set, nullptr);
    EXPECT_TRUE(free_for_others(&instance_registry_mutex));
}

TEST(InstanceSlotStateTest, Operations) {
    InstanceSlotState s;
    EXPECT_FALSE(s.Changed());
    s.Set(0x10003);  // taken as 16 bits
    EXPECT_EQ(s.current, 3);
    EXPECT_EQ(s.saved, 3);
    s.current = 1;
    EXPECT_TRUE(s.Changed());
    s.Revert();
    EXPECT_EQ(s.current, 3);
    s.current = 7;
    s.Accept();
    EXPECT_EQ(s.saved, 7);
    EXPECT_FALSE(s.Changed());
}

// ---------------------------------------------------------------------------
// AutoSave

// A simulated minute-scale clock: the loop's waits jump to the next scripted
// change (which marks the instance dirty and posts the semaphore) or run out
// after their time-out. Past `end_ms` the loop is told to stop.
class ScriptedClock : public AutoSaveClock {
public:
    ScriptedClock(Instance& instance, std::vector<int64_t> changes_ms, int64_t end_ms)
        : instance_(instance), changes_(std::move(changes_ms)), end_(end_ms) {}
    int64_t NowMs() override { return now_; }
    bool Wait(sem_t* sem, int32_t timeout_ms) override {
        if (sem_trywait(sem) == 0) return true;
        const int64_t deadline = now_ + timeout_ms;
        if (next_ < changes_.size() && changes_[next_] <= deadline) {
            now_ = changes_[next_++];
            instance_.MarkSettingsDirty();
            EXPECT_EQ(sem_trywait(sem), 0);
            return true;
        }
        now_ = deadline;
        if (now_ >= end_) instance_.autosave_thread.stop.store(true);
        return false;
    }

private:
    Instance& instance_;
    std::vector<int64_t> changes_;
    size_t next_ = 0;
    int64_t end_;
    int64_t now_ = 0;
};

std::vector<int64_t> every_ms(int64_t step, int64_t last) {
    std::vector<int64_t> t;
    for (int64_t x = 0; x <= last; x += step) t.push_back(x);
    return t;
}

class AutoSaveTest : public InstanceTest {
protected:
    // Runs the AutoSave loop on this thread over the script; returns the clock
    // times of the writes.
    std::vector<int64_t> Run(std::vector<int64_t> changes, int64_t end_ms, bool save_enabled = true) {
        attach_parset(instance, "/h/kelvora", save_enabled);
        ScriptedClock clock(instance, std::move(changes), end_ms);
        g_writer.clock = &clock;
        instance.autosave_clock = &clock;
        instance.AutoSaveLoop();
        instance.autosave_clock = nullptr;
        g_writer.clock = nullptr;
        return g_writer.times;
    }
    Instance instance;
};

TEST_F(AutoSaveTest, OneChangeSavesOnceAfterAQuietMinute) {
    EXPECT_EQ(Run({0}, 400000), (std::vector<int64_t>{60000}));
    EXPECT_FALSE(instance.settings_dirty.load());
    EXPECT_EQ(g_writer.paths, (std::vector<std::string>{"/h/kelvora"}));
}

TEST_F(AutoSaveTest, EveryChangeRestartsTheQuietMinute) {
    // Changes 59 s apart for three minutes: nothing is written until the
    // changes stop; the first quiet minute saves once.
    EXPECT_EQ(Run(every_ms(59000, 177000), 600000), (std::vector<int64_t>{237000}));
}

TEST_F(AutoSaveTest, ContinuousChangesDoNotPutTheSaveOffForever) {
    // Changes every 59 s for ten minutes: saved after five minutes of changes,
    // again five minutes later, and once when the changes stop.
    const std::vector<int64_t> changes = every_ms(59000, 600000);  // last at 590 s
    EXPECT_EQ(Run(changes, 900000), (std::vector<int64_t>{354000, 650000}));
    EXPECT_FALSE(instance.settings_dirty.load());
}

TEST_F(AutoSaveTest, NothingIsWrittenWhileSavingIsDisabled) {
    EXPECT_TRUE(Run({0, 30000}, 400000, false).empty());
    EXPECT_FALSE(instance.settings_dirty.load());
    EXPECT_EQ(instance.autosave_attempts.load(), 0);
}

TEST_F(AutoSaveTest, FailedSaveKeepsTheInstanceDirtyAndIsRetried) {
    g_writer.fail_next = 1;
    EXPECT_EQ(Run({0}, 400000), (std::vector<int64_t>{60000, 120000}));
    EXPECT_FALSE(instance.settings_dirty.load());
    EXPECT_EQ(instance.autosave_attempts.load(), 2);
    EXPECT_EQ(instance.autosave_successes.load(), 1);
}

TEST_F(AutoSaveTest, FailingWriterIsRetriedAboutOnceAMinuteNotOnEveryChange) {
    g_writer.fail_next = 1000;
    // Changes every 10 s for 20 minutes with a writer that always fails.
    const std::vector<int64_t> times = Run(every_ms(10000, 1200000), 1300000);
    ASSERT_GE(times.size(), 3u);
    EXPECT_LE(times.size(), 6u);
    EXPECT_TRUE(instance.settings_dirty.load());
}

TEST_F(AutoSaveTest, ChangeDuringTheWriteIsSavedLater) {
    g_writer.change_during_write = true;
    EXPECT_EQ(Run({0}, 400000), (std::vector<int64_t>{60000, 120000}));
    EXPECT_FALSE(instance.settings_dirty.load());
}

// With a short quiet time on the real thread: the thread saves, and Shutdown
// stops it at once.
class FastClock : public SystemAutoSaveClock {
public:
    bool Wait(sem_t* sem, int32_t timeout_ms) override {
        return SystemAutoSaveClock::Wait(sem, timeout_ms / 600);  // 60 s -> 100 ms
    }
};

TEST_F(InstanceTest, AutoSaveThreadSavesAndShutdownStopsIt) {
    FastClock clock;
    Instance instance;
    attach_parset(instance, "/h/kelvora");
    instance.autosave_clock = &clock;
    ASSERT_EQ(instance.autosave_thread.Start(), 0);
    instance.MarkSettingsDirty();
    for (int i = 0; i < 300 && instance.autosave_successes.load() == 0; ++i) usleep(10000);
    EXPECT_EQ(instance.autosave_successes.load(), 1);
    EXPECT_FALSE(instance.settings_dirty.load());

    const auto t0 = std::chrono::steady_clock::now();
    instance.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(g_writer.times.size(), 1u);  // clean at shutdown: no further write
    EXPECT_EQ(instance.par_set, nullptr);
    EXPECT_FALSE(instance.autosave_thread.handle.load() != pthread_t{});
}

// ---------------------------------------------------------------------------
// Final save (Instance::SaveIfDirty)

struct SaveCase {
    bool enabled;
    bool dirty;
    bool clear;
    bool writer_ok;
    bool result;
    size_t writes;
    bool enabled_after;
    bool dirty_after;
};

class SaveIfDirtyTest : public InstanceTest, public testing::WithParamInterface<SaveCase> {};

TEST_P(SaveIfDirtyTest, WritesOnlyAChangedInstance) {
    const SaveCase c = GetParam();
    Instance instance;
    ParSet* ps = attach_parset(instance, "/h/kelvora", c.enabled);
    instance.settings_dirty = c.dirty;
    g_writer.fail_next = c.writer_ok ? 0 : 1;
    EXPECT_EQ(instance.SaveIfDirty(c.clear), c.result);
    EXPECT_EQ(g_writer.times.size(), c.writes);
    EXPECT_EQ(ps->save_enabled != 0, c.enabled_after);
    EXPECT_EQ(instance.settings_dirty.load(), c.dirty_after);
    instance.settings_dirty = false;
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveIfDirtyTest,
                         testing::Values(
                             // enabled dirty clear ok -> result writes enabled-after dirty-after
                             SaveCase{true, true, true, true, true, 1, false, false},
                             SaveCase{true, true, false, true, true, 1, true, false},
                             SaveCase{true, false, true, true, false, 0, false, false},
                             SaveCase{false, true, true, true, false, 0, false, true},
                             SaveCase{true, true, true, false, false, 1, false, true}));

TEST_F(InstanceTest, ShutdownWritesAChangedInstanceOnceIntoItsSettingsFile) {
    kvtest::TempDir dir;
    const std::string file = dir.file("kelvora");
    {
        Instance instance;
        attach_parset(instance, file.c_str());
        instance.MarkSettingsDirty();
        instance.Shutdown();
        EXPECT_EQ(g_writer.paths, (std::vector<std::string>{file}));
        EXPECT_EQ(instance.par_set, nullptr);
        // A second shutdown has nothing left to save.
        instance.Shutdown();
        EXPECT_EQ(g_writer.paths.size(), 1u);
    }
    // Without a writer nothing can be saved, and nothing breaks.
    set_settings_writer(nullptr);
    Instance instance;
    attach_parset(instance, file.c_str());
    instance.MarkSettingsDirty();
    instance.Shutdown();
    EXPECT_EQ(g_writer.paths.size(), 1u);
}

// ---------------------------------------------------------------------------
// Synchronisation passes

std::vector<std::string> g_passes;
bool g_deprecated_result = false;
bool pass_deprecated(Model&) {
    g_passes.push_back("deprecated");
    return g_deprecated_result;
}
void pass_status(Model&, int32_t argument) { g_passes.push_back("status " + std::to_string(argument)); }
void pass_store(Model&) { g_passes.push_back("store"); }
void pass_enable(Model&) { g_passes.push_back("enable"); }
void pass_store_throws(Model&) {
    g_passes.push_back("store");
    throw std::runtime_error("bad value");
}
void pass_store_throws_other(Model&) { throw 42; }

class PassesTest : public InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        g_passes.clear();
        g_deprecated_result = false;
        ParSetUpdatePasses passes;
        passes.update_deprecated_settings = &pass_deprecated;
        passes.update_status = &pass_status;
        passes.store_to_parset = &pass_store;
        passes.update_enable_states = &pass_enable;
        set_parset_update_passes(passes);
    }
    void Attach() {
        attach_parset(instance);
        instance.model = new Model(&instance);
    }
    Instance instance;
};

TEST_F(PassesTest, WithoutModelNothingRunsAndTheFlagStays) {
    attach_parset(instance);
    instance.model_changed = true;
    instance.UpdateParSetFromModel();
    EXPECT_TRUE(g_passes.empty());
    EXPECT_TRUE(instance.model_changed.load());
}

TEST_F(PassesTest, PassesRunInOrder) {
    Attach();
    instance.model_changed = true;
    instance.UpdateParSetFromModel();
    EXPECT_EQ(g_passes, (std::vector<std::string>{"deprecated", "status 0", "store", "enable"}));
    EXPECT_FALSE(instance.model_changed.load());

    // Deprecated settings were updated: only the enable states follow.
    g_passes.clear();
    g_deprecated_result = true;
    instance.UpdateParSetFromModel();
    EXPECT_EQ(g_passes, (std::vector<std::string>{"deprecated", "enable"}));
}

TEST_F(PassesTest, StandardExceptionIsRecordedAndStopsThePasses) {
    Attach();
    ParSetUpdatePasses passes = parset_update_passes();
    passes.store_to_parset = &pass_store_throws;
    set_parset_update_passes(passes);
    clear_last_error_text();
    EXPECT_NO_THROW(instance.UpdateParSetFromModel());
    EXPECT_EQ(g_passes, (std::vector<std::string>{"deprecated", "status 0", "store"}));
    EXPECT_EQ(last_error().text, "Parset update by model");
}

TEST_F(PassesTest, OtherExceptionIsReportedAndPassedOn) {
    Attach();
    ParSetUpdatePasses passes = parset_update_passes();
    passes.store_to_parset = &pass_store_throws_other;
    set_parset_update_passes(passes);
    kvtest::CaptureStderr err;
    EXPECT_THROW(instance.UpdateParSetFromModel(), int);
    EXPECT_EQ(err.take(), "Warning: Unhandleable exception encountered.\n");
}

TEST_F(PassesTest, ButtonActionsRunUnderTheParSetsActionLock) {
    ActionLockHost* host = action_lock_host(&instance);
    ASSERT_EQ(host, static_cast<ActionLockHost*>(&instance));
    bool ran = false;
    // No ParSet: no lock, no action.
    EXPECT_FALSE(run_under_action_lock(host, [&] { ran = true; }));
    EXPECT_FALSE(ran);

    Attach();
    EXPECT_TRUE(run_under_action_lock(host, [&] {
        ran = true;
        // The ParSet's action mutex is held during the action.
        EXPECT_FALSE(free_for_others(&instance.par_set->action_mutex));
    }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(g_passes.back(), "enable");  // the ParSet was brought up to date
    EXPECT_TRUE(free_for_others(&instance.par_set->action_mutex));
}

TEST_F(PassesTest, ResetMenuEntryResetsAndUpdatesTheParSet) {
    Attach();
    MenuList menu;
    TextRecord name;
    name.Init("Reset", nullptr);
    std::unique_ptr<EnumWidget> reset(
        EnumWidget::InitAction(instance.model, ~0ull, ID_ENUMACTION_RESET, &menu, name, "Reset settings...", false));
    menu.Insert(0, ID_SAVE_AUDIOFM, "Reset all audio and FM settings", "Reset all audio and FM settings", 0, true);
    reset->ReapplyValue();
    g_passes.clear();
    EXPECT_TRUE(reset->SetValueByUser(0, ID_SAVE_AUDIOFM));
    EXPECT_EQ(g_passes, (std::vector<std::string>{"deprecated", "status 0", "store", "enable"}));
    EXPECT_TRUE(instance.settings_dirty.load());
    instance.settings_dirty = false;
}

// ---------------------------------------------------------------------------
// Flags, queue and redraw marks

TEST_F(InstanceTest, WidgetChangeMarksTheInstanceAndWakesAutoSave) {
    Instance instance;
    instance.MarkSettingsDirty();
    EXPECT_TRUE(instance.model_changed.load());
    EXPECT_TRUE(instance.settings_dirty.load());
    int posts = 0;
    sem_getvalue(&instance.autosave_sem, &posts);
    EXPECT_EQ(posts, 1);

    instance.PostRequest(false);
    EXPECT_FALSE(instance.settings_dirty.load());
    sem_getvalue(&instance.autosave_sem, &posts);
    EXPECT_EQ(posts, 2);
}

TEST_F(InstanceTest, ChangedWidgetQueue) {
    Instance instance;
    Widget* a = reinterpret_cast<Widget*>(0x1000);
    Widget* b = reinterpret_cast<Widget*>(0x2000);
    instance.queue_reserve = 64;
    instance.QueueChangedWidget(a);
    instance.QueueChangedWidget(b);
    EXPECT_EQ(instance.changed_widgets, (std::vector<Widget*>{a, b}));
    EXPECT_GE(instance.changed_widgets.capacity(), 64u);

    // A negative reserve is a length error; the queue lock is not kept.
    instance.queue_reserve = -1;
    EXPECT_THROW(instance.QueueChangedWidget(a), std::length_error);
    EXPECT_TRUE(free_for_others(&instance.queue_mutex));
    instance.queue_reserve = 0;

    // Queue lock held elsewhere for more than a second: the change is not queued.
    {
        Holder holder(&instance.queue_mutex);
        LaggingClock lag(900);
        instance.QueueChangedWidget(a);
    }
    EXPECT_EQ(instance.changed_widgets.size(), 2u);

    instance.Reset();
    EXPECT_TRUE(instance.changed_widgets.empty());
    EXPECT_EQ(instance.queue_reserve, 0);
}

TEST_F(InstanceTest, MarkWidgetChangedRaisesTwoRedrawFlagsOfEveryDcWaveWidget) {
    Instance instance;
    uint8_t first[8] = {};
    uint8_t second[8] = {};
    instance.dc_wave_redraw_flags = {first, second};
    instance.dc_wave_redraw_count = 8;
    instance.MarkWidgetChanged(3);
    const uint8_t expected[8] = {0, 0, 0, 1, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(first, expected, 8), 0);
    EXPECT_EQ(std::memcmp(second, expected, 8), 0);
    // Positions whose pair would leave the arrays are ignored.
    instance.MarkWidgetChanged(7);
    instance.MarkWidgetChanged(-1);
    EXPECT_EQ(std::memcmp(first, expected, 8), 0);
}

TEST_F(InstanceTest, ResetReturnsToTheUnbuiltState) {
    Instance instance;
    instance.model_changed = true;
    instance.bookkeeping_capacity = 7;
    instance.bookkeeping_counters[11] = 5;
    instance.built = true;
    instance.owner_extra = &instance;
    instance.user_rights = new UserRights();
    instance.other_widget_lists[2].push_back(nullptr);
    instance.Reset();
    EXPECT_FALSE(instance.model_changed.load());
    EXPECT_EQ(instance.bookkeeping_capacity, 4096);
    EXPECT_EQ(instance.bookkeeping_counters[11], 0);
    EXPECT_FALSE(instance.built);
    EXPECT_EQ(instance.owner_extra, nullptr);
    EXPECT_EQ(instance.user_rights, nullptr);
    EXPECT_TRUE(instance.other_widget_lists[2].empty());
}

TEST_F(InstanceTest, Defaults) {
    Instance instance;
    EXPECT_EQ(instance.index, 0);
    EXPECT_TRUE(instance.single_instance);
    EXPECT_TRUE(instance.show_update_notice);
    EXPECT_EQ(instance.web_blocks_per_line, 3);
    const float fonts[6] = {6.0f, 10.0f, 12.0f, 14.0f, 12.0f, 7.0f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(instance.web_font_sizes[i], fonts[i]);
    EXPECT_STREQ(instance.autosave_thread.name, "Model AutoSave");
    EXPECT_EQ(instance.autosave_thread.join_mode, 0);
    EXPECT_EQ(instance.GetParSet(), nullptr);
    EXPECT_EQ(instance.GetModel(), nullptr);
    EXPECT_EQ(instance.WidgetById(1), nullptr);
    EXPECT_FALSE(instance.CheckUserRight(1, 0, 0));
    EXPECT_EQ(instance.NetworkInterfaceCount(), 0);
}

// ---------------------------------------------------------------------------
// Status snapshot

TEST_F(InstanceTest, StatusSnapshotCopiesItsSources) {
    Instance instance;
    instance.UpdateStatusSnapshot();  // no ParSet: nothing to copy
    EXPECT_EQ(instance.status_value, 0);

    ParSet* ps = attach_parset(instance);
    ps->settings = DspSettings::Create();
    ASSERT_NE(ps->settings, nullptr);
    ps->preemphasis_curve = new EmphasisSettings();
    ps->preemphasis_curve->SetDefaults();
    ps->status_number = 12;
    uint8_t* group = ps->settings->status_group;
    using Flags = std::vector<bool>;
    auto snapshot = [&] {
        instance.UpdateStatusSnapshot();
        return Flags(instance.status_flags, instance.status_flags + 6);
    };

    // Group off: its flags are clear whatever its other bytes say.
    group[1] = group[4] = group[5] = group[20] = 1;
    EXPECT_EQ(snapshot(), (Flags{false, false, false, false, false, false}));
    EXPECT_EQ(instance.status_value, 12);

    group[0] = 1;
    EXPECT_EQ(snapshot(), (Flags{true, true, false, true, false, false}));
    // Flag 1 with the group's second flag needs a curve value that is not negative.
    ps->preemphasis_curve->emphasis = -1;
    EXPECT_EQ(snapshot()[0], false);
    group[1] = 0;
    EXPECT_EQ(snapshot()[0], true);
    group[5] = 0;
    EXPECT_EQ(snapshot()[3], false);

    // Flag 3: the settings record's flag while the ParSet's flag is set.
    ps->settings->status_alt_flag = 1;
    EXPECT_EQ(snapshot()[2], false);
    ps->status_flag_alt_source = 1;
    EXPECT_EQ(snapshot()[2], true);
    ps->settings->status_alt_flag = 0;
    EXPECT_EQ(snapshot()[2], false);

    ps->status_header_byte = 1;
    ps->status_flag_last = 1;
    const Flags flags = snapshot();
    EXPECT_TRUE(flags[4]);
    EXPECT_TRUE(flags[5]);
}

// ---------------------------------------------------------------------------
// Engine globals

TEST(EngineGlobalsTest, NestedAcquireKeepsTheFftSetups) {
    const int32_t users = engine_globals_users();
    engine_globals_acquire();
    engine_globals_acquire();
    engine_globals_release();
    EXPECT_NE(fft_setups[12], nullptr);
    EXPECT_NE(fft_setups[16], nullptr);
    EXPECT_EQ(engine_globals_started, 1);
    engine_globals_release();
    EXPECT_EQ(engine_globals_users(), users);
    // A release without an acquire changes nothing.
    engine_globals_release();
    EXPECT_EQ(engine_globals_users(), users);
}

// ---------------------------------------------------------------------------
// Preset scheduler

constexpr int32_t kHour = 3600;
constexpr int32_t kDay = 24 * kHour;

ScheduleEvent event(int32_t day, int32_t hour, int32_t entry) {
    ScheduleEvent e;
    e.valid = true;
    e.day = day;
    e.hour = hour;
    e.entry = entry;
    e.week_time = day * kDay + hour * kHour;
    return e;
}

// Monday 08:00 "Morning" (entry 0), Friday 18:00 "Weekend" (entry 1).
std::unique_ptr<PresetSchedule> two_events() {
    auto s = std::make_unique<PresetSchedule>();
    std::strcpy(s->presets[0], "Morning");
    std::strcpy(s->presets[1], "Weekend");
    s->events[0] = event(0, 8, 0);
    s->events[1] = event(4, 18, 1);
    s->event_count = 2;
    return s;
}

struct EntryCase {
    const char* when;
    int32_t week_time;
    int32_t forced;
    const char* preset;
    int32_t entry;
};

class CurrentEntryTest : public testing::TestWithParam<EntryCase> {};

TEST_P(CurrentEntryTest, PicksTheEventInForce) {
    const EntryCase c = GetParam();
    auto s = two_events();
    s->forced_entry = c.forced;
    char name[257] = {};
    EXPECT_TRUE(schedule_current_entry(*s, c.week_time, name)) << c.when;
    EXPECT_STREQ(name, c.preset) << c.when;
    EXPECT_EQ(s->CurrentIndex(), c.entry) << c.when;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CurrentEntryTest,
    testing::Values(EntryCase{"Sunday 12:00", 6 * kDay + 12 * kHour, -1, "Weekend", 1},
                    EntryCase{"Monday 07:00 (last week's last)", 7 * kHour, -1, "Weekend", 1},
                    EntryCase{"Monday 08:00:00 exactly", 8 * kHour, -1, "Weekend", 1},
                    EntryCase{"Monday 08:00:01", 8 * kHour + 1, -1, "Morning", 0},
                    EntryCase{"Monday 09:00", 9 * kHour, -1, "Morning", 0},
                    EntryCase{"Friday 18:30", 4 * kDay + 18 * kHour + 1800, -1, "Weekend", 1},
                    EntryCase{"forced overrides", 9 * kHour, 1, "Weekend", 1},
                    EntryCase{"forced overrides (entry 0)", 6 * kDay, 0, "Morning", 0}));

TEST(PresetScheduleTest, NothingDue) {
    PresetSchedule s;
    char name[257] = "untouched";
    EXPECT_FALSE(schedule_current_entry(s, 1000, name));
    EXPECT_EQ(s.CurrentIndex(), -1);
    EXPECT_STREQ(name, "untouched");

    // Only invalid events: nothing either.
    auto t = two_events();
    t->events[0].valid = false;
    t->events[1].valid = false;
    t->current_entry = 1;
    EXPECT_FALSE(schedule_current_entry(*t, 9 * kHour, name));
    EXPECT_EQ(t->CurrentIndex(), -1);
}

TEST(PresetScheduleTest, WeekTimeOfTheLocalClock) {
    tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 1;  // a Monday
    local.tm_hour = 8;
    local.tm_min = 30;
    local.tm_sec = 15;
    local.tm_isdst = -1;
    const time_t monday = mktime(&local);
    EXPECT_EQ(schedule_week_time(monday), 8 * kHour + 30 * 60 + 15);
    EXPECT_EQ(schedule_week_time(monday + 6 * kDay), 6 * kDay + 8 * kHour + 30 * 60 + 15);  // Sunday
}

struct LoadCall {
    std::string file;
    int32_t category;
};
std::vector<LoadCall> g_loads;
int32_t recording_loader(Model&, bool, const char* file, int32_t category, int32_t, int32_t user) {
    EXPECT_EQ(user, -1);
    g_loads.push_back({file, category});
    return 7;
}

class GuiSchedulerTest : public testing::Test {
protected:
    void SetUp() override {
        g_loads.clear();
        set_preset_loader(&recording_loader);
        ps = std::make_unique<ParSet>();
        scheduler.par_set = ps.get();
        scheduler.model = reinterpret_cast<Model*>(&model_stand_in);
    }
    void TearDown() override { set_preset_loader(nullptr); }
    std::unique_ptr<ParSet> ps;
    GuiScheduler scheduler;
    int model_stand_in = 0;  // the recording loader never looks at the Model
};

TEST_F(GuiSchedulerTest, SamePresetDueTwiceIsLoadedOnce) {
    PresetSchedule& s = ps->schedule;
    auto events = two_events();
    s = *events;
    s.enabled = true;
    scheduler.Step(9 * kHour);
    scheduler.Step(10 * kHour);
    ASSERT_EQ(g_loads.size(), 1u);
    EXPECT_EQ(g_loads[0].file, "Morning");
    EXPECT_EQ(g_loads[0].category, ID_SAVE_AUDIOFM);
    EXPECT_EQ(ps->schedule_load_result, 7);
    EXPECT_EQ(ps->schedule_load_entry, 0);
    // Friday evening: the next preset, with all settings when load_all is set.
    s.load_all = true;
    scheduler.Step(4 * kDay + 19 * kHour);
    ASSERT_EQ(g_loads.size(), 2u);
    EXPECT_EQ(g_loads[1].file, "Weekend");
    EXPECT_EQ(g_loads[1].category, ID_SAVE_TOTALINI);
    EXPECT_EQ(ps->schedule_load_entry, 1);
    // A disabled schedule loads nothing.
    s.enabled = false;
    scheduler.Step(9 * kHour);
    EXPECT_EQ(g_loads.size(), 2u);
}

TEST_F(GuiSchedulerTest, WatchedFileLoadsWhenItChangesOrReturns) {
    kvtest::TempDir dir;
    const std::string file = dir.file("watched.kvs");
    ps->watch_enabled = 1;
    std::snprintf(ps->watch_file, sizeof ps->watch_file, "%s", file.c_str());

    scheduler.Step(0);  // not there yet
    EXPECT_TRUE(g_loads.empty());
    EXPECT_EQ(scheduler.watched_mtime, -1);

    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    scheduler.Step(0);
    scheduler.Step(0);  // unchanged: no second load
    ASSERT_EQ(g_loads.size(), 1u);
    EXPECT_EQ(g_loads[0].file, file);
    EXPECT_EQ(g_loads[0].category, ID_SAVE_AUDIOFM);

    // Vanishes, then comes back with the same time: loaded again.
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_EQ(std::remove(file.c_str()), 0);
    scheduler.Step(0);
    EXPECT_EQ(scheduler.watched_mtime, -1);
    f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ps->watch_load_all = 1;
    scheduler.Step(0);
    ASSERT_EQ(g_loads.size(), 2u);
    EXPECT_EQ(g_loads[1].category, ID_SAVE_TOTALINI);
}

TEST(GuiSchedulerThreadTest, ConstructedNotStartedAndTornDown) {
    auto* scheduler = new GuiScheduler();
    ASSERT_NE(scheduler->thread, nullptr);
    EXPECT_STREQ(scheduler->thread->name, "GUI Scheduler thread");
    EXPECT_EQ(scheduler->thread->join_mode, 0);
    EXPECT_FALSE(scheduler->thread->handle.load() != pthread_t{});
    destroy_gui_scheduler(scheduler);
}

}  // namespace
