// The noise gate's objects: construction and Reset of its band engine, and
// the defaults of its settings record.
#include <gtest/gtest.h>

#include "modules/restoration/noise_gate.h"
#include "support/band_engine_checks.h"
#include "support/noise_gate_view.h"

namespace {

TEST(NoiseGateObjects, ConstructionAndReset) {
    kvtest::check_band_module<NoiseGate, NoiseGateSettings, kNoiseGateSlots>();
}

TEST(NoiseGateObjects, SettingsDefaults) {
    NoiseGateSettings ng;
    // A nonzero value beforehand makes the later zero check prove that SetDefaults writes this
    // field.
    ng.difference = 1;
    ng.SetDefaults();
    EXPECT_EQ(ng.enabled, 0);
    EXPECT_EQ(ng.difference, 0);
    // These tables count from 0 but the settings' band arrays from 1, so band 1 compares with
    // entry 0, hence k - 1 below.
    const float ng_up[] = {0.0000125f, 0.000075f, 0.00015f, 0.00015f, 0.00015f, 0.00015f, 0.00015f};
    const float ng_down[] = {0.025f, 0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
    // At position 20 band 1 never clips, while 1.5 lets the other bands clip once a peak
    // overshoots.
    const float ng_clip[] = {20.0f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f};
    // Changing a frequency rebuilds the weight rows but leaves the band edges where they are.
    const float ng_freq[] = {175, 350, 700, 1400, 2750, 5500, 11000};
    for (int k = 1; k <= 7; k++) {
        // Exact comparison: a default that differs by one rounding step fails.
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
}

}  // namespace
