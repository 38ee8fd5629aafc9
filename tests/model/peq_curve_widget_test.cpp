// The drawn equaliser curve: point names and texts, update commands (bounded
// indices, odd word counts), update words with canvases, the response refresh
// and the tap watch; the tap spectrum against FFTW.
#include <gtest/gtest.h>
#include <fftw3.h>

#include <cmath>
#include <memory>

#include "dsp/analysis/blackman_harris.h"
#include "dsp/analysis/old_samples.h"
#include "fake_model_host.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/peq_curve_widget.h"
#include "model_test_support.h"

using namespace kvtest;

namespace {

// One object plays both host roles, so the widget gets fixed answers without an engine: a response
// of 512 values at 48 kHz. The refresh test relies on the 512, since half of it gives the 256
// response points expected there.
class PeqHost : public FakeModelHost, public DisplayHost {
public:
    int32_t ResponseLength() const override { return 512; }
    float SampleRate() const override { return 48000.0f; }
    uint32_t BackgroundColour() const override { return 0; }
};

struct PeqFixture : ::testing::Test {
    // Declared before the model because the Model constructor takes its address; members are
    // destroyed in reverse order, so the host also outlives the model.
    PeqHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    PeqState source;
    TextRecord name = record("PEQ");
    // Resets the shared source curve first, then builds a widget that refers to the fixture's
    // source and name by address. The model is handed the raw pointer, and the tests keep using it
    // without deleting it.
    PeqWidget* make(bool one_sided, OldSamples* a = nullptr, OldSamples* b = nullptr) {
        source.Init();
        auto* w = new PeqWidget(model.get(), {.views = kAllViews, .id = PARAM_Dualband_peq, .one_sided = one_sided,
                                              .source = &source, .tap_a = a, .tap_b = b, .key = "AgPEQ",
                                              .name = &name, .label = "PEQ"});
        // The current widget count serves as the index, so the new widget is appended.
        model->AddWidget(w, static_cast<int32_t>(model->widgets.size()));
        return w;
    }
};

// Copies the list into the array inside CanvasList. The list must fit that array; the tests here
// pass at most two entries.
CanvasList canvases(std::initializer_list<Canvas> list) {
    CanvasList c;
    c.count = static_cast<int32_t>(list.size());
    int i = 0;
    for (const Canvas& x : list) c.canvases[i++] = x;
    return c;
}

}  // namespace

TEST_F(PeqFixture, PointNamesAndTexts) {
    PeqWidget* w = make(false);
    EXPECT_EQ(w->GetEntryCount(), 256);
    EXPECT_STREQ(w->GetSettingName(0), "PEQ 10 Hz");
    EXPECT_STREQ(w->GetSettingName(1), "PEQ 10 Hz");
    // Looks for a point whose frequency rounds to 6299 but whose name shows 6298, as when the
    // fraction is cut off: 6298.7 rounds to 6299 and prints as 6298. Without such a point the
    // check is skipped.
    int found = -1;
    for (int k = 0; k < 256; ++k)
        if (std::lround(peq_point_frequency(k, 256)) == 6299) found = k;
    if (found >= 0) {
        EXPECT_STREQ(w->GetSettingName(found), "PEQ 6298 Hz");
    }
    struct Case {
        float v;
        const char* text;
    } cases[] = {{0.25f, "0.25"}, {-3.0f, "-3"}, {1.5f, "1.5"}, {0.0f, "0"}};
    for (const Case& c : cases) {
        // Written straight into the live curve, so this covers only the formatting: no trailing
        // zeros and no decimal point on whole numbers.
        w->value.curve[3] = c.v;
        EXPECT_STREQ(w->GetEntryValueText(3), c.text);
    }
    // 256 is one past the last point and gives an empty text.
    EXPECT_STREQ(w->GetEntryValueText(256), "");
    EXPECT_FALSE(w->SetEntryFromText(3, ""));
    // Accepted text changes both the live and the stored curve, whereas the empty text before it
    // and the index 999 below are refused.
    EXPECT_TRUE(w->SetEntryFromText(3, "2.5"));
    EXPECT_EQ(w->value.curve[3], 2.5f);
    EXPECT_EQ(w->stored_value.curve[3], 2.5f);
    EXPECT_EQ(w->value_source, 2);
    EXPECT_FALSE(w->SetEntryFromText(999, "1"));
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdate(o); }), (std::vector<uint16_t>{256, 0}));
}

TEST_F(PeqFixture, CommandOneSetsPointsAndRefusesBadIndexes) {
    PeqWidget* w = make(false);
    // Read before the command, because the four pairs of one message must raise it by 1 in total,
    // not once per pair.
    const float counter = w->value.extra_key;
    WebRequest r;
    CanvasList none = canvases({});
    r.canvases = &none;
    // No canvases, command 1, pairs: (5, +1 dB), (-1, x), (256, x), (70000, x), then an index without value.
    const std::vector<int32_t> msg = {PARAM_Dualband_peq, 1, 5, 32768 + 512, -1, 40000, 256, 40000, 70000, 1, 7};
    EXPECT_EQ(w->ApplyUpdate(r, msg.data(), message_count(msg)), 1);
    EXPECT_EQ(w->value.curve[5], 1.0f);
    EXPECT_EQ(w->value.curve[7], 0.0f);
    EXPECT_EQ(w->value.extra_key, counter + 1.0f);
    EXPECT_EQ(host.dirty, 1);
    EXPECT_EQ(raised(w->changed), kAll);

    // Canvas triples announced but not received: refused.
    CanvasList short_list;
    // Three canvases would take nine numbers ahead of the command, but only three numbers follow
    // the identifier.
    short_list.count = 3;
    r.canvases = &short_list;
    const std::vector<int32_t> cut = {PARAM_Dualband_peq, 1, 1, 1};
    EXPECT_EQ(w->ApplyUpdate(r, cut.data(), message_count(cut)), 0);

    // Command 3: back to the base default; command 2: the stored curve.
    r.canvases = &none;
    const std::vector<int32_t> three = {PARAM_Dualband_peq, 3};
    // The count leaves out the leading identifier, so a bare command has a count of 1.
    EXPECT_EQ(w->ApplyUpdate(r, three.data(), 1), 1);
    EXPECT_EQ(w->value.curve[5], 0.0f);
    EXPECT_EQ(w->value_source, 1);
    w->SetEditable(false);
    // The message accepted above now returns 0, and point 5 keeps the 0 that command 3 gave it.
    EXPECT_EQ(w->ApplyUpdate(r, msg.data(), message_count(msg)), 0);
    EXPECT_EQ(w->value.curve[5], 0.0f);
}

TEST_F(PeqFixture, UpdateWordsWithoutTaps) {
    PeqWidget* w = make(false);
    // A new widget may already be marked as changed; with the flags cleared, the first reply shows
    // the short form.
    clear_flags(*w);
    WebRequest r;
    CanvasList list = canvases({{.index = 2, .full = false, .width = 0, .height = 10},
                                {.index = 3, .full = false, .width = 256, .height = 100}});
    r.canvases = &list;
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(r, o); }),
              (std::vector<uint16_t>{9, 0, 2, 0, 3, 0}));
    r.full_reply = true;
    auto words = words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(r, o); }, 8192);
    // Nine words come before the columns, then two for each of the 256 columns: 521 in all. The
    // canvas of width 0 adds no columns.
    ASSERT_EQ(words.size(), 2u + 2u + 2u + 3u + 2u * 256u);
    EXPECT_EQ(words[0], 9);
    EXPECT_EQ(words[1], 1);
    EXPECT_EQ(words[2], 0);
    EXPECT_EQ(words[3], 0);
    // A flat two-sided curve lies on the middle row.
    for (int x = 0; x < 256; ++x) EXPECT_EQ(words[9 + x], 50) << x;
}

TEST_F(PeqFixture, CurveRowsAndLastColumn) {
    PeqWidget* one = make(true);
    // One-sided rows run from 9 at the top to 0 at the bottom: on 100 rows 9 gives row 0, 4.5
    // gives row 50, and 0 would give row 100, which is held at 99.
    for (int k = 0; k < 256; ++k) one->value.curve[k] = k < 2 ? 9.0f : 0.0f;  // r: top row
    one->value.curve[255] = 4.5f;  // the last column takes point 255
    WebRequest r;
    r.full_reply = true;
    CanvasList list = canvases({{.index = 0, .full = true, .width = 256, .height = 100}});
    r.canvases = &list;
    auto words = words_of([&](UpdateWords& o) { one->WriteUpdateIfChanged(r, o); }, 8192);
    const size_t base = 2 + 2 + 3;
    EXPECT_EQ(words[base + 0], 0);
    EXPECT_EQ(words[base + 100], 99) << "v = 0 clamps to the bottom row";
    EXPECT_EQ(words[base + 255], 50);
}

TEST_F(PeqFixture, ResponseRefreshKeepsPendingUntilModeTwo) {
    PeqWidget* w = make(false);
    // Lets the first refresh happen and clears its flags, so that the next call shows the idle
    // case.
    w->UpdateFromProcessing(0, false);
    clear_flags(*w);
    w->UpdateFromProcessing(0, false);
    EXPECT_EQ(raised(w->changed), Flags{}) << "nothing pending, same rate";
    w->UpdateFromProcessing(0, true);
    EXPECT_TRUE(w->pending);
    EXPECT_EQ(raised(w->changed), kAll);
    clear_flags(*w);
    w->UpdateFromProcessing(0, false);
    EXPECT_EQ(raised(w->changed), kAll) << "a pending refresh recomputes again";
    // Mode 2 ends the pending state even though this call asks for a refresh again.
    w->UpdateFromProcessing(2, true);
    EXPECT_FALSE(w->pending);
    EXPECT_EQ(w->response_points, 256);
    w->UpdateFromProcessing(2, false, 1 << 20, 48000.0f);
    EXPECT_EQ(w->response_points, kPeqMaxResponseLength / 2) << "response length bounded to the array";
}

TEST_F(PeqFixture, TapWatchAndSpectrumAgainstFftw) {
    OldSamples a(nullptr, 48000, 1, 0), b(nullptr, 48000, 1, 0);
    // The spectrum below reaches 8192 + 256 = 8448 samples back from the middle of the history.
    // With more than 20000 samples the middle is at 10000 or later, so the window does not wrap.
    ASSERT_GT(a.history_length, 20000);
    a.rate = b.rate = 48000.0f;
    PeqWidget* w = make(false, &a, &b);
    // Position 256 does not yet mark the view; 257 does.
    a.write_pos = 256;
    w->RefreshDisplay(1);
    EXPECT_FALSE(w->IsLayoutChanged(1));
    a.write_pos = 257;
    w->RefreshDisplay(1);
    EXPECT_TRUE(w->IsLayoutChanged(1));
    w->RefreshDisplay(11);
    EXPECT_FALSE(w->IsLayoutChanged(11));
    w->RefreshDisplay(12);  // out of range: nothing
    w->RefreshDisplay(-1);

    // A 1 kHz sine in tap A: the level peaks in the bands around 1 kHz.
    const int32_t len = a.history_length;
    for (int32_t i = 0; i < len; ++i) a.current_samples->data[i] = 32768.0 * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0);
    a.write_pos = len / 2;
    WebRequest r;
    r.view = 1;
    CanvasList none = canvases({});
    r.canvases = &none;
    auto words = words_of([&](UpdateWords& o) { w->WriteUpdateIfChanged(r, o); }, 8192);
    // After two opening words each tap has 34: the band count 33 and then 33 levels. Band j of tap
    // A is therefore words[3 + j].
    ASSERT_EQ(words.size(), 2u + 34u + 34u);
    EXPECT_EQ(words[1], 1);
    EXPECT_EQ(words[2], 33);
    int best = 0;
    for (int j = 1; j < 33; ++j)
        if (words[3 + j] > words[3 + best]) best = j;
    // Band j spans c 2^((j-1)/3) .. c 2^((j+1)/3) bins, c = 2 (bins of 5.86 Hz): 1 kHz is bin 170.7,
    // inside bands 19 (128..203) and 20 (161..256).
    EXPECT_GE(best, 19);
    EXPECT_LE(best, 20);

    // The same level from FFTW on the same windowed samples.
    BlackmanHarris bh;
    bh.SetSize(13);
    std::vector<float> x(8192);
    // The window ends 256 samples behind the write position.
    int64_t p = a.write_pos - 8192 - 256;
    // The second modulo brings a negative remainder back into the ring.
    for (int k = 0; k < 8192; ++k) x[k] = a.current_samples->data[((p + k) % len + len) % len];
    // The table holds half of the symmetric window, so each factor is applied from both ends.
    for (int i = 0; i < 4096; ++i) {
        x[i] *= bh.window_table[i];
        x[8191 - i] *= bh.window_table[i];
    }
    std::vector<fftwf_complex> out(4097);
    // FFTW_ESTIMATE leaves the input untouched while planning; a measuring plan would overwrite
    // the samples already in x.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(8192, x.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    const int lo = static_cast<int>(std::floor(2.0 * std::exp2((best - 1) / 3.0)));
    const int hi = static_cast<int>(std::floor(2.0 * std::exp2((best + 1) / 3.0)));
    double power = 0;
    for (int k = lo; k <= hi; ++k) power += double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
    // Adding 1 keeps the logarithm finite for silence, which gives 0 + 36 - 108 = -72 and is then
    // clamped to 0.
    const double level = 6.0 * std::log(std::sqrt(power) + 1.0) + 4.0 * 9 - 108.0;
    // Levels are sent in steps of 1/32, so the tolerance of 2 words is 0.0625 of a level.
    EXPECT_NEAR(words[3 + best], std::floor(std::max(level, 0.0) * 32.0 + 0.5), 2.0);
    EXPECT_EQ(curve_draw::level_word(-3.0f), 0);
    // 2000 * 32 = 64000 does not fit and saturates; below, 1.015625 * 32 = 32.5 rounds up to 33.
    EXPECT_EQ(curve_draw::level_word(2000.0f), 0x7fff);
    EXPECT_EQ(curve_draw::level_word(1.015625f), 33);
}
