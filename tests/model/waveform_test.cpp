// Waveform widgets: interval words, linked chains, ghosting and partial
// redraw, value texts, JSON level, declipper window.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "fake_model_host.h"
#include "model/web_forms.h"
#include "model/widgets/canvas.h"
#include "model/widgets/waveform_widget.h"
#include "model_test_support.h"

namespace {

using kvtest::words_of;

struct WaveFixture : testing::Test {
    kvtest::FakeModelHost host;
    Model model{&host};
    OldSamples history{nullptr, 48000, 1, 0};
    TextRecord name = kvtest::record("Main waveform displays interval time");
    WaveWidget* input = nullptr;
    WaveWidget* output = nullptr;

    void SetUp() override {
        history.scaled_rate = history.rate = 48000.0f;
        input = new WaveWidget(&model, {.views = ~0ull, .id = 900, .source = &history, .mark_source = nullptr,
                                        .interval = 0.0125f, .marks = true, .triggerable = true,
                                        .key = "ScWvIn", .name = &name});
        model.AddWidget(input, 0);
        output = new WaveWidget(&model, {.views = ~0ull, .id = 901, .source = &history, .linked = input,
                                         .interval = 0.025f, .triggerable = true});
        model.AddWidget(output, 1);
        // Grow the ring to what a 0.1 s view asks for.
        history.RequestLength(200000);
        history.Advance(0);
        history.SetReadPosition(0, 0.0f);
    }
    // Writes `n` samples of a full-scale sine and moves the display position
    // of every view to the newest sample.
    void Feed(int32_t n, float freq = 1000.0f) {
        for (int32_t i = 0; i < n; ++i) history.Write(32767.0f * std::sin(6.2831853f * freq * (t++) / 48000.0f));
        for (int32_t v = 0; v < kViewCount; ++v) history.read_pos[2 * v] = history.read_pos[2 * v + 1] = history.write_pos;
    }
    int64_t t = 0;
};

TEST_F(WaveFixture, IntervalWordsScaleAndClamp) {
    struct Case {
        float start;
        int32_t word;
        float expected;
    };
    const Case cases[] = {{0.0125f, 32768, 0.0125f}, {0.0125f, 32769, 0.0125f * 1.6487213f},
                          {0.0125f, 32700, 0.0025f}, {5.0f, 32800, 10.0f}, {0.0125f, INT32_MAX, 10.0f},
                          {0.0125f, INT32_MIN, 0.0025f}};
    for (const Case& c : cases) {
        input->value = c.start;
        WebRequest req;
        const std::vector<int32_t> m = {901, c.word};
        output->ApplyUpdate(req, m.data(), 1);
        EXPECT_NEAR(input->value, c.expected, 1e-6f) << c.word;
        EXPECT_FLOAT_EQ(output->GetValue(kValueCurrent), input->value);  // the output follows its link
    }
}

TEST_F(WaveFixture, ShortOrMalformedCommandsAreRefused) {
    CanvasList canvases;
    canvases.count = 2;  // declares two canvases, sends one triple
    WebRequest req;
    req.canvases = &canvases;
    const std::vector<int32_t> m = {900, 2, 300, 100};
    EXPECT_EQ(input->ApplyUpdate(req, m.data(), 3), 0);
    EXPECT_FLOAT_EQ(input->value, 0.0125f);
    input->SetEditable(false);
    const std::vector<int32_t> w = {901, 40000};
    WebRequest plain;
    EXPECT_EQ(output->ApplyUpdate(plain, w.data(), 1), 0);  // a link in the chain is not editable
    EXPECT_FLOAT_EQ(input->value, 0.0125f);
}

TEST_F(WaveFixture, ValueTexts) {
    struct Case {
        float v;
        const char* text;
    };
    const Case cases[] = {{0.0025f, "Disabled by zoom factor"}, {1.5f, "1.5 sec"}, {0.05f, "0.05 sec"}};
    for (const Case& c : cases) {
        input->value = c.v;
        EXPECT_STREQ(input->FormatValue(0, c.v), c.text);
    }
    input->value = 0.0125f;
    EXPECT_STREQ(input->GetEntryValueText(0), "0.012500");
    EXPECT_EQ(output->GetEntryValueText(0), nullptr);
    EXPECT_FLOAT_EQ(input->ParseValue("nan"), 0.0025f);
    EXPECT_FLOAT_EQ(input->ParseValue("1e38"), 10.0f);
}

// Draws one canvas of 200 x 100 for view 0 and returns the words.
std::vector<uint16_t> draw(WaveWidget& w, DisplayScratch& s, bool full = false) {
    CanvasList canvases;
    canvases.count = 1;
    canvases.canvases[0] = {.index = 1, .full = full, .width = 200, .height = 100};
    WebRequest req;
    req.canvases = &canvases;
    req.scratch = &s;
    w.RefreshDisplay(0);
    return words_of([&](UpdateWords& out) { w.WriteUpdateIfChanged(req, out); }, 8192);
}

TEST_F(WaveFixture, GhostingAndPartialRedraw) {
    DisplayScratch s;
    // Make sure the ring is long enough for what the view asks.
    Feed(48000);
    input->value = 0.05f;
    auto words = draw(*input, s);
    ASSERT_GE(words.size(), 8u);
    EXPECT_EQ(words[0], 1);  // ghosting: a triggered window
    EXPECT_EQ(words[1] | (words[2] << 16), static_cast<uint32_t>(0.05 * 2048 + 0.5));
    EXPECT_EQ(words[7], 0);  // start_data_x: whole picture
    Feed(4800);  // more than a window: the triggered view refreshes
    words = draw(*input, s);
    ASSERT_GE(words.size(), 8u);
    EXPECT_EQ(words[7], 0);  // triggered pictures are always whole

    input->value = 0.1f;
    words = draw(*input, s);
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(words[7], 0);  // the interval changed: whole
    Feed(480);               // 0.01 s of 0.1 s: about the last tenth of the columns
    words = draw(*input, s);
    ASSERT_GE(words.size(), 8u);
    EXPECT_EQ(words[0], 0);
    EXPECT_GT(words[7], 150);
    EXPECT_LT(words[7], 185);
    EXPECT_EQ(words.size(), 8u + 8u * (200 - words[7]));
    words = draw(*input, s);  // nothing new: canvas sent empty
    EXPECT_EQ(words.size(), 5u);
}

TEST_F(WaveFixture, WaveJsonOfFullScaleSine) {
    Feed(48000);
    char reply[kJsonReplySize] = "{\"a\": 1";
    WebRequest req;
    input->AppendJson(req, reply);
    bounded_append(reply, "}", kJsonReplySize);
    if (kvtest::run("command -v /usr/bin/jq") == "<failed>") GTEST_SKIP() << "jq missing";
    EXPECT_EQ(kvtest::jq(reply, ".type"), "wave");
    EXPECT_NEAR(std::stod(kvtest::jq(reply, ".value_db")), 0.0, 0.05);
}

TEST_F(WaveFixture, GoniometerWritesNoUpdateWords) {
    OldSamples right{nullptr, 48000, 1, 0};
    GonioWidget gonio(&model, {.views = ~0ull, .id = 902, .left = &history, .right = &right});
    DisplayScratch s;
    Feed(1000);
    EXPECT_TRUE(draw(gonio, s, true).empty());
}

TEST_F(WaveFixture, GoniometerLevelOnTheJsonChannel) {
    // The goniometer's only way to the browser: the peak of its left history.
    OldSamples right{nullptr, 48000, 1, 0};
    auto* gonio = new GonioWidget(&model, {.views = ~0ull, .id = 902, .left = &history, .right = &right});
    model.AddWidget(gonio, 2);
    gonio->UpdateViewFlags();
    Feed(48000);
    std::vector<char> reply(kJsonReplySize, '\0');
    bounded_append(reply.data(), "{ ", kJsonReplySize);
    WebRequest req;
    req.view = 0;
    append_json_for_identifier(reply.data(), req, 902, gonio, nullptr);
    bounded_append(reply.data(), " }", kJsonReplySize);
    if (kvtest::run("command -v /usr/bin/jq") == "<failed>") GTEST_SKIP() << "jq missing";
    EXPECT_EQ(kvtest::jq(reply.data(), ".\"902\".type"), "wave") << reply.data();
    EXPECT_NEAR(std::stod(kvtest::jq(reply.data(), ".\"902\".value_db")), 0.0, 0.05) << reply.data();
}

TEST(DcWave, WindowAroundTheLoudestPoint) {
    kvtest::FakeModelHost host;
    Model model{&host};
    std::vector<float> level(2000, 0.1f), input(2000), output(2000, 0.0f);
    for (int i = 0; i < 2000; ++i) input[i] = static_cast<float>(i);
    level[1500] = 5.0f;
    int32_t points = 2000;
    DcWaveWidget w(&model, {.views = ~0ull, .id = 903, .point_count = &points, .level = level.data(),
                            .input = input.data(), .output = output.data(), .capacity = 2000});
    EXPECT_EQ(w.GetSampleCount(), 512);
    EXPECT_EQ(w.WindowStart(512), 1500 - 256);
    points = 300;
    EXPECT_EQ(w.GetSampleCount(), 300);
    EXPECT_EQ(w.WindowStart(300), 0);
    points = 100000;  // a count beyond the arrays is kept inside them
    EXPECT_EQ(w.WindowStart(512), 1500 - 256);
    points = 300;     // shrank below the view's window: it starts at the first point
    EXPECT_EQ(w.WindowStart(512), 0);

    DisplayScratch s;
    CanvasList canvases;
    canvases.count = 1;
    canvases.canvases[0] = {.index = 0, .full = false, .width = 64, .height = 32};
    WebRequest req;
    req.canvases = &canvases;
    req.scratch = &s;
    points = 2000;
    w.newData[0] = true;
    w.RefreshDisplay(0);
    const auto words = words_of([&](UpdateWords& out) { w.WriteUpdateIfChanged(req, out); }, 8192);
    ASSERT_GE(words.size(), 8u);
    EXPECT_EQ(words[3], 0);
    EXPECT_EQ(words[4], 64);
    EXPECT_EQ(words.size(), 3u + 3u + 2u + 8u * 64u);  // always whole
}

}  // namespace
