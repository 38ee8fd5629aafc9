// Display histories: bank layout, two-phase growth, display and read
// positions, poll timing, rate changes, the reader/writer protocol under two
// reader threads, the interface preferences and the level history bank.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "dsp/analysis/display_history.h"
#include "support/test_support.h"
#include "dsp/analysis/level_history.h"
#include "dsp/analysis/old_samples.h"
#include "dsp/analysis/old_samples_bank.h"

namespace {

// 48 kHz, factor 1: 6,000 + 28,672 samples.
std::unique_ptr<OldSamples> small_history() { return std::unique_ptr<OldSamples>(new OldSamples(nullptr, 48000, 1, 0)); }

bool ring_is_zero(const OldSamples& h) {
    for (int32_t i = 0; i < h.history_length; ++i)
        if (h.current_samples->data[i] != 0.0f) return false;
    return true;
}

// ---- bank construction ----

TEST(DisplayHistoryBank, BuildsEveryHistoryWithItsLengthAndFactor) {
    OldSamplesBank bank(nullptr, nullptr);
    ASSERT_TRUE(bank.complete);
    const int32_t lengths[32] = {0,      52672, 52672, 52672, 52672, 52672,  52672, 31072, 31072, 31072, 31072,
                                 124672, 124672, 52672, 52672, 52672, 52672, 52672, 124672, 31072, 31072, 52672,
                                 76672,  40672, 76672, 40672, 34672, 34672, 34672, 34672, 34672, 34672};
    for (int32_t n = 1; n <= 31; ++n) {
        SCOPED_TRACE(n);
        OldSamples* h = bank.Member(n);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->history_length, lengths[n]);
        const bool oversampled = n == 12 || n == 18 || n == 22 || n == 24;
        EXPECT_EQ(h->factor, oversampled ? 4 : 1);
        EXPECT_TRUE(ring_is_zero(*h));
    }
    int32_t used = 0;
    for (int32_t k = 0; k < 24; ++k) {
        OldSamples* h = bank.ArraySlot(k);
        EXPECT_EQ(h != nullptr, k < 6 || k >= 10) << k;
        if (h) {
            ++used;
            EXPECT_EQ(h->history_length, 34672);
        }
        EXPECT_EQ(bank.history_array[k] != nullptr, display_array_slot_used(k)) << k;
    }
    EXPECT_EQ(used, 20);
    for (int32_t s = 0; s < 12; ++s) {
        EXPECT_EQ(bank.backlog[s], 0.0f);
        EXPECT_EQ(bank.last_poll[s].seconds, 0);
        EXPECT_EQ(bank.last_poll[s].nanoseconds, 0);
    }
}

TEST(DisplayHistoryBank, PreferencesStartAtTheirDefaults) {
    OldSamplesBank bank(nullptr, nullptr);
    const InterfacePreferences& p = bank.preferences;
    EXPECT_EQ(p.show_tooltips, 1);
    EXPECT_EQ(p.post_amp_limit, 1);
    EXPECT_EQ(p.pending_value, 8.0f);
    EXPECT_EQ(p.active_value, 8);
    EXPECT_EQ(p.warning_condition, 0u);
    for (int32_t k = 0; k < InterfacePreferences::kWarnings; ++k) EXPECT_EQ(p.warning(k), 0u) << kWarningKeys[k];
    EXPECT_STREQ(kWarningKeys[0], "GlobMBRS");
    EXPECT_STREQ(kWarningKeys[28], "GlobLoad");
    EXPECT_STREQ(p.title_info.current, "");
    EXPECT_STREQ(p.title_info.saved, "");
}

TEST(DisplayHistoryBank, SavedTextKeepsThirtyTwoCharactersAndReverts) {
    SavedText t;
    t.SetBoth("0123456789012345678901234567890123456789");
    EXPECT_STREQ(t.current, "01234567890123456789012345678901");
    EXPECT_STREQ(t.saved, "01234567890123456789012345678901");
    EXPECT_FALSE(t.Differs());
    std::strcpy(t.current, "changed");
    EXPECT_TRUE(t.Differs());
    t.Revert();
    EXPECT_STREQ(t.current, "01234567890123456789012345678901");
    std::strcpy(t.current, "new title");
    t.Commit();
    EXPECT_FALSE(t.Differs());
    EXPECT_STREQ(t.saved, "new title");
}

// ---- growth ----

TEST(DisplayHistoryGrowth, NewLengthIsNextMultipleOfSixteenPlusMargin) {
    struct Case {
        int32_t requested;
        int32_t expected;  // 0: no growth
    } cases[] = {{34672, 0}, {40000, 68688}, {40001, 68688}, {39999, 68672}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        auto h = small_history();
        ASSERT_EQ(h->history_length, 34672);
        h->RequestLength(c.requested);
        h->Advance(0);
        if (c.expected == 0) {
            EXPECT_EQ(h->grow_pending, 0);
            EXPECT_EQ(h->retired_samples, nullptr);
            continue;
        }
        EXPECT_EQ(h->grow_pending, 1);
        EXPECT_EQ(h->grown_length, c.expected);
        EXPECT_EQ(h->history_length, 34672);  // until the commit
        h->SetReadPosition(1, 0.0f);
        EXPECT_EQ(h->grow_pending, 0);
        EXPECT_EQ(h->retired_samples, nullptr);
        EXPECT_EQ(h->history_length, c.expected);
    }
}

TEST(DisplayHistoryGrowth, CopyKeepsEveryIndexAgeRelativeToWritePosition) {
    auto h = small_history();
    const int32_t old_len = h->history_length;
    for (int32_t i = 0; i < old_len; ++i) h->Write(static_cast<float>(i + 1));
    for (int32_t i = 0; i < 1000; ++i) h->Write(static_cast<float>(-(i + 1)));  // wraps: write_pos 1000
    ASSERT_EQ(h->write_pos, 1000);
    h->RequestLength(50000);
    h->Advance(0);
    ASSERT_EQ(h->grow_pending, 1);
    const int32_t new_len = h->grown_length;
    const int32_t shift = new_len - old_len;
    const float* d = h->current_samples->data;
    for (int32_t i = 0; i < 1000; ++i) ASSERT_EQ(d[i], static_cast<float>(-(i + 1))) << i;
    for (int32_t i = 1000; i < 1000 + shift; ++i) ASSERT_EQ(d[i], 0.0f) << i;
    for (int32_t k = 1000; k < old_len; ++k) ASSERT_EQ(d[k + shift], static_cast<float>(k + 1)) << k;
}

TEST(DisplayHistoryGrowth, RequestsAreCappedAndNeverStartASecondGrowth) {
    auto h = small_history();
    h->RequestLength(std::numeric_limits<int32_t>::max());
    EXPECT_EQ(h->requested_length.load(), OldSamples::kMaxRequestedLength);
    h->Advance(0);
    ASSERT_EQ(h->grow_pending, 1);
    SampleHolder* first = h->current_samples;
    h->Advance(0);  // still pending: no second growth
    EXPECT_EQ(h->current_samples, first);
    h->SetReadPosition(2, 0.0f);
    EXPECT_EQ(h->history_length, ((OldSamples::kMaxRequestedLength + 16) & ~15) + kHistoryGrowth);
}

TEST(DisplayHistoryGrowth, CommitWaitsForEveryReaderEntry) {
    for (int32_t entry : {0, 5, 13, 23}) {
        for (bool by_flag : {true, false}) {
            SCOPED_TRACE(entry * 10 + by_flag);
            auto h = small_history();
            SampleHolder* held = nullptr;
            if (by_flag)
                h->hold_flags[entry].store(1);
            else
                held = h->HoldRing(entry);
            h->RequestLength(40000);
            h->Advance(0);
            // A poll of any slot leaves the growth pending.
            h->SetReadPosition(1, 0.0f);
            EXPECT_EQ(h->grow_pending, 1);
            EXPECT_EQ(h->history_length, 34672);
            if (by_flag)
                h->hold_flags[entry].store(0);
            else
                h->ReleaseRing(entry, held);
            h->SetReadPosition(1, 0.0f);
            EXPECT_EQ(h->grow_pending, 0);
            EXPECT_EQ(h->history_length, 68688);
        }
    }
}

TEST(DisplayHistoryGrowth, CommitNeverFreesARingInUse) {
    auto h = small_history();
    h->RequestLength(40000);
    h->Advance(0);
    h->reader_busy.store(1);  // a reader that never leaves the data
    h->SetReadPosition(1, 0.0f);
    EXPECT_EQ(h->grow_pending, 1);
    EXPECT_NE(h->retired_samples, nullptr);
    EXPECT_EQ(h->history_length, 34672);
    EXPECT_EQ(h->swapping.load(), 0);
    h->reader_busy.store(0);
    h->SetReadPosition(1, 0.0f);
    EXPECT_EQ(h->history_length, 68688);
}

// ---- positions ----

TEST(DisplayHistoryPositions, DisplayPositionWrapsIntoTheRing) {
    auto h = small_history();  // 34,672
    h->scaled_rate = 1000.0f;
    h->delay = 0.005f;  // 5 samples back
    h->block_write_pos[3] = 0;
    h->Advance(3);
    EXPECT_EQ(h->display_pos, 34672 - 5);
    h->delay = 0.0f;
    h->factor = 4;
    h->fill = 10;
    h->block_write_pos[3] = 34672 - 10;
    h->Advance(3);
    EXPECT_EQ(h->display_pos, 30);
    // A NaN delay reads as no delay rather than an undefined conversion.
    h->factor = 1;
    h->delay = std::numeric_limits<float>::quiet_NaN();
    h->block_write_pos[3] = 77;
    h->Advance(3);
    EXPECT_EQ(h->display_pos, 77);
}

TEST(DisplayHistoryPositions, ReadPositionTrailsTheDisplayByTheBacklog) {
    auto h = small_history();
    h->display_pos = 1000;
    h->scaled_rate = 48000.0f;
    h->SetReadPosition(4, 0.1f);
    EXPECT_EQ(h->read_pos[8], 30872);
    EXPECT_EQ(h->read_pos[9], 30872);
    h->SetReadPosition(4, 0.0f);
    EXPECT_EQ(h->read_pos[8], 1000);
    // q beyond a whole ring: negative position, sign of the dividend.
    h->display_pos = 10;
    h->scaled_rate = 34672.0f + 150.0f;  // x 1 s
    h->SetReadPosition(4, 1.0f);
    EXPECT_EQ(h->read_pos[8], 10 + 34672 - 34822);
    EXPECT_EQ(h->read_pos[7], 0);
}

TEST(DisplayHistoryPositions, ClearDuringACommitKeepsSamplesButResetsMarkers) {
    auto h = small_history();
    h->Write(3.0f);
    h->markers[7] = 12;
    h->swapping.store(1);
    h->Clear();
    EXPECT_EQ(h->current_samples->data[0], 3.0f);
    for (int32_t m : h->markers) EXPECT_EQ(m, -1);
    h->swapping.store(0);
    h->Clear();
    EXPECT_EQ(h->current_samples->data[0], 0.0f);
}

// ---- poll timing ----

timespec g_now;
int fake_clock(timespec* t) {
    *t = g_now;
    return 0;
}

TEST(DisplayPollTiming, BacklogFollowsPushedAudioAgainstTheClock) {
    OldSamplesBank bank(nullptr, nullptr);
    bank.poll_clock = fake_clock;
    g_now = {1000, 500000000};
    bank.Update(1);
    EXPECT_EQ(bank.backlog[1], 0.0f);
    EXPECT_EQ(bank.last_poll[1].seconds, 1000);
    EXPECT_EQ(bank.last_poll[1].nanoseconds, 500000000);
    bank.PushSample(0, 0.1f);
    bank.PushSample(1, 0.1f);
    bank.PushSample(2, 0.1f);
    for (float b : bank.backlog) EXPECT_NEAR(b, 0.3f, 1e-6f);
    g_now = {1000, 600000000};
    bank.Update(1);
    EXPECT_NEAR(bank.backlog[1], 0.19801980f, 1e-6f);
    EXPECT_NEAR(bank.backlog[3], 0.3f, 1e-6f);
}

TEST(DisplayPollTiming, BacklogIsBoundedAndDecayed) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float q;
        float expected;
    } cases[] = {{0.5f, 0.24752475f}, {1.0f, 0.24752475f}, {1.5f, 0.0f}, {-0.2f, 0.0f}, {0.1f, 0.1f * 0.990099f},
                 {nan, 0.24752475f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.q);
        OldSamplesBank bank(nullptr, nullptr);
        bank.poll_clock = fake_clock;
        g_now = {50, 0};
        bank.last_poll[2] = {50, 0};  // no time passes
        bank.backlog[2] = c.q;
        bank.Update(2);
        EXPECT_NEAR(bank.backlog[2], c.expected, 1e-7f);
    }
}

TEST(DisplayPollTiming, PollOfSlotEightMovesSlotsEightAndNine) {
    OldSamplesBank bank(nullptr, nullptr);
    bank.poll_clock = fake_clock;
    g_now = {7, 0};
    bank.SetRates(48000.0f, 48000.0f, 192000.0f, 48000.0f, 48000.0f);
    bank.ForEachHistory([](OldSamples* h) {
        h->block_write_pos[0] = 500;
        std::fill(std::begin(h->read_pos), std::end(h->read_pos), -7);
    });
    bank.PushSample(0, 0.0f);
    bank.Update(8);
    bank.ForEachHistory([](OldSamples* h) {
        for (int32_t e = 0; e < 24; ++e) EXPECT_EQ(h->read_pos[e], (e >= 16 && e < 20) ? 500 : -7) << e;
    });
    for (int32_t s = 0; s < 12; ++s) EXPECT_EQ(bank.last_poll[s].seconds, s == 8 ? 7 : 0);
    bank.Update(11);  // out of range: ignored
    EXPECT_EQ(bank.last_poll[11].seconds, 0);
}

// ---- rate set-up ----

std::vector<bool> cleared_after(OldSamplesBank& bank, auto&& change) {
    // Straight into the ring, marked as its writers mark it (a ring never
    // written is all zero and its clear skips it).
    bank.ForEachHistory([](OldSamples* h) {
        h->current_samples->data[0] = 1.0f;
        h->ring_written.store(1);
    });
    change();
    std::vector<bool> out;
    bank.ForEachHistory([&](OldSamples* h) { out.push_back(h->current_samples->data[0] == 0.0f); });
    return out;
}

TEST(DisplayHistoryRates, OnlyHistoriesWhoseRateChangesAreCleared) {
    OldSamplesBank bank(nullptr, nullptr);
    bank.SetRates(1000.0f, 48000.0f, 192000.0f, 96000.0f, 1000.0f);
    EXPECT_EQ(bank.Member(18)->scaled_rate, 4.0f * 192000.0f);
    EXPECT_EQ(bank.Member(11)->scaled_rate, 96000.0f);
    for (bool c : cleared_after(bank, [&] { bank.SetRates(1000.0f, 48000.0f, 192000.0f, 96000.0f, 1000.0f); }))
        EXPECT_FALSE(c);
    const auto c = cleared_after(bank, [&] { bank.SetRates(1000.0f, 44100.0f, 192000.0f, 96000.0f, 1000.0f); });
    ASSERT_EQ(c.size(), 51u);
    for (int32_t n = 1; n <= 31; ++n) {
        const bool input = (n <= 10) || (n >= 14 && n <= 17) || (n >= 22 && n <= 25);
        EXPECT_EQ(c[n - 1], input) << n;
    }
    for (size_t i = 31; i < c.size(); ++i) EXPECT_FALSE(c[i]);
    EXPECT_EQ(bank.Member(22)->scaled_rate, 4.0f * 44100.0f);
}

TEST(DisplayHistoryRates, NanRateClearsEveryTime) {
    OldSamplesBank bank(nullptr, nullptr);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    bank.SetRates(1000.0f, 48000.0f, 192000.0f, 96000.0f, nan);
    for (int round = 0; round < 2; ++round) {
        const auto c = cleared_after(bank, [&] { bank.SetRates(1000.0f, 48000.0f, 192000.0f, 96000.0f, nan); });
        for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i], i >= 31) << i;
    }
    // A NaN rate never reaches a read position as an undefined conversion.
    bank.PushSample(0, 0.01f);
    bank.Update(1);
    EXPECT_GE(bank.ArraySlot(0)->read_pos[2], -34672);
}

TEST(DisplayHistoryRates, RateChangeDuringACommitKeepsSamples) {
    OldSamplesBank bank(nullptr, nullptr);
    OldSamples* h = bank.ArraySlot(4);
    h->current_samples->data[5] = 2.0f;
    h->markers[0] = 3;
    h->swapping.store(1);
    bank.SetRates(0.0f, 0.0f, 0.0f, 0.0f, 32000.0f);
    h->swapping.store(0);
    EXPECT_EQ(h->rate, 32000.0f);
    EXPECT_EQ(h->current_samples->data[5], 2.0f);
    EXPECT_EQ(h->markers[0], -1);
}

// ---- one writer, two readers ----

TEST(DisplayHistoryThreads, ReadersWhileTheWriterGrowsTheRing) {
    auto h = small_history();
    h->scaled_rate = 48000.0f;
    constexpr int32_t kBlocks = 600;
    constexpr int32_t kBlock = 256;
    std::atomic<bool> done{false};
    std::atomic<int64_t> written{0};

    std::thread writer([&] {
        float counter = 0.0f;
        for (int32_t b = 0; b < kBlocks; ++b) {
            for (int32_t i = 0; i < kBlock; ++i) h->Write(counter += 1.0f);
            h->MarkBlock(b);
            written.store(static_cast<int64_t>(counter));
            if (b % 100 == 50) h->RequestLength(h->requested_length.load() + 40000 + b);
            h->Advance(b);
        }
        done.store(true);
    });
    auto reader = [&](int32_t slot) {
        std::vector<float> buf(4096);
        bool bad = false;
        while (!done.load() && !bad) {
            h->SetReadPosition(slot, 0.01f);
            const int32_t entry = 2 * slot;
            SampleHolder* ring = h->HoldRing(entry);
            const int32_t end = std::atomic_ref<int32_t>(h->read_pos[entry]).load();
            const int32_t n = h->ReadRing(ring, end, static_cast<int32_t>(buf.size()), buf.data());
            h->ReleaseRing(entry, ring);
            const float limit = static_cast<float>(written.load() + kBlock);
            for (int32_t i = 0; i < n; ++i)
                if (!(buf[i] >= 0.0f && buf[i] <= limit)) bad = true;
        }
        EXPECT_FALSE(bad);
    };
    std::thread r1(reader, 1), r2(reader, 10);
    writer.join();
    r1.join();
    r2.join();
    h->SetReadPosition(1, 0.0f);  // commits the last growth
    EXPECT_EQ(h->grow_pending, 0);
    EXPECT_EQ(h->retired_samples, nullptr);
    EXPECT_GT(h->history_length, 34672);
    EXPECT_EQ(h->history_length % 16, kHistoryGrowth % 16);
}

// ---- the engine's taps ----

// The bank attaches its display histories to the engine's taps: every engine
// history reaches its member; the ring-1 mono and composite histories reach
// the oversampled members 12 and 18.
TEST(DisplayHistoryTaps, EngineHistoriesReachTheirMembers) {
    OldSamplesBank bank(nullptr, nullptr);
    ASSERT_TRUE(bank.complete);
    EXPECT_EQ(bank.taps.bank, &bank);
    const struct {
        int32_t id;
        int32_t member;
    } cases[] = {
        {kHistInputLeft, 1},       {kHistInputRight, 2},       {kHistProcessedALeft, 3},
        {kHistProcessedARight, 4}, {kHistProcessedBLeft, 5},   {kHistProcessedBRight, 6},
        {kHistTiltInput, 9},       {kHistTiltOutput, 7},       {kHistRing1Left, 11},
        {kHistRing1Right, 13},     {kHistOutputLeft, 14},      {kHistOutputRight, 15},
        {kHistOutputMono, 21},     {kHistRing3Left, 16},       {kHistRing3Right, 17},
        {kHistCollectTiltInput, 10}, {kHistCollectTiltOutput, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bank.taps.history[c.id], bank.Member(c.member)) << c.id;
        EXPECT_EQ(bank.Member(c.member)->factor, 1) << c.member;  // written one sample per sample
    }
    EXPECT_EQ(bank.taps.history[kHistRing1Mono], bank.Member(12));
    EXPECT_EQ(bank.taps.history[kHistComposite], bank.Member(18));
    EXPECT_EQ(bank.Member(12)->factor, 4);
    EXPECT_EQ(bank.Member(18)->factor, 4);
}

// After a collected block the bank takes the audio entry's block marks into
// its input rings, sets the display delays and advances every history: the
// input histories show the present `input_delay` behind their mark.
TEST(DisplayHistoryTaps, CollectedBlockPlacesTheDisplayBehindTheMarks) {
    OldSamplesBank bank(nullptr, nullptr);
    bank.SetRates(48000.0f, 48000.0f, 192000.0f, 48000.0f, 48000.0f);
    for (int32_t id = 0; id < kEntryHistoryCount; ++id) bank.taps.block_marks[id][3] = 1000 + 10 * id;
    bank.CollectedBlock(3, 0.1f, 0.01f, 0.005f);

    OldSamples* in = bank.Member(1);
    EXPECT_EQ(in->block_write_pos[3], 1000);
    EXPECT_EQ(bank.Member(7)->block_write_pos[3], 1070);  // kHistTiltOutput
    for (int32_t n = 1; n <= 6; ++n) EXPECT_EQ(bank.Member(n)->delay, 0.01f) << n;
    EXPECT_EQ(bank.Member(21)->delay, 0.005f);
    EXPECT_EQ(bank.ArraySlot(20)->delay, 0.005f);
    EXPECT_EQ(bank.Member(14)->delay, 0.0f);
    EXPECT_EQ(in->display_pos, 1000 - 480);
    // 480 samples before position 10 wrap to the ring's end.
    bank.taps.block_marks[kHistInputLeft][4] = 10;
    bank.CollectedBlock(4, 0.1f, 0.01f, 0.005f);
    EXPECT_EQ(in->display_pos, 10 - 480 + in->history_length);
    for (float b : bank.backlog) EXPECT_FLOAT_EQ(b, 0.2f);
}

// The audio entry writes an input history on its own thread while the
// collect thread advances the bank (growing that history on a display's
// request) and a display polls and reads it: the reader only ever sees
// samples that were written, and every growth is committed in the end.
TEST(DisplayHistoryThreads, EntryWriterCollectAdvanceAndPollerOnThreeThreads) {
    OldSamplesBank bank(nullptr, nullptr);
    bank.SetRates(48000.0f, 48000.0f, 48000.0f, 48000.0f, 48000.0f);
    OldSamples* h = bank.taps.history[kHistInputLeft];
    ASSERT_NE(h, nullptr);
    const int32_t initial = h->history_length;
    constexpr int32_t kBlocks = 300;
    constexpr int32_t kBlock = 512;
    std::atomic<int32_t> blocks_written{0};
    std::atomic<bool> done{false};

    std::thread entry([&] {  // one sample at a time, as the audio entry does
        float counter = 0.0f;
        for (int32_t b = 0; b < kBlocks; ++b) {
            for (int32_t i = 0; i < kBlock; ++i) h->Write(counter += 1.0f);
            blocks_written.store(b + 1);
        }
    });
    std::thread collect([&] {
        int32_t seen = 0;
        int32_t next_growth = 30;  // a growth request every 60 blocks, even when blocks are skipped
        while (seen < kBlocks) {
            const int32_t now = blocks_written.load();
            if (now == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = now;
            if (seen >= next_growth) {
                h->RequestLength(std::max(h->requested_length.load(), std::atomic_ref<int32_t>(h->history_length).load()) + 30000);
                next_growth = seen + 60;
            }
            bank.PushSample(seen & 7, kBlock / 48000.0f);
        }
        done.store(true);
    });
    std::thread poller([&] {
        std::vector<float> buf(2048);
        bool bad = false;
        while (!done.load() && !bad) {
            bank.Update(1);
            SampleHolder* ring = h->HoldRing(2);
            const int32_t end = std::atomic_ref<int32_t>(h->read_pos[2]).load();
            const int32_t n = h->ReadRing(ring, end, static_cast<int32_t>(buf.size()), buf.data());
            h->ReleaseRing(2, ring);
            const float limit = static_cast<float>((blocks_written.load() + 1) * kBlock);
            for (int32_t i = 0; i < n; ++i)
                if (!(buf[i] >= 0.0f && buf[i] <= limit)) bad = true;
        }
        EXPECT_FALSE(bad);
    });
    entry.join();
    collect.join();
    poller.join();
    // When the collect thread saw the blocks late (one core), the request may
    // have come after its last block: one more block begins the growth and a
    // poll commits it.
    bank.PushSample(0, kBlock / 48000.0f);
    bank.Update(1);
    EXPECT_EQ(h->grow_pending, 0);
    EXPECT_GT(h->history_length, initial);
    // Writes that met a growth or a commit may have been dropped; from here on
    // the grown ring takes every sample where a reader expects it.
    for (int32_t i = 0; i < 100; ++i) h->Write(-1.0f - static_cast<float>(i));
    std::vector<float> last(100);
    SampleHolder* ring = h->HoldRing(0);
    ASSERT_EQ(h->ReadRing(ring, h->write_pos, 100, last.data()), 100);
    h->ReleaseRing(0, ring);
    for (int32_t i = 0; i < 100; ++i) EXPECT_EQ(last[i], -1.0f - static_cast<float>(i)) << i;
}

// ---- the four-times oversampling writer ----

namespace {

// An oversampled history as the bank builds member 12: factor argument 4, then
// factor 4 and a cleared ring.
std::unique_ptr<OldSamples> oversampled_history() {
    std::unique_ptr<OldSamples> h(new OldSamples(nullptr, 192000, 4, 0));
    h->factor = 4;
    h->Clear();
    return h;
}

// `count` ring samples ending just before the write position.
std::vector<float> newest_ring(OldSamples& h, int32_t count) {
    std::vector<float> out(count);
    SampleHolder* ring = h.HoldRing(0);
    out.resize(h.ReadRing(ring, h.write_pos, count, out.data()));
    h.ReleaseRing(0, ring);
    return out;
}

// A band-limited test signal at continuous input time t (in samples of a
// 48 kHz stream): three tones up to 0.4 of the sample rate.
double test_signal(double t) {
    constexpr double kTwoPi = 6.283185307179586;
    return 0.5 * std::sin(kTwoPi * 1000.0 / 48000.0 * t + 0.3) + 0.3 * std::sin(kTwoPi * 7000.0 / 48000.0 * t + 1.1) +
           0.15 * std::sin(kTwoPi * 19000.0 / 48000.0 * t + 2.0);
}

}  // namespace

// Whatever the chunking of the input, the ring holds the signal at four
// times its rate: ring sample j before the write position is the signal at
// input time (samples in - fill) - j / 4, computed here in double. The writer
// holds back exactly `fill` input samples, 32 .. 255, and the write position
// counts 896 ring samples per 224 input samples after a 32-sample lead-in.
TEST(DisplayHistoryOversampling, RingHoldsTheInputAtFourTimesItsRate) {
    constexpr int32_t kInput = 48000;
    std::vector<float> input(kInput);
    for (int32_t n = 0; n < kInput; ++n) input[n] = static_cast<float>(test_signal(n));
    std::vector<float> reference;
    for (int32_t chunk : {1, 7, 224, 256, 1000, kInput}) {
        SCOPED_TRACE(chunk);
        auto h = oversampled_history();
        for (int32_t n = 0; n < kInput; n += chunk) {
            const int32_t c = std::min(chunk, kInput - n);
            if (c == 1) {
                h->Write(input[n]);
            } else {
                h->WriteBlock(input.data() + n, c);
            }
        }
        ASSERT_GE(h->fill, OldSamples::kOvOverlap);
        ASSERT_LT(h->fill, OldSamples::kOvBlock);
        const int64_t ring_total = 4LL * (kInput + OldSamples::kOvOverlap - h->fill);
        EXPECT_EQ(ring_total % 896, 0);
        EXPECT_EQ(h->write_pos + static_cast<int64_t>(h->wrap_count) * h->history_length, ring_total);

        constexpr int32_t kCount = 4 * 8000;
        const std::vector<float> got = newest_ring(*h, kCount);
        ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
        const double end = static_cast<double>(kInput - h->fill);
        double worst = 0.0;
        for (int32_t k = 0; k < kCount; ++k) {
            const double t = end - static_cast<double>(kCount - k) / 4.0;
            worst = std::max(worst, std::abs(static_cast<double>(got[k]) - test_signal(t)));
        }
        EXPECT_LT(worst, 1e-3);  // about -60 dB of the signal, with a tone at 0.4 of the rate
        // Every fourth ring sample is an input sample.
        for (int32_t k = kCount % 4; k < kCount; k += 4) {
            const int64_t n = static_cast<int64_t>(end) - (kCount - k) / 4;
            ASSERT_NEAR(got[k], input[n], 2e-3) << k;
        }
        // The chunking changes nothing.
        if (reference.empty()) {
            reference = got;
        } else {
            EXPECT_EQ(got, reference);
        }
    }
}

// Silence stays exactly zero, DC stays at its level, a full-scale square
// wave stays finite and within its band-limited overshoot. (The stream's
// start is a step from the lead-in's silence, whose interpolation rings over
// the first block; the levels are checked after it.)
TEST(DisplayHistoryOversampling, SilenceDcAndSquareStayFiniteAndInRange) {
    const struct {
        const char* name;
        float (*signal)(int32_t n);
        float low, high;
    } cases[] = {
        {"silence", [](int32_t) { return 0.0f; }, 0.0f, 0.0f},
        {"dc", [](int32_t) { return 1.0f; }, 1.0f - 5e-4f, 1.0f + 5e-4f},
        {"square", [](int32_t n) { return (n / 40) % 2 ? -1.0f : 1.0f; }, -1.3f, 1.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = oversampled_history();
        std::vector<float> block(1000);
        for (int32_t b = 0; b < 10; ++b) {
            for (int32_t i = 0; i < 1000; ++i) block[i] = c.signal(1000 * b + i);
            h->WriteBlock(block.data(), 1000);
        }
        const int32_t written = h->write_pos;
        const std::vector<float> got = newest_ring(*h, written);
        for (int32_t k = 0; k < written; ++k) {
            ASSERT_TRUE(std::isfinite(got[k])) << k;
            if (k < 2 * 896) continue;
            ASSERT_GE(got[k], c.low) << k;
            ASSERT_LE(got[k], c.high) << k;
        }
        EXPECT_NEAR(got[0], 0.0f, 1e-6f);
    }
}

// The first input sample is not lost under a fade-in: after a lead-in of 32
// silent input samples (128 ring samples) an impulse at the stream's start
// lands on ring sample 128, and every fourth ring sample after it is the
// next (zero) input sample.
TEST(DisplayHistoryOversampling, FirstSampleLandsAfterTheLeadIn) {
    auto h = oversampled_history();
    std::vector<float> input(600, 0.0f);
    input[0] = 1.0f;
    h->WriteBlock(input.data(), 600);
    const std::vector<float> got = newest_ring(*h, h->write_pos);
    ASSERT_GE(got.size(), 1000u);
    for (int32_t k = 0; k < 128; k += 4) EXPECT_NEAR(got[k], 0.0f, 1e-5f) << k;
    EXPECT_NEAR(got[128], 1.0f, 1e-5f);
    for (int32_t k = 132; k < static_cast<int32_t>(got.size()); k += 4) EXPECT_NEAR(got[k], 0.0f, 1e-5f) << k;
    // Between the samples the band-limited pulse: sin(pi x) / (pi x) at x = 1/2.
    EXPECT_NEAR(got[130], 2.0 / 3.14159265, 0.02);
}

// A history built without the oversampling buffers but set to factor 4
// holds each sample for four ring samples instead of touching missing
// buffers.
TEST(DisplayHistoryOversampling, HistoryWithoutBuffersHoldsEachSample) {
    auto h = small_history();
    h->factor = 4;
    const float v[3] = {1.0f, -2.0f, 3.0f};
    h->WriteBlock(v, 3);
    const std::vector<float> got = newest_ring(*h, 12);
    const std::vector<float> want = {1, 1, 1, 1, -2, -2, -2, -2, 3, 3, 3, 3};
    EXPECT_EQ(got, want);
}

// The collect thread writes the oversampled history block by block while it
// advances the bank and grows the ring on a display's request, and a display
// polls and reads: the writer's busy count keeps every commit off the ring
// it writes, so a reader only ever sees the written level (or zeros of a
// grown ring), and the growths are committed in the end.
TEST(DisplayHistoryThreads, OversampledWriterCollectAndPollerOnThreeThreads) {
    OldSamplesBank bank(nullptr, nullptr);
    bank.SetRates(48000.0f, 48000.0f, 48000.0f, 48000.0f, 48000.0f);
    OldSamples* h = bank.taps.history[kHistRing1Mono];
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->factor, 4);
    const int32_t initial = h->history_length;
    constexpr int32_t kBlocks = 300;
    constexpr int32_t kBlock = 1000;
    std::atomic<int32_t> blocks_written{0};
    std::atomic<bool> done{false};

    std::thread writer([&] {  // the collect routine's writes, a block at a time
        // A smooth rise to 0.75 over the first block, so that the
        // interpolation does not ring above the level.
        std::vector<float> block(kBlock);
        for (int32_t i = 0; i < kBlock; ++i)
            block[i] = 0.75f * 0.5f * (1.0f - std::cos(3.14159265f * static_cast<float>(i) / kBlock));
        for (int32_t b = 0; b < kBlocks; ++b) {
            h->WriteBlock(block.data(), kBlock);
            h->MarkBlock(b);
            blocks_written.store(b + 1);
            std::fill(block.begin(), block.end(), 0.75f);
        }
    });
    std::thread collect([&] {
        int32_t seen = 0;
        int32_t next_growth = 20;
        while (seen < kBlocks) {
            const int32_t now = blocks_written.load();
            if (now == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = now;
            if (seen >= next_growth) {
                h->RequestLength(std::max(h->requested_length.load(), std::atomic_ref<int32_t>(h->history_length).load()) + 60000);
                next_growth = seen + 50;
            }
            bank.PushSample(seen & 7, kBlock / 48000.0f);
        }
        done.store(true);
    });
    std::thread poller([&] {
        std::vector<float> buf(8192);
        bool bad = false;
        while (!done.load() && !bad) {
            bank.Update(1);
            SampleHolder* ring = h->HoldRing(2);
            const int32_t end = std::atomic_ref<int32_t>(h->read_pos[2]).load();
            const int32_t n = h->ReadRing(ring, end, static_cast<int32_t>(buf.size()), buf.data());
            h->ReleaseRing(2, ring);
            for (int32_t i = 0; i < n; ++i)
                if (!(buf[i] >= -1e-3f && buf[i] <= 0.751f)) bad = true;
        }
        EXPECT_FALSE(bad);
    });
    writer.join();
    collect.join();
    poller.join();
    bank.PushSample(0, kBlock / 48000.0f);
    bank.Update(1);
    EXPECT_EQ(h->grow_pending, 0);
    EXPECT_GT(h->history_length, initial);
    // From here on the grown ring takes every block where a reader expects it.
    std::vector<float> block(kBlock, 0.5f);
    for (int32_t b = 0; b < 4; ++b) h->WriteBlock(block.data(), kBlock);
    const std::vector<float> last = newest_ring(*h, 2000);
    ASSERT_EQ(last.size(), 2000u);
    for (int32_t k = 0; k < 2000; ++k) ASSERT_NEAR(last[k], 0.5f, 5e-4f) << k;
}

// ---- level histories ----

TEST(LevelHistoryBankTest, InitLeavesEveryRecordEmptyAndTouchesNothingElse) {
    struct Guarded {
        uint64_t head[8];
        LevelHistoryBank bank;
        uint64_t tail[8];
    };
    auto g = std::make_unique<Guarded>();
    std::memset(static_cast<void*>(g.get()), 0xA5, sizeof(Guarded));
    g->bank.Init();
    for (uint64_t w : g->head) EXPECT_EQ(w, 0xA5A5A5A5A5A5A5A5ull);
    for (uint64_t w : g->tail) EXPECT_EQ(w, 0xA5A5A5A5A5A5A5A5ull);
    for (int32_t r : {0, 1, 200, 377}) {
        SCOPED_TRACE(r);
        const LevelHistory& h = g->bank.histories[r];
        EXPECT_EQ(h.mark, -1.0f);
        EXPECT_EQ(h.entry_seconds, 0.0f);
        EXPECT_EQ(h.history_pos, 0);
        EXPECT_EQ(h.written, 0);
        for (int32_t c : h.reader_pos) EXPECT_EQ(c, 0);
        for (const auto& t : h.traces)
            for (float v : t) ASSERT_EQ(v, 0.0f);
    }
    LevelHistory one;
    std::memset(static_cast<void*>(&one), 0x5A, sizeof one);
    LevelHistory::Init(&one);
    EXPECT_EQ(std::memcmp(&one, &g->bank.histories[5], sizeof one), 0);
}

// The marks are kept XOR the bits of -1.0f: zero bytes read -1.0f, and any
// value written reads back bit for bit.
TEST(LevelHistoryBankTest, MarksReadMinusOneFromZeroBytesAndKeepEveryValue) {
    LevelHistory h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(h.mark)), std::bit_cast<uint32_t>(-1.0f));
    const uint32_t values[] = {0x00000000u, 0x80000000u, 0xBF800000u, 0x3F800000u, 0x7F800000u,
                               0xFF800000u, 0x7FC00001u, 0xFFBFFFFFu, 0x00000001u, 0x3BFFFFFFu};
    for (uint32_t bits : values) {
        SCOPED_TRACE(bits);
        h.mark = std::bit_cast<float>(bits);
        EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(h.mark)), bits);
    }
    h.mark = -1.0f;
    EXPECT_TRUE(kvtest::all_zero_bytes(h));
}

TEST(LevelHistoryBankTest, TracesHoldTheLevelsOfTheLast1500Entries) {
    // Peak and RMS levels (dB) of 10 ms entries of a sine whose amplitude
    // rises 0.01 dB per entry, computed here in double.
    constexpr int32_t kEntries = 1600;
    constexpr int32_t kPerEntry = 480;
    auto bank = std::make_unique<LevelHistoryBank>();
    bank->Init();
    LevelHistory& h = bank->histories[12];
    std::vector<double> peak_db(kEntries), rms_db(kEntries);
    double phase = 0.0;
    for (int32_t e = 0; e < kEntries; ++e) {
        const double amp = std::pow(10.0, (-40.0 + 0.01 * e) / 20.0);
        double peak = 0.0, sq = 0.0;
        float block[kPerEntry];
        for (int32_t i = 0; i < kPerEntry; ++i) {
            block[i] = static_cast<float>(amp * std::sin(phase));
            phase += 2.0 * M_PI * 997.0 / 48000.0;
        }
        for (float x : block) {
            peak = std::max(peak, std::fabs(static_cast<double>(x)));
            sq += static_cast<double>(x) * x;
        }
        peak_db[e] = 20.0 * std::log10(peak);
        rms_db[e] = 10.0 * std::log10(sq / kPerEntry);
        const float values[4] = {static_cast<float>(peak_db[e]), static_cast<float>(rms_db[e]),
                                 e == 5 ? std::numeric_limits<float>::quiet_NaN() : 0.0f, 1.0f};
        h.Append(values, 0.01f);
    }
    EXPECT_EQ(h.history_pos, kEntries % LevelHistory::kEntries);
    EXPECT_EQ(h.entry_seconds, 0.01f);
    for (int32_t age = 0; age < LevelHistory::kEntries; ++age) {
        const int32_t e = kEntries - 1 - age;
        ASSERT_NEAR(h.Newest(0, age), peak_db[e], 1e-4) << age;
        ASSERT_NEAR(h.Newest(1, age), rms_db[e], 1e-4) << age;
        // The RMS of a sine sits 3.01 dB under its peak.
        ASSERT_NEAR(h.Newest(0, age) - h.Newest(1, age), 3.0103, 0.02) << age;
    }
    // The neighbours are untouched; a NaN value was stored as 0.
    EXPECT_EQ(bank->histories[11].history_pos, 0);
    EXPECT_EQ(bank->histories[13].traces[0][0], 0.0f);
    for (float v : h.traces[2]) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
