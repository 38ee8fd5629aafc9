// The stand-alone band-gain engines on the records the chain builds them on:
// the wideband compressor's analog and adaptive record (gain_4), the post-AGC
// compressor's analog set (gain_1) and the low-level boost's record (gain_2).
// Each engine runs block by block on a steady 1 kHz square tone, whose level is
// the same for every detector type, so that the rows judge the static law of
// the record's ratio and not how a detector reads a sine's crest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "chain/settings_record.h"
#include "modules/dynamics/band_gain_engine.h"
#include "runtime/scratch_pool.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace stand_alone_gain_test {

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 4096;

struct SettingsDeleter {
    void operator()(DspSettings* s) const { DspSettings::Destroy(s); }
};
struct PoolDeleter {
    void operator()(ScratchPool* p) const { destroy_scratch_pool(p); }
};

// Amplitude `a` for `seconds`, as a 1 kHz square wave (sample units, full
// scale 32,768).
void append_square(std::vector<float>& x, double seconds, float a) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    for (size_t i = 0; i < n; i++) {
        const size_t k = x.size();
        x.push_back((k % 48) < 24 ? a : -a);
    }
}

// The engine's gain envelope (channel 0) in dB, one value per sample.
std::vector<double> run_gain_db(BandGainEngine& engine, ScratchPool* pool, const std::vector<float>& x) {
    BlockFormat block;
    block.length = kBlock;
    block.overlap = 0;
    block.log2_size = 12;
    block.rate = static_cast<float>(kRate);
    block.pool = pool;
    block.hop = kBlock;
    std::vector<float> buf(2 * kBandStride);
    std::vector<double> db;
    uint8_t toggle = 0;
    for (size_t pos = 0; pos + kBlock <= x.size(); pos += kBlock) {
        std::copy(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos + kBlock), buf.begin());
        engine.ProcessBlock(block, buf.data(), 1, &toggle);
        for (int i = 0; i < kBlock; i++) db.push_back(20.0 * std::log10(std::max(engine.OutputGain()[i], 1e-9f)));
    }
    return db;
}

double mean(const std::vector<double>& v, size_t from, size_t to) {
    double s = 0.0;
    for (size_t k = from; k < to; k++) s += v[k];
    return s / static_cast<double>(to - from);
}

enum class Record { Wideband, PostAgc, LowLevelBoost };

struct Row {
    Record record;
    int detection;      // DetectionType of the level record (-1: as the record starts)
    float ratio;
    const char* name;
    float ratio_max = 0.0f;  // top ratio of the curve (0: the ratio itself, no steepening)
    float extra_db = 0.0f;   // reduction beyond 17 dB x (1 - 1/ratio), at least
};

// A tone 17 dB over the threshold (the low-level boost: 12 dB under its stop
// threshold, where it lifts by 12 dB x (1 - 1/ratio)) for 3 s, then 30 dB
// lower for 3 s. The compressors reduce the tone by 17 dB x (1 - 1/ratio)
// within 1.5 dB and come back to unity gain once the tone is quiet again. A
// top ratio ("Ratio Max", reached at 12 dB of reduction by the post-AGC
// compressor's start values) steepens the curve as the reduction grows.
TEST(StandAloneGainEngines, SteadyToneFollowsTheRatioAndReleases) {
    const Row rows[] = {
        {Record::Wideband, -1, 2.0f, "wideband, peak"},
        {Record::Wideband, -1, 4.0f, "wideband, peak"},
        {Record::Wideband, 9, 4.0f, "wideband, symmetric RMS"},
        {Record::Wideband, 10, 3.0f, "wideband, symmetric peak"},
        {Record::Wideband, 5, 4.0f, "wideband, RMS"},
        {Record::PostAgc, -1, 2.0f, "post-AGC analog"},
        {Record::PostAgc, -1, 4.0f, "post-AGC analog"},
        {Record::PostAgc, 9, 4.0f, "post-AGC analog, symmetric RMS"},
        {Record::PostAgc, -1, 2.0f, "post-AGC analog, top ratio 1000", 1000.0f, 2.5f},
        {Record::LowLevelBoost, -1, 2.0f, "low-level boost"},
        {Record::LowLevelBoost, -1, 4.0f, "low-level boost"},
    };
    std::unique_ptr<ScratchPool, PoolDeleter> pool(create_scratch_pool());
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.name << ", ratio " << r.ratio);
        std::unique_ptr<DspSettings, SettingsDeleter> s(DspSettings::Create());
        ASSERT_TRUE(s);
        BandGainSettings& g = r.record == Record::Wideband ? s->gain_4
                              : r.record == Record::PostAgc ? s->gain_1
                                                            : s->gain_2;
        ASSERT_TRUE(g.level);
        LevelControlSettings& l = *g.level;
        if (r.record == Record::Wideband) l.Type12 = 2;  // "Analog"
        if (r.detection >= 0) l.DetectionType = r.detection;
        l.ratio = r.ratio;
        g.ratio_max = r.ratio_max > 0.0f ? r.ratio_max : r.ratio;
        const double slope = 1.0 - 1.0 / r.ratio;
        const bool boost = r.record == Record::LowLevelBoost;
        float loud;
        if (boost) {
            loud = g.threshold_stop * std::pow(10.0f, -12.0f / 20.0f);
        } else {
            l.threshold = 4096.0f;
            loud = l.threshold * std::pow(10.0f, 17.0f / 20.0f);
        }
        auto engine = std::make_unique<BandGainEngine>(&g, 0, 64);
        std::vector<float> x;
        append_square(x, 3.0, loud);
        append_square(x, 3.0, loud * std::pow(10.0f, -30.0f / 20.0f));
        const std::vector<double> db = run_gain_db(*engine, pool.get(), x);
        const size_t second = kRate, held_end = 3 * kRate, end = db.size();
        const double held = mean(db, held_end - kRate / 2, held_end);
        if (boost) {
            // The stage lifts by the largest boost times the engine's gain.
            const double lift = held + 20.0 * std::log10(g.threshold_max_boost);
            EXPECT_NEAR(lift, 12.0 * slope, 1.5);
        } else {
            if (r.extra_db > 0.0f)
                EXPECT_LT(held, -17.0 * slope - r.extra_db);
            else
                EXPECT_NEAR(held, -17.0 * slope, 1.5);
            // Settled within the first second (the attack is tens of ms).
            EXPECT_NEAR(mean(db, second - kRate / 10, second), held, 1.0);
            EXPECT_NEAR(mean(db, end - kRate / 4, end), 0.0, 0.5) << "released after the tone";
        }
    }
}

}  // namespace

}  // namespace stand_alone_gain_test
