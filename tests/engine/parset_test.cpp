/*
 * Exercises a ParSet without running audio through it: the timed action lock, the commit of
 * pending thread settings, the defaults, the paths derived from the home folder, and the control
 * tick that polls display histories. Two replaceable clocks keep the timing under control. The
 * lock tests shift the wall clock from which the lock takes its deadline, while the tick tests
 * give the sample bank a fixed time. Both clocks read globals of this file, so a test sets the
 * global before it makes the call that reads the time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_context.h"
#include "dsp/analysis/old_samples.h"
#include "dsp/analysis/old_samples_bank.h"
#include "engine/instance_paths.h"
#include "engine/parset.h"
#include "rds/fm_rds.h"
#include "runtime/timed_locks.h"
#include "support/test_support.h"

namespace {

// The wall clock the timed lock takes its deadline from, set back by a fixed
// offset, so that a 1,000 ms limit runs out after (1,000 - offset) ms.
int64_t g_clock_behind_ms = 0;
int behind_clock(timespec* now) {
    int rc = clock_gettime(CLOCK_REALTIME, now);
    // The shift is done on one nanosecond count and then split again, so a borrow from the seconds
    // needs no special case: 5 s + 0.2 s shifted by 960 ms becomes 4 s + 240,000,000 ns.
    int64_t ns = static_cast<int64_t>(now->tv_sec) * 1000000000LL + now->tv_nsec - g_clock_behind_ms * 1000000LL;
    now->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    now->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return rc;
}

// Installs the shifted clock for one scope. The offset is stored before the clock is installed, so
// no caller of the clock sees an old offset, and the destructor takes the clock out again so that
// later locks get their usual limit.
struct ClockBehind {
    explicit ClockBehind(int64_t ms) {
        g_clock_behind_ms = ms;
        set_wall_clock_source(&behind_clock);
    }
    ~ClockBehind() { set_wall_clock_source(nullptr); }
};

// Holds the action lock on another thread until release() is called.
class OtherHolder {
public:
    // The constructor returns only after the thread has tried to lock, and held_ is stored before
    // ready_, so held() already gives the final answer. The thread that locked must also unlock,
    // which is why the unlock happens here and not in release().
    explicit OtherHolder(ParSet& p) : thread_([this, &p] {
        bool ok = p.LockAction();
        held_.store(ok);
        ready_.store(true);
        while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ok) p.UnlockAction();
    }) {
        while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~OtherHolder() { release(); }
    // May be called more than once: a test calls it early and the destructor calls it again, when
    // joinable() is false. After it returns, the thread has ended and the lock is free.
    void release() {
        release_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool held() const { return held_.load(); }

private:
    std::atomic<bool> ready_{false};
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    // Declared last because members are initialised in order of declaration: the thread starts at
    // once and uses the three flags above.
    std::thread thread_;
};

// Uses the steady clock, which the shifted wall clock does not affect.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

TEST(ParSetActionLock, RecursiveOnOneThreadAndFreeAfterwards) {
    ParSet p;
    ASSERT_TRUE(p.LockAction());
    ASSERT_TRUE(p.LockAction());
    p.UnlockAction();
    p.UnlockAction();
    // Two locks need two unlocks. A hold left over would go unnoticed on this thread, which could
    // simply lock again, so another thread tries.
    OtherHolder other(p);
    EXPECT_TRUE(other.held());
}

TEST(ParSetActionLock, TimesOutWithMessageAndDoesNotHoldTheLock) {
    ParSet p;
    OtherHolder other(p);
    ASSERT_TRUE(other.held());
    bool locked = true;
    std::string text;
    {
        // This scope ends before the next holder is created, so that holder gets the full limit
        // again and not an expired one.
        ClockBehind clock(1000);  // the deadline is now
        kvtest::CaptureStderr capture;
        locked = p.LockAction();
        text = capture.take();
    }
    EXPECT_FALSE(locked);
    EXPECT_EQ(text, "Did not wait for higher level action mutex");
    other.release();
    // Had the failed call taken the mutex, this thread could still lock it
    // recursively, but the other thread could not; check the other thread.
    OtherHolder next(p);
    EXPECT_TRUE(next.held());
}

// The limit is 1,000 ms: with the clock 960 ms behind, the wait lasts about 40 ms.
TEST(ParSetActionLock, WaitsTheFullLimit) {
    ParSet p;
    OtherHolder other(p);
    ASSERT_TRUE(other.held());
    ClockBehind clock(960);
    kvtest::CaptureStderr capture;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.LockAction());
    double waited = elapsed_ms(start);
    capture.take();
    // The lower bound leaves 10 ms of slack below the expected 40 ms. The upper bound lies below
    // 1,000 ms, so a wait that ignored the shifted clock would fail.
    EXPECT_GE(waited, 30.0);
    EXPECT_LT(waited, 900.0);
}

TEST(ParSetActionLock, LockReleasedWithinTheLimitIsTaken) {
    ParSet p;
    OtherHolder other(p);
    // The release comes after about 30 ms, well inside the unshifted 1,000 ms limit. The releaser
    // is joined before the holder is destroyed, so two threads never join the holder's thread at
    // the same time.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        other.release();
    });
    EXPECT_TRUE(p.LockAction());
    p.UnlockAction();
    releaser.join();
}

TEST(ParSetThreadSettings, DefaultsBeforeCommit) {
    ParSet p;
    for (int k = 0; k < kThreadSettingCount; ++k) {
        EXPECT_EQ(p.pending_thread_settings[k].setting, -1);
        EXPECT_EQ(p.pending_thread_settings[k].mask, 0u);
        EXPECT_FALSE(p.pending_thread_settings[k].changed);
    }
    // The parameters already hold their defaults here, but the thread count in use stays 0 until a
    // commit copies them over.
    EXPECT_EQ(p.PARAM_cpu_nof_threads, 4);
    EXPECT_EQ(p.PARAM_cpu_nof_threads_LQLL, 1);
    EXPECT_EQ(p.thread_count_setting, 0);  // inline until a commit
    EXPECT_EQ(p.thread_settings_update.load(), 0);
}

TEST(ParSetThreadSettings, CommitCopiesEverythingAndRaisesTheFlagLast) {
    ParSet p;
    // Settings differ by index, so entries copied to the wrong place show up. The masks use bits
    // 32 to 39, so a copy through 32 bits would give 0; entry 9, for example, gets 0x200000000 and
    // changed = true.
    for (int k = 0; k < kThreadSettingCount; ++k)
        p.pending_thread_settings[k] = AffinitySetting{k, 0x100000000ull << (k % 8), (k % 2) == 1};
    p.PARAM_cpu_nof_threads = 3;
    p.PARAM_cpu_nof_threads_LQLL = 2;
    p.multicore_pending = 1;
    p.history_switch_pending = 1;
    p.thread_settings_counter = 17;

    // Nothing is active before the commit.
    EXPECT_EQ(p.active_thread_settings[kThreadSettingCollect].setting, -1);

    // The float count is rounded to the nearest integer: 7.9 gives 8, so it is not truncated, and
    // 2.5 gives 3, so a half does not go to the even neighbour.
    const struct {
        float pending;
        int32_t active;
    } counts[] = {{2.4f, 2}, {2.5f, 3}, {0.0f, 0}, {7.9f, 8}};
    for (const auto& c : counts) {
        // Cleared in each round, so that the 1 read below comes from this commit and not from the
        // one before.
        p.thread_settings_update.store(0);
        p.history_count_pending = c.pending;
        p.CommitThreadSettings();
        EXPECT_EQ(p.history_count_active, c.active) << c.pending;
        EXPECT_EQ(p.thread_settings_update.load(std::memory_order_acquire), 1);
    }
    for (int k = 0; k < kThreadSettingCount; ++k) {
        EXPECT_EQ(p.active_thread_settings[k].setting, k);
        EXPECT_EQ(p.active_thread_settings[k].mask, 0x100000000ull << (k % 8));
        EXPECT_EQ(p.active_thread_settings[k].changed, (k % 2) == 1);
    }
    EXPECT_EQ(p.thread_count_setting, 3);
    EXPECT_EQ(p.thread_count_setting_lqll, 2);
    EXPECT_EQ(p.multicore_active, 1);
    EXPECT_EQ(p.history_switch_active, 1);
    // The commit also restarts the counter, which was set to 17 above.
    EXPECT_EQ(p.thread_settings_counter, 0);
}

TEST(ParSetRecord, GroupDefaults) {
    ParSet p;
    // The object is a plain local here, so the alignment has to come from the type itself and not
    // from an allocator.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&p) % 64, 0u);
    EXPECT_EQ(p.web_port, 8080);
    EXPECT_EQ(p.web_whitelist[0], '\0');
    EXPECT_EQ(p.save_enabled, 0);
    EXPECT_EQ(p.framework, nullptr);
    EXPECT_EQ(p.chain_context, nullptr);
    EXPECT_EQ(p.schedule.forced_entry, -1);
    EXPECT_EQ(p.schedule.current_entry, -1);
    EXPECT_EQ(p.schedule.mode, 1);
    EXPECT_EQ(p.schedule.events[223].week_time, -1);
    EXPECT_EQ(p.rate_change_pending, 1);  // the first frame configures the rates
    EXPECT_EQ(p.loudness_pass_mode, 3);
    EXPECT_FLOAT_EQ(p.pass_gain, 1.0f);
    for (float v : p.frame_exchange) EXPECT_EQ(v, 0.0f);
}

// ---------------------------------------------------------------------------
// The paths record and the folder names derived from it

TEST(ParSetPaths, HomeSetUnsetEmptyAndOverride) {
    kvtest::ScopedEnv env("HOME");
    // An override wins over HOME and also silences the warning, even when HOME is unset. An empty
    // HOME counts as unset: both give relative names and the warning.
    struct Case {
        const char* home;      // null: unset
        const char* override_;
        const char* settings;
        const char* log;
        const char* home_text;
        bool message;
    };
    const Case cases[] = {
        {"/h/u", nullptr, "/h/u/kelvora", "/h/u/kelvora.log", "/h/u", false},
        {nullptr, nullptr, "kelvora", "kelvora.log", "", true},
        {"", nullptr, "kelvora", "kelvora.log", "", true},  // never the root folder
        {"/h/u", "/o", "/o/kelvora", "/o/kelvora.log", "/o", false},
        {nullptr, "/o", "/o/kelvora", "/o/kelvora.log", "/o", false},
    };
    for (const Case& c : cases) {
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        // A new record for each case, so no path or ready flag carries over from the previous one.
        InstancePaths paths;
        paths.home_override = c.override_;
        kvtest::CaptureStderr err;
        paths.Init();
        const std::string text = err.take();
        // Both pointers may be null, and building a std::string from null is undefined, hence the
        // substitutes.
        const std::string what = std::string(c.home ? c.home : "(unset)") + " / " + (c.override_ ? c.override_ : "-");
        EXPECT_STREQ(paths.settings_file, c.settings) << what;
        EXPECT_STREQ(paths.log_file, c.log) << what;
        EXPECT_STREQ(paths.home, c.home_text) << what;
        EXPECT_STREQ(paths.product_name, "kelvora");
        EXPECT_TRUE(paths.ready);
        if (c.message) {
            EXPECT_EQ(text,
                      "Warning: Environment variable HOME is not set, storing and loading settings may fail.\n")
                << what;
        } else {
            EXPECT_EQ(text, "") << what;
        }
    }
}

TEST(ParSetPaths, SettingsBase) {
    char out[256];
    settings_base_name(out, "/h/u", "kelvora");
    EXPECT_STREQ(out, "/h/u/.kelvora");
    // An empty home adds no slash, so the name stays relative, and a null product name falls back
    // to "kelvora".
    settings_base_name(out, "", nullptr);
    EXPECT_STREQ(out, ".kelvora");

    // Cut at 255 characters.
    const std::string long_home(300, 'a');
    // The home alone overfills the 256-byte buffer, so the result is 255 letters plus the
    // terminator, with no room left for the product name.
    settings_base_name(out, long_home.c_str(), "kelvora");
    EXPECT_EQ(std::strlen(out), 255u);
}

TEST(ParSetPaths, InitPathsGivesBaseUploadAndRdsTexts) {
    auto ps = std::make_unique<ParSet>();
    ps->paths = new InstancePaths();
    ps->fm_rds = new FmRds();
    // The home is written directly and Init() is not called, so the environment has no influence
    // on this test.
    std::strcpy(ps->paths->home, "/h/u");
    ps->paths->product_name = "kelvora";
    ps->InitPaths();
    EXPECT_STREQ(ps->settings_base, "/h/u/.kelvora");
    EXPECT_STREQ(ps->upload_folder, "/h/u/.kelvora.upload/");
    EXPECT_GT(std::strlen(ps->fm_rds->dynamic_text[0]), 0u);
    EXPECT_GT(std::strlen(ps->fm_rds->dynamic_text[1]), 0u);

    // A second call derives both names afresh from the changed home; the upload folder is the
    // settings base with ".upload/" appended.
    ps->paths->home[0] = '\0';
    ps->InitPaths();
    EXPECT_STREQ(ps->settings_base, ".kelvora");
    EXPECT_STREQ(ps->upload_folder, ".kelvora.upload/");
}

// ---- display poll ----

timespec g_poll_now;
// Stands in for clock_gettime and returns 0 as it does on success, so a test decides exactly how
// much time lies between two polls.
int poll_clock(timespec* t) {
    *t = g_poll_now;
    return 0;
}

// The hook is a plain function pointer plus a user pointer, so the static function casts the
// pointer back and appends the slot, which keeps the order of the calls.
struct HookCalls {
    std::vector<int32_t> slots;
    static void Record(void* user, int32_t slot) { static_cast<HookCalls*>(user)->slots.push_back(slot); }
};

// A poll moves the slot's backlog to the clock and completes a history growth
// that a display asked for and the collect side prepared.
TEST(ParSetControlTick, PollsTheDisplayHistoriesOfItsSlot) {
    auto ps = std::make_unique<ParSet>();
    ps->old_samples_bank = new OldSamplesBank(nullptr, nullptr);
    OldSamplesBank& bank = *ps->old_samples_bank;
    bank.poll_clock = poll_clock;
    bank.SetRates(48000.0f, 48000.0f, 192000.0f, 48000.0f, 48000.0f);
    // The first poll only stamps slot 3 with the time from which the next one measures.
    g_poll_now = {100, 0};
    ps->OnControlTick(3);
    EXPECT_EQ(bank.last_poll[3].seconds, 100);
    EXPECT_EQ(bank.last_poll[4].seconds, 0);

    OldSamples* h = bank.ArraySlot(0);
    const int32_t before = h->history_length;
    // Growth takes three steps in this order: the display's request, a pushed sample, and a poll
    // that completes it. Asking for more than the present length makes sure that there is
    // something to grow.
    h->RequestLength(before + 48000);
    bank.PushSample(0, 0.3f);  // the collect side starts the growth
    g_poll_now = {100, 100000000};
    ps->OnControlTick(3);
    EXPECT_GE(h->history_length, before + 48000);
    // The push added 0.3 and the poll 0.1 s later takes off 0.1, which leaves 0.2; the factor then
    // gives about 0.198. Slot 5 was not polled and keeps the full 0.3.
    EXPECT_NEAR(bank.backlog[3], 0.2f * 0.990099f, 1e-6f);
    EXPECT_NEAR(bank.backlog[5], 0.3f, 1e-6f);  // other slots untouched
}

// The chain's redraw request of a slot reaches the widget-change hook once;
// slots outside the poll range do nothing at all.
TEST(ParSetControlTick, HandsTheChainsRedrawRequestToTheHookOnce) {
    auto ps = std::make_unique<ParSet>();
    ps->old_samples_bank = new OldSamplesBank(nullptr, nullptr);
    ps->old_samples_bank->poll_clock = poll_clock;
    ps->chain_context = new ChainContext();
    HookCalls calls;
    // The hook keeps a pointer to this local, which is destroyed before the parameter set; the
    // hook is cleared further down while the local still exists.
    ps->SetWidgetChangeHook(&HookCalls::Record, &calls);
    g_poll_now = {5, 0};

    ps->OnControlTick(2);  // nothing requested
    EXPECT_TRUE(calls.slots.empty());
    // Requests are raised for all slots but reported only when their slot is ticked. The second
    // tick of slot 2 finds its request already taken, so the hook sees 2 once and then 10.
    for (auto& r : ps->chain_context->redraw_request) r.store(1);
    ps->OnControlTick(2);
    ps->OnControlTick(2);
    ps->OnControlTick(10);
    EXPECT_EQ(calls.slots, (std::vector<int32_t>{2, 10}));
    EXPECT_EQ(ps->chain_context->redraw_request[3].load(), 1);  // slot 3 not polled yet

    // Slot 10 was accepted above and 11 is the first one past the range. The bank does have an
    // entry 11, so its time still being 0, with the clock at 5 s, shows that the tick returned
    // before touching it.
    for (int32_t bad : {-1, 11, 12, 1 << 30}) ps->OnControlTick(bad);
    EXPECT_EQ(calls.slots.size(), 2u);
    EXPECT_EQ(ps->old_samples_bank->last_poll[11].seconds, 0);

    // Without a hook the request is still taken.
    ps->SetWidgetChangeHook(nullptr, nullptr);
    // Slot 4 still has its request from the loop above. Taking it without a hook means that a hook
    // set later is not handed an old request.
    ps->OnControlTick(4);
    EXPECT_EQ(ps->chain_context->redraw_request[4].load(), 0);
}

}  // namespace
