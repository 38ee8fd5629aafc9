// The multiband band graph: palette against the background, band curve rows
// and the words of a graph without taps.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_model_host.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/band_layout_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "model_test_support.h"

using namespace kvtest;

namespace {
// Checks band_colour and background_is_dark, then the words MbBandsWidget writes for three
// hand-made curves. The host supplies a fixed 48 kHz rate and a zero response length. In the graph
// test the widget reads its curves through a display struct the test owns: RefreshDisplay raises
// the change flags, and WriteUpdateIfChanged turns the curves into rows for each canvas of the
// request.
class BandHost : public FakeModelHost, public DisplayHost {
public:
    uint32_t background = 0;
    int32_t ResponseLength() const override { return 0; }
    float SampleRate() const override { return 48000.0f; }
    uint32_t BackgroundColour() const override { return background; }
};
}  // namespace

TEST(BandPalette, FollowsBackgroundAndEmphasis) {
    // Each byte marks one band as emphasised: none marks nothing, one marks band 1 only.
    const uint8_t none[9] = {};
    const uint8_t one[9] = {0, 1};
    struct Case {
        bool dark;
        const uint8_t* emphasis;
        int band;
        uint16_t red, gb;
    } cases[] = {
        {true, none, 0, 0, 255 * 256 + 255},    // cyan
        {true, none, 1, 255, 0 * 256 + 255},    // magenta
        {true, none, 2, 255, 255 * 256 + 0},    // yellow
        {false, none, 0, 255, 0},               // red
        {false, none, 1, 0, 255 * 256},         // green
        {false, none, 2, 0, 255},               // blue
        {true, one, 1, 255, 0xFFFF},            // the emphasised band is white
        {true, one, 0, 0, 96 * 256 + 96},
        {false, one, 1, 0, 0},
        {false, one, 3, 255, 159 * 256 + 159},
    };
    for (const Case& c : cases) {
        // Red comes back alone, while green and blue share one word as green * 256 + blue, so the
        // dimmed 96, 96 pair is 24672.
        const BandColour col = band_colour(c.band, c.dark, c.emphasis, 4);
        EXPECT_EQ(col.red, c.red) << c.band << " dark " << c.dark;
        EXPECT_EQ(col.green_blue, c.gb) << c.band << " dark " << c.dark;
    }
    EXPECT_TRUE(background_is_dark(0x000000));
    EXPECT_FALSE(background_is_dark(0xFFFFFF));
    // 10 is linearised by division, 11 by the power law: both stay dark.
    EXPECT_TRUE(background_is_dark(0x0A0A0A));
    EXPECT_TRUE(background_is_dark(0x0B0B0B));
    // Grey 118 linearises to only about 0.18, yet already counts as light, so the limit lies far
    // below the middle of the linear scale.
    EXPECT_FALSE(background_is_dark(0x767676));
}

TEST(BandGraph, CurveRowsAndWords) {
    BandHost host;
    auto model = std::make_unique<Model>(&host);
    const int32_t points = 64;
    // A spectrum of 64 points has 33 bins. The factor 0.003981 is 10^(-48/20), which puts the
    // second curve 48 dB below the reference.
    std::vector<float> at_ref(points / 2 + 1, 0.5f), low(points / 2 + 1, 0.5f * 0.003981f), tiny(points / 2 + 1, 0.0f);
    MbBandsDisplay d;
    d.rate = 48000.0f;
    d.points = points;
    d.bands = 3;
    d.reference = 0.5f;
    d.first[0] = at_ref.data();
    d.first[1] = low.data();
    d.first[2] = tiny.data();
    auto* w = new MbBandsWidget(model.get(), {.views = kAllViews, .id = PARAM_Multiband3_Bands, .module = &d});
    model->AddWidget(w, 0);
    w->RefreshDisplay(0);
    EXPECT_EQ(raised(w->changed), kAll) << "the first refresh always reports a change";
    w->RefreshDisplay(0);
    // Cleared so that the third refresh, on unchanged data, shows only the flags it raises itself.
    clear_flags(*w);
    w->RefreshDisplay(0);
    EXPECT_EQ(raised(w->changed), Flags{});

    CanvasList list;
    list.count = 1;
    list.canvases[0] = {.index = 1, .full = true, .width = 40, .height = 100};
    WebRequest r;
    r.canvases = &list;
    // No change flag is up and full_reply is not set yet, so these words come out for the canvas
    // marked full.
    auto words = words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(r, o); }, 8192);
    // S, B, layout 0 (no taps, not full), canvas 1, W, H, then 3 x (2 colours + 40 columns).
    ASSERT_EQ(words.size(), 3u + 3u + 3u * 42u);
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[1], 3);
    EXPECT_EQ(words[2], 0);
    // Six header words and two colour words put the first row value at 8; the next bands start at
    // 50 and 92, and the last column is word 131.
    const size_t b0 = 6 + 2, b1 = b0 + 42, b2 = b1 + 42;
    for (int x = 0; x < 40; ++x) {
        EXPECT_EQ(words[b0 + x], 0) << "at the reference: top row";
        EXPECT_EQ(words[b1 + x], 99) << "48 dB below: bottom row";
        EXPECT_EQ(words[b2 + x], 99) << "below that: bottom row";
    }
    // In a full reply the layout word turns to 1, and two zeros stand where the canvas number and
    // width were.
    r.full_reply = true;
    words = words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(r, o); }, 8192);
    EXPECT_EQ(words[2], 1);
    EXPECT_EQ(words[3], 0);
    EXPECT_EQ(words[4], 0);
    // The rate is read through the module pointer at write time: without a refresh, a rate of 0
    // silences even a full reply.
    d.rate = 0.0f;
    EXPECT_TRUE(words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(r, o); }).empty());
}
