// Module objects of the single-band, noise-gate, multiband and voice-detection
// stages: their values after construction and after Reset (one table per
// object), the settings defaults of the two band-engine records, and the
// per-bin gain step in its four-lane and pair forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/analysis/voice_detection.h"
#include "dsp/filters/spectrum_gains.h"
#include "modules/dynamics/multiband_module.h"
#include "modules/dynamics/singleband.h"
#include "modules/restoration/noise_gate.h"

namespace {

// One row of a state table: every value in [begin, begin + count) of a group
// must equal `value` (NaN never does).
struct Row {
    // Group name that goes into the failure message, together with the index of the first wrong
    // value.
    std::string what;
    // Called when check_rows reaches the row, so it yields the address of live module data. That
    // address must start at least `count` consecutive floats.
    std::function<const float*(void)> begin;
    int count;
    // Compared exactly, without a tolerance. This suits values that are assigned or copied rather
    // than computed.
    float value;
};

// ASSERT_EQ returns from this function only: the first wrong value ends the remaining rows of the
// table, while the calling test runs on and reports its other checks.
void check_rows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        const float* p = r.begin();
        for (int i = 0; i < r.count; i++) {
            ASSERT_EQ(p[i], r.value) << r.what << " [" << i << "]";
        }
    }
}

// The expected numbers hang together: 2^11 = 2048, its mask is 2048 - 1 = 2047, half is 1024 with
// mask 1023. EXPECT rather than ASSERT lists every field that is off in one run.
template <class T>
void check_band_framing(const T& m) {
    EXPECT_EQ(m.log2_size, 11);
    EXPECT_EQ(m.size, 2048);
    EXPECT_EQ(m.mask, 2047);
    EXPECT_EQ(m.half, 1024);
    EXPECT_EQ(m.half_mask, 1023);
    EXPECT_EQ(m.block_floats, 2048);
    EXPECT_EQ(m.ring_length, 2048);
    // No sample rate is set by construction; the zero stands until something assigns one.
    EXPECT_EQ(m.rate, 0.0f);
}

// Construction and Reset of a band-engine module (noise gate: 8 slots, 16
// levels per group; multiband: 11 slots, 22 levels). Reset limits the level
// values to at most 1.0 without raising lower ones (a running reduction
// survives), turns a NaN level into 1.0, zeroes history and table, and
// rewrites the working groups, factor and marker groups, flags and counters.
template <class Module, class Settings, int Slots>
void check_band_module() {
    constexpr int kLevels = 2 * Slots;
    Settings settings;
    // The record is declared before the module, which keeps a pointer to it (checked below).
    // Locals are destroyed in reverse order, so the settings outlive the module.
    settings.SetDefaults();
    std::unique_ptr<Module> m(new Module(&settings));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->settings, &settings);
    check_band_framing(*m);
    // A reference, not a copy: the checks after Reset read the same object that the constructor
    // filled.
    auto& s = m->state;

    // After construction (levels already capped by the constructor's Reset).
    check_rows({
        {"levels[0]", [&] { return s.levels[0]; }, kLevels, 1.0f},
        {"levels[1]", [&] { return s.levels[1]; }, kLevels, 1.0f},
        {"factors", [&] { return s.factors; }, Slots, 1.0f},
        {"markers", [&] { return s.markers; }, Slots, -1.0f},
        {"channel_long[0]", [&] { return s.channel_long[0]; }, kBandEngineLongFloats, -1.0f},
        {"channel_long[1]", [&] { return s.channel_long[1]; }, kBandEngineLongFloats, -1.0f},
        {"channel_short[0]", [&] { return s.channel_short[0]; }, kBandEngineShortFloats, -1.0f},
        {"channel_short[1]", [&] { return s.channel_short[1]; }, kBandEngineShortFloats, -1.0f},
        {"history", [&] { return s.history; }, kBandEngineHistoryFloats, 0.0f},
        {"cached_value", [&] { return &s.cached_value; }, 1, -1.0f},
        {"table", [&] { return s.table; }, kBandEngineTableFloats, 0.0f},
        {"working_levels[0]", [&] { return s.working_levels[0]; }, kLevels, 1.0f},
        {"working_levels[1]", [&] { return s.working_levels[1]; }, kLevels, 1.0f},
        {"working_factors", [&] { return s.working_factors; }, Slots, 1.0f},
        {"output_factors[0]", [&] { return s.output_factors[0]; }, Slots, 1.0f},
        {"output_factors[1]", [&] { return s.output_factors[1]; }, Slots, 1.0f},
        {"output_markers[0]", [&] { return s.output_markers[0]; }, Slots, -1.0f},
        {"output_markers[1]", [&] { return s.output_markers[1]; }, Slots, -1.0f},
    });
    EXPECT_EQ(s.flags[0], 0);
    EXPECT_EQ(s.flags[1], 0);
    for (uint8_t r : s.ready) EXPECT_EQ(r, 1);
    EXPECT_EQ(s.counters[0], -1);
    EXPECT_EQ(s.counters[1], -1);

    // Dirty everything, then Reset.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One value for each case of the cap: above it, below it, NaN, negative, and exactly at it.
    // The (i + g) % 5 index shifts the second group by one (slot 0 gets 5.0 in group 0 and 0.25 in
    // group 1), so groups swapped or copied onto each other would show.
    const float levels[] = {5.0f, 0.25f, nan, -2.0f, 1.0f};
    for (int g = 0; g < 2; g++)
        for (int i = 0; i < kLevels; i++) s.levels[g][i] = levels[(i + g) % 5];
    for (float& v : s.history) v = 3.0f;
    for (float& v : s.table) v = 3.0f;
    for (auto& a : s.output_factors) for (float& v : a) v = 0.5f;
    for (auto& a : s.output_markers) for (float& v : a) v = 9.0f;
    // 0.75 differs from the constructed 1.0, so the later check can tell whether working_factors
    // was copied from factors or just refilled with ones.
    for (float& v : s.factors) v = 0.75f;
    for (uint8_t& r : s.ready) r = 0;
    s.counters[0] = s.counters[1] = 12;
    // This flag, cached_value and the channel_long entry get values unlike their constructed 0,
    // -1.0 and -1.0. Otherwise a Reset that rewrote them would go unnoticed.
    s.flags[0] = 1;
    s.cached_value = 44100.0f;
    s.channel_long[0][5] = 2.0f;
    m->run_flag = 1;
    m->run_count = 7;
    m->Reset();

    // Same order as `levels`, entry by entry: 5.0 and NaN become 1.0, while 0.25 and -2.0 pass
    // through because the cap works only downwards.
    const float capped[] = {1.0f, 0.25f, 1.0f, -2.0f, 1.0f};
    for (int g = 0; g < 2; g++) {
        for (int i = 0; i < kLevels; i++) {
            ASSERT_EQ(s.levels[g][i], capped[(i + g) % 5]) << g << " " << i;
            // The working levels must hold the capped values, not the raw ones. If Reset copied
            // before it capped, slot 0 of group 0 would show 5.0 here.
            ASSERT_EQ(s.working_levels[g][i], capped[(i + g) % 5]) << g << " " << i;
        }
    }
    // Only working_factors follows the 0.75 in factors; the output factors return to a fixed 1.0
    // and the output markers to -1.0, whatever they held before.
    check_rows({
        {"history", [&] { return s.history; }, kBandEngineHistoryFloats, 0.0f},
        {"table", [&] { return s.table; }, kBandEngineTableFloats, 0.0f},
        {"working_factors (copy of factors)", [&] { return s.working_factors; }, Slots, 0.75f},
        {"output_factors[0]", [&] { return s.output_factors[0]; }, Slots, 1.0f},
        {"output_factors[1]", [&] { return s.output_factors[1]; }, Slots, 1.0f},
        {"output_markers[0]", [&] { return s.output_markers[0]; }, Slots, -1.0f},
        {"output_markers[1]", [&] { return s.output_markers[1]; }, Slots, -1.0f},
    });
    for (uint8_t r : s.ready) EXPECT_EQ(r, 1);
    EXPECT_EQ(s.counters[0], -1);
    EXPECT_EQ(s.counters[1], -1);
    // Not Reset's business: construction-only values stay as they were.
    EXPECT_EQ(s.flags[0], 1);
    EXPECT_EQ(s.cached_value, 44100.0f);
    EXPECT_EQ(s.channel_long[0][5], 2.0f);
    // The run flag and count belong to the module itself, outside `state`, and Reset clears them
    // as well.
    EXPECT_EQ(m->run_flag, 0);
    EXPECT_EQ(m->run_count, 0);
}

TEST(ModuleObjects, NoiseGateConstructionAndReset) {
    // The helper has no parameter to deduce types from, so module, settings record and slot count
    // are spelled out and must belong together.
    check_band_module<NoiseGate, NoiseGateSettings, kNoiseGateSlots>();
}

TEST(ModuleObjects, MultibandConstructionAndReset) {
    check_band_module<Multiband, MultibandLimiterSettings, kMultibandLimiterSlots>();
}

// Before the constructor's Reset the level groups hold 10,000.0: the reset
// is what brings them to 1.0, and only down.
TEST(ModuleObjects, BandStateConstructsLevelsAtTenThousand) {
    // The state is built on its own, without a module, so no Reset runs between Construct and the
    // checks.
    std::unique_ptr<BandEngineState<kNoiseGateSlots>> s(new BandEngineState<kNoiseGateSlots>());
    s->Construct();
    for (auto& g : s->levels)
        for (float v : g) ASSERT_EQ(v, 10000.0f);
    // History starts at -1.0 here, but a complete module shows 0.0, because the Reset in its
    // constructor zeroes it.
    for (float v : s->history) ASSERT_EQ(v, -1.0f);
}

TEST(ModuleObjects, BandEngineSettingsDefaults) {
    NoiseGateSettings ng;
    // Set to a non-default value first, so the check below proves that SetDefaults writes the
    // field instead of leaving it as it was.
    ng.difference = 1;
    ng.SetDefaults();
    EXPECT_EQ(ng.enabled, 0);
    EXPECT_EQ(ng.difference, 0);
    const float ng_up[] = {0.0000125f, 0.000075f, 0.00015f, 0.00015f, 0.00015f, 0.00015f, 0.00015f};
    const float ng_down[] = {0.025f, 0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
    const float ng_clip[] = {20.0f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f};
    const float ng_freq[] = {175, 350, 700, 1400, 2750, 5500, 11000};
    // Bands count from 1 and the expected arrays from 0, hence k - 1: clip[1] is compared with
    // 20.0 and clip[2] with the first 1.5. Index 0 of the settings arrays is not checked.
    for (int k = 1; k <= 7; k++) {
        EXPECT_EQ(ng.ceiling[k], 40.96f) << k;
        EXPECT_EQ(ng.upspeed[k], ng_up[k - 1]) << k;
        EXPECT_EQ(ng.downspeed[k], ng_down[k - 1]) << k;
        EXPECT_EQ(ng.clip[k], ng_clip[k - 1]) << k;
        EXPECT_EQ(ng.frequency[k], ng_freq[k - 1]) << k;
        EXPECT_EQ(ng.equalize[k], 1.0f) << k;
    }
    EXPECT_EQ(ng.limiter_share, 1.0f);
    EXPECT_EQ(ng.clipping_on, 1);
    EXPECT_EQ(ng.post_filter, 0);
    EXPECT_EQ(ng.flat_response, 1);
    EXPECT_EQ(ng.equalizer_on, 0);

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
    // Exact in float (43 + 17/256), so equality needs no tolerance.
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

TEST(ModuleObjects, SinglebandConstructionAndReset) {
    // SetDefaults is not called: the test only compares the address of this record and does not
    // look at its fields.
    SinglebandSettings settings;
    std::unique_ptr<Singleband> m(new Singleband(&settings));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->settings, &settings);
    check_rows({
        {"factors", [&] { return m->factors; }, 2, 1.0f},
        {"table", [&] { return m->table; }, kSinglebandTableFloats, 0.0f},
    });
    EXPECT_EQ(m->state_flag, 0);

    // Each value differs from its constructed one, so the checks can separate what Reset rewrites
    // from what it keeps.
    m->state_flag = 1;
    m->factors[0] = 0.5f;
    m->table[100] = 2.0f;
    m->run_flag = 1;
    m->Reset();
    EXPECT_EQ(m->state_flag, 0);
    EXPECT_EQ(m->run_flag, 0);
    // Reset leaves the factors and the table alone.
    EXPECT_EQ(m->factors[0], 0.5f);
    EXPECT_EQ(m->table[100], 2.0f);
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
        // The half-sample offset puts the centre between samples 1023 and 1024, which makes 2,048
        // values mirror exactly. For i = 0 the angle is about 0.001534 and the result about
        // 5.88e-7, the first value tested above.
        const double expected = (1.0 - std::cos(3.14159265358979323846 * (i + 0.5) / 1024.0)) / 2.0;
        // The tolerance runs from 1e-7 to 2e-7, which is coarse next to the smallest window
        // values; the separate check of window[0] covers that end more tightly.
        ASSERT_NEAR(m->window[i], expected, 1e-7 * (1.0 + expected) + 1e-12) << i;
        ASSERT_EQ(m->window[i], m->window[kVoiceWindowLength - 1 - i]) << i;
    }
    // Sample 1023 is half a step before the peak: 1 - 5.88e-7, about 0.9999994, so it comes close
    // to 1 without reaching it.
    EXPECT_GT(m->window[1023], 0.999999f);

    // Run after construction and again after Reset, which holds both to one set of values. The
    // control array is split in two rows because its first kVoiceControlOnes entries are 1.0 and
    // the rest 0.0.
    auto check_reset_values = [&] {
        check_rows({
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
    // Checked only after construction and kept out of the lambda, since block_copy is expected to
    // survive Reset.
    check_rows({
        {"block_copy", [&] { return m->block_copy; }, kVoiceBlockFloats, 0.0f},
        {"work", [&] { return m->work; }, kVoiceWorkFloats, 0.0f},
    });

    for (float& v : m->gains) v = 0.2f;
    for (float& v : m->accumulators) v = 5.0f;
    for (float& v : m->control) v = 3.0f;
    // An element deep in the second group and the very first of the first group: clearing one
    // group only, or just the start of each, would fail.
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

// Reference: each bin (both parts) times its gain, in double.
void reference_gains(int first, int end, const std::vector<float>& g, const std::vector<float>& src,
                     std::vector<float>& dst) {
    for (int k = first; k < end; k++) {
        // Bin k occupies floats 2k and 2k + 1. The product of two 24-bit float significands fits
        // in a double's 53 bits, so the cast is the only rounding and gives the same result as one
        // float multiplication. That is why the test can demand exact equality.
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
    // Two floats more than the 2,049 bins need (4,100 instead of 4,098), so a write just past the
    // last bin lands in memory that the test compares.
    std::vector<float> gains(kBins), a(2 * kBins + 2), b(2 * kBins + 2);
    for (float& v : gains) v = dist(gen);
    for (float& v : a) v = dist(gen);
    for (float& v : b) v = dist(gen);

    // {0, 0} and {5, 5} are empty and {9, 3} is reversed. {3, 7} has four bins from an odd start,
    // {1, 8} has seven (four plus a tail of three), and {2048, 2049} is the last bin alone.
    const int ranges[][2] = {{0, 2049}, {0, 0},   {5, 5},  {9, 3},     {1, 2},    {3, 7},
                             {0, 4},    {1, 8},   {2, 11}, {7, 2048},  {513, 1026}, {2048, 2049}};
    for (const auto& r : ranges) {
        const int first = r[0], end = r[1];
        SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(end));
        // Gains and sources stay within -2 to 2, so a product is at most 4 in size and cannot be
        // mistaken for 99.
        const float sentinel = 99.0f;
        std::vector<float> va(a.size(), sentinel), vb(b.size(), sentinel);
        std::vector<float> pa(a.size(), sentinel), pb(b.size(), sentinel);
        spectrum_apply_gains(first, end, gains.data(), a.data(), b.data(), va.data(), vb.data());
        spectrum_apply_gains_pairs(first, end, gains.data(), a.data(), b.data(), pa.data(), pb.data());
        std::vector<float> ea(a.size(), sentinel), eb(b.size(), sentinel);
        reference_gains(first, end, gains, a, ea);
        reference_gains(first, end, gains, b, eb);
        // Runs over the whole buffers, not just the range: outside it the reference still holds
        // the sentinel, so a stray write by either form fails.
        for (size_t i = 0; i < a.size(); i++) {
            ASSERT_EQ(va[i], pa[i]) << i;
            ASSERT_EQ(vb[i], pb[i]) << i;
            ASSERT_EQ(va[i], ea[i]) << i;
            ASSERT_EQ(vb[i], eb[i]) << i;
        }

        // In place: the targets are the sources.
        std::vector<float> ia = a, ib = b, ja = a, jb = b;
        // Fresh copies are used for each range, since this call overwrites its own input.
        spectrum_apply_gains(first, end, gains.data(), ia.data(), ib.data(), ia.data(), ib.data());
        spectrum_apply_gains_pairs(first, end, gains.data(), ja.data(), jb.data(), ja.data(), jb.data());
        for (size_t i = 0; i < a.size(); i++) {
            // Float index to bin: i / 2. The two spare floats map to bin 2,049, which is never
            // below `end`, so they must keep their source values, as must every float of an empty
            // or reversed range.
            const bool inside = static_cast<int>(i / 2) >= first && static_cast<int>(i / 2) < end;
            ASSERT_EQ(ia[i], ja[i]) << i;
            ASSERT_EQ(ib[i], jb[i]) << i;
            ASSERT_EQ(ia[i], inside ? ea[i] : a[i]) << i;
            ASSERT_EQ(ib[i], inside ? eb[i] : b[i]) << i;
        }
    }
}

}  // namespace
