// Module objects of the single-band, multiband and voice-detection stages:
// their values after construction and after Reset (one table per object),
// the settings defaults of the multiband limiter record, and the
// per-bin gain step in its four-lane and pair forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/analysis/voice_detection.h"
#include "dsp/filters/spectrum_gains.h"
#include "modules/dynamics/multiband_module.h"
#include "support/band_engine_checks.h"
#include "support/multiband_view.h"
#include "support/test_support.h"

namespace {

TEST(ModuleObjects, MultibandConstructionAndReset) {
    kvtest::check_band_module<Multiband, MultibandLimiterSettings, kMultibandLimiterSlots>();
}

// Before the constructor's Reset the level groups hold 10,000.0: the reset
// is what brings them to 1.0, and only down.
TEST(ModuleObjects, BandStateConstructsLevelsAtTenThousand) {
    std::unique_ptr<BandEngineState<kMultibandLimiterSlots>> s(new BandEngineState<kMultibandLimiterSlots>());
    s->Construct();
    for (auto& g : s->levels)
        for (float v : g) ASSERT_EQ(v, 10000.0f);
    for (float v : s->history) ASSERT_EQ(v, -1.0f);
}

TEST(ModuleObjects, MultibandLimiterSettingsDefaults) {

    MultibandLimiterSettings mb;
    mb.SetDefaults();
    const float mb_ceiling[] = {6270, 7290, 7290, 7120, 7120, 6780, 5420, 3560, 2200, 1190};
    const float mb_clip[] = {3.0f, 3.0f, 2.5f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
    for (int k = 1; k <= 10; k++) {
        EXPECT_EQ(mb.ceiling[k], mb_ceiling[k - 1]) << k;
        EXPECT_EQ(mb.clip[k], mb_clip[k - 1]) << k;
        EXPECT_EQ(mb.upspeed[k], 0.00005f) << k;
        EXPECT_EQ(mb.downspeed[k], 0.0004f) << k;
        EXPECT_EQ(mb.equalize[k], 1.0f) << k;
    }
    EXPECT_EQ(mb.frequency[1], 43.06640625f);
    EXPECT_EQ(mb.frequency[10], 15000.0f);
    EXPECT_EQ(mb.final_limit_value, 1.0f);
    EXPECT_EQ(mb.final_clip_value, 2.5f);
    EXPECT_EQ(mb.final_decay_speed, 0.0007f);
    EXPECT_EQ(mb.steepness, 0.3f);
    EXPECT_EQ(mb.steepness_on, 1);
    EXPECT_EQ(mb.stereo_max_increase, 3.0f);
    EXPECT_EQ(mb.voice_first_band, 4);
    EXPECT_EQ(mb.voice_last_band, 7);
}

TEST(ModuleObjects, VoiceDetectionConstructionAndReset) {
    VoiceDetectionSettings settings;
    settings.SetDefaults();
    std::unique_ptr<VoiceDetection> m(new VoiceDetection(&settings));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->settings, &settings);

    // The window against the formula in double, its first value and its symmetry.
    EXPECT_FLOAT_EQ(m->window[0], 5.882742e-7f);
    for (int i = 0; i < kVoiceWindowLength; i++) {
        const double expected = (1.0 - std::cos(3.14159265358979323846 * (i + 0.5) / 1024.0)) / 2.0;
        ASSERT_NEAR(m->window[i], expected, 1e-7 * (1.0 + expected) + 1e-12) << i;
        ASSERT_EQ(m->window[i], m->window[kVoiceWindowLength - 1 - i]) << i;
    }
    EXPECT_GT(m->window[1023], 0.999999f);

    auto check_reset_values = [&] {
        kvtest::check_rows({
            {"gains", [&] { return m->gains; }, 3, 1.0f},
            {"accumulators", [&] { return m->accumulators; }, 3, 0.0f},
            {"control (ones)", [&] { return m->control; }, kVoiceControlOnes, 1.0f},
            {"control (rest)", [&] { return m->control + kVoiceControlOnes; },
             kVoiceControlValues - kVoiceControlOnes, 0.0f},
            {"records[0]", [&] { return &m->records[0][0][0]; }, kVoiceRecords * kVoiceRecordFloats, 0.0f},
            {"records[1]", [&] { return &m->records[1][0][0]; }, kVoiceRecords * kVoiceRecordFloats, 0.0f},
        });
        EXPECT_EQ(m->counters[0], 0);
        EXPECT_EQ(m->counters[1], 0);
    };
    check_reset_values();
    kvtest::check_rows({
        {"block_copy", [&] { return m->block_copy; }, kVoiceBlockFloats, 0.0f},
        {"work", [&] { return m->work; }, kVoiceWorkFloats, 0.0f},
    });

    for (float& v : m->gains) v = 0.2f;
    for (float& v : m->accumulators) v = 5.0f;
    for (float& v : m->control) v = 3.0f;
    m->records[1][2047][7] = 1.0f;
    m->records[0][0][0] = 1.0f;
    m->counters[0] = 4;
    m->counters[1] = 9;
    m->block_copy[3] = 1.0f;
    const float w5 = m->window[5];
    m->Reset();
    check_reset_values();
    EXPECT_EQ(m->block_copy[3], 1.0f);  // not Reset's business
    EXPECT_EQ(m->window[5], w5);
}

// The large tables are cleared without writing their pages: built on memory
// full of other bytes they read zero, as Reset leaves them.
TEST(ModuleObjects, VoiceDetectionOnUsedMemoryStartsClear) {
    VoiceDetectionSettings settings;
    settings.SetDefaults();
    std::unique_ptr<VoiceDetection> m(kvtest::new_on_used_memory<VoiceDetection>(0x5A, &settings));
    ASSERT_NE(m, nullptr);
    kvtest::check_rows({
        {"block_copy", [&] { return m->block_copy; }, kVoiceBlockFloats, 0.0f},
        {"work", [&] { return m->work; }, kVoiceWorkFloats, 0.0f},
        {"records", [&] { return &m->records[0][0][0]; }, 2 * kVoiceRecords * kVoiceRecordFloats, 0.0f},
        {"ring", [&] { return &m->ring[0][0]; }, 2 * VoiceDetection::kRingFloats, 0.0f},
        {"tracking", [&] { return &m->tracking[0][0]; }, 14, 0.0f},
        {"gains", [&] { return m->gains; }, 3, 1.0f},
    });
    EXPECT_EQ(m->counters[0], 0);
    EXPECT_EQ(m->counters[1], 0);
    EXPECT_EQ(m->ring_write, 0);
    EXPECT_EQ(m->ring_read, 0);
    EXPECT_EQ(m->stereo_complement, 1.0f);
}

// Reference: each bin (both parts) times its gain, in double.
void reference_gains(int first, int end, const std::vector<float>& g, const std::vector<float>& src,
                     std::vector<float>& dst) {
    for (int k = first; k < end; k++) {
        dst[2 * k] = static_cast<float>(static_cast<double>(src[2 * k]) * g[k]);
        dst[2 * k + 1] = static_cast<float>(static_cast<double>(src[2 * k + 1]) * g[k]);
    }
}

// The four-lane form and the pair form agree bit for bit with each other and
// with the product in double, in place and out of place, for ranges of every
// length and alignment (tails of 0 to 3 bins); bins outside [first, end) are
// never touched, and first >= end does nothing.
TEST(SpectrumApplyGains, FourLaneAndPairFormsAgreeAndStayInRange) {
    constexpr int kBins = 2049;
    std::mt19937 gen(17);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> gains(kBins), a(2 * kBins + 2), b(2 * kBins + 2);
    for (float& v : gains) v = dist(gen);
    for (float& v : a) v = dist(gen);
    for (float& v : b) v = dist(gen);

    const int ranges[][2] = {{0, 2049}, {0, 0},   {5, 5},  {9, 3},     {1, 2},    {3, 7},
                             {0, 4},    {1, 8},   {2, 11}, {7, 2048},  {513, 1026}, {2048, 2049}};
    for (const auto& r : ranges) {
        const int first = r[0], end = r[1];
        SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(end));
        const float sentinel = 99.0f;
        std::vector<float> va(a.size(), sentinel), vb(b.size(), sentinel);
        std::vector<float> pa(a.size(), sentinel), pb(b.size(), sentinel);
        spectrum_apply_gains(first, end, gains.data(), a.data(), b.data(), va.data(), vb.data());
        spectrum_apply_gains_pairs(first, end, gains.data(), a.data(), b.data(), pa.data(), pb.data());
        std::vector<float> ea(a.size(), sentinel), eb(b.size(), sentinel);
        reference_gains(first, end, gains, a, ea);
        reference_gains(first, end, gains, b, eb);
        for (size_t i = 0; i < a.size(); i++) {
            ASSERT_EQ(va[i], pa[i]) << i;
            ASSERT_EQ(vb[i], pb[i]) << i;
            ASSERT_EQ(va[i], ea[i]) << i;
            ASSERT_EQ(vb[i], eb[i]) << i;
        }

        // In place: the targets are the sources.
        std::vector<float> ia = a, ib = b, ja = a, jb = b;
        spectrum_apply_gains(first, end, gains.data(), ia.data(), ib.data(), ia.data(), ib.data());
        spectrum_apply_gains_pairs(first, end, gains.data(), ja.data(), jb.data(), ja.data(), jb.data());
        for (size_t i = 0; i < a.size(); i++) {
            const bool inside = static_cast<int>(i / 2) >= first && static_cast<int>(i / 2) < end;
            ASSERT_EQ(ia[i], ja[i]) << i;
            ASSERT_EQ(ib[i], jb[i]) << i;
            ASSERT_EQ(ia[i], inside ? ea[i] : a[i]) << i;
            ASSERT_EQ(ib[i], inside ? eb[i] : b[i]) << i;
        }
    }
}

}  // namespace
