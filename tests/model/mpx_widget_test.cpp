// MPX spectrum widget: what it draws from which history, top frequency,
// canvas commands, word shapes, finite output and no allocation per update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fake_model_host.h"
#include "model/derived_settings.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/canvas.h"
#include "model/widgets/mpx_widget.h"
#include "model_test_support.h"
#include "support/allocation_counter.h"

namespace {

using kvtest::words_of;

// Fills sample rings with synthetic signals, lets an MPX widget draw them, and checks both the
// words it writes and the rows it leaves in the scratch. The fixture holds one history read
// directly and one oversampled by four; Fill sets samples and read positions, Draw sends a
// one-canvas request through WriteUpdateIfChanged, and top_row then reads the same DisplayScratch,
// so it is meaningful only after a draw. expected_row gives an independent reference in double.
// The tests switch source, rates, flags and top frequency on the shared widget, so the order of
// steps inside a test matters.
constexpr double kPi = 3.14159265358979323846;

// A history whose ring is filled directly: `factor` 4 is an oversampled
// history (ring rate 4 x 48 kHz, the display reads every fourth sample).
struct MpxFixture : testing::Test {
    // Declared before the model because the model is built from its address and members are
    // constructed in declaration order.
    kvtest::FakeModelHost host;
    Model model{&host};
    OldSamples h1{nullptr, 48000, 1, 0};
    OldSamples h4{nullptr, 48000, 4, 0};
    // Handed to the model in SetUp; the fixture keeps the pointer to reach the widget and does not
    // delete it.
    MpxWidget* mpx = nullptr;

    void SetUp() override {
        h1.rate = 48000.0f;
        // The ring rate, not the display rate: 48000 here, and 4 x 48000 = 192000 for h4 below,
        // while both keep a rate of 48000.
        h1.scaled_rate = 48000.0f;
        h4.factor = 4;
        h4.rate = 48000.0f;
        h4.scaled_rate = 192000.0f;
        mpx = new MpxWidget(&model, {.views = ~0ull, .id = OUTPUT_FM_MPX, .source = &h1, .top_frequency = 24000});
        // update_status_texts gets the model and no widget, so the widget must be registered for
        // the status pass to reach it.
        model.AddWidget(mpx, 0);
    }

    // Fills the whole ring with g(ring index) and puts every view's snapshot
    // at the ring end, so the window does not wrap.
    template <class F>
    static void Fill(OldSamples& h, F g) {
        // A fatal assertion leaves Fill alone, not the calling test, and needs a function that
        // returns void.
        ASSERT_NE(h.current_samples, nullptr);
        for (int32_t i = 0; i < h.history_length; ++i) h.current_samples->data[i] = static_cast<float>(g(i));
        h.write_pos = h.history_length - 1;
        for (int32_t& p : h.read_pos) p = h.history_length - 1;
    }

    // Draws one canvas for view 0 and returns the words.
    std::vector<uint16_t> Draw(DisplayScratch& s, int32_t width, int32_t height, bool full = true, int32_t view = 0) {
        CanvasList canvases;
        canvases.count = 1;
        // Index 2 comes back as the first word of the reply. With full set the canvas is drawn
        // even when the view's changed flag is clear.
        canvases.canvases[0] = {.index = 2, .full = full, .width = width, .height = height};
        WebRequest req;
        req.view = view;
        req.canvases = &canvases;
        req.scratch = &s;
        // The capacity is three head words plus six per column at 8192 columns, the width to which
        // canvas commands are cut.
        return words_of([&](UpdateWords& out) { mpx->WriteUpdateIfChanged(req, out); }, 3 + 6 * 8192);
    }
};

// Top lit row (any brightness) of a column of the scratch, 9999 when dark.
int32_t top_row(const DisplayScratch& s, int32_t col) {
    // Level 0 is left out. Rows count from the top, so the smallest of the three tops is the
    // highest lit row: tops 9999, 120 and 118 give 118.
    int32_t r = kNoTop;
    for (int32_t k = 1; k < 4; ++k) r = std::min(r, s.spans[col].top[k]);
    return r;
}

// The row the widget must draw for bin k of a sine of amplitude a at bin k0,
// from a windowed DFT computed here in double.
double expected_row(double a, int32_t k0, int32_t k, int32_t height) {
    const int32_t n = kMpxWindow, half = n / 2;
    auto w = [&](int32_t i) {
        // The window is mirrored about its middle: i = half - 1 and i = half both use j = half -
        // 1. The weight runs from 0.0003628 at the ends to almost 1 in the middle.
        const int32_t j = i < half ? i : n - 1 - i;
        const double t = j * (0.5 / half);
        return 0.3635819 - 0.4891775 * std::cos(2 * kPi * t) + 0.1365995 * std::cos(4 * kPi * t) -
               0.0106411 * std::cos(6 * kPi * t);
    };
    double sum = 0;
    // Bin k collects the magnitudes of k-2, k-1 and k, so the sum is centred on bin k-1. A tone at
    // k0 is therefore expected at k0 + 1.
    for (int32_t b = k - 2; b <= k; ++b) {
        double re = 0, im = 0;
        for (int32_t i = 0; i < n; ++i) {
            const double x = a * std::sin(2 * kPi * k0 * i / n) * w(i);
            re += x * std::cos(2 * kPi * b * i / n);
            im -= x * std::sin(2 * kPi * b * i / n);
        }
        sum += 0.5 * std::sqrt(re * re + im * im);
    }
    // The tiny addend keeps the logarithm finite for a sum of 0: ln(1e-35) is about -80.6, which
    // gives v of about -7.8, and the next line limits that.
    const double v = 0.09650988 * std::log(sum * 9.0909094e-9 + 1e-35);
    // Levels above 0 go to the top row. Downwards the row stops at height - 1.1, so silence on a
    // height of 1000 gives 998.9.
    return v > 0 ? 0.0 : std::min(std::min(-v, 2.0) * height, height - 1.1);
}

TEST_F(MpxFixture, ConstructionAndValueOperations) {
    EXPECT_EQ(mpx->type, TYPE_MPX);
    EXPECT_TRUE(mpx->IsOwnType());
    // The window is held as a negative interval, -8192, while the sample count is the positive
    // 8192.
    EXPECT_FLOAT_EQ(mpx->GetInterval(), -8192.0f);
    EXPECT_EQ(mpx->GetSampleCount(), 8192);
    EXPECT_FALSE(mpx->NeedsMarkBuffer());
    EXPECT_TRUE(mpx->IsTriggered());
    EXPECT_STREQ(mpx->FormatValue(0, mpx->value), "");
    EXPECT_EQ(mpx->GetEntryValueText(0), nullptr);  // not saved
    for (float l : mpx->lastInterval) EXPECT_FLOAT_EQ(l, -8192.0f);
    // No top frequency is given here, so the 62000 checked below is the widget's default.
    MpxWidget plain(&model, {.views = ~0ull, .id = 7, .source = nullptr, .triggerable = false});
    EXPECT_FALSE(plain.IsTriggered());
    EXPECT_EQ(plain.GetMaxFrequency(), 62000);
    // The wave JSON of the multiplex history.
    Fill(h1, [](int32_t i) { return 32767.0 * std::sin(2 * kPi * 1000.0 * i / 48000.0); });
    // The JSON channel does not serve this kind; the widget's own fragment is
    // the wave form.
    const std::string refused = kvtest::json_reply(*mpx, nullptr);
    // The zero fill gives the first append an empty, terminated string to extend.
    std::vector<char> reply(kJsonReplySize, '\0');
    // The object is opened with a dummy member because the widget appends a fragment, not a whole
    // object. The text between the braces parses only if the fragment brings its own leading
    // comma.
    bounded_append(reply.data(), "{\"n\": 0", kJsonReplySize);
    mpx->AppendJson(WebRequest{}, reply.data());
    bounded_append(reply.data(), "}", kJsonReplySize);
    const std::string json = reply.data();
    // The checks that need the external tool come last, so without it the direct checks above have
    // still run.
    if (kvtest::run("command -v /usr/bin/jq") == "<failed>") GTEST_SKIP() << "jq missing";
    EXPECT_EQ(kvtest::jq(refused, ".\"10251\""), "ERROR_UNSUPPORTED_PARAMETER_TYPE: TYPE_MPX") << refused;
    EXPECT_EQ(kvtest::jq(json, ".type"), "wave") << json;
    EXPECT_NEAR(std::stod(kvtest::jq(json, ".value_db")), 0.0, 0.1) << json;
}

TEST_F(MpxFixture, BinsFollowTopFrequencyStepAndRate) {
    struct Case {
        int32_t top;
        OldSamples* h;
        float ring_rate;
        int32_t bins;
    };
    // The bin count is window x top / display rate, cut to 0 to 4096. For 62000 at 192000 that is
    // 8192 x 62 / 192 = 2645.3, so 2645. For h4 the display rate is 192000 / 4, so 62000 lies past
    // half the rate and gives 4096. INT32_MAX checks that a huge top frequency does not overflow
    // the product.
    const Case cases[] = {
        {24000, &h1, 48000.0f, 4096},        // up to half the rate
        {62000, &h1, 192000.0f, 2645},       // 8192 x 62/192
        {80000, &h1, 192000.0f, 3413},
        {24000, &h1, 192000.0f, 1024},
        {62000, &h4, 192000.0f, 4096},       // every fourth sample: 48 kHz
        {12000, &h4, 192000.0f, 2048},
        {0, &h1, 48000.0f, 0},
        {-5000, &h1, 48000.0f, 0},
        {INT32_MAX, &h1, 48000.0f, 4096},
    };
    for (const Case& c : cases) {
        // Set per case because h1 is used at both 48000 and 192000.
        c.h->scaled_rate = c.ring_rate;
        mpx->source = c.h;
        mpx->SetMaxFrequency(c.top);
        EXPECT_EQ(mpx->BinCount(8192), c.bins) << c.top << " " << c.ring_rate;
    }
}

// A 3 kHz sine (bin 512) lights the column of its bin at the row of its
// level, read directly and from an oversampled history.
TEST_F(MpxFixture, SineLightsItsColumnAtItsLevel) {
    const double a = 16384.0;
    const int32_t k0 = 512, height = 1000;
    // For a = 16384, bin 512 and its two neighbours sum to a level of about 0.26, which puts the
    // row near 130 of 1000.
    const double row = expected_row(a, k0, k0 + 1, height);
    struct Case {
        OldSamples* h;
        int32_t step;
    };
    for (const Case& c : {Case{&h1, 1}, Case{&h4, 4}}) {
        // The ring of h4 runs four times faster and holds amplitude 4096 instead of 16384, yet the
        // same row is expected, so the draw has to make up for the step.
        const double ring_rate = 48000.0 * c.step;
        // Oversampled histories hold the samples divided by the step.
        Fill(*c.h, [&](int32_t i) { return a / c.step * std::sin(2 * kPi * 3000.0 * i / ring_rate); });
        mpx->source = c.h;
        mpx->SetMaxFrequency(24000);
        DisplayScratch s;
        const auto words = Draw(s, 4097, height);  // one column per bin
        ASSERT_EQ(words.size(), 3u + 6u * 4097u);
        EXPECT_EQ(words[0], 2);
        EXPECT_EQ(words[1], 4097);
        EXPECT_EQ(words[2], height);
        int32_t best = 0;
        for (int32_t col = 0; col < 4097; ++col)
            if (top_row(s, col) < top_row(s, best)) best = col;
        EXPECT_NEAR(best, k0 + 1, 1) << "step " << c.step;
        // The reference row is a fraction and the drawn row a whole number, hence the tolerance of
        // 1.5 rows.
        EXPECT_NEAR(top_row(s, k0 + 1), row, 1.5) << "step " << c.step;
        // Far from the tone the spectrum lies on the bottom rows.
        EXPECT_GE(top_row(s, 3000), height - 2);
        // The use count is back at 0, so the draw has released the scratch.
        EXPECT_EQ(s.users, 0);
    }
}

TEST_F(MpxFixture, WordShapes) {
    Fill(h1, [](int32_t) { return 0.0; });
    DisplayScratch s;
    struct Case {
        const char* name;
        bool due;
        bool full;
        int32_t width;
        bool scratch;
        size_t words;
    };
    // A drawn canvas takes 3 + 6 x width words, 303 for 50 columns. An idle or zero-width canvas
    // takes two, its index and a 0. Without a scratch the full-length reply is still written, 123
    // words for 20 columns.
    const Case cases[] = {
        {"due", true, false, 50, true, 3 + 300},    {"full", false, true, 50, true, 3 + 300},
        {"idle", false, false, 50, true, 2},        {"width 0", true, true, 0, true, 2},
        {"no scratch", true, true, 20, false, 3 + 120},
    };
    for (const Case& c : cases) {
        mpx->changed[0] = c.due;
        CanvasList canvases;
        canvases.count = 1;
        canvases.canvases[0] = {.index = 3, .full = c.full, .width = c.width, .height = 40};
        WebRequest req;
        req.canvases = &canvases;
        req.scratch = c.scratch ? &s : nullptr;
        const auto words = words_of([&](UpdateWords& out) { mpx->WriteUpdateIfChanged(req, out); }, 1024);
        ASSERT_EQ(words.size(), c.words) << c.name;
        EXPECT_EQ(words[0], 3) << c.name;
        if (c.words == 2) {
            EXPECT_EQ(words[1], 0) << c.name;
        }
        // The limit leaves room for the dark marker 9999 beside the rows of a 40-row canvas.
        for (size_t i = 3; i < words.size(); ++i) EXPECT_LE(words[i], 10000) << c.name;
        // The flag is taken in the cases that draw nothing too, such as width 0.
        EXPECT_FALSE(mpx->changed[0]) << c.name;  // taken once
    }
    // Views outside the table or not shown write nothing.
    for (int32_t view : {-1, 12, 1000}) EXPECT_TRUE(Draw(s, 10, 10, true, view).empty());
    mpx->shown[3] = false;
    EXPECT_TRUE(Draw(s, 10, 10, true, 3).empty());
    mpx->shown[3] = true;
    mpx->SetVisible(false);
    EXPECT_TRUE(Draw(s, 10, 10, true, 0).empty());
    mpx->SetVisible(true);
    EXPECT_EQ(s.users, 0);
}

TEST_F(MpxFixture, CanvasCommandsAreBoundedAndNeverChangeTheWindow) {
    struct Case {
        const char* name;
        std::vector<int32_t> numbers;
        int32_t declared;
        int32_t width0, height0;
    };
    // An expected width of -1 marks cases where no canvas may be stored. Sizes are cut to 8192 x
    // 4096, and a negative height turns both sizes into 0. A complete triple is kept even when the
    // message declares more than it carries.
    const Case cases[] = {
        {"one canvas", {OUTPUT_FM_MPX, 4, 300, 100}, 1, 300, 100},
        {"too wide and tall", {OUTPUT_FM_MPX, 5, 100000, 100000}, 1, 8192, 4096},
        {"negative height", {OUTPUT_FM_MPX, 4, 300, -7}, 1, 0, 0},
        {"short triple", {OUTPUT_FM_MPX, 4, 300}, 1, -1, -1},
        {"declares two, sends one", {OUTPUT_FM_MPX, 4, 300, 100}, 2, 300, 100},
        {"command word only", {OUTPUT_FM_MPX}, 1, -1, -1},
        {"interval word", {OUTPUT_FM_MPX, 40000}, 0, -1, -1},
    };
    for (const Case& c : cases) {
        CanvasList canvases;
        canvases.count = c.declared;
        WebRequest req;
        req.canvases = &canvases;
        // The count leaves out the leading command word.
        const int32_t count = static_cast<int32_t>(c.numbers.size()) - 1;
        EXPECT_EQ(mpx->ApplyUpdate(req, c.numbers.data(), count), 0) << c.name;
        EXPECT_FLOAT_EQ(mpx->value, -8192.0f) << c.name;
        if (c.width0 >= 0) {
            EXPECT_EQ(canvases.canvases[0].width, c.width0) << c.name;
            EXPECT_EQ(canvases.canvases[0].height, c.height0) << c.name;
        } else {
            EXPECT_EQ(canvases.canvases[0].index, -1) << c.name;
        }
    }
    WebRequest none;
    // The words are null although five are announced, so without a canvas list they must not be
    // read.
    EXPECT_EQ(mpx->ApplyUpdate(none, nullptr, 5), 0);
    const int32_t word[] = {OUTPUT_FM_MPX, 4, 300, 100};
    EXPECT_EQ(mpx->ApplyUpdate(none, word, 3), 0);  // no canvas list
}

// Silent, full-scale square, DC and NaN histories give bounded rows in every
// column; silence lies on the bottom rows.
TEST_F(MpxFixture, FiniteOutputForExtremeRecords) {
    struct Case {
        const char* name;
        double (*g)(int32_t);
    };
    // The square wave has a period of 48 samples, 1 kHz at this rate. The huge case alternates
    // near the largest float, so sums in float overflow to infinity.
    const Case cases[] = {
        {"silence", [](int32_t) { return 0.0; }},
        {"square", [](int32_t i) { return (i / 24) % 2 ? 32767.0 : -32768.0; }},
        {"dc", [](int32_t) { return 32767.0; }},
        {"huge", [](int32_t i) { return i % 2 ? 3e38 : -3e38; }},
        {"nan", [](int32_t) { return std::nan(""); }},
    };
    const int32_t height = 200;
    for (const Case& c : cases) {
        Fill(h1, c.g);
        DisplayScratch s;
        const auto words = Draw(s, 300, height);
        ASSERT_EQ(words.size(), 3u + 6u * 300u) << c.name;
        for (size_t i = 3; i < words.size(); ++i) EXPECT_LE(words[i], 10000) << c.name << " word " << i;
        for (int32_t col = 0; col < 300; ++col) {
            const int32_t r = top_row(s, col);
            EXPECT_TRUE(r == kNoTop || (r >= 0 && r < height)) << c.name << " column " << col;
            if (std::string(c.name) == "silence") {
                EXPECT_GE(r, height - 2) << col;
            }
        }
    }
}

TEST_F(MpxFixture, RefreshMarksNewWindowsOnly) {
    Fill(h1, [](int32_t) { return 0.0; });
    for (int32_t& p : h1.read_pos) p = 0;
    // Flags left over from setting up would hide whether the refresh itself marks the view.
    kvtest::clear_flags(*mpx);
    mpx->RefreshDisplay(0);
    EXPECT_FALSE(mpx->changed[0]);  // nothing new yet
    for (int32_t& p : h1.read_pos) p = 8192;
    // This refresh must leave the reference position at 0. If it moved to 8192, the step to 8193
    // would be one new sample and would not mark the view.
    mpx->RefreshDisplay(0);
    EXPECT_FALSE(mpx->changed[0]);  // one window is not more than a window
    for (int32_t& p : h1.read_pos) p = 8193;
    mpx->RefreshDisplay(0);
    EXPECT_TRUE(mpx->changed[0]);
    // The read positions of all views moved, but a refresh marks just the view it is called for.
    EXPECT_FALSE(mpx->changed[1]);
    for (int32_t view : {-1, 12}) mpx->RefreshDisplay(view);  // ignored
    // The display asks the history for its window.
    EXPECT_GE(h1.requested_length.load(), 8192 + 256);
}

TEST_F(MpxFixture, StatusPassSetsTheTopFrequency) {
    class NoStatus : public StatusSource {};
    NoStatus src;
    auto* fm = new BoolWidget(&model, {.views = ~0ull, .id = PARAM_FM_Enabled, .value = true});
    model.AddWidget(fm, 1);
    auto* rds2 = new BoolWidget(&model, {.views = ~0ull, .id = PARAM_FM_Rds2Encoder, .value = false});
    model.AddWidget(rds2, 2);
    struct Case {
        bool fm, rds2;
        int32_t top;
    };
    // With FM off the top is 24000 even though the second flag is on, so FM is decided first.
    for (const Case& c : {Case{true, false, 62000}, Case{true, true, 80000}, Case{false, true, 24000}}) {
        fm->value = c.fm;
        rds2->value = c.rds2;
        update_status_texts(model, src);
        EXPECT_EQ(mpx->GetMaxFrequency(), c.top);
    }
}

TEST_F(MpxFixture, UpdatePathDoesNotAllocate) {
#if KV_COUNT_ALLOCATIONS
    Fill(h1, [](int32_t i) { return 10000.0 * std::sin(i * 0.3); });
    DisplayScratch s;
    Draw(s, 400, 300);  // grows the scratch once
    std::vector<uint16_t> buf(3 + 6 * 400);
    UpdateWords out;
    out.words = buf.data();
    out.capacity = static_cast<int32_t>(buf.size());
    CanvasList canvases;
    canvases.count = 1;
    canvases.canvases[0] = {.index = 2, .full = true, .width = 400, .height = 300};
    WebRequest req;
    req.canvases = &canvases;
    req.scratch = &s;
    const int32_t command[] = {OUTPUT_FM_MPX, 4, 400, 300};
    // The buffer, canvas list and request are built before this count is taken, so just the three
    // update calls are measured.
    const int64_t before = kvtest::allocation_count();
    mpx->ApplyUpdate(req, command, 3);
    // A step of 9000 is more than one window of 8192, so the refresh has new data to mark; the
    // modulo keeps the position inside the ring.
    for (int32_t& p : h1.read_pos) p = (p + 9000) % h1.history_length;
    mpx->RefreshDisplay(0);
    mpx->WriteUpdateIfChanged(req, out);
    EXPECT_EQ(kvtest::allocation_count() - before, 0);
    // The full 2403 words show that the measured path really drew and did not return early.
    EXPECT_EQ(out.position, 3 + 6 * 400);
#else
    GTEST_SKIP() << "allocations are not counted in sanitizer builds";
#endif
}

}  // namespace
