// Multiplex-power controller: the collected 60-second history, the gain law,
// the hand-over between the collect thread and the processing thread, and an
// end-to-end check against an independent composite-power meter.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "dsp/core/block_descriptor.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/assert_handler.h"
#include "runtime/scratch_pool.h"
#include "support/allocation_counter.h"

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
    f.ctl->reference = f.settings.referenceLevel;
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
    f.ctl->reference = f.settings.referenceLevel;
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

TEST(Bs412Process, DayHistoryExistsBeforeTheFirstBlockAndBlocksDoNotAllocate) {
    Fixture f(48000.0f);
    for (int32_t a = 0; a < Bs412Controller::kDayArrays; a++) ASSERT_NE(f.ctl->DayArray(a), nullptr);
    EXPECT_EQ(f.ctl->DayArray(3)[100], 100.0f);
    EXPECT_EQ(f.ctl->DayArray(4)[100], 0.0f);
    f.settings.amplificationAutoAdjust = 0;
    f.settings.amplification = 1.0f;
    std::vector<float> pairs(2 * 2048, 3.0f);
    const BlockFormat blk = MakeBlock(2048, 48000.0f);
    f.Feed(10.0f, 10.0f, 4096);
    const int64_t before = kvtest::allocation_count();
    f.ctl->Process(blk, pairs.data());
    f.ctl->BlockStatistics(blk, pairs.data());
    EXPECT_EQ(kvtest::allocation_count(), before);
    EXPECT_NEAR(pairs[0], 6.0f * f.ctl->Gain(), 1e-5f);  // drive 2 x amplification
    // The collected peak of the quarter second reaches array 9 at the next block.
    f.ctl->AccumulateInputPower(-16384.0f, 100.0f);
    f.ctl->Process(blk, pairs.data());
    EXPECT_FLOAT_EQ(f.ctl->DayArray(9)[f.ctl->dayIndex], 0.5f);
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
    const std::vector<float> in = pairs;
    ctl->Process(blk, pairs.data());
    for (size_t i = 0; i < pairs.size(); i++) ASSERT_EQ(pairs[i], 2.0f * in[i]) << i;  // drive only
    EXPECT_NE(last_error().text.find("claim_ss: result != NULL"), std::string::npos);
    for (float* s : held) release_ss(pool, s);
    destroy_scratch_pool(pool);
}

TEST(Bs412Process, DayIndexWrapsAfterADay) {
    Fixture f(48000.0f);
    f.settings.amplificationAutoAdjust = 0;
    const BlockFormat blk = MakeBlock(32, 128.0f);  // a quarter second per block
    std::vector<float> pairs(2 * 32, 0.0f);
    for (int32_t i = 0; i < Bs412Controller::kDayEntries; i++) f.ctl->Process(blk, pairs.data());
    EXPECT_EQ(f.ctl->dayIndex, 0);
    EXPECT_EQ(f.ctl->dayWraps, 1);
}

// ---------------------------------------------------------------- threads

TEST(Bs412Threads, CollectThreadAgainstBlocksAndRateChanges) {
    // The collect thread feeds pairs while the processing thread runs the gain
    // law and the settings side changes the collected rate (the rings are
    // rebuilt under the reader). Run under the thread sanitizer this shows the
    // hand-over is race free; in any build the sums must end consistent.
    Fixture f(48000.0f);
    f.ctl->reference = f.settings.referenceLevel;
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

CompositeMeter RunProgramme(double level_dbr, double seconds, float* final_gain) {
    const float rate = kE2eRate;
    const int32_t N = kE2eBlock;
    Fixture f(rate);
    f.ctl->reference = f.settings.referenceLevel;
    const BlockFormat blk = MakeBlock(N, rate);
    CompositeMeter meter(rate);
    std::mt19937 rng(11);
    std::normal_distribution<float> white(0.0f, 1.0f);
    // One-pole low-pass (pinkish tilt) then 50 us pre-emphasis x + tau fs (x - x1).
    const float a_lp = 0.9f, pre = 50e-6f * rate;
    float lp[2] = {0, 0}, prev[2] = {0, 0};
    // Scale so that the uncontrolled composite lands at level_dbr: measured on
    // a first pass of the same generator.
    std::vector<float> pairs(2 * N);
    auto generate = [&](float gain) {
        for (int32_t i = 0; i < N; i++) {
            const float common = white(rng);
            for (int32_t c = 0; c < 2; c++) {
                lp[c] = a_lp * lp[c] + (1.0f - a_lp) * (0.7f * common + 0.5f * white(rng));
                const float y = lp[c] + pre * (lp[c] - prev[c]);
                prev[c] = lp[c];
                pairs[2 * i + c] = gain * y;
            }
        }
    };
    CompositeMeter probe(rate);
    for (int32_t b = 0; b < 100; b++) {
        generate(1.0f);
        probe.Block(pairs.data(), N);
    }
    double s = 0.0;
    for (double p : probe.block_power) s += p;
    const double unit_db = 10.0 * std::log10(s / (100.0 * N) / (19.0 * 19.0 / 2.0));
    const float gain = static_cast<float>(std::pow(10.0, (level_dbr - unit_db) / 20.0));
    const int32_t blocks = static_cast<int32_t>(seconds * rate / N);
    for (int32_t b = 0; b < blocks; b++) {
        generate(gain);
        f.ctl->BlockStatistics(blk, pairs.data());
        meter.Block(pairs.data(), N);
        for (int32_t i = 0; i < N; i++) f.ctl->AccumulateInputPower(pairs[2 * i], pairs[2 * i + 1]);
    }
    *final_gain = f.ctl->Gain();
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
