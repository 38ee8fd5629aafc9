// Checks shared by the construction and Reset tests of the band-engine
// modules (noise gate, multiband limiter): state tables that must hold one
// value, the band framing, and the whole construction and Reset protocol.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dsp/filters/band_engine_state.h"
#include "support/module_test_view.h"
#include "support/test_support.h"

namespace kvtest {

// One row of a state table: every value in [begin, begin + count) of a group
// must equal `value` (NaN never does).
struct Row {
    std::string what;
    std::function<const float*(void)> begin;
    int count;
    float value;
};

inline void check_rows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        const float* p = r.begin();
        for (int i = 0; i < r.count; i++) {
            ASSERT_EQ(p[i], r.value) << r.what << " [" << i << "]";
        }
    }
}

// The band state of a module: through its test view where it has one.
template <class Module>
auto& band_state(Module& m) {
    if constexpr (requires { typename TestViewOf<Module>::type; })
        return inside(m).state;
    else
        return m.state;
}

template <class T>
void check_band_framing(const T& m) {
    EXPECT_EQ(m.framing().log2_size, 11);
    EXPECT_EQ(m.framing().size, 2048);
    EXPECT_EQ(m.framing().mask, 2047);
    EXPECT_EQ(m.framing().half, 1024);
    EXPECT_EQ(m.framing().half_mask, 1023);
    EXPECT_EQ(m.framing().rate, 0.0f);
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
    settings.SetDefaults();
    // Built on memory full of other bytes: the tables the constructor clears
    // without writing them read zero all the same.
    // A module that holds its own record is built without one.
    std::unique_ptr<Module> m;
    if constexpr (std::is_constructible_v<Module, const Settings*>) {
        m.reset(new_on_used_memory<Module>(0x5A, &settings));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->settings, &settings);
    } else {
        m.reset(new_on_used_memory<Module>(0x5A));
        ASSERT_NE(m, nullptr);
    }
    check_band_framing(*m);
    auto& s = band_state(*m);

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
    const float levels[] = {5.0f, 0.25f, nan, -2.0f, 1.0f};
    for (int g = 0; g < 2; g++)
        for (int i = 0; i < kLevels; i++) s.levels[g][i] = levels[(i + g) % 5];
    for (float& v : s.history) v = 3.0f;
    for (float& v : s.table) v = 3.0f;
    for (auto& a : s.output_factors) for (float& v : a) v = 0.5f;
    for (auto& a : s.output_markers) for (float& v : a) v = 9.0f;
    for (float& v : s.factors) v = 0.75f;
    for (uint8_t& r : s.ready) r = 0;
    s.counters[0] = s.counters[1] = 12;
    s.flags[0] = 1;
    s.cached_value = 44100.0f;
    s.channel_long[0][5] = 2.0f;
    m->Reset();

    const float capped[] = {1.0f, 0.25f, 1.0f, -2.0f, 1.0f};
    for (int g = 0; g < 2; g++) {
        for (int i = 0; i < kLevels; i++) {
            ASSERT_EQ(s.levels[g][i], capped[(i + g) % 5]) << g << " " << i;
            ASSERT_EQ(s.working_levels[g][i], capped[(i + g) % 5]) << g << " " << i;
        }
    }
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
}

}  // namespace kvtest
