// Canvas parsing, scratch growth, view refresh, rasterizer and column words.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fake_model_host.h"
#include "model/widget_types.h"
#include "model/widgets/canvas.h"
#include "model/widgets/display_buffer.h"
#include "model_test_support.h"

namespace {

using kvtest::words_of;

TEST(CanvasListParse, TriplesFlagsAndLimits) {
    struct Case {
        int32_t first, width, height;
        int32_t index, out_width, out_height;
        bool full;
    };
    const Case cases[] = {
        {7, 300, 100, 3, 300, 100, true},        // odd word: full picture of canvas 3
        {8, 300, 100, 4, 300, 100, false},
        {2, 300, 0, 1, 0, 0, false},             // height 0 forces width 0
        {2, 300, -5, 1, 0, 0, false},
        {2, 99999, 99999, 1, 8192, 4096, false}, // clamped to the limits
        {2, -3, 10, 1, 0, 10, false},
        {-3, 10, 10, -2, 10, 10, true},          // arithmetic shift of the word
    };
    for (const Case& c : cases) {
        CanvasList list;
        list.count = 1;
        const int32_t words[] = {0, c.first, c.width, c.height};
        EXPECT_EQ(list.Parse(words, 3, 8192, 4096), 4);
        EXPECT_EQ(list.canvases[0].index, c.index) << c.first;
        EXPECT_EQ(list.canvases[0].full, c.full) << c.first;
        EXPECT_EQ(list.canvases[0].width, c.out_width) << c.width;
        EXPECT_EQ(list.canvases[0].height, c.out_height) << c.height;
    }
}

TEST(CanvasListParse, FifthCanvasIsReportedAndSkipped) {
    CanvasList list;
    list.count = 5;
    std::vector<int32_t> words = {0};
    for (int i = 0; i < 5; ++i) words.insert(words.end(), {2 * (10 + i), 100, 50});
    testing::internal::CaptureStdout();
    EXPECT_EQ(list.Parse(words.data(), 15, 8192, 4096), 16);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ignored canvas IDX=14\n");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list.canvases[i].index, 10 + i);
}

TEST(CanvasListParse, CommandWordFields) {
    // Identifier in bits 0-15, initial request 16, help request 17, canvas
    // count from bit 18: a help request on a graph declares no extra canvas.
    struct Case {
        int32_t word;
        int32_t id, count;
        bool forced;
    };
    const Case cases[] = {
        {(1 << 18) | 10909, 10909, 1, false},
        {(1 << 18) | (1 << 17) | 10909, 10909, 1, false},
        {(1 << 17) | (1 << 16) | 7289, 7289, 0, true},
        {(2 << 18) | (1 << 17) | 12429, 12429, 2, false},
    };
    for (const Case& c : cases) {
        CanvasList list;
        list.SetFromCommand(c.word);
        EXPECT_EQ(list.id, c.id) << c.word;
        EXPECT_EQ(list.count, c.count) << c.word;
        EXPECT_EQ(list.forced, c.forced) << c.word;
    }
}

TEST(CanvasListParse, CountFromCommandNeverReadsPastReceivedWords) {
    // The command word claims 16,383 canvases but only one triple arrived: the
    // parser reads nothing beyond it (ASan watches) and the caller sees a short
    // command through the returned index.
    CanvasList list;
    list.SetFromCommand((8191 << 18) | (1 << 16) | 1234);
    EXPECT_EQ(list.id, 1234);
    EXPECT_TRUE(list.forced);
    EXPECT_EQ(list.count, 8191);
    std::vector<int32_t> words = {0, 6, 640, 200, 9};
    const int32_t next = list.Parse(words.data(), 4, 8192, 4096);
    EXPECT_EQ(next, 1 + 3 * 8191);
    EXPECT_GT(next, 4);
    EXPECT_EQ(list.canvases[0].width, 640);
    EXPECT_EQ(list.canvases[1].index, -1);  // incomplete triple not stored
    CanvasList empty;
    empty.count = 3;
    EXPECT_EQ(empty.Parse(nullptr, 0, 8192, 4096), 10);
    EXPECT_EQ(empty.canvases[0].index, -1);
}

TEST(DisplayScratchReserve, GrowthRuleAndCap) {
    struct Case {
        int32_t count;
        bool marks;
        int32_t samples, marks_capacity;
    };
    const Case cases[] = {
        {100000, false, 132768, 0},
        {1000000, false, 1125000, 0},
        {262151, false, 294919, 0},
        {262152, false, 294921, 0},
        {7000000, true, 7680000, 7680000},
        {0, false, 32768, 0},
    };
    for (const Case& c : cases) {
        DisplayScratch s;
        EXPECT_TRUE(s.Reserve(c.count, c.marks));
        EXPECT_EQ(s.samplesCapacity, c.samples) << c.count;
        EXPECT_EQ(s.marksCapacity, c.marks_capacity) << c.count;
        EXPECT_EQ(s.users, 1);
        // Buffers only grow.
        EXPECT_TRUE(s.Reserve(c.count / 2, c.marks));
        EXPECT_EQ(s.samplesCapacity, c.samples);
    }
}

TEST(DisplayScratchReserve, FailedAllocationIsReportedAndRetried) {
    DisplayScratch s;
    s.allocation_limit = 1000 * sizeof(float);
    kvtest::CaptureStderr err;
    EXPECT_FALSE(s.Reserve(100000, false));
    EXPECT_EQ(s.samples, nullptr);
    EXPECT_EQ(s.samplesCapacity, 0);
    EXPECT_NE(err.take().find("Memory allocation of size 531072 failed.\n"), std::string::npos);
    s.allocation_limit = static_cast<size_t>(-1);
    EXPECT_TRUE(s.Reserve(100000, false));
    EXPECT_EQ(s.samplesCapacity, 132768);
}

TEST(LevelTable, CornersAndSymmetry) {
    uint8_t t[64][4];
    build_level_table(t);
    // A point on the pixel corner lights only its own pixel at full level.
    EXPECT_EQ(t[0][0], 3);
    EXPECT_EQ(t[0][1], 0);
    EXPECT_EQ(t[0][2], 0);
    EXPECT_EQ(t[0][3], 0);
    // Half way down: both rows equally lit.
    EXPECT_EQ(t[4 * 8][0], t[4 * 8][2]);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            int maxl = 0;
            for (int k = 0; k < 4; ++k) maxl = std::max<int>(maxl, t[i * 8 + j][k]);
            EXPECT_GE(maxl, 2) << i << "," << j;  // the strongest weight is always well lit
        }
}

// A DisplayBuffer with a fixed window, for the refresh and rasterizer tests.
class FixedBuffer : public DisplayBuffer {
public:
    explicit FixedBuffer(Widget* w) : DisplayBuffer(w) {}
    float interval = 1.0f;
    int32_t samples = 100;
    bool history_ready = true;
    int32_t new_samples = 5;
    bool marks = false;
    float GetInterval() const override { return interval; }
    int32_t GetSampleCount() const override { return samples; }
    bool NeedsMarkBuffer() const override { return marks; }
    bool RequestHistory(int32_t, float) override { return history_ready; }
    void CaptureView(int32_t, int32_t, int32_t*, float) override { ++captures; }
    int32_t TakeNewSamples(int32_t) override { return new_samples; }
    bool IsTriggered() const override { return false; }
    bool HasMarks() const override { return marks; }
    int captures = 0;
};

class DelayHost : public kvtest::FakeModelHost {
public:
    float delay = 0.0f;
    float DisplayDelay(int32_t) const override { return delay; }
};

struct BufferFixture : testing::Test {
    DelayHost host;
    Model model{&host};
    Widget widget{&model, {.views = ~0ull, .id = 1, .type = TYPE_WAVE}};
    FixedBuffer buffer{&widget};
};

TEST_F(BufferFixture, RefreshClampsDelayAndCountsNewSamples) {
    struct Case {
        float delay, interval, expected;
    };
    const Case cases[] = {{9.5f, 1.0f, 9.0f}, {3.0f, 10.0f, 0.0f}, {2.0f, 1.0f, 2.0f}, {-1.0f, 1.0f, 0.0f}};
    for (const Case& c : cases) {
        host.delay = c.delay;
        buffer.interval = c.interval;
        buffer.views[3].Refresh();
        EXPECT_FLOAT_EQ(buffer.views[3].delay, c.expected) << c.delay << " " << c.interval;
    }
    DisplayView& v = buffer.views[0];
    EXPECT_EQ(v.fresh, -1);
    v.fresh = 0;
    v.Refresh();
    v.Refresh();
    EXPECT_EQ(v.fresh, 10);
    buffer.new_samples = -1;
    v.Refresh();
    EXPECT_EQ(v.fresh, -1);
    buffer.new_samples = 5;
    v.Refresh();
    EXPECT_EQ(v.fresh, -1);  // stays invalid until the picture is sent
    v.fresh = 0;
    buffer.history_ready = false;
    v.Refresh();
    EXPECT_EQ(v.fresh, -1);
    buffer.samples = 9000000;
    buffer.history_ready = true;
    v.Refresh();
    EXPECT_EQ(v.count, kMaxDisplaySamples);
}

TEST_F(BufferFixture, MpxAndEmptyWindowsTakeNoSnapshot) {
    buffer.samples = 0;
    buffer.views[0].Refresh();
    widget.type = TYPE_MPX;
    buffer.samples = 100;
    buffer.views[0].Refresh();
    EXPECT_EQ(buffer.views[0].count, 100);
    EXPECT_EQ(buffer.captures, 0);
}

// Rows a column lights (any level) decoded from its six span words.
std::pair<int, int> lit_rows(const std::vector<uint16_t>& w, size_t at) {
    return {std::min({w[at], w[at + 1], w[at + 2]}), std::max({w[at + 3], w[at + 4], w[at + 5]})};
}

TEST_F(BufferFixture, FlatZeroTraceLandsOnTheCentreRow) {
    DisplayScratch s;
    buffer.samples = 400;
    buffer.views[0].Refresh();
    ASSERT_TRUE(s.Reserve(400, false));
    for (int i = 0; i < 400; ++i) s.samples[i] = 0.0f;
    const int W = 100, H = 71;
    buffer.RasterizeView(0, W, H, 0, s);
    const int margin = static_cast<int>((H + 1) * 0.14285715f + 0.5f);
    const int centre = margin + ((H - 1) - 2 * margin) / 2;
    EXPECT_EQ(s.scroll_x, W + 1 - 4);
    EXPECT_EQ(s.start_data_x, 0);
    const auto w = words_of([&](UpdateWords& out) { write_column_words(s, W, out); }, 8192);
    ASSERT_EQ(w.size(), 2u + 8u * W);
    for (int c = 0; c < W; ++c) {
        const auto [top, end] = lit_rows(w, 2 + 8 * c);
        EXPECT_EQ(top, centre) << c;
        EXPECT_EQ(end, centre + 1) << c;
        EXPECT_EQ(w[2 + 8 * c + 6], 0);     // no marks
        EXPECT_EQ(w[2 + 8 * c + 7], 9999);
    }
}

TEST_F(BufferFixture, InvalidSamplesDrawOnTheMiddleRows) {
    DisplayScratch s;
    buffer.samples = 4;
    buffer.views[0].Refresh();
    ASSERT_TRUE(s.Reserve(4, false));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    s.samples[0] = nan;   // previous point of first = 1
    s.samples[1] = 1e30f; // far outside
    s.samples[2] = nan;
    s.samples[3] = -1e30f;
    const int W = 8, H = 41;
    // Dense data (scale 2 columns per sample) -> in-between points; keep the
    // test to the sample positions: all on rows 20 ((H-1)/2) and 21 ((H+1)/2).
    buffer.RasterizeView(0, W, H, 1, s);
    for (int c = 2; c < W; ++c) {
        for (int lvl = 1; lvl < 4; ++lvl) {
            if (s.spans[c].top[lvl] == 9999) continue;
            EXPECT_GE(s.spans[c].top[lvl], 20) << c;
            EXPECT_LE(s.spans[c].bottom[lvl], 21) << c;
        }
    }
    EXPECT_EQ(s.spans[2].top[3], 20);
}

TEST_F(BufferFixture, JumpsAreFilledOnlyForSparseData) {
    // 10 samples over 100 columns: a jump from the bottom to the top is filled
    // with in-between points; 10,000 samples over 100 columns are plotted alone.
    for (int n : {10, 10000}) {
        DisplayScratch s;
        buffer.samples = n;
        buffer.views[0].Refresh();
        ASSERT_TRUE(s.Reserve(n, false));
        for (int i = 0; i < n; ++i) s.samples[i] = (i < n / 2) ? -30000.0f : 30000.0f;
        buffer.RasterizeView(0, 100, 200, 0, s);
        int widest = 0;  // largest lit extent of one column
        int total = 0;   // lit extents of all columns
        for (int c = 0; c < 100; ++c) {
            int top = 9999, bottom = 0;
            for (int lvl = 1; lvl < 4; ++lvl) {
                top = std::min(top, s.spans[c].top[lvl]);
                bottom = std::max(bottom, s.spans[c].bottom[lvl]);
            }
            if (top == 9999) continue;
            widest = std::max(widest, bottom - top);
            total += bottom - top;
        }
        if (n == 10) {
            EXPECT_GT(total, 100);
        } else {
            EXPECT_LT(widest, 3);
        }
    }
}

TEST_F(BufferFixture, WidestCanvasStaysInsideTheColumnRecords) {
    DisplayScratch s;
    buffer.samples = 20000;
    buffer.views[0].Refresh();
    ASSERT_TRUE(s.Reserve(20000, false));
    for (int i = 0; i < 20000; ++i) s.samples[i] = 32767.0f * std::sin(i * 0.01f);
    buffer.RasterizeView(0, 8192, 4096, 0, s);
    const auto w = words_of([&](UpdateWords& out) { write_column_words(s, 8192, out); }, 70000);
    EXPECT_EQ(w.size(), 2u + 8u * 8192);
    // A canvas wider than the records ever allows is cut to them.
    buffer.RasterizeView(0, 100000, 100000, 0, s);
}

TEST_F(BufferFixture, ShortBuffersAreNeverRead) {
    DisplayScratch s;  // nothing reserved
    buffer.samples = 1000;
    buffer.views[0].Refresh();
    s.scroll_x = 77;
    buffer.RasterizeView(0, 100, 100, 0, s);
    EXPECT_EQ(s.scroll_x, 77);  // nothing drawn
}

TEST(ColumnWords, SpanEncodingCases) {
    struct Case {
        ColumnSpans c;
        std::vector<uint16_t> words;
    };
    const Case cases[] = {
        // An empty column.
        {{{9999, 9999, 9999, 9999}, {0, 0, 0, 0}, 9999, 0}, {9999, 9999, 9999, 10000, 10000, 10000}},
        // One full-level row 10.
        {{{9999, 9999, 9999, 10}, {0, 0, 0, 10}, 9999, 0}, {9999, 9999, 10, 11, 11, 11}},
        // Level 1 rows 4..12, level 2 rows 6..10, level 3 row 8.
        {{{9999, 4, 6, 8}, {0, 12, 10, 8}, 9999, 0}, {4, 6, 8, 9, 11, 13}},
        // Only level 1 rows 3..5.
        {{{9999, 3, 9999, 9999}, {0, 5, 0, 0}, 9999, 0}, {3, 3, 3, 4, 4, 6}},
    };
    for (const Case& c : cases) {
        const auto w = words_of([&](UpdateWords& out) { write_span_words(c.c, out); });
        EXPECT_EQ(w, c.words);
    }
}

TEST(ColumnWords, MarkWordsTakeTheColumnToTheLeft) {
    DisplayScratch s;
    s.ClearSpans(10);
    s.scroll_x = 1;
    s.start_data_x = 0;
    s.spans[1].upperMarkBottom = 7;
    s.spans[2].lowerMarkTop = 30;
    const auto w = words_of([&](UpdateWords& out) { write_column_words(s, 3, out); });
    ASSERT_EQ(w.size(), 2u + 24u);
    EXPECT_EQ(w[2 + 6], 0);        // column 0
    EXPECT_EQ(w[2 + 8 + 6], 7);    // column 1
    EXPECT_EQ(w[2 + 16 + 6], 7);   // column 2 takes column 1's upper mark
    EXPECT_EQ(w[2 + 16 + 7], 30);
}

}  // namespace
