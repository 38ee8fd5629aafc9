// Derived settings and status texts: uptime, logo and time-pulse texts, the MPX
// range, band layouts and the hear selection.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fake_model_host.h"
#include "model/derived_settings.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/text_widget.h"

namespace {

// Checks the status text formatters, the band layout computation and the hear selection against
// fixed inputs and exact results. The formatters write into a caller's buffer and are first called
// directly; a later test runs them through update_status_texts, where FakeStatus supplies the
// readings, EditionHost the edition, and the texts are read back from widgets in a Model. Band
// layouts are pure computations from kind, count and optional current frequencies. HearSelection
// keeps state between calls, so the order of the Update calls in its tests matters.
std::string uptime(int64_t s) {
    char buf[64];
    format_uptime(s, buf, sizeof buf);
    return buf;
}

TEST(StatusTexts, Uptime) {
    EXPECT_EQ(uptime(86400), "1 day, 0:00:00");
    // 3661 seconds is one hour, one minute and one second. The day count is plural for everything
    // but 1, so 59 seconds below still reads "0 days".
    EXPECT_EQ(uptime(2 * 86400 + 3661), "2 days, 1:01:01");
    EXPECT_EQ(uptime(59), "0 days, 0:00:59");
}

TEST(StatusTexts, LogoStates) {
    char buf[64] = "previous";
    // State 7 is unknown: the call returns false and must leave the buffer alone, which the preset
    // text makes visible.
    EXPECT_FALSE(format_logo_status(7, 0, 0, 0, buf, sizeof buf));
    EXPECT_STREQ(buf, "previous");
    const struct {
        int32_t state;
        const char* text;
    } cases[] = {{0, "Sending Logo 3, version 2, 1500 bytes"},
                 {-1, "Logo file could not be opened, sending 0's"},
                 {-2, "Logo file too big, sending 0's"},
                 {-3, "Sending 0's"},
                 {-4, "Sending random bits"}};
    for (const auto& c : cases) {
        // Each state gets the same logo number, version and size, but only state 0 puts them in
        // its text.
        EXPECT_TRUE(format_logo_status(c.state, 3, 2, 1500, buf, sizeof buf));
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(StatusTexts, MpxRange) {
    EXPECT_EQ(mpx_max_frequency(true, true), 80000);
    EXPECT_EQ(mpx_max_frequency(true, false), 62000);
    // The second flag matters only while the first is set, choosing between 80000 and 62000. With
    // the first one clear, the result is 24000 either way.
    EXPECT_EQ(mpx_max_frequency(false, true), 24000);
    EXPECT_EQ(mpx_max_frequency(false, false), 24000);
}

TEST(StatusTexts, PulseMatching) {
    // A match prints the pulse second, a mismatch prints the stamp second with a note. So 100
    // against 103 gives 0:01:40, from the pulse, while 100 against 110 gives 0:01:50, from the
    // stamp. Swapping 100 and 103 shows that the difference counts in both directions.
    const struct {
        uint32_t pulse, stamp;
        bool stamps;
        const char* text;
    } cases[] = {
        {100, 103, true, "0:01:40"},
        {103, 100, true, "0:01:43"},
        {3600 + 61, 3600 + 61, false, "1:01:01"},
        {100, 110, true, "0:01:50 (not matched to pulse)"},
        // A pulse in the last second of the day and a stamp just after midnight:
        // the difference is taken within the day, so they do not match.
        {86399, 1, true, "0:00:01 (not matched to pulse)"},
        // A pulse in the first seconds of the day matches while stamps are present.
        {2, 40000, true, "0:00:02"},
        {2, 40000, false, "11:06:40 (not matched to pulse)"},
    };
    for (const auto& c : cases) {
        char buf[64];
        format_pulse_time(c.pulse, c.stamp, c.stamps, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.pulse << " " << c.stamp;
    }
}

TEST(StatusTexts, SampleOffset) {
    char buf[64];
    // A reading of 38400 comes out as 192000, five times the input, although the factor is 1.0.
    // The readings 38500 and 1000 below are simply multiplied by their factor.
    format_sample_offset(38400, 1.0, buf, sizeof buf);
    EXPECT_STREQ(buf, "192000.0 samples");
    format_sample_offset(38500, 1.0, buf, sizeof buf);
    EXPECT_STREQ(buf, "38500.0 samples");
    format_sample_offset(1000, 2.0, buf, sizeof buf);
    EXPECT_STREQ(buf, "2000.0 samples");
}

// Status source with settable readings. Pulse second 100 and stamp second 103 are close enough to
// match, so the time text must be 0:01:40. The mpx field starts at 0 and records the last limit
// handed over, which makes a call to the setter visible.
class FakeStatus : public StatusSource {
public:
    int64_t seconds = 86400;
    int32_t mpx = 0;
    bool pulse = true;
    int64_t UptimeSeconds() override { return seconds; }
    void SetMpxMaxFrequency(int32_t hz) override { mpx = hz; }
    bool PulseStatus(PulseRecord& r) override {
        if (!pulse) return false;
        r.state = 1;
        r.has_time_stamps = 1;
        r.pulse_second = 100;
        r.stamp_second = 103;
        r.encoder_offset = 0.25;
        r.sample_offset = 38400;
        return true;
    }
};

// Lets a test change the edition between two updates of the same model, since the answer is read
// from the field at each call.
struct EditionHost : kvtest::FakeModelHost {
    bool dulm_edition = false;
    bool IsDulmEdition() const override { return dulm_edition; }
};

TEST(StatusTexts, ModelWidgetsTakeTheTexts) {
    EditionHost host;
    Model model(&host);
    auto text = [&](int32_t id) {
        // All view bits are set, and the current widget count serves as the index, so each widget
        // goes behind those already added.
        auto* w = new DisplayTextWidget(&model, {.views = ~0ull, .id = id, .max_len = 63});
        model.AddWidget(w, static_cast<int32_t>(model.widgets.size()));
        return w;
    };
    auto* up = text(NOSAVEPARAM_SWUPTIME);
    auto* stamp = text(NOSAVEPARAM_has_nmea_timestamps_timestamp);
    auto* offset = text(NOSAVEPARAM_has_gps_encoderOffset);
    auto* samples = text(NOSAVEPARAM_gpsStatus_stamperSampleRate);
    FakeStatus src;
    update_status_texts(model, src);
    EXPECT_STREQ(model.uptime_text, "1 day, 0:00:00");
    EXPECT_STREQ(up->GetValue(5), "1 day, 0:00:00");
    EXPECT_STREQ(stamp->GetValue(5), "0:01:40");
    EXPECT_STREQ(offset->GetValue(5), "0.250 seconds");
    EXPECT_STREQ(samples->GetValue(5), "192000.0 samples");
    EXPECT_EQ(model.pulse_status.gps_lock, 1);
    EXPECT_EQ(src.mpx, 24000);  // no FM transmitter

    // The restricted edition reads no time-pulse record.
    host.dulm_edition = true;
    src.seconds = 2 * 86400 + 3661;
    // The first update left this at 1. Clearing it by hand shows whether the second update touches
    // the pulse status, while the changed uptime proves that the other texts are still refreshed.
    model.pulse_status.gps_lock = 0;
    update_status_texts(model, src);
    EXPECT_STREQ(up->GetValue(5), "2 days, 1:01:01");
    EXPECT_EQ(model.pulse_status.gps_lock, 0);
}

// ---------------------------------------------------------------------------
// Band layouts

TEST(BandLayouts, ThreeBandsWithDefaults) {
    BandLayout layout;
    // No current frequencies are passed, so the defaults for three bands fill slots 0 to 2.
    compute_band_layout(0, 3, true, nullptr, layout);
    EXPECT_FLOAT_EQ(layout.frequency[0], 50);
    EXPECT_FLOAT_EQ(layout.frequency[1], 335);
    EXPECT_FLOAT_EQ(layout.frequency[2], 2240);
    // The six slots above the bands are evenly spaced by 9000 / 7, about 1285.7. They count up
    // from the third band at 2240, so slot 8 ends near 9954.
    const double step = (24000.0 - 15000.0) / 7.0;
    for (int k = 1; k <= 6; ++k) EXPECT_NEAR(layout.frequency[2 + k], 2240 + k * step, 0.01) << k;
    // Kind 0 also gets RMS block sizes and attack distortion defaults.
    const double e = std::pow(15000.0 / 50.0, 0.5);
    // With e = sqrt(300), about 17.32, q0 is about 346. That is above 38, so the expected block
    // size is the cap of 40.
    const double q0 = 1000.0 / (50.0 / e);
    EXPECT_NEAR(layout.rms_block_size[0], q0 <= 38 ? q0 + 2 : 40, 1e-3);
    // 50 x 0.0000625, well below the cap of 0.04.
    EXPECT_NEAR(layout.attack_distortion[0], 0.003125, 1e-7);
    EXPECT_NEAR(layout.attack_distortion[2], 0.04, 1e-7);  // 2240 x 0.0000625 = 0.14, capped
    EXPECT_EQ(layout.attack_distortion[3], 0.0f);          // beyond the count: untouched
}

TEST(BandLayouts, KindOverrides) {
    float f[10];
    // An accepted count returns one value more than the number of bands, here 9 for 8.
    ASSERT_EQ(default_band_frequencies(3, 8, f), 9);
    EXPECT_EQ(f[0], 26);
    EXPECT_EQ(f[8], 14765);
    ASSERT_EQ(default_band_frequencies(4, 4, f), 5);
    EXPECT_EQ(f[0], 68);
    ASSERT_EQ(default_band_frequencies(5, 2, f), 3);
    EXPECT_EQ(f[1], 100);
    ASSERT_EQ(default_band_frequencies(0, 4, f), 5);
    EXPECT_EQ(f[1], 208);
    // Counts 0 and 10 are refused with 0. Ten bands would need eleven values, one more than this
    // array holds.
    EXPECT_EQ(default_band_frequencies(0, 0, f), 0);
    EXPECT_EQ(default_band_frequencies(0, 10, f), 0);
}

TEST(BandLayouts, CurrentFrequenciesSetTheSteps) {
    // Only the first three entries matter for a count of 3; the rest are zero. The top is then
    // 10000 and the step 14000 / 7 = 2000, so slot 3 is 12000 and slot 8 is 10000 + 6 x 2000 =
    // 22000.
    const float current[9] = {100, 1000, 10000};
    BandLayout layout;
    compute_band_layout(2, 3, false, current, layout);
    EXPECT_FLOAT_EQ(layout.frequency[1], 1000);
    EXPECT_NEAR(layout.frequency[3], 10000 + 14000.0 / 7, 0.01);
    EXPECT_NEAR(layout.frequency[8], 22000, 0.05);  // steps of (24000 - H) / 7 above the top
    // A count of zero stays finite.
    compute_band_layout(2, 0, false, current, layout);
    for (float v : layout.frequency) EXPECT_TRUE(std::isfinite(v));
}

// ---------------------------------------------------------------------------
// Hear selection

TEST(HearSelectionUpdate, TheNewerOfTwoButtonsStays) {
    HearSelection h;
    h.hear[5] = 1;
    EXPECT_TRUE(h.Update());
    EXPECT_EQ(h.last_choice, 5);
    EXPECT_EQ(h.first_active, 5);
    h.hear[20] = 1;  // a second button pressed
    // Both 5 and 20 are set now. Update drops the one it remembered as the last choice and keeps
    // the other.
    EXPECT_TRUE(h.Update());
    EXPECT_EQ(h.hear[5], 0);
    EXPECT_EQ(h.hear[20], 1);
    EXPECT_EQ(h.first_active, 20);
    // The same state again changes nothing.
    EXPECT_FALSE(h.Update());
    // A lower newer button replaces the previous choice as well.
    h.hear[3] = 1;
    // Here the new button lies below the old one, so a rule that kept the higher index would fail.
    EXPECT_TRUE(h.Update());
    EXPECT_EQ(h.hear[20], 0);
    EXPECT_EQ(h.first_active, 3);
}

TEST(HearSelectionUpdate, PlacedPointsCountThroughTheirDerivedPoint) {
    HearSelection h;
    h.placement[4] = 3;  // PARAM_BassBrasko_place
    h.hear[16] = 1;
    // Button 16 is not reported under its own index. Placement 3 leads it to point 40, and
    // placement 0 further down leads it to 17.
    EXPECT_TRUE(h.Update());
    EXPECT_EQ(h.hear[40], 1);
    EXPECT_EQ(h.hear[17], 0);
    EXPECT_EQ(h.first_active, 40);
    h.placement[4] = 0;
    // The button is still pressed and only its placement moved, yet this counts as a change: the
    // old derived point is cleared and the new one becomes active.
    EXPECT_TRUE(h.Update());
    EXPECT_EQ(h.hear[40], 0);
    EXPECT_EQ(h.first_active, 17);
    h.hear[16] = 0;
    // Releasing the button also ends its derived point, so no choice is remembered for the next
    // press.
    EXPECT_TRUE(h.Update());
    EXPECT_EQ(h.first_active, kNoHearPoint);
    EXPECT_EQ(h.last_choice, kNoHearPoint);
}

}  // namespace
