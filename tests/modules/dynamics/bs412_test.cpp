// Multiplex-power controller: the collected 60-second history, the gain law,
// the hand-over between the collect thread and the processing thread, and an
// end-to-end check against an independent composite-power meter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstring>
#include <functional>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"
#include "runtime/aligned_alloc.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/bs412_detector_runs.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "runtime/spin_wait.h"
#include "support/allocation_counter.h"
#include "support/bs412_controller_view.h"
#include "support/channel_thread.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Fixture {
    Bs412Settings settings;
    std::unique_ptr<Bs412Controller> ctl;
    explicit Fixture(float rate) {
        settings.collectedRate = rate;
        settings.referenceLevel = bs412_reference_level(settings.targetLevel);
        ctl.reset(new Bs412Controller(&settings));
    }
    void Feed(float L, float R, int32_t count) {
        for (int32_t i = 0; i < count; i++) ctl->AccumulateInputPower(L, R);
    }
};

BlockFormat MakeBlock(int32_t length, float rate, int32_t overlap = 0) {
    BlockFormat b;
    b.length = length;
    b.overlap = overlap;
    b.log2_size = static_cast<int32_t>(std::lround(std::log2(length)));
    b.rate = rate;
    b.hop = length - overlap;
    return b;
}

}  // namespace

// ---------------------------------------------------------------- collect side

TEST(Bs412Accumulate, SampleClampingAndPowerTable) {
    struct Case {
        float L, R;
        double p;  // expected power of one pair
    };
    const double full = 32767.0 * 32767.0;
    const double lim = 32768.0;
    const Case cases[] = {
        {32767.0f, 32767.0f, full},                    // mid only
        {32767.0f, -32767.0f, full / 2.0},             // side at half amplitude
        {5e8f, 0.0f, 0.0},                             // left out of range counts as 0
        {kNaN, 0.0f, 0.0},                             // left non-number counts as 0
        {0.0f, 40000.0f, 32767.0 * 32767.0 * 0.375},   // right clamped to 32767
        {0.0f, kNaN, lim * lim * 0.375},               // right non-number: -32768
        {-1e6f, 0.0f, lim * lim * 0.375},              // left clamped to -32768
    };
    for (const Case& c : cases) {
        Fixture f(48000.0f);
        f.Feed(c.L, c.R, 256);
        ASSERT_EQ(f.ctl->RingLength(), 11250);
        const double got = static_cast<double>(f.ctl->RawEntry(0));
        EXPECT_NEAR(got, 256.0 * c.p, 256.0 * c.p * 1e-6 + 1.0) << c.L << " " << c.R;
        EXPECT_EQ(f.ctl->RawEnergySum(), f.ctl->RawEntry(0));
    }
}

TEST(Bs412Accumulate, RingLengthFollowsCollectedRate) {
    const struct {
        float rate;
        int32_t n;
    } cases[] = {{44100.0f, 10336}, {48000.0f, 11250}, {192000.0f, 45000}, {32000.0f, 7500}};
    for (const auto& c : cases) {
        Fixture f(c.rate);
        f.Feed(100.0f, 100.0f, 256);
        EXPECT_EQ(f.ctl->RingLength(), c.n) << c.rate;
    }
}

TEST(Bs412Accumulate, UnsetOrOversizedRateDropsTheEntry) {
    // A rate of -1 (before the rate set-up) gives no ring entry: the closed
    // entry is dropped without touching the rings (no modulo by zero).
    for (float rate : {-1.0f, 0.0f, kNaN, 400000.0f}) {
        Fixture f(rate);
        f.Feed(1000.0f, 1000.0f, 1024);
        EXPECT_EQ(f.ctl->RingLength(), -1) << rate;
        EXPECT_EQ(f.ctl->RawEnergySum(), 0) << rate;
    }
}

TEST(Bs412Accumulate, UnityRingDividesByTheSquaredGainWithAFloor) {
    const struct {
        float gain;
        double divisor;
    } cases[] = {{1.0f, 1.0}, {0.5f, 0.25}, {0.01f, 0.001}, {0.0f, 0.001}, {kNaN, 0.001}};
    for (const auto& c : cases) {
        Fixture f(48000.0f);
        f.ctl->SetGain(c.gain);
        f.Feed(1000.0f, 0.0f, 256);
        const double raw = static_cast<double>(f.ctl->RawEntry(0));
        ASSERT_GT(raw, 0.0);
        EXPECT_NEAR(static_cast<double>(f.ctl->UnityEntry(0)), raw / c.divisor, raw / c.divisor * 1e-6 + 1.0)
            << c.gain;
    }
}

TEST(Bs412Accumulate, WindowSumsStayExactOverManyWraps) {
    // A low rate keeps the ring short so that it wraps many times; every window
    // sum must equal a brute-force sum of its newest n >> k entries.
    Fixture f(1200.0f);  // n = trunc((72000 + 128) / 256) = 281
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(0.0f, 30000.0f);
    for (int32_t block = 0; block < 4000; block++) {
        const float a = level(rng), b = level(rng);
        f.Feed(a, b, 256);
    }
    const int32_t n = f.ctl->RingLength();
    ASSERT_EQ(n, 281);
    // Entry written last is just before the write position; the write
    // position is block count modulo n.
    const int32_t pos = 4000 % n;
    int64_t raw_sum = 0;
    for (int32_t i = 0; i < n; i++) raw_sum += f.ctl->RawEntry(i);
    EXPECT_EQ(f.ctl->RawEnergySum(), raw_sum);
    for (int32_t k = 0; k < 8; k++) {
        int64_t s = 0;
        for (int32_t j = 1; j <= (n >> k); j++) s += f.ctl->UnityEntry((pos - j + n) % n);
        EXPECT_EQ(f.ctl->WindowEnergy(k), s) << k;
    }
}

// ---------------------------------------------------------------- gain law

TEST(Bs412GainLaw, NoHistoryOrRefusedHopLeavesTheBlockAlone) {
    Fixture f(48000.0f);
    f.ctl->SetReference(f.settings.referenceLevel);
    std::vector<float> pairs(2 * 2048, 20000.0f);
    // Before the first closed entry.
    f.ctl->BlockStatistics(MakeBlock(2048, 48000.0f), pairs.data());
    for (float x : pairs) ASSERT_EQ(x, 20000.0f);
    EXPECT_EQ(f.ctl->Gain(), 1.0f);
    // With a history, a hop longer than a minute gives no block ring entry.
    f.Feed(1000.0f, 1000.0f, 512);
    f.ctl->BlockStatistics(MakeBlock(2048, 48000.0f), pairs.data());  // takes the rate once
    f.Feed(1000.0f, 1000.0f, 512);
    std::vector<float> again(2 * 2048, 20000.0f);
    f.ctl->BlockStatistics(MakeBlock(2048, 20.0f), again.data());  // 20 Hz: o = trunc(1200/2048) = 0
    f.Feed(1000.0f, 1000.0f, 512);
    f.ctl->BlockStatistics(MakeBlock(2048, 20.0f), again.data());
    for (float x : again) ASSERT_EQ(x, 20000.0f);
}

TEST(Bs412GainLaw, SilenceKeepsUnityAndFullScaleStaysFiniteAboveTheFloor) {
    Fixture f(48000.0f);
    f.ctl->SetReference(f.settings.referenceLevel);
    const BlockFormat blk = MakeBlock(2048, 48000.0f);
    std::vector<float> pairs(2 * 2048, 0.0f);
    for (int32_t b = 0; b < 40; b++) {
        f.Feed(0.0f, 0.0f, 2048);
        std::fill(pairs.begin(), pairs.end(), 0.0f);
        f.ctl->BlockStatistics(blk, pairs.data());
        // The trials that add coming blocks at the level factor take a few
        // hundredths of a dB even from silence; the gain never rises above 1.
        ASSERT_LE(f.ctl->Gain(), 1.0f);
        ASSERT_GE(f.ctl->Gain(), 0.99f);
    }
    // Full-scale square, DC and non-numbers: the gain stays finite, >= 0.001.
    for (int32_t b = 0; b < 400; b++) {
        for (int32_t i = 0; i < 2048; i++) {
            const float x = (b % 3 == 0) ? ((i & 64) ? 32767.0f : -32768.0f) : 32767.0f;
            pairs[2 * i] = x;
            pairs[2 * i + 1] = (b % 7 == 0 && i == 5) ? kNaN : -x;
        }
        f.ctl->BlockStatistics(blk, pairs.data());
        for (int32_t i = 0; i < 2048; i++) f.ctl->AccumulateInputPower(pairs[2 * i], pairs[2 * i + 1]);
        const float g = f.ctl->Gain();
        ASSERT_TRUE(std::isfinite(g));
        ASSERT_GE(g, 0.001f);
        ASSERT_LE(g, 1.0f);
    }
    EXPECT_LT(f.ctl->Gain(), 1.0f);  // a minute-long over-limit stream is pulled down
}

// A cold start on steady programme: the gain law takes the gain that holds
// the output at the reference within its first seconds, instead of starting
// at 1 and settling over half a minute; programme under it keeps unity gain;
// and the power over every 60 s window (the seconds before the start silent)
// stays at or under the target.
TEST(Bs412GainLaw, AColdStartTakesItsGainFromTheFirstProgramme) {
    struct Case {
        const char* name;
        float rms;        // of each channel, full scale 32,768
        bool held_down;   // above the level where the law stops rising
    } cases[] = {{"loud", 16000.0f, true}, {"at the reference", 7000.0f, true}, {"quiet", 1500.0f, false}};
    constexpr int32_t kN = 2048;
    constexpr int32_t kPerSecond = 48000 / kN;  // 23 blocks
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(48000.0f);
        f.ctl->SetReference(f.settings.referenceLevel);
        const double ref = f.settings.referenceLevel;
        const BlockFormat blk = MakeBlock(kN, 48000.0f);
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, c.rms);
        std::vector<float> pairs(2 * kN);
        std::vector<double> level;     // output level of each block, dB re the reference
        double minute = 0.0;           // output energy of the last 60 s
        std::vector<double> energy;
        for (int32_t b = 0; b < 40 * kPerSecond; b++) {
            for (float& x : pairs) x = noise(rng);
            f.ctl->BlockStatistics(blk, pairs.data());
            double e = 0.0;
            for (int32_t i = 0; i < kN; i++) {
                const float L = pairs[2 * i], R = pairs[2 * i + 1];
                f.ctl->AccumulateInputPower(L, R);
                const double m = (L + R) * 0.5, d = (L - R) * 0.35355338;
                e += m * m + d * d;
            }
            energy.push_back(e);
            minute += e;
            if (energy.size() > static_cast<size_t>(60 * kPerSecond)) minute -= energy[energy.size() - 1 - 60 * kPerSecond];
            level.push_back(10.0 * std::log10(e / kN / (ref * ref)));
            ASSERT_LE(minute / (60.0 * 48000.0), ref * ref * 1.0001) << "block " << b;
        }
        if (c.held_down) {
            // At the reference from 3 s on (the law's own slow moves after
            // the start stay within half a dB on noise of this length).
            for (int32_t b = 3 * kPerSecond; b < 30 * kPerSecond; b++) {
                double mean = 0.0;  // a second's mean, as the blocks' levels scatter on noise
                for (int32_t j = b - kPerSecond + 1; j <= b; j++) mean += level[j];
                mean /= kPerSecond;
                ASSERT_NEAR(mean, 0.0, 0.5) << "block " << b;
            }
        } else {
            EXPECT_GE(f.ctl->Gain(), 0.99f);
        }
    }
}

// The next block's limiting starts when BlockStatistics says the level
// factor and the 60-second level are final: it says so exactly once per
// call, also on the calls that return early (no history yet, a hop the ring
// cannot hold), and both values are then what the call leaves.
TEST(Bs412GainLaw, LevelsAreFinalWhenTheStatisticsSaySo) {
    Fixture f(48000.0f);
    f.ctl->SetReference(f.settings.referenceLevel);
    struct Seen {
        Bs412Controller* ctl;
        int32_t calls = 0;
        float level_factor = 0.0f;
        float level_60 = 0.0f;
    } seen{f.ctl.get()};
    Bs412LevelsFinal told;
    told.arg = &seen;
    told.notify = [](void* arg) {
        Seen& s = *static_cast<Seen*>(arg);
        s.calls++;
        s.level_factor = inside(s.ctl).levelFactor;
        s.level_60 = inside(s.ctl).outputLevel60;
    };
    std::vector<float> pairs(2 * 2048);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 12000.0f);
    float lowest = 1.0f;
    for (int32_t b = 0; b < 120; b++) {
        SCOPED_TRACE(b);
        // Block 0 comes before any history; block 60 has a hop longer than a minute.
        const float rate = (b == 60) ? 20.0f : 48000.0f;
        if (b > 0)
            for (int32_t i = 0; i < 2048; i++) f.ctl->AccumulateInputPower(noise(rng), noise(rng));
        for (float& x : pairs) x = noise(rng);
        seen.calls = 0;
        f.ctl->BlockStatistics(MakeBlock(2048, rate), pairs.data(), 0.0f, &told);
        ASSERT_EQ(seen.calls, 1);
        ASSERT_EQ(seen.level_factor, inside(f.ctl).levelFactor);
        ASSERT_EQ(seen.level_60, inside(f.ctl).outputLevel60);
        lowest = std::min(lowest, inside(f.ctl).levelFactor);
    }
    // The programme is loud enough to move the level factor (else the check proves little).
    EXPECT_LT(lowest, 0.99f);
}

TEST(Bs412Process, DayHistoryExistsBeforeTheFirstBlockAndBlocksDoNotAllocate) {
    Fixture f(48000.0f);
    for (int32_t a = 0; a < Bs412Controller::kDayArrays; a++) ASSERT_NE(f.ctl->DayStore(a), nullptr);
    EXPECT_EQ(f.ctl->DayValue(3, 100), 100.0f);
    EXPECT_EQ(f.ctl->DayValue(4, 100), 0.0f);
    f.settings.amplificationAutoAdjust = 0;
    f.settings.amplification = 1.0f;
    std::vector<float> pairs(2 * 2048, 3.0f);
    const BlockFormat blk = MakeBlock(2048, 48000.0f);
    f.Feed(10.0f, 10.0f, 4096);
    const int64_t before = kvtest::allocation_count();
    f.ctl->LimitPairs(blk, pairs.data());
    f.ctl->BlockStatistics(blk, pairs.data());
    EXPECT_EQ(kvtest::allocation_count(), before);
    for (float v : pairs) ASSERT_TRUE(std::isfinite(v));
    // The drive is 2 x amplification: half the amplification on twice the
    // input gives the same block through the whole (non-linear) cascade.
    Fixture twin(48000.0f);
    twin.settings.amplificationAutoAdjust = 0;
    twin.settings.amplification = 0.5f;
    std::vector<float> twin_pairs(2 * 2048, 6.0f);
    std::vector<float> ref_pairs(2 * 2048, 3.0f);
    Fixture ref(48000.0f);
    ref.settings.amplificationAutoAdjust = 0;
    ref.settings.amplification = 1.0f;
    twin.ctl->LimitPairs(blk, twin_pairs.data());
    ref.ctl->LimitPairs(blk, ref_pairs.data());
    for (size_t i = 0; i < ref_pairs.size(); i++) ASSERT_FLOAT_EQ(twin_pairs[i], ref_pairs[i]) << i;
    // The collected peak of the quarter second reaches array 9 at the next block.
    f.ctl->AccumulateInputPower(-16384.0f, 100.0f);
    f.ctl->LimitPairs(blk, pairs.data());
    EXPECT_FLOAT_EQ(f.ctl->DayValue(9, f.ctl->DayIndex()), 0.5f);
}

TEST(Bs412Process, HotCompressorIsSkippedWhenNoScratchSetIsFree) {
    Bs412Settings settings;
    BandGainSettings engine_settings;
    LevelControlSettings level;
    level.on = 1;
    settings.collectedRate = 48000.0f;
    settings.hotLevelSettings = &level;
    settings.hotEngineSettings = &engine_settings;
    settings.amplificationAutoAdjust = 0;
    std::unique_ptr<Bs412Controller> ctl(new Bs412Controller(&settings));
    ScratchPool* pool = create_scratch_pool();
    ASSERT_NE(pool, nullptr);
    std::vector<float*> held;
    for (int32_t i = 0; i < max_ss; i++) held.push_back(claim_ss(pool));
    BlockFormat blk = MakeBlock(1024, 48000.0f);
    blk.pool = pool;
    std::vector<float> pairs(2 * 1024);
    for (size_t i = 0; i < pairs.size(); i++) pairs[i] = static_cast<float>(i % 97) - 48.0f;
    // The same block through a controller without the hot compressor: with no
    // set free every stage that needs one is skipped, so both must agree.
    std::vector<float> plain = pairs;
    Bs412Settings plain_settings = settings;
    plain_settings.hotLevelSettings = nullptr;
    std::unique_ptr<Bs412Controller> plain_ctl(new Bs412Controller(&plain_settings));
    ctl->LimitPairs(blk, pairs.data());
    plain_ctl->LimitPairs(blk, plain.data());
    for (size_t i = 0; i < pairs.size(); i++) ASSERT_EQ(pairs[i], plain[i]) << i;
    EXPECT_NE(last_error().text.find("claim_ss: result != NULL"), std::string::npos);
    for (float* s : held) release_ss(pool, s);
    destroy_scratch_pool(pool);
}

TEST(Bs412Process, DayIndexWrapsAfterADay) {
    Fixture f(48000.0f);
    f.settings.amplificationAutoAdjust = 0;
    const BlockFormat blk = MakeBlock(32, 128.0f);  // a quarter second per block
    std::vector<float> pairs(2 * 32, 0.0f);
    for (int32_t i = 0; i < Bs412Controller::kDayEntries; i++) f.ctl->LimitPairs(blk, pairs.data());
    EXPECT_EQ(f.ctl->DayIndex(), 0);
    EXPECT_EQ(f.ctl->DayWraps(), 1);
}

// ---------------------------------------------------------------- threads

TEST(Bs412Threads, CollectThreadAgainstBlocksAndRateChanges) {
    // The collect thread feeds pairs while the processing thread runs the gain
    // law and the settings side changes the collected rate (the rings are
    // rebuilt under the reader). Run under the thread sanitizer this shows the
    // hand-over is race free; in any build the sums must end consistent.
    Fixture f(48000.0f);
    f.ctl->SetReference(f.settings.referenceLevel);
    std::atomic<bool> stop{false};
    std::thread collect([&] {
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 8000.0f);
        for (int32_t i = 0; i < 3000000 && !stop.load(std::memory_order_relaxed); i++)
            f.ctl->AccumulateInputPower(noise(rng), noise(rng));
    });
    const BlockFormat blk = MakeBlock(1024, 48000.0f);
    std::vector<float> pairs(2 * 1024);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 8000.0f);
    for (int32_t b = 0; b < 600; b++) {
        if (b % 60 == 30)
            std::atomic_ref<float>(f.settings.collectedRate)
                .store((b / 60) % 2 ? 44100.0f : 1200.0f, std::memory_order_relaxed);
        for (float& x : pairs) x = noise(rng);
        f.ctl->BlockStatistics(blk, pairs.data());
        for (float x : pairs) ASSERT_TRUE(std::isfinite(x));
        ASSERT_GE(f.ctl->Gain(), 0.001f);
        ASSERT_LE(f.ctl->Gain(), 1.0f);
    }
    stop.store(true);
    collect.join();
    // The collect side goes on after the last rate change (on one core the
    // thread may have finished before the first change was made).
    for (int32_t i = 0; i < 100000; i++) f.ctl->AccumulateInputPower(noise(rng), noise(rng));
    const int32_t n = f.ctl->RingLength();
    ASSERT_GE(n, 1);
    int64_t raw_sum = 0;
    for (int32_t i = 0; i < n; i++) raw_sum += f.ctl->RawEntry(i);
    EXPECT_EQ(f.ctl->RawEnergySum(), raw_sum);
}

// ---------------------------------------------------------------- end to end

namespace {

// Independent composite meter: builds the multiplex signal itself, in kHz of
// deviation, from the system's scale (full scale 32768 = 100 % = 75 kHz): the
// mono sum plus the difference on a 38 kHz double-sideband subcarrier
// (sampled at the programme rate; the pilot is left out, as in the
// controller's definition). Power in dB relative to a sine of +-19 kHz peak.
struct CompositeMeter {
    double rate;
    int64_t t = 0;
    std::vector<double> block_power;  // sum of d^2 per block
    std::vector<double> sub_table;  // one period of the sampled 38 kHz subcarrier
    explicit CompositeMeter(double r) : rate(r) {
        constexpr double kPi = 3.14159265358979323846;
        const int64_t period = static_cast<int64_t>(r) / std::gcd(static_cast<int64_t>(r), int64_t{38000});
        for (int64_t i = 0; i < period; i++) sub_table.push_back(std::sin(2.0 * kPi * 38000.0 * i / rate));
    }
    void Block(const float* pairs, int32_t n) {
        const double scale = 75.0 / 32768.0;
        double sum = 0.0;
        for (int32_t i = 0; i < n; i++, t++) {
            const double L = pairs[2 * i], R = pairs[2 * i + 1];
            const double sub = sub_table[t % static_cast<int64_t>(sub_table.size())];
            const double d = scale * (0.5 * (L + R) + 0.5 * (L - R) * sub);
            sum += d * d;
        }
        block_power.push_back(sum);
    }
    // dBr of the 60 s window ending at block `end` (exclusive).
    double WindowDb(size_t end, int32_t block_len) const {
        const size_t count = static_cast<size_t>(60.0 * rate / block_len);
        double s = 0.0;
        for (size_t i = end - count; i < end; i++) s += block_power[i];
        const double mean = s / (static_cast<double>(count) * block_len);
        return 10.0 * std::log10(mean / (19.0 * 19.0 / 2.0));
    }
};

// Pre-emphasised pink-ish stereo noise at a chosen composite level (dBr
// before control), controlled block by block; returns the meter.
constexpr float kE2eRate = 32000.0f;
constexpr int32_t kE2eBlock = 4096;

// `limiter`, when given, is the "412-1" side run on each block before the
// gain law ("412-2"), as the chain orders them. With `emphasis_after` the
// programme is generated flat and pre-emphasised once, after the controller,
// as the chain's output stage does: the meter and the controller's collected
// stream both see the emphasised signal. Otherwise the programme is made
// pre-emphasised and measured as it leaves the controller.
CompositeMeter RunProgramme(double level_dbr, double seconds, float* final_gain,
                            Bs412Controller* ctl = nullptr, ScratchPool* pool = nullptr,
                            const std::function<void(const BlockFormat&, float*)>& limiter = {},
                            bool emphasis_after = false) {
    const float rate = kE2eRate;
    const int32_t N = kE2eBlock;
    Fixture f(rate);
    if (!ctl) ctl = f.ctl.get();
    ctl->SetReference(f.settings.referenceLevel);
    BlockFormat blk = MakeBlock(N, rate);
    blk.pool = pool;
    CompositeMeter meter(rate);
    std::mt19937 rng(11);
    std::normal_distribution<float> white(0.0f, 1.0f);
    // One-pole low-pass (pinkish tilt); 50 us pre-emphasis x + tau fs (x - x1).
    const float a_lp = 0.9f, pre = 50e-6f * rate;
    float lp[2] = {0, 0}, prev[2] = {0, 0};
    std::vector<float> pairs(2 * N), emphasised(2 * N);
    auto generate = [&](float gain) {
        for (int32_t i = 0; i < N; i++) {
            const float common = white(rng);
            for (int32_t c = 0; c < 2; c++) {
                lp[c] = a_lp * lp[c] + (1.0f - a_lp) * (0.7f * common + 0.5f * white(rng));
                const float y = emphasis_after ? lp[c] : lp[c] + pre * (lp[c] - prev[c]);
                prev[c] = lp[c];
                pairs[2 * i + c] = gain * y;
            }
        }
    };
    // The signal that leaves the processor: `pairs`, or its emphasised copy.
    auto on_air = [&](std::vector<float>& prev_state) -> const float* {
        if (!emphasis_after) return pairs.data();
        for (int32_t i = 0; i < N; i++) {
            for (int32_t c = 0; c < 2; c++) {
                const float x = pairs[2 * i + c];
                emphasised[2 * i + c] = x + pre * (x - prev_state[c]);
                prev_state[c] = x;
            }
        }
        return emphasised.data();
    };
    // Scale so that the uncontrolled composite lands at level_dbr: measured on
    // a first pass of the same generator.
    CompositeMeter probe(rate);
    std::vector<float> probe_state(2, 0.0f), air_state(2, 0.0f);
    for (int32_t b = 0; b < 100; b++) {
        generate(1.0f);
        probe.Block(on_air(probe_state), N);
    }
    double s = 0.0;
    for (double p : probe.block_power) s += p;
    const double unit_db = 10.0 * std::log10(s / (100.0 * N) / (19.0 * 19.0 / 2.0));
    const float gain = static_cast<float>(std::pow(10.0, (level_dbr - unit_db) / 20.0));
    const int32_t blocks = static_cast<int32_t>(seconds * rate / N);
    for (int32_t b = 0; b < blocks; b++) {
        generate(gain);
        if (limiter) limiter(blk, pairs.data());
        ctl->BlockStatistics(blk, pairs.data());
        const float* air = on_air(air_state);
        meter.Block(air, N);
        for (int32_t i = 0; i < N; i++) ctl->AccumulateInputPower(air[2 * i], air[2 * i + 1]);
    }
    *final_gain = ctl->Gain();
    return meter;
}

}  // namespace

TEST(Bs412EndToEnd, HotPreEmphasisedProgrammeIsBroughtToTheLimit) {
    // 5 dB over the limit before control. After settling (the first four
    // minutes) no 60 s window of the output passes 0 dBr (the default target)
    // by more than 0.2 dB. The gain law alone (without the limiter cascade of
    // the "412-1" stage) approaches the target from below in a slow cycle:
    // it rises to within 0.2 dB of the target and dips after each approach,
    // by less than 1 dB.
    float g = 0.0f;
    const CompositeMeter m = RunProgramme(5.0, 360.0, &g);
    const int32_t N = kE2eBlock;
    const size_t per_min = static_cast<size_t>(60.0 * kE2eRate / N);
    double lo = 1e9, hi = -1e9;
    for (size_t end = 4 * per_min; end <= m.block_power.size(); end += per_min / 16) {
        const double db = m.WindowDb(end, N);
        lo = std::min(lo, db);
        hi = std::max(hi, db);
    }
    printf("hot programme: 60 s windows from %.3f to %.3f dBr, gain %.3f dB\n", lo, hi, 20 * std::log10(g));
    EXPECT_LE(hi, 0.2);
    EXPECT_GE(hi, -0.2);
    EXPECT_GE(lo, -1.0);
}

TEST(Bs412EndToEnd, QuietProgrammeIsLeftAlone) {
    float g = 0.0f;
    const CompositeMeter m = RunProgramme(-6.0, 120.0, &g);
    const double db = m.WindowDb(m.block_power.size(), kE2eBlock);
    printf("quiet programme: last 60 s at %.3f dBr, gain %.3f dB\n", db, 20 * std::log10(g));
    EXPECT_NEAR(db, -6.0, 0.15);
    EXPECT_GT(20 * std::log10(g), -0.1);
}

// ------------------------------------------------------------ limiting stages

namespace {

// What a processing thread hands the controller: FFT work pair, spectrum work
// area, scratch pool and the chain's pre- and de-emphasis filters.
struct LimiterRig {
    static constexpr int32_t kMaxN = 4096;
    Bs412Settings settings;
    EmphasisSettings emphasis;
    std::unique_ptr<Bs412Controller> ctl;
    std::unique_ptr<EmphasisFilter> pre, de;
    ScratchPool* pool = nullptr;
    float* memory = nullptr;
    float* fftWork = nullptr;
    float* spectrum = nullptr;
    FftBufferPair buffers{};
    explicit LimiterRig(float rate) {
        fft_setups_acquire();
        pool = create_scratch_pool();
        memory = static_cast<float*>(aligned_malloc(kBlockMemoryBytes, 64, "test"));
        fftWork = static_cast<float*>(aligned_malloc(kFftWorkBytes, 64, "test"));
        spectrum = static_cast<float*>(aligned_malloc(sizeof(float) * (kMaxN * 2 + 16), 64, "test"));
        buffers = FftBufferPair{memory, fftWork};
        emphasis.SetDefaults();
        pre.reset(new EmphasisFilter(1, &emphasis));
        de.reset(new EmphasisFilter(0, &emphasis));
        settings.collectedRate = rate;
        settings.referenceLevel = bs412_reference_level(settings.targetLevel);
        // Derived levels as the rate set-up gives them for a target at the
        // reference: the limiters work in sample units around that level.
        settings.dynamicsLevel = settings.referenceLevel * std::pow(10.0f, settings.dynamics * 0.05f);
        settings.limiterLevel = settings.referenceLevel;
        settings.amplificationAutoAdjust = 0;
        settings.amplification = 0.5f;  // with the 2x drive: unity
        ctl.reset(new Bs412Controller(&settings));
    }
    ~LimiterRig() {
        ctl.reset();
        pre.reset();
        de.reset();
        aligned_free(spectrum);
        aligned_free(fftWork);
        aligned_free(memory);
        destroy_scratch_pool(pool);
        fft_setups_release();
    }
    void Run(const BlockFormat& blk, float* pairs) {
        ctl->LimitPairs(&buffers, nullptr, blk, spectrum, pairs, pre.get(), de.get());
    }
};

double Rms(const std::vector<float>& v) {
    double e = 0.0;
    for (float x : v) e += static_cast<double>(x) * x;
    return std::sqrt(e / static_cast<double>(v.size()));
}

}  // namespace

// Silence, a full-scale square and DC at every rate, HF stage on and off:
// the output stays finite and no block allocates after the first.
TEST(Bs412Limiters, FiniteForSilenceSquareAndDcAtEveryRateWithoutAllocating) {
    const float rates[] = {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    for (float rate : rates) {
        LimiterRig rig(rate);
        const int32_t N = rate > 100000.0f ? 4096 : 2048;
        BlockFormat blk = MakeBlock(N, rate, N / 8);
        blk.pool = rig.pool;
        std::vector<float> pairs(2 * N);
        for (int kind = 0; kind < 3; kind++) {
            for (uint8_t hf : {0, 1}) {
                inside(rig.ctl).deEsserOn = hf;
                for (int32_t b = 0; b < 6; b++) {
                    for (int32_t i = 0; i < N; i++) {
                        const float sq = ((i / 37) & 1) ? 32767.0f : -32768.0f;
                        const float v = kind == 0 ? 0.0f : kind == 1 ? sq : 32767.0f;
                        pairs[2 * i] = v;
                        pairs[2 * i + 1] = kind == 1 ? -v : v;
                    }
                    const int64_t before = kvtest::allocation_count();
                    rig.Run(blk, pairs.data());
                    if (b > 0) {
                        ASSERT_EQ(kvtest::allocation_count(), before) << rate;
                    }
                    for (float v : pairs) ASSERT_TRUE(std::isfinite(v)) << rate << " " << kind;
                    if (kind == 0) {
                        ASSERT_EQ(Rms(pairs), 0.0) << rate;
                    }
                }
            }
        }
    }
}

// Blocks longer than the engines take get the drive alone (here unity).
TEST(Bs412Limiters, OversizedBlockGetsTheDriveOnly) {
    LimiterRig rig(96000.0f);
    inside(rig.ctl).deEsserOn = 1;
    const int32_t N = 8192;
    BlockFormat blk = MakeBlock(N, 96000.0f);
    blk.pool = rig.pool;
    std::vector<float> pairs(2 * N);
    for (int32_t i = 0; i < 2 * N; i++) pairs[i] = ((i / 5) & 1) ? 32767.0f : -32768.0f;
    const std::vector<float> in = pairs;
    rig.Run(blk, pairs.data());
    for (int32_t i = 0; i < 2 * N; i++) ASSERT_EQ(pairs[i], in[i]) << i;
}

// The safety limiter holds a stationary programme near its level: four times
// (12 dB) more input moves the output by little, and raising the dynamics
// level raises the output with it.
TEST(Bs412Limiters, SafetyLimiterBoundsTheOutputLevel) {
    auto settle = [](float amplitude, float dyn_scale) {
        LimiterRig rig(48000.0f);
        rig.settings.dynamicsLevel *= dyn_scale;
        const int32_t N = 2048;
        BlockFormat blk = MakeBlock(N, 48000.0f);
        blk.pool = rig.pool;
        std::vector<float> pairs(2 * N);
        std::mt19937 gen(7);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        double rms = 0.0;
        for (int32_t b = 0; b < 400; b++) {
            for (int32_t i = 0; i < N; i++) {
                const float s = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * (b * N + i) / 48000.0f);
                pairs[2 * i] = s + 0.05f * amplitude * noise(gen);
                pairs[2 * i + 1] = s;
            }
            rig.Run(blk, pairs.data());
            for (float v : pairs) EXPECT_TRUE(std::isfinite(v));
            rms = Rms(pairs);
        }
        return rms;
    };
    // Below the limit the drive and the engines' half-gain cap cancel.
    const double quiet = settle(4000.0f, 1.0f);
    EXPECT_NEAR(20.0 * std::log10(quiet / (4000.0 / std::sqrt(2.0))), 0.0, 0.3);
    // Above it the level is held: 4x and 8x more input give the same output.
    const double loud = settle(16000.0f, 1.0f);
    const double louder = settle(64000.0f, 1.0f);
    EXPECT_LT(loud, 16000.0 / std::sqrt(2.0) * 0.7);
    EXPECT_NEAR(20.0 * std::log10(louder / loud), 0.0, 0.3);
    // The held level follows the dynamics level.
    const double raised = settle(64000.0f, 2.0f);
    EXPECT_NEAR(raised / louder, 2.0, 0.05);
}

// The HF stage runs only when switched on: its meters move and the output
// differs from the same block without it.
TEST(Bs412Limiters, HfStageRunsOnlyWhenSwitchedOn) {
    std::vector<float> out[2];
    float hmin[2];
    for (uint8_t on : {0, 1}) {
        LimiterRig rig(48000.0f);
        inside(rig.ctl).deEsserOn = on;
        const int32_t N = 2048;
        BlockFormat blk = MakeBlock(N, 48000.0f);
        blk.pool = rig.pool;
        std::vector<float> pairs(2 * N);
        for (int32_t b = 0; b < 40; b++) {
            for (int32_t i = 0; i < N; i++) {
                const float s = 12000.0f * std::sin(2.0f * 3.14159265f * 9000.0f * (b * N + i) / 48000.0f);
                pairs[2 * i] = s;
                pairs[2 * i + 1] = s;
            }
            rig.Run(blk, pairs.data());
        }
        for (float v : pairs) ASSERT_TRUE(std::isfinite(v));
        out[on] = pairs;
        hmin[on] = rig.ctl->DayValue(5, rig.ctl->DayIndex());
    }
    EXPECT_EQ(hmin[0], 100.0f);  // untouched start value
    EXPECT_LE(hmin[1], 1.0f);
    EXPECT_NE(Rms(out[0]), Rms(out[1]));
}

// A mono programme (the same samples on both channels) keeps its channels
// identical through every limiter path: one gain for both channels, so no
// difference signal (stereo subcarrier) appears on air.
TEST(Bs412Limiters, DualMonoStaysMonoOnEveryPath) {
    for (uint8_t hf : {0, 1}) {
        for (uint8_t compat : {0, 1}) {
            LimiterRig rig(48000.0f);
            inside(rig.ctl).deEsserOn = hf;
            rig.settings.bassWeightingCompat = compat;
            const int32_t N = 2048;
            BlockFormat blk = MakeBlock(N, 48000.0f);
            blk.pool = rig.pool;
            std::vector<float> pairs(2 * N);
            uint32_t seed = 99;
            float worst = 0.0f;
            for (int32_t b = 0; b < 30; b++) {
                for (int32_t i = 0; i < N; i++) {
                    seed = seed * 1664525u + 1013904223u;
                    const double t = (b * N + i) / 48000.0;
                    // Loud noise and a 9 kHz tone under a 3 Hz swell: every
                    // limiter acts.
                    const float swell = static_cast<float>(0.55 + 0.45 * std::sin(2.0 * M_PI * 3.0 * t));
                    const float s = swell * (20000.0f * ((seed >> 8) / 8388608.0f - 1.0f) +
                                             9000.0f * static_cast<float>(std::sin(2.0 * M_PI * 9000.0 * t)));
                    pairs[2 * i] = pairs[2 * i + 1] = s;
                }
                rig.Run(blk, pairs.data());
                for (int32_t i = 0; i < N; i++) worst = std::max(worst, std::fabs(pairs[2 * i] - pairs[2 * i + 1]));
            }
            // The compatibility ramp filters the interleaved pairs as one
            // signal, so float rounding may part the channels by far less
            // than a 16-bit step (1.0 here).
            EXPECT_LE(worst, 0.01f) << "HF stage " << int(hf) << ", compatibility weighting " << int(compat);
        }
    }
}

namespace {
// Amplitude of the tone of frequency f in channel 0 of `pairs` (least squares
// in double against sine and cosine).
double ToneAmplitude(const std::vector<float>& pairs, double f, double rate, int64_t start) {
    double s = 0.0, c = 0.0;
    const size_t n = pairs.size() / 2;
    for (size_t i = 0; i < n; i++) {
        const double ph = 2.0 * M_PI * f * static_cast<double>(start + static_cast<int64_t>(i)) / rate;
        s += pairs[2 * i] * std::sin(ph);
        c += pairs[2 * i] * std::cos(ph);
    }
    return 2.0 * std::hypot(s, c) / static_cast<double>(n);
}

// `blocks` blocks of N pairs at 48 kHz: a loud bass, highs and noise, the
// right channel at 0.7 of the left with noise of its own.
std::vector<float> BassHighsNoise(int32_t N, int32_t blocks) {
    std::vector<float> programme(2 * static_cast<size_t>(N) * blocks);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-300.0f, 300.0f);
    for (size_t i = 0; i < programme.size() / 2; i++) {
        const double t = static_cast<double>(i) / 48000.0;
        const float v = static_cast<float>(12000.0 * std::sin(2.0 * M_PI * 55.0 * t) +
                                           5000.0 * std::sin(2.0 * M_PI * 6000.0 * t));
        programme[2 * i] = v + noise(rng);
        programme[2 * i + 1] = 0.7f * v + noise(rng);
    }
    return programme;
}
}  // namespace

// The LF limiter pulls a loud bass down relative to the rest: with bass
// coupling 1 the whole signal is scaled (bass and mids keep their balance),
// with coupling 0 only the part the weighting removes (mostly bass), so the
// mids gain on the bass. The safety limiter after it scales both alike.
// Both weightings: the loudness weighting and the 300 Hz compatibility ramp.
TEST(Bs412Limiters, LfLimiterCouplingDecidesWhetherTheMidsFollowTheBass) {
    for (uint8_t compat : {0, 1}) {
        SCOPED_TRACE(compat);
        const double rate = 48000.0;
        double bass[2], mid[2], ratio[2];
        for (int coupling : {0, 1}) {
            LimiterRig rig(48000.0f);
            rig.settings.bassWeightingCompat = compat;
            rig.settings.lfFactor = 0.15f;
            rig.settings.bassCoupling = static_cast<float>(coupling);
            const int32_t N = 2048;
            BlockFormat blk = MakeBlock(N, 48000.0f);
            blk.pool = rig.pool;
            std::vector<float> pairs(2 * N);
            const int32_t blocks = 200;
            for (int32_t b = 0; b < blocks; b++) {
                for (int32_t i = 0; i < N; i++) {
                    const double t = static_cast<double>(b * N + i) / rate;
                    const float v = static_cast<float>(6000.0 * std::sin(2.0 * M_PI * 46.875 * t) +
                                                       1000.0 * std::sin(2.0 * M_PI * 3000.0 * t));
                    pairs[2 * i] = v;
                    pairs[2 * i + 1] = v;
                }
                rig.Run(blk, pairs.data());
            }
            for (float v : pairs) ASSERT_TRUE(std::isfinite(v));
            const int64_t start = static_cast<int64_t>(blocks - 1) * N;
            bass[coupling] = ToneAmplitude(pairs, 46.875, rate, start) / 6000.0;
            mid[coupling] = ToneAmplitude(pairs, 3000.0, rate, start) / 1000.0;
            ratio[coupling] = inside(rig.ctl).lfRatio;
        }
        EXPECT_LT(ratio[0], 0.9);  // the LF limiter acted
        EXPECT_LT(ratio[1], 0.9);
        EXPECT_NEAR(mid[1] / bass[1], 1.0, 0.02);
        EXPECT_GT(mid[0] / bass[0], 1.1);
    }
}

// The limiting side's per-sample loops (drive, LF and HF blends, the weighted
// copy's channel split, the compatibility ramp's scaling) run four samples at
// a time on the optimised path: the output and the held ratios match the
// scalar loops bit for bit, for both weightings and couplings, on programme
// with bass, highs and stretches of near-silence (where the ratios are held).
TEST(Bs412Limiters, FourLaneLoopsMatchScalarBitForBit) {
    struct Case {
        uint8_t compat;
        float coupling;
        int32_t length;
        int32_t overlap;  // framed blocks (the weighted copy divides the window out), or 0
    };
    const Case cases[] = {{0, 0.3f, 2048, 0}, {1, 0.7f, 4096, 0}, {0, 1.0f, 1024, 0},
                          {1, 0.0f, 2048, 0}, {0, 0.5f, 2048, 1024}, {0, 0.8f, 1024, 768}};
    BlockAnalyzer analyzer;
    ASSERT_TRUE(analyzer.Init());
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "compat " << int(k.compat) << " coupling " << k.coupling << " overlap "
                                        << k.overlap);
        std::vector<float> result[2];
        for (int path = 0; path < 2; path++) {
            set_optimised_path(path == 0);
            LimiterRig rig(48000.0f);
            rig.settings.bassWeightingCompat = k.compat;
            rig.settings.lfFactor = 0.15f;
            rig.settings.bassCoupling = k.coupling;
            inside(rig.ctl).deEsserOn = 1;
            const int32_t N = k.length;
            BlockFormat blk = MakeBlock(N, 48000.0f, k.overlap);
            blk.pool = rig.pool;
            if (k.overlap > 0) {
                blk.overlap2 = N / 8;
                analyzer.Process(blk, 0);
                blk.analyzer = &analyzer;
                ASSERT_NE(analyzer.Window(4), nullptr);
            }
            std::vector<float> pairs(2 * N);
            std::mt19937 rng(5);
            std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
            for (int32_t b = 0; b < 12; b++) {
                for (int32_t i = 0; i < N; i++) {
                    const double t = static_cast<double>(b * N + i) / 48000.0;
                    // Every third block starts with a stretch of near-silence.
                    const float quiet = (b % 3 == 1 && i < N / 3) ? 0.0f : 1.0f;
                    const float v = quiet * static_cast<float>(9000.0 * std::sin(2.0 * M_PI * 60.0 * t) +
                                                               4000.0 * std::sin(2.0 * M_PI * 7000.0 * t));
                    pairs[2 * i] = v + 0.4f * noise(rng);
                    pairs[2 * i + 1] = 0.6f * v + 0.4f * noise(rng);
                }
                rig.Run(blk, pairs.data());
                result[path].insert(result[path].end(), pairs.begin(), pairs.end());
                result[path].push_back(inside(rig.ctl).lfRatio);
                result[path].push_back(inside(rig.ctl).hfRatio);
            }
        }
        set_optimised_path(true);
        ASSERT_EQ(result[0].size(), result[1].size());
        EXPECT_EQ(std::memcmp(result[0].data(), result[1].data(), result[0].size() * sizeof(float)), 0);
        for (float v : result[0]) ASSERT_TRUE(std::isfinite(v));
        // The blends did something: the LF ratio left 1 in some block.
        float least = 1.0f;
        for (size_t i = result[0].size(); i >= 2 * static_cast<size_t>(k.length) + 2; i -= 2 * k.length + 2)
            least = std::min(least, result[0][i - 2]);
        EXPECT_LT(least, 1.0f);
    }
}

// 412-1 prepares a block (drive, weighted copy, LF detection) before the
// previous block's statistics have set the gain, the level factor and the
// 60-second level, limits it once the level factor and the 60-second level
// are set (with the hot compressor, which reads the gain, once the gain is
// set too) and writes the day meters once the gain is set and the history
// feed has collected its peak. Those steps with the state changing between
// them give what one pass after all the changes gives, bit for bit, block
// after block (the output, the ratios and the day history): for both
// weightings, with the HF stage, and with the hot compressor (the weighted
// copy then waits for Limit). The same holds with the detectors on a
// channel thread, from the HF stage on or (while waits poll) from the LF
// limiter on, and with a stopped channel thread (Limit then does them all).
TEST(Bs412Limiters, PreparingBeforeTheStatisticsMatchesOnePassAfterThem) {
    struct Case {
        uint8_t compat;
        uint8_t hot;
        int32_t length;
    };
    const Case cases[] = {{0, 0, 2048}, {1, 0, 4096}, {1, 1, 2048}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "compat " << int(k.compat) << " hot " << int(k.hot));
        BandGainSettings engine_settings;
        LevelControlSettings level;
        level.on = 1;
        const int32_t N = k.length;
        constexpr int32_t kBlocks = 10;
        const std::vector<float> programme = BassHighsNoise(N, kBlocks);
        // 0: prepared, the levels, limited, the gain and the collected peak,
        // metered; 1: all the changes, then the whole pass; 2: the whole pass
        // on a state nobody changes; 3, 4 and 5: as 0 with a channel thread,
        // with one that was stopped, and with a channel thread while waits
        // poll.
        std::vector<float> result[6];
        for (int way = 0; way < 6; way++) {
            std::unique_ptr<kvtest::ThreadJobs> jobs;
            if (way >= 3) jobs = std::make_unique<kvtest::ThreadJobs>(way == 4);
            set_spin_waits(way == 5);
            LimiterRig rig(48000.0f);
            rig.settings.bassWeightingCompat = k.compat;
            rig.settings.lfFactor = 0.15f;
            rig.settings.bassCoupling = 0.5f;
            if (k.hot) {
                rig.settings.hotLevelSettings = &level;
                rig.settings.hotEngineSettings = &engine_settings;
                rig.ctl.reset(new Bs412Controller(&rig.settings));
            }
            inside(rig.ctl).deEsserOn = 1;
            BlockFormat blk = MakeBlock(N, 48000.0f, N / 4);
            blk.pool = rig.pool;
            for (int32_t b = 0; b < kBlocks; b++) {
                std::vector<float> pairs(programme.begin() + 2 * N * b, programme.begin() + 2 * N * (b + 1));
                // What the previous block's statistics leave, moving from
                // block to block: the levels first, then the gain, then the
                // history feed's peak.
                const auto levels = [&] {
                    inside(rig.ctl).levelFactor = 1.0f - 0.05f * static_cast<float>(b % 3);
                    inside(rig.ctl).outputLevel60 = 0.9f + 0.02f * static_cast<float>(b);
                };
                const auto gain = [&] { rig.ctl->SetGain(1.0f - 0.03f * static_cast<float>(b % 4)); };
                const auto feed = [&] { rig.ctl->AccumulateBlockPower(1e6f, 16, 0.1f + 0.07f * static_cast<float>(b % 5)); };
                if (way == 0 || way >= 3) {
                    Bs412Prepared prepared;
                    rig.ctl->PrepareBlock(blk, pairs.data(), prepared);
                    levels();
                    if (prepared.hot) gain();
                    rig.ctl->Limit(&rig.buffers, nullptr, blk, rig.spectrum, pairs.data(), rig.pre.get(),
                                   rig.de.get(), prepared, jobs.get());
                    prepared.ReleaseSets();
                    if (!prepared.hot) gain();
                    feed();
                    rig.ctl->Meter(blk, prepared);
                } else {
                    if (way == 1) {
                        levels();
                        gain();
                        feed();
                    }
                    rig.Run(blk, pairs.data());
                }
                result[way].insert(result[way].end(), pairs.begin(), pairs.end());
                result[way].push_back(inside(rig.ctl).lfRatio);
                result[way].push_back(inside(rig.ctl).hfRatio);
                result[way].push_back(inside(rig.ctl).limiterFactor);
            }
            // The day history up to its current entry (ten blocks span two).
            ASSERT_GE(rig.ctl->DayIndex(), 1);
            for (int32_t a = 0; a < Bs412Controller::kDayArrays; a++)
                for (int32_t i = 0; i <= rig.ctl->DayIndex(); i++) result[way].push_back(rig.ctl->DayValue(a, i));
            // Every set went back to the pool.
            for (int32_t i = 0; i < max_ss; i++) ASSERT_EQ(rig.pool->ss_inuse[i], 0) << i;
            // While waits poll, one job a block, run by the thread; while
            // they sleep, none: every run stays on the limiting pass.
            set_spin_waits(false);
            if (jobs) {
                EXPECT_EQ(jobs->posts, way == 5 ? kBlocks : 0);
                EXPECT_EQ(jobs->runs, way == 5 ? kBlocks : 0);
            }
        }
        for (int way : {0, 3, 4, 5}) {
            ASSERT_EQ(result[way].size(), result[1].size());
            EXPECT_EQ(std::memcmp(result[way].data(), result[1].data(), result[1].size() * sizeof(float)), 0) << way;
        }
        // The state the statistics leave reaches the output (else the match proves nothing).
        EXPECT_NE(std::memcmp(result[1].data(), result[2].data(), result[1].size() * sizeof(float)), 0);
    }
}

// When the channel thread is handed its detector runs. While waits poll, the
// job goes out before the LF limiter, with nothing offered yet. While they
// sleep, no job goes out: a thread woken for the HF runs cost more processor
// time than the runs take on the limiting pass, and saved it no time.
TEST(Bs412Limiters, ChannelThreadIsHandedTheRunsOnlyWhileWaitsPoll) {
    // Records the runs' states at the post; the share is never run, so
    // Limit does every run itself.
    struct RecordingJobs final : ChannelJobs {
        int32_t posts = 0;
        int32_t waits = 0;
        uint32_t states[Bs412DetectorRuns::kRuns] = {};
        void PostJob(int32_t code, ChannelWork work, void* user) override {
            EXPECT_EQ(code, Bs412Controller::kLimitJobCode);
            EXPECT_EQ(work, &Bs412DetectorRuns::Share);
            const auto* runs = static_cast<const Bs412DetectorRuns*>(user);
            for (int32_t k = 0; k < Bs412DetectorRuns::kRuns; k++) states[k] = runs->state[k].load();
            posts++;
        }
        void WaitJob() override { waits++; }
    };
    for (const bool polls : {false, true}) {
        SCOPED_TRACE(polls ? "waits poll" : "waits sleep");
        set_spin_waits(polls);
        LimiterRig rig(48000.0f);
        inside(rig.ctl).deEsserOn = 1;
        const int32_t N = 2048;
        BlockFormat blk = MakeBlock(N, 48000.0f, N / 4);
        blk.pool = rig.pool;
        std::vector<float> pairs = BassHighsNoise(N, 1);
        RecordingJobs jobs;
        Bs412Prepared prepared;
        rig.ctl->PrepareBlock(blk, pairs.data(), prepared);
        rig.ctl->Limit(&rig.buffers, nullptr, blk, rig.spectrum, pairs.data(), rig.pre.get(), rig.de.get(),
                       prepared, &jobs);
        prepared.ReleaseSets();
        set_spin_waits(false);
        // The HF stage ran (else there was nothing to hand).
        EXPECT_EQ(prepared.hf_done, 1);
        ASSERT_EQ(jobs.posts, polls ? 1 : 0);
        EXPECT_EQ(jobs.waits, jobs.posts);
        if (polls) {
            for (uint32_t state : jobs.states) EXPECT_EQ(state, 0u);
        }
    }
}

// The compatibility weighting ramps the spectrum from 0 at DC to unity at
// 300 Hz: at 48 kHz with N = 2048 the corner is bin 12.8, so bin k < 12 is
// scaled by k / 12 and the bins above pass unchanged, in both channels.
TEST(Bs412Limiters, CompatibilityBassRampScalesEachBinByItsPlaceOnTheRamp) {
    fft_setups_acquire();
    const int32_t N = 2048;
    std::vector<float> pairs(2 * N), out(2 * N + 2), work(2 * N);
    struct Tone { int32_t bin; double gain; };
    const Tone left[] = {{3, 3.0 / 12.0}, {40, 1.0}};
    const Tone right[] = {{6, 6.0 / 12.0}, {200, 1.0}};
    for (int32_t i = 0; i < N; i++) {
        pairs[2 * i] = static_cast<float>(1000.0 * std::sin(2.0 * M_PI * left[0].bin * i / N) +
                                          1000.0 * std::cos(2.0 * M_PI * left[1].bin * i / N));
        pairs[2 * i + 1] = static_cast<float>(1000.0 * std::sin(2.0 * M_PI * right[0].bin * i / N) +
                                              1000.0 * std::sin(2.0 * M_PI * right[1].bin * i / N)) +
                           500.0f;  // DC is removed
    }
    ASSERT_TRUE(bs412_bass_ramp(pairs.data(), out.data(), N, 48000.0f, 300.0f, work.data()));
    for (int32_t i = 0; i < N; i++) {
        const double l = 1000.0 * left[0].gain * std::sin(2.0 * M_PI * left[0].bin * i / N) +
                         1000.0 * left[1].gain * std::cos(2.0 * M_PI * left[1].bin * i / N);
        const double r = 1000.0 * right[0].gain * std::sin(2.0 * M_PI * right[0].bin * i / N) +
                         1000.0 * right[1].gain * std::sin(2.0 * M_PI * right[1].bin * i / N);
        ASSERT_NEAR(out[2 * i], l, 0.05) << i;
        ASSERT_NEAR(out[2 * i + 1], r, 0.05) << i;
    }
    // No transform of 2N points: nothing is written.
    EXPECT_FALSE(bs412_bass_ramp(pairs.data(), out.data(), 3000, 48000.0f, 300.0f, work.data()));
    fft_setups_release();
}

// The whole controller as the chain runs it: the limiting stages ("412-1")
// and then the gain law ("412-2") on every block, the programme flat and
// pre-emphasised once on its way out. A programme 5 dB over the limit
// settles with no 60 s window above the target and every window within
// about 0.3 dB under it (measured: -0.30 .. -0.10 dBr from the fifth minute).
TEST(Bs412EndToEnd, HotProgrammeThroughLimitersAndGainLawSettlesAtTheLimit) {
    LimiterRig rig(kE2eRate);
    rig.settings = Bs412Settings{};
    rig.settings.collectedRate = kE2eRate;
    rig.settings.DeriveLevels();
    inside(rig.ctl).deEsserOn = 1;
    float g = 0.0f;
    const CompositeMeter m = RunProgramme(5.0, 480.0, &g, rig.ctl.get(), rig.pool,
                                          [&](const BlockFormat& blk, float* pairs) { rig.Run(blk, pairs); },
                                          true);
    const int32_t N = kE2eBlock;
    const size_t per_min = static_cast<size_t>(60.0 * kE2eRate / N);
    double lo = 1e9, hi = -1e9;
    for (size_t end = 5 * per_min; end <= m.block_power.size(); end += per_min / 16) {
        const double db = m.WindowDb(end, N);
        lo = std::min(lo, db);
        hi = std::max(hi, db);
    }
    printf("hot programme, limiters and gain law: 60 s windows from %.3f to %.3f dBr, gain %.3f dB\n", lo, hi,
           20 * std::log10(g));
    EXPECT_LE(hi, 0.2);
    EXPECT_GE(lo, -0.35);
}

// The derived levels of the rate set-up, against the formulas worked in
// double: the pilot's power comes off the reference the limiters aim at.
TEST(Bs412Settings, DerivedLevelsFollowTargetHeadroomAndCarriers) {
    struct Case {
        float target, pilot, rds;
        bool hot;
    } cases[] = {{0.0f, 0.0f, 0.0f, false}, {-1.0f, 0.0f, 0.0f, false}, {0.0f, 6.75f, 0.0f, false},
                 {0.0f, 6.75f, 2.0f, true}, {0.0f, 80.0f, 0.0f, false}};
    for (const Case& c : cases) {
        Bs412Settings st;
        st.targetLevel = c.target;
        st.DeriveLevels(c.pilot, c.rds, c.hot);
        const double ref = std::pow(2.0, c.target / 6.0) * 5869.854;
        auto power = [](double khz) { return 0.5 * std::pow(khz / 75.0 * 32768.0, 2.0); };
        const double reduced = std::sqrt(std::max(ref * ref - power(c.pilot) - power(c.rds), 0.1 * ref * ref));
        const double share = std::sqrt(1.0 - 0.1 * 0.15);
        double dyn = reduced * share * std::pow(2.0, 2.75 / 6.0);
        if (c.hot) dyn *= 1.1220185;
        EXPECT_NEAR(st.referenceLevel, ref, ref * 1e-5) << c.pilot;
        EXPECT_NEAR(st.limiterLevel, reduced * share, ref * 1e-5) << c.pilot;
        EXPECT_NEAR(st.dynamicsLevel, dyn, ref * 1e-5) << c.pilot;
        EXPECT_NEAR(st.driveCorrection, 1.1218199 * reduced / ref, 1e-5) << c.pilot;
        EXPECT_NEAR(st.hfFactor, std::pow(2.0, (1.0 - 2.75) / 6.0) * share, 1e-5);
        EXPECT_NEAR(st.lfFactor, std::pow(2.0, (1.0 - 2.75) / 6.0) * share, 1e-5);
    }
}

// The channel thread's share waits for Limit to offer each detector run; an
// offer can come a whole limiter pass later, and the wait must sleep through
// it rather than keep a processor busy. Here Limit offers nothing for 60 ms
// and then withdraws every run: the share's processor time stays a small part
// of that.
TEST(Bs412DetectorRuns, TheShareSleepsWhileItWaitsForAnOffer) {
    class TimedJobs final : public ChannelJobs {
    public:
        void PostJob(int32_t, ChannelWork work, void* user) override {
            thread_ = std::thread([this, work, user] {
                timespec begin{};
                timespec end{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
                work(user, 1);
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
                cpu_ms = (end.tv_sec - begin.tv_sec) * 1e3 + (end.tv_nsec - begin.tv_nsec) * 1e-6;
            });
        }
        void WaitJob() override { thread_.join(); }
        double cpu_ms = -1.0;

    private:
        std::thread thread_;
    };
    TimedJobs jobs;
    {
        Bs412DetectorRuns runs;
        runs.Post(&jobs);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // The destructor withdraws the runs and waits for the job.
    }
    EXPECT_GE(jobs.cpu_ms, 0.0);
    EXPECT_LT(jobs.cpu_ms, 15.0) << "the share polled instead of sleeping";
}
