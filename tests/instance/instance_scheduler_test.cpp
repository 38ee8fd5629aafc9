// The time schedule and file watch of the scheduler page, end to end: a
// settings file switches them on and names two presets, the store pass hands
// them to the parameter set, and the scheduler, stepped through a week by a
// fake clock, loads each preset into the Model at its time.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "chain/dynamics_settings.h"
#include "chain/record_parts.h"
#include "engine/parset.h"
#include "instance/instance_settings.h"
#include "instance/preset_scheduler.h"
#include "instance_rig.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"

namespace {

constexpr int32_t kMinute = 60;
constexpr int32_t kHour = 3600;
constexpr int32_t kDay = 24 * kHour;

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

class InstanceScheduler : public kvtest::SharedInstanceTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(built_);
        morning_ = dir_.file("Morning.kvs");
        evening_ = dir_.file("Evening.kvs");
        write_file(morning_, "[Pre Compressor]\r\nDrive=4\r\n");
        write_file(evening_, "[Pre Compressor]\r\nDrive=8\r\n");
    }
    void TearDown() override {
        // The schedule off again for the other cases of the suite.
        const std::string off = dir_.file("off.kvs");
        write_file(off,
                   "[Kelvora Dynamic Settings]\r\nScheduler Enabled=0\r\nPoll KVS Enabled=0\r\nSchedule time 0=\r\n"
                   "Schedule time 1=\r\n");
        model_load_preset(*instance_, 0, off.c_str(), ID_SAVE_TOTALINI, false, -1);
    }
    // Mornings on Monday and Tuesday at 10:30, the evening on Monday at 18:00.
    void LoadSchedule() {
        const std::string settings = dir_.file("schedule.kvs");
        write_file(settings, "[Kelvora Dynamic Settings]\r\nScheduler Enabled=1\r\nScheduler items shown=2\r\n"
                             "Schedule time 0=mon tue 10:30\r\nSchedule file 0=" +
                                 morning_ + "\r\nSchedule time 1=Monday 18:00\r\nSchedule file 1=" + evening_ +
                                 "\r\n");
        ASSERT_TRUE(model_load_preset(*instance_, 0, settings.c_str(), ID_SAVE_TOTALINI, false, -1));
    }
    static ParSet& Ps() { return *instance_->par_set; }
    static float Drive() { return record_parts::dynamics(*Ps().settings).agc_level.amplification; }

    kvtest::TempDir dir_;
    std::string morning_;
    std::string evening_;
};

TEST_F(InstanceScheduler, SettingsReachTheParameterSetsSchedule) {
    LoadSchedule();
    const PresetSchedule& s = Ps().schedule;
    EXPECT_TRUE(s.enabled);
    EXPECT_FALSE(s.load_all);
    EXPECT_STREQ(s.times[0], "mon tue 10:30");
    EXPECT_EQ(std::string(s.presets[1]), evening_);
    ASSERT_EQ(s.event_count, 3);
    EXPECT_EQ(s.events[0].week_time, 10 * kHour + 30 * kMinute);
    EXPECT_EQ(s.events[1].week_time, 18 * kHour);
    EXPECT_EQ(s.events[2].week_time, kDay + 10 * kHour + 30 * kMinute);
    EXPECT_EQ(s.forced_entry, -1);
}

struct StepCase {
    const char* when;
    int32_t week_time;
    float drive;          // the AGC drive after the step
    int32_t load_entry;   // the entry of the last scheduled load
};

TEST_F(InstanceScheduler, ScheduledPresetLoadsAtItsTime) {
    LoadSchedule();
    GuiScheduler scheduler;  // not started: stepped by the case's own clock
    scheduler.par_set = &Ps();
    scheduler.model = instance_->model;
    scheduler.instance = instance_;
    const StepCase steps[] = {
        {"Monday 11:00: the morning preset", 11 * kHour, 4.0f, 0},
        {"Monday 17:59: still the morning", 17 * kHour + 59 * kMinute, 4.0f, 0},
        {"Monday 18:00:01: the evening preset", 18 * kHour + 1, 8.0f, 1},
        {"Tuesday 10:29: still the evening", kDay + 10 * kHour + 29 * kMinute, 8.0f, 1},
        {"Tuesday 10:31: the morning again", kDay + 10 * kHour + 31 * kMinute, 4.0f, 0},
    };
    for (const StepCase& c : steps) {
        SCOPED_TRACE(c.when);
        scheduler.Step(c.week_time);
        EXPECT_FLOAT_EQ(Drive(), c.drive);
        EXPECT_EQ(Ps().schedule_load_entry, c.load_entry);
        EXPECT_EQ(Ps().schedule_load_result, 1);
    }

    // The page's "Active" display shows the entry in force.
    instance_pages_load_from_parset(*instance_->model);
    auto* active0 = dynamic_cast<BoolWidget*>(W(NOSAVEPARAM_PollStsTimeSchedule_Active_0));
    auto* active1 = dynamic_cast<BoolWidget*>(W(NOSAVEPARAM_PollStsTimeSchedule_Active_0 + 1));
    ASSERT_NE(active0, nullptr);
    ASSERT_NE(active1, nullptr);
    EXPECT_TRUE(active0->value);
    EXPECT_FALSE(active1->value);

    // The user's test switch of item 1 forces the evening preset now.
    auto* test1 = dynamic_cast<BoolWidget*>(W(NOSAVEPARAM_PollStsTimeSchedule_Test_0 + 1));
    ASSERT_NE(test1, nullptr);
    test1->SetValueByUser(0, 1);
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(Ps().schedule.forced_entry, 1);
    scheduler.Step(kDay + 11 * kHour);
    EXPECT_FLOAT_EQ(Drive(), 8.0f);
    EXPECT_EQ(Ps().schedule_load_entry, 1);
    test1->SetValueByUser(0, 0);
    instance_->UpdateParSetFromModel();
    EXPECT_EQ(Ps().schedule.forced_entry, -1);

    // Switched off: nothing loads, whatever the time.
    const std::string off = dir_.file("sched_off.kvs");
    write_file(off, "[Kelvora Dynamic Settings]\r\nScheduler Enabled=0\r\n");
    ASSERT_EQ(model_load_preset(*instance_, 0, off.c_str(), ID_SAVE_TOTALINI, false, -1), 1);
    EXPECT_FALSE(Ps().schedule.enabled);
    scheduler.Step(18 * kHour + 5);
    EXPECT_FLOAT_EQ(Drive(), 8.0f);
}

// The scheduler thread itself, on a fake clock: woken, it loads what is due
// at the clock's time, and it stops with its object.
std::atomic<time_t> g_fake_now{0};
time_t fake_clock(time_t* out) {
    const time_t t = g_fake_now.load();
    if (out) *out = t;
    return t;
}

time_t local_monday(int hour, int minute) {
    tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 1;  // a Monday
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_isdst = -1;
    return mktime(&local);
}

// Waits for the thread's work, not for a time: the bound only ends a broken
// case.
bool wait_for_load(const ParSet& ps, int32_t entry) {
    for (int i = 0; i < 20000 && schedule_loaded_entry(ps) != entry; ++i) usleep(500);
    return schedule_loaded_entry(ps) == entry;
}

TEST_F(InstanceScheduler, ThreadLoadsWhatIsDueOnItsClock) {
    LoadSchedule();
    auto* scheduler = new GuiScheduler();
    scheduler->clock = &fake_clock;
    g_fake_now = local_monday(18, 30);
    ASSERT_TRUE(scheduler->Start(*instance_));
    sem_post(&scheduler->wake);
    EXPECT_TRUE(wait_for_load(Ps(), 1));  // the evening preset
    g_fake_now = local_monday(11, 0) + 7 * kDay;  // the next Monday morning
    sem_post(&scheduler->wake);
    EXPECT_TRUE(wait_for_load(Ps(), 0));
    destroy_gui_scheduler(scheduler);
    EXPECT_FLOAT_EQ(Drive(), 4.0f);
}

}  // namespace
