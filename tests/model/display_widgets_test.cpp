// Spectrum, RF and RDS displays and the small display widgets: their update
// words, refresh rules, refusal of malformed commands, JSON forms (checked with
// jq) and their place in the pass walks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_model_host.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/passes.h"
#include "model/widgets/small_display.h"
#include "model/widgets/spectrum_widgets.h"
#include "model_test_support.h"

using namespace kvtest;

namespace {

struct DisplayFixture : ::testing::Test {
    FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);

    template <class W>
    W* Add(W* w) {
        model->AddWidget(w, static_cast<int32_t>(model->widgets.size()));
        return w;
    }
};

CanvasList one_canvas(int32_t index, int32_t width, int32_t height, bool full) {
    CanvasList list;
    list.count = 1;
    list.canvases[0] = {.index = index, .full = full, .width = width, .height = height};
    return list;
}

std::vector<uint16_t> update_words(Widget& w, int32_t view, CanvasList* list, bool full_reply = false,
                                   int32_t capacity = 80000) {
    WebRequest r;
    r.view = view;
    r.canvases = list;
    r.full_reply = full_reply;
    return words_of([&](UpdateWords& out) { w.WriteUpdateIfChanged(r, out); }, capacity);
}

// A spectrum ring as the processing keeps one: rows per area and lane, the
// peaks of the input rows and the index of the entry written last.
struct TestRing {
    static constexpr int32_t kEntries = SpectrumRing::kEntries;
    std::vector<float> rows[2][SpectrumRing::kLanes];
    std::vector<float> peaks[SpectrumRing::kLanes];
    int32_t ring_index = 0;

    TestRing() {
        for (auto& area : rows)
            for (auto& lane : area) lane.assign(static_cast<size_t>(kEntries) * kSpectrumRowFloats, 0.0f);
        for (auto& lane : peaks) lane.assign(kEntries, 0.0f);
    }
    float* Row(int32_t area, int32_t lane, int32_t e) {
        return rows[area][lane].data() + static_cast<size_t>(e) * kSpectrumRowFloats;
    }
    SpectrumRing View() const {
        SpectrumRing view;
        for (int32_t lane = 0; lane < SpectrumRing::kLanes; ++lane) {
            view.rows[0][lane] = rows[0][lane].data();
            view.rows[1][lane] = rows[1][lane].data();
            view.peaks[lane] = peaks[lane].data();
        }
        view.ring_index = &ring_index;
        return view;
    }
};

// Fills entry e of an area of lane 0: n + 1 bins of value v and the entry statistic.
void fill_entry(TestRing& h, int32_t area, int32_t e, int32_t n, float v, float stat) {
    float* row = h.Row(area, 0, e);
    for (int32_t i = 0; i <= n; ++i) row[i] = v;
    row[kSpectrumRowCountSlot] = static_cast<float>(n);
    h.peaks[0][e] = stat;
}

std::unique_ptr<TestRing> make_history() { return std::make_unique<TestRing>(); }

}  // namespace

// ---------------------------------------------------------------------------
// Spectrogram

TEST(SpectrogramIntensity, FullEmptyAndPartialPixels) {
    std::vector<float> row(kSpectrumRowFloats, 0.0f);
    // Bins equal to the scale, at least as many bins as rows: every pixel 255.
    for (int i = 0; i <= 300; ++i) row[i] = 1000.0f;
    row[kSpectrumRowCountSlot] = 300.0f;
    for (int k = 0; k < 256; ++k) ASSERT_EQ(spectrogram_intensity(row.data(), k, 256, 1000.0f), 255) << k;
    // As many bins as rows: pixel k sums bins n - k and n - k - 1, so bins of a
    // quarter of the scale read floor(1024 x 0.5^(1/4)) / 4 = 861 / 4 = 215.
    for (int i = 0; i <= 64; ++i) row[i] = 250.0f;
    row[kSpectrumRowCountSlot] = 64.0f;
    const int half = static_cast<int>(std::floor(1024.0 * std::pow(0.5, 0.25))) / 4;
    for (int k = 0; k < 64; ++k) EXPECT_EQ(spectrogram_intensity(row.data(), k, 64, 1000.0f), half) << k;
    // The top pixel shows the highest bins.
    std::fill(row.begin(), row.end(), 0.0f);
    row[64] = 1000.0f;
    row[kSpectrumRowCountSlot] = 64.0f;
    EXPECT_EQ(spectrogram_intensity(row.data(), 0, 64, 1000.0f), 255);
    EXPECT_EQ(spectrogram_intensity(row.data(), 40, 64, 1000.0f), 0);
    // An all-zero entry, a rejected row (count -1), and a count that is not a number.
    row[64] = 0.0f;
    EXPECT_EQ(spectrogram_intensity(row.data(), 0, 64, 1000.0f), 0);
    row[0] = 1000.0f;
    row[kSpectrumRowCountSlot] = -1.0f;
    EXPECT_EQ(spectrogram_intensity(row.data(), 0, 64, 1000.0f), 0);
    row[kSpectrumRowCountSlot] = std::nanf("");
    EXPECT_EQ(spectrogram_intensity(row.data(), 0, 64, 1000.0f), 0);
    // A count beyond the row never reads the count slot or past the row.
    row[kSpectrumRowCountSlot] = 1e9f;
    EXPECT_LE(spectrogram_intensity(row.data(), 0, 4, 1000.0f), 255);
}

TEST_F(DisplayFixture, SpectrogramColumnsAndPacking) {
    auto hist = make_history();
    for (int e = 0; e < TestRing::kEntries; ++e) fill_entry(*hist, 0, e, 512, 1000.0f, 1000.0f);
    hist->ring_index = 9;
    auto* w = Add(new SpectrumWidget(model.get(), {.views = kAllViews, .id = INPUT_MP3HOLE, .history = hist->View(),
                                                   .channel = 0}));
    w->RefreshDisplay(0);
    EXPECT_EQ(raised(w->changed), (Flags{0, 11})) << "only the refreshed view (and the pass entry)";

    // 512 x 256: 512 columns of the word 255 and 128 packed words.
    CanvasList big = one_canvas(2, 512, 256, false);
    std::vector<uint16_t> words = update_words(*w, 0, &big);
    ASSERT_EQ(words.size(), 3u + 512u * 129u);
    EXPECT_EQ(words[0], 2);
    EXPECT_EQ(words[1], 512);
    EXPECT_EQ(words[2], 256);
    for (size_t c = 0; c < 512; ++c) {
        ASSERT_EQ(words[3 + c * 129], 255) << c;
        ASSERT_EQ(words[4 + c * 129], 0xFFFF) << c;
    }
    // The flag was taken: a canvas that is not full now sends its index and 0.
    EXPECT_EQ(update_words(*w, 0, &big), (std::vector<uint16_t>{2, 0}));

    // H = 5: the word 4 and three words, the fifth byte doubled in the third.
    // Pixel 4 of a 5-row column holds the lowest bins; make them differ.
    for (int e = 0; e < TestRing::kEntries; ++e) {
        float* row = hist->Row(0, 0, e);
        for (int i = 0; i <= 512; ++i) row[i] = i < 103 ? 0.0f : 1000.0f;
    }
    CanvasList odd = one_canvas(1, 3, 5, true);
    words = update_words(*w, 0, &odd);
    ASSERT_EQ(words.size(), 3u + 3u * 4u);
    const uint8_t low = spectrogram_intensity(hist->Row(0, 0, 0), 4, 5, 1000.0f);
    EXPECT_LT(low, 255);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(words[3 + c * 4], 4);
        EXPECT_EQ(words[4 + c * 4], 0xFFFF);
        EXPECT_EQ(words[5 + c * 4], 0xFFFF);
        EXPECT_EQ(words[6 + c * 4], low | (low << 8));
    }

    // Entries are drawn oldest first and the newest entry (c - 1) is never drawn.
    for (int e = 0; e < TestRing::kEntries; ++e) fill_entry(*hist, 1, e, 512, 0.0f, 1000.0f);
    fill_entry(*hist, 1, 9, 512, 1000.0f, 1000.0f);  // newest: left out
    fill_entry(*hist, 1, 8, 512, 1000.0f, 1000.0f);  // last column
    auto* out = Add(new SpectrumWidget(model.get(), {.views = kAllViews, .id = OUTPUT_MP3HOLE, .history = hist->View(),
                                                     .channel = 1}));
    out->RefreshDisplay(0);
    CanvasList four = one_canvas(0, 4, 2, true);
    words = update_words(*out, 0, &four);
    ASSERT_EQ(words.size(), 3u + 4u * 2u);
    EXPECT_EQ(words[4], 0);
    EXPECT_EQ(words[6], 0);
    EXPECT_EQ(words[8], 0);
    EXPECT_EQ(words[10], 0xFFFF);
}

TEST_F(DisplayFixture, SpectrogramScaleGatesAndBounds) {
    auto hist = make_history();
    // Small statistics: the scale is still 512. With n = H = 4 every pixel sums
    // two bins of 128: half the scale, 215.
    for (int e = 0; e < TestRing::kEntries; ++e) fill_entry(*hist, 0, e, 4, 128.0f, 1.0f);
    hist->ring_index = 600;  // out of the ring: reduced into it
    auto* w = Add(new SpectrumWidget(model.get(), {.views = kAllViews, .id = INPUT_HIYF, .history = hist->View(),
                                                   .channel = 0}));
    w->RefreshDisplay(3);
    CanvasList list = one_canvas(0, 2, 4, true);
    std::vector<uint16_t> words = update_words(*w, 3, &list);
    ASSERT_EQ(words.size(), 3u + 2u * 3u);
    EXPECT_EQ(words[4], 215 | (215 << 8));
    EXPECT_EQ(words[5], 215 | (215 << 8));

    // A negative channel sends the canvas header only.
    auto* none = Add(new SpectrumWidget(model.get(), {.views = kAllViews, .id = OUTPUT_HIYF, .history = hist->View(),
                                                      .channel = -1}));
    none->RefreshDisplay(0);
    EXPECT_EQ(update_words(*none, 0, &list), (std::vector<uint16_t>{0, 2, 4}));

    // Gates: disabled, bypass-held, or not shown in the view: nothing at all.
    none->SetEnabled(false);
    EXPECT_TRUE(update_words(*none, 0, &list).empty());
    none->SetEnabled(true);
    none->MarkBypassDependent();
    host.bypass = true;
    EXPECT_TRUE(update_words(*none, 0, &list).empty());
    host.bypass = false;
    none->shown[5] = false;
    EXPECT_TRUE(update_words(*none, 5, &list).empty());
    // Views outside 0..11 neither refresh nor write.
    none->RefreshDisplay(12);
    none->RefreshDisplay(-1);
    EXPECT_TRUE(update_words(*none, 12, &list).empty());
    // A counter that did not move raises nothing.
    clear_flags(*w);
    w->RefreshDisplay(3);
    EXPECT_EQ(raised(w->changed), Flags{});
}

TEST_F(DisplayFixture, CanvasCommandsAreBoundedAndShortOnesRefused) {
    auto hist = make_history();
    auto* w = Add(new SpectrumWidget(model.get(), {.views = kAllViews, .id = INPUT_MP3HOLE, .history = hist->View(),
                                                   .channel = 0}));
    WebRequest r;
    CanvasList list;
    r.canvases = &list;
    // One canvas declared (count in bit 18 and up), width and height beyond the limits.
    std::vector<int32_t> m = {INPUT_MP3HOLE | (1 << 18), (4 << 1) | 1, 100000, 100000};
    list.SetFromCommand(m[0]);
    w->ApplyUpdate(r, m.data(), message_count(m));
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.canvases[0].width, kSpectrogramMaxWidth);
    EXPECT_EQ(list.canvases[0].height, kSpectrogramMaxHeight);
    // Three canvases declared, one and a half sent: the list is refused whole.
    std::vector<int32_t> cut = {INPUT_MP3HOLE | (3 << 18), 2, 10, 10, 4, 10};
    list.SetFromCommand(cut[0]);
    w->ApplyUpdate(r, cut.data(), message_count(cut));
    EXPECT_EQ(list.count, 0);
    // A huge declared count with nothing after it.
    std::vector<int32_t> huge = {INPUT_MP3HOLE | (8191 << 18)};
    list.SetFromCommand(huge[0]);
    w->ApplyUpdate(r, huge.data(), message_count(huge));
    EXPECT_EQ(list.count, 0);
    w->ApplyUpdate(r, nullptr, 5);
    w->ApplyUpdate(r, huge.data(), -3);
}

// ---------------------------------------------------------------------------
// RF spectrum

TEST(RfRows, MaskLineAndValueRows) {
    // W = 1,360: column x is |x / 4 - 170| kHz off the carrier; H = 100: 2 rows a unit.
    struct Case {
        int x;
        int row;
    } mask[] = {{0, 80}, {70, 80}, {184, 60}, {250, 30}, {317, 15}, {384, 0}, {680, 0}, {1000, 5}, {1360, 80}};
    for (const Case& c : mask) EXPECT_EQ(rf_mask_row(c.x, 1360, 100), c.row) << c.x;
    // Width 340: column 0 at 40 units, the carrier (170) at row 0.
    EXPECT_EQ(rf_mask_row(0, 340, 250), 200);
    EXPECT_EQ(rf_mask_row(170, 340, 250), 0);
    EXPECT_EQ(rf_mask_row(3, 0, 250), 0);

    // 20 log10(v) dB, 50 dB over the height.
    struct VCase {
        float v;
        int row;
    } values[] = {{1.0f, 0}, {2.0f, 0}, {0.1f, 40}, {0.01f, 80}, {0.0001f, 99}, {0.0f, 99}, {-3.0f, 99},
                  {std::nanf(""), 99}, {INFINITY, 0}};
    for (const VCase& c : values) EXPECT_EQ(rf_value_row(c.v, 100), c.row) << c.v;
}

TEST_F(DisplayFixture, RfWordsHeldMaximaAndReset) {
    RfSpectrumRecord rec;
    auto* w = Add(new RfWidget(model.get(), {.views = kAllViews, .id = OUTPUT_FM_RF, .record = &rec}));
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdate(o); }), (std::vector<uint16_t>{340, 2, 32512, 128}));

    // View 0 starts at -1, the others at 0: only view 0 sees counter 0 as new.
    w->RefreshDisplay(0);
    w->RefreshDisplay(1);
    EXPECT_EQ(raised(w->changed), (Flags{0, 11}));

    for (int i = 0; i < 256; ++i) {
        rec.first[i] = 0.01f;   // -40 dB
        rec.second[i] = 0.1f;   // -20 dB
    }
    rec.first[7] = 1.0f;
    rec.update_counter = 1;
    w->RefreshDisplay(2);
    rec.first[7] = 0.0f;  // the held maximum stays
    rec.update_counter = 2;
    w->RefreshDisplay(2);

    CanvasList list = one_canvas(5, 340, 100, true);
    std::vector<uint16_t> words = update_words(*w, 2, &list);
    ASSERT_EQ(words.size(), 3u + 340u + 254u + 254u);
    EXPECT_EQ(words[3], 80);        // column 0 of the mask: 40 units
    EXPECT_EQ(words[3 + 170], 0);   // the carrier
    const size_t second = 3 + 340, held = second + 254;
    EXPECT_EQ(words[second], 40);
    EXPECT_EQ(words[held + 6], 0);  // bin 7 held at 0 dB
    EXPECT_EQ(words[held], 80);
    // Held values are cleared once read; a canvas that is not full sends 0 for the mask.
    list.canvases[0].full = false;
    w->MarkChanged(2, false);
    words = update_words(*w, 2, &list);
    ASSERT_EQ(words.size(), 3u + 1u + 254u + 254u);
    EXPECT_EQ(words[3], 0);
    EXPECT_EQ(words[4 + 254 + 6], 99);

    // Command 1 clears the record and makes every view send again.
    for (int v = 0; v < kViewCount; ++v) w->RefreshDisplay(v);
    clear_flags(*w);
    WebRequest r;
    CanvasList cmd;
    r.canvases = &cmd;
    std::vector<int32_t> reset = {OUTPUT_FM_RF | (1 << 18), 10, 340, 100, 1};
    cmd.SetFromCommand(reset[0]);
    w->ApplyUpdate(r, reset.data(), message_count(reset));
    EXPECT_EQ(rec.second[3], 0.0f);
    EXPECT_EQ(rec.first[3], 0.0f);
    for (int v = 0; v < kViewCount; ++v) w->RefreshDisplay(v);
    EXPECT_EQ(raised(w->changed), kAll);
    list.canvases[0].full = true;
    for (int v : {0, 4, 11}) {
        words = update_words(*w, v, &list);
        ASSERT_EQ(words.size(), 3u + 340u + 508u) << v;
        for (size_t i = second; i < words.size(); ++i) ASSERT_EQ(words[i], 99) << v << " word " << i;
    }
}

TEST_F(DisplayFixture, RfMalformedCommandsChangeNothing) {
    RfSpectrumRecord rec;
    for (float& v : rec.second) v = 0.5f;
    auto* w = Add(new RfWidget(model.get(), {.views = kAllViews, .id = OUTPUT_FM_RF, .record = &rec}));
    WebRequest r;
    CanvasList cmd;
    r.canvases = &cmd;
    const std::vector<std::vector<int32_t>> bad = {
        {OUTPUT_FM_RF | (2 << 18), 10, 340, 100, 1},  // two canvases declared, one sent: the 1 is a canvas word
        {OUTPUT_FM_RF | (1 << 18), 10, 340, 100},     // no command
        {OUTPUT_FM_RF | (1 << 18), 10, 340, 100, 2},  // unknown command
        {OUTPUT_FM_RF | (8191 << 18), 1},            // huge declared count
        {OUTPUT_FM_RF},
    };
    for (const auto& m : bad) {
        cmd.SetFromCommand(m[0]);
        w->ApplyUpdate(r, m.data(), message_count(m));
        EXPECT_EQ(rec.second[9], 0.5f) << m.size();
        EXPECT_EQ(w->last_counter[3], 0);
    }
}

// ---------------------------------------------------------------------------
// RDS texts

namespace {
class FakeRds : public RdsTextSource {
public:
    std::string text[3];
    bool flag[3] = {};
    int32_t counter = 0;
    int32_t CopyText(Text which, char* dest, int32_t capacity) override {
        const std::string& t = text[which];
        const size_t n = std::min(t.size(), static_cast<size_t>(capacity - 1));
        std::memcpy(dest, t.data(), n);
        dest[n] = '\0';
        return static_cast<int32_t>(n);
    }
    bool TakeChanged(Text which) override {
        const bool was = flag[which];
        flag[which] = false;
        return was;
    }
    int32_t ChangeCounter() const override { return counter; }
};
}  // namespace

TEST_F(DisplayFixture, RdsTextsAndChanges) {
    FakeRds rds;
    auto* w = Add(new RdsWidget(model.get(), {.views = kAllViews, .id = OUTPUT_FM_RDS_BOTH, .source = &rds}));
    // Nothing changed and no full reply: nothing.
    EXPECT_TRUE(update_words(*w, 0, nullptr).empty());
    // The first refresh sees the counter move from -1.
    w->RefreshDisplay(0);
    EXPECT_EQ(raised(w->changed), kAll);
    rds.text[0] = "AB";
    rds.text[2] = "ABC";
    // "AB" -> 2, 16706; an empty RadioText -> 0; "ABC" -> 3, 0x4142, 0x4300.
    EXPECT_EQ(update_words(*w, 4, nullptr), (std::vector<uint16_t>{2, 16706, 0, 3, 0x4142, 0x4300}));
    EXPECT_TRUE(update_words(*w, 4, nullptr).empty());
    EXPECT_EQ(update_words(*w, 4, nullptr, true).size(), 6u);  // a full reply sends anyway

    struct Case {
        int flag;        // text whose flag is raised, or -1
        bool counter;    // the change counter moves
        bool expected;
    } cases[] = {{-1, false, false}, {0, false, true}, {1, false, true}, {2, false, true}, {-1, true, true}};
    for (const Case& c : cases) {
        clear_flags(*w);
        if (c.flag >= 0) rds.flag[c.flag] = true;
        if (c.counter) ++rds.counter;
        w->RefreshDisplay(0);
        EXPECT_EQ(raised(w->changed), c.expected ? kAll : Flags{}) << c.flag << " " << c.counter;
        for (bool f : rds.flag) EXPECT_FALSE(f) << "every flag is taken";
    }
    // A text longer than the limit is cut at 8,192 characters; views outside 0..11 get nothing.
    rds.text[1] = std::string(9000, 'x');
    std::vector<uint16_t> words = update_words(*w, 1, nullptr, true, 20000);
    ASSERT_EQ(words.size(), 3u + 1u + 4096u + 2u);
    EXPECT_EQ(words[2], 8192);
    EXPECT_TRUE(update_words(*w, 12, nullptr, true).empty());
    EXPECT_TRUE(update_words(*w, -1, nullptr, true).empty());
}

TEST_F(DisplayFixture, GraphDisplaysAddNoJsonMembers) {
    if (run("command -v jq") == "<failed>") GTEST_SKIP() << "jq missing";
    auto hist = make_history();
    RfSpectrumRecord rec;
    FakeRds rds;
    Widget* ws[] = {
        Add(new SpectrumWidget(model.get(), {.views = kAllViews, .id = INPUT_MP3HOLE, .history = hist->View(),
                                             .channel = 0})),
        Add(new RfWidget(model.get(), {.views = kAllViews, .id = OUTPUT_FM_RF, .record = &rec})),
        Add(new RdsWidget(model.get(), {.views = kAllViews, .id = OUTPUT_FM_RDS_BOTH, .source = &rds})),
        Add(new AzimuthWidget(model.get(), {.views = kAllViews, .id = OUTPUT_AZIMUTH, .record = nullptr})),
    };
    for (Widget* w : ws) {
        // The JSON channel answers these types with its unsupported-type member.
        const std::string reply = json_reply(*w, nullptr);
        EXPECT_EQ(jq(reply, ".\"" + std::to_string(w->id) + "\" | startswith(\"ERROR_UNSUPPORTED_PARAMETER_TYPE\")"),
                  "true")
            << reply;
        // Their own members: none.
        std::vector<char> obj(kJsonReplySize, '\0');
        bounded_append(obj.data(), "{\"id\": 1", kJsonReplySize);
        WebRequest r;
        w->AppendJson(r, obj.data());
        bounded_append(obj.data(), "}", kJsonReplySize);
        EXPECT_EQ(jq(obj.data(), "keys | join(\",\")"), "id") << obj.data();
    }
}

// ---------------------------------------------------------------------------
// BS.412 history

namespace {
class SwitchWidget : public PlainFloatValue {
public:
    using PlainFloatValue::PlainFloatValue;
    float GetValueAsFloat() const override { return value; }
    const char* FormatValue(int32_t, const float&) const override { return ""; }
};

struct Bs412Fixture : DisplayFixture {
    std::vector<float> series[9];  // peak, s0..s7
    int32_t ring = 0;
    int32_t wraps = 0;
    Bs412DisplayHistory history;
    TextRecord name = record("BS412 displayed history duration");
    Bs412Widget* first = nullptr;
    Bs412Widget* power = nullptr;

    void SetUp() override {
        for (auto& s : series) s.assign(Bs412DisplayHistory::kEntries, 1.0f);
        history.peak = series[0].data();
        for (int i = 0; i < 8; ++i) history.power[i] = series[1 + i].data();
        history.ring_index = &ring;
        history.wrap_count = &wraps;
        first = Add(new Bs412Widget(model.get(), {.views = kAllViews, .id = OUTPUT_BS412_1, .history = &history,
                                                  .first = true, .key = "B412Zoom", .name = &name}));
        power = Add(new Bs412Widget(model.get(), {.views = kAllViews, .id = OUTPUT_BS412_2, .history = &history,
                                                  .root = first}));
    }
};
}  // namespace

TEST(Bs412Text, Durations) {
    struct Case {
        float s;
        const char* text;
    } cases[] = {{300, "5m"}, {330, "5m 30s"}, {3660, "1h 1m"}, {3600, "1h"}, {5400, "1h 30m"}, {7200, "2h"},
                 {180, "3m"}, {59.5f, "59.5s"}, {86340, "23h 59m"}};
    char text[32];
    for (const Case& c : cases) {
        bs412_duration_text(c.s, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.s;
    }
}

TEST_F(Bs412Fixture, ValueGoesToTheRoot) {
    EXPECT_TRUE(first->IsSaved());
    EXPECT_TRUE(first->IsPresetSetting());
    EXPECT_FALSE(power->IsSaved());
    EXPECT_FALSE(power->IsPresetSetting());
    EXPECT_EQ(power->GetEntryValueText(0), nullptr);
    EXPECT_STREQ(first->GetEntryValueText(0), "300.000000");
    EXPECT_TRUE(first->SetValue(5400.0f));
    EXPECT_STREQ(power->GetValueText(3, kValueCurrent), "1h 30m");
    EXPECT_STREQ(power->GetShortValueText(), "5400");
    EXPECT_FLOAT_EQ(power->GetValueAsFloat(), 5400.0f / 1024.0f);
    EXPECT_EQ(power->GetValue(kValueBase), 300.0f);
    // Parsing and float values are limited; texts that are not finite numbers keep the value.
    struct Case {
        const char* text;
        float value;
    } cases[] = {{"10", 180.0f}, {"900", 900.0f}, {"1e9", 86340.0f}, {"-5", 180.0f}, {"nan", 5400.0f},
                 {"inf", 5400.0f}, {"junk", 180.0f}};
    for (const Case& c : cases) EXPECT_EQ(first->ParseValue(c.text), c.value) << c.text;
    EXPECT_EQ(first->ValueFromFloat(1.0f), 1024.0f);
    EXPECT_EQ(first->ValueFromFloat(1000.0f), 86340.0f);
    EXPECT_EQ(first->ValueFromFloat(NAN), 5400.0f);
    EXPECT_FALSE(first->SetEntryFromText(0, "nan"));
    EXPECT_EQ(first->value, 5400.0f);
    EXPECT_EQ(words_of([&](UpdateWords& o) { first->WriteUpdate(o); }), (std::vector<uint16_t>{1, 9}));
    EXPECT_EQ(words_of([&](UpdateWords& o) { power->WriteUpdate(o); }), (std::vector<uint16_t>{0, 9}));
    // "Bypass is on" for a bypass-dependent widget while bypassed.
    power->MarkBypassDependent();
    host.bypass = true;
    EXPECT_STREQ(power->GetValueText(0, kValueCurrent), "Bypass is on");
}

TEST_F(Bs412Fixture, JsonValueText) {
    if (run("command -v jq") == "<failed>") GTEST_SKIP() << "jq missing";
    first->SetValue(330.0f);
    std::vector<char> obj(kJsonReplySize, '\0');
    bounded_append(obj.data(), "{\"id\": 1", kJsonReplySize);
    WebRequest r;
    r.view = 2;
    power->AppendJson(r, obj.data());
    bounded_append(obj.data(), "}", kJsonReplySize);
    EXPECT_EQ(jq(obj.data(), ".value_text"), "5m 30s") << obj.data();
    EXPECT_EQ(jq(obj.data(), "keys | join(\",\")"), "id,value_text");
}

TEST_F(Bs412Fixture, RefreshWatchesWindowAndRing) {
    first->RefreshDisplay(0);
    EXPECT_EQ(raised(first->changed), (Flags{0, 11})) << "the first window";
    clear_flags(*first);
    first->RefreshDisplay(0);
    EXPECT_EQ(raised(first->changed), Flags{}) << "ring unmoved, duration unchanged";
    ring = 5;
    first->RefreshDisplay(0);
    EXPECT_EQ(raised(first->changed), (Flags{0, 11}));
    clear_flags(*first);
    ++wraps;  // a whole turn of the ring: same index, still a change
    first->RefreshDisplay(0);
    EXPECT_EQ(raised(first->changed), (Flags{0, 11}));
    clear_flags(*first);
    first->RefreshDisplay(0);
    first->SetValue(600.0f);
    clear_flags(*first);
    first->RefreshDisplay(0);
    EXPECT_EQ(raised(first->changed), (Flags{0, 11})) << "the duration moved";
    EXPECT_EQ(first->window[0], 2400);
    first->RefreshDisplay(-1);
    first->RefreshDisplay(12);
}

TEST_F(Bs412Fixture, HistoryWords) {
    // A view that was never refreshed: window -1, no entries.
    CanvasList list = one_canvas(1, 200, 270, false);
    EXPECT_EQ(update_words(*first, 4, &list), (std::vector<uint16_t>{65535, 65535, 0, 1, 0}));

    // 900 s: 3,600 entries; H = 270 gives 3,600 words (peak) and 28,800 (power, D = 30).
    first->SetValue(900.0f);
    first->RefreshDisplay(0);
    power->RefreshDisplay(0);
    EXPECT_EQ(first->window[0], 3600);
    std::vector<uint16_t> words = update_words(*first, 0, &list, false, 40000);
    ASSERT_EQ(words.size(), 6u + 3600u);
    EXPECT_EQ(words[0], 3600);
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(words[3], 1);
    EXPECT_EQ(words[4], 200);
    EXPECT_EQ(words[5], 270);
    words = update_words(*power, 0, &list, false, 40000);
    ASSERT_EQ(words.size(), 6u + 28800u);
    EXPECT_EQ(words[6], 15) << "0 dB at row D / 2";

    // The show switch is sent after the window.
    auto* sw = Add(new SwitchWidget(model.get(), {.views = kAllViews, .id = PARAM_CPU_PRESETS,
                                                  .type = TYPE_FLOAT}));
    sw->SetValue(1.0f);
    auto* with_switch = Add(new Bs412Widget(model.get(), {.views = kAllViews, .id = OUTPUT_BS412_2B,
                                                          .history = &history, .root = first,
                                                          .show_switch = PARAM_CPU_PRESETS}));
    EXPECT_EQ(update_words(*with_switch, 0, nullptr)[2], 1);
}

// A series kept under a key (each entry its bits XOR the key, as the BS.412
// controller keeps the minima that start at 100) gives the same rows as the
// plain series, also where the stored word is zero (read as 100: the top).
TEST_F(Bs412Fixture, KeyedPowerSeriesGiveThePlainRows) {
    first->SetValue(180.0f);
    ring = 3;
    const float values[] = {0.25f, 100.0f, 0.0f, std::nanf(""), 1e-12f, 0.7f, 1.0f};
    for (int s = 0; s < 8; ++s)
        for (int32_t i = 0; i < 7; ++i) series[1 + s][(i + 340000) % Bs412DisplayHistory::kEntries] = values[(i + s) % 7];
    for (int s = 0; s < 8; ++s) series[1 + s][Bs412DisplayHistory::kEntries - 5] = 100.0f;
    power->RefreshDisplay(0);
    CanvasList list = one_canvas(0, 10, 90, true);
    const std::vector<uint16_t> plain = update_words(*power, 0, &list);
    constexpr uint32_t kKey = 0x42C80000u;  // the bits of 100.0f
    for (int s : {2, 4, 6}) {
        for (float& x : series[1 + s]) x = std::bit_cast<float>(std::bit_cast<uint32_t>(x) ^ kKey);
        history.power_key[s] = kKey;
    }
    EXPECT_EQ(series[1 + 2][Bs412DisplayHistory::kEntries - 5], 0.0f);
    // A widget copies the history record when it is made.
    auto* keyed = Add(new Bs412Widget(model.get(), {.views = kAllViews, .id = OUTPUT_BS412_2B, .history = &history,
                                                    .root = first}));
    keyed->RefreshDisplay(0);
    EXPECT_EQ(update_words(*keyed, 0, &list), plain);
}

TEST_F(Bs412Fixture, PeakAndPowerRows) {
    first->SetValue(180.0f);  // 720 entries
    ring = 1;
    // Newest first: ring positions 1, 0, then the wrap to the ring's end.
    series[0][1] = 1.0f;
    series[0][0] = 0.5f;
    series[0][Bs412DisplayHistory::kEntries - 1] = 0.0f;
    series[0][Bs412DisplayHistory::kEntries - 2] = std::nanf("");
    first->RefreshDisplay(0);
    CanvasList list = one_canvas(0, 10, 80, true);  // D = 10
    std::vector<uint16_t> words = update_words(*first, 0, &list);
    ASSERT_EQ(words.size(), 6u + 720u);
    EXPECT_EQ(words[6], 5);    // a = 1: D / 2
    EXPECT_EQ(words[7], 45);   // a = 0.5: 5 + 40
    EXPECT_EQ(words[8], 79);   // a = 0: 5 + 80, limited to H - 1
    EXPECT_EQ(words[9], 79);   // not a number: read as 0

    // Power series s = 0..7 at -s/2 dB: rows D / 2 + 5 s with D = 10 (H = 90),
    // sent in the order s5, s4, s7, s6, s3, s2, s1, s0.
    for (int s = 0; s < 8; ++s) series[1 + s][1] = std::pow(10.0f, -s / 40.0f);
    series[1 + 3][0] = 0.0f;    // no power: the bottom row
    series[1 + 5][0] = 4.0f;    // above 1: the top
    power->RefreshDisplay(0);
    list = one_canvas(0, 10, 90, true);
    words = update_words(*power, 0, &list);
    ASSERT_EQ(words.size(), 6u + 720u * 8u);
    EXPECT_EQ(std::vector<uint16_t>(words.begin() + 6, words.begin() + 14),
              (std::vector<uint16_t>{30, 25, 40, 35, 20, 15, 10, 5}));
    EXPECT_EQ(words[14], 5);   // s5 of position 0
    EXPECT_EQ(words[18], 89);  // s3 of position 0

    // A full reply that does not fit is cut, never overrun.
    bool overflow = false;
    first->SetValue(86340.0f);
    power->RefreshDisplay(0);
    words_of([&](UpdateWords& o) {
        WebRequest r;
        r.canvases = &list;
        power->WriteUpdateIfChanged(r, o);
    }, 5000, &overflow);
    EXPECT_TRUE(overflow);
}

TEST_F(Bs412Fixture, HiddenWhenAtDefaultOnRequest) {
    first->RefreshDisplay(0);
    power->RefreshDisplay(0);
    power->SetHideFlags(true, false);
    CanvasList list = one_canvas(0, 10, 80, true);
    EXPECT_TRUE(update_words(*power, 0, &list).empty()) << "the root holds the default";
    first->SetValue(600.0f);
    EXPECT_FALSE(update_words(*power, 0, &list).empty());
}

// ---------------------------------------------------------------------------
// Azimuth scatter, band limits and the new-data displays

TEST_F(DisplayFixture, AzimuthScatter) {
    auto rec = std::make_unique<AzimuthDisplayRecord>();
    auto* w = Add(new AzimuthWidget(model.get(), {.views = kAllViews, .id = OUTPUT_AZIMUTH, .record = rec.get()}));
    EXPECT_EQ(words_of([&](UpdateWords& o) { w->WriteUpdate(o); }), (std::vector<uint16_t>{512, 0}));
    rec->counter = 70000.7f;
    rec->scale = 2.0f;
    rec->valid[0] = 1;
    rec->x[0] = 1.0f;     // 0.5 after scaling: 1.5 x 32,767
    rec->y[0] = -4.0f;    // -2: limited to -1 -> 0
    rec->valid[1] = 0;    // no valid byte: the centre
    rec->x[1] = 1.0f;
    rec->y[1] = -30000.0f;  // no y of its own: the previous point's
    rec->valid[2] = 1;
    rec->x[2] = std::nanf("");
    rec->y[2] = 2.0f;
    std::vector<uint16_t> words = update_words(*w, 0, nullptr);
    ASSERT_EQ(words.size(), 1026u);
    EXPECT_EQ(words[0], 70000 & 0xFFFF);
    EXPECT_EQ(words[1], 1);
    EXPECT_EQ(words[2], 49150);
    EXPECT_EQ(words[3], 0);
    EXPECT_EQ(words[4], 32767);
    EXPECT_EQ(words[5], 0);
    EXPECT_EQ(words[6], 32767);
    EXPECT_EQ(words[7], 65534);
    // Not shown: only when the view's flag was set.
    w->shown[3] = false;
    EXPECT_TRUE(update_words(*w, 3, nullptr).empty());
    rec->new_data = 1;
    w->RefreshDisplay(0);
    EXPECT_EQ(rec->new_data, 0);
    EXPECT_EQ(update_words(*w, 3, nullptr).size(), 1026u);
    EXPECT_TRUE(update_words(*w, 3, nullptr).empty());
}

// The stereo module's own histories: its delay limit scales both axes, the
// counter stays 0, and an applied entry it has not filled yet (its empty
// marker, whatever its size) repeats the previous point's y.
TEST_F(DisplayFixture, AzimuthScatterFromTheModuleHistories) {
    constexpr int32_t kPoints = AzimuthDisplayRecord::kPoints;
    std::vector<float> detected(kPoints, 0.0f), applied(kPoints, 0.0f);
    std::vector<uint8_t> valid(kPoints, 0);
    float limit = 2.0f;
    uint8_t new_entry = 0;
    constexpr float kEmpty = -11000.0f;
    auto* w = Add(new AzimuthWidget(model.get(), {.views = kAllViews, .id = OUTPUT_AZIMUTH, .record = nullptr,
                                                  .histories = {.detected = detected.data(),
                                                                .valid = valid.data(),
                                                                .applied = applied.data(),
                                                                .no_entry = kEmpty,
                                                                .delay_limit = &limit,
                                                                .new_entry = &new_entry}}));
    ASSERT_TRUE(w->HasSource());
    valid[0] = 1;
    detected[0] = 1.0f;  // 0.5 of the limit: 1.5 x 32,767
    applied[0] = -1.0f;  // -0.5: 0.5 x 32,767
    valid[1] = 1;
    detected[1] = -2.0f;   // -1: 0
    applied[1] = kEmpty;   // not filled: the previous y
    applied[2] = -9000.0f;  // a real delay far past the limit: limited to -1
    std::vector<uint16_t> words = update_words(*w, 0, nullptr);
    ASSERT_EQ(words.size(), 1026u);
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(words[2], 49150);
    EXPECT_EQ(words[3], 16383);
    EXPECT_EQ(words[4], 0);
    EXPECT_EQ(words[5], 16383);
    EXPECT_EQ(words[6], 32767);  // no valid detection: the centre
    EXPECT_EQ(words[7], 0);
    // The module's new-entry byte drives the refresh.
    w->shown[3] = false;
    EXPECT_TRUE(update_words(*w, 3, nullptr).empty());
    new_entry = 1;
    w->RefreshDisplay(0);
    EXPECT_EQ(new_entry, 0);
    EXPECT_EQ(update_words(*w, 3, nullptr).size(), 1026u);
    // Without histories nothing is sent.
    auto* none = Add(new AzimuthWidget(model.get(), {.views = kAllViews, .id = OUTPUT_AZIMUTH, .record = nullptr}));
    EXPECT_FALSE(none->HasSource());
    EXPECT_TRUE(update_words(*none, 0, nullptr, true).empty());
}

TEST_F(DisplayFixture, BandLimitWordsAndNote) {
    auto* w = Add(new BandpassMiniWidget(model.get(), {.views = kAllViews, .id = ID_Loudness_DeEsser}));
    w->SetLimits(30, 20000, 15000, true, 2);
    EXPECT_EQ(raised(w->changed), kAll);
    EXPECT_EQ(update_words(*w, 0, nullptr), (std::vector<uint16_t>{15000, 0, 30, 0, 0}));
    EXPECT_STREQ(w->LowpassNote(), "FM transmitter is removing audio above 15000 Hz");
    EXPECT_TRUE(update_words(*w, 0, nullptr).empty());
    w->SetLimits(30, 20000, 15000, false, 2);
    // "(FM: 15000 Hz)": 14 and seven words.
    std::vector<uint16_t> words = update_words(*w, 0, nullptr);
    ASSERT_EQ(words.size(), 4u + 1u + 7u);
    EXPECT_EQ(words[0], 20000);
    EXPECT_EQ(words[4], 14);
    EXPECT_EQ(words[5], ('(' << 8) | 'F');
    EXPECT_EQ(words[11], ('z' << 8) | ')');
    EXPECT_STREQ(w->LowpassNote(), "FM transmitter is removing audio above 15000 Hz") << "kept while not in force";
    w->SetLimits(30, 20000, 4500, true, 0);
    EXPECT_STREQ(w->LowpassNote(), "Error: the lowpass frequency comes from an unknown transmitter");
    w->SetLimits(30, 20000, 4500, true, 1);
    EXPECT_STREQ(w->LowpassNote(), "AM transmitter is removing audio above 4500 Hz");
    // A value beyond 16 bits goes as two words; a full reply sends unchanged limits.
    w->SetLimits(30, 20000, 100000, true, 1);
    clear_flags(*w);
    EXPECT_EQ(update_words(*w, 0, nullptr, true), (std::vector<uint16_t>{100000 & 0xFFFF, 1, 30, 0, 0}));
    // An unknown transmitter with its filter not in force sends no text.
    w->SetLimits(30, 20000, 4500, false, 0);
    EXPECT_EQ(update_words(*w, 0, nullptr).back(), 0);
}

TEST_F(DisplayFixture, NewDataDisplays) {
    PreLimiterDisplayRecord pre;
    uint8_t new_design = 0;  // the byte the phase rotator sets with a new design
    auto* p = Add(new PreclipWidget(model.get(), {.views = kAllViews, .id = OUTPUT_PRECLIP, .record = &pre}));
    auto* r = Add(new PhaseRotatorWidget(model.get(), {.views = kAllViews, .id = ID_OPEN_PHASEROTATOR_OUT3,
                                                       .new_design = &new_design}));
    auto* none = Add(new FmHissWidget(model.get(), {.views = kAllViews, .id = OUTPUT_FMHISS, .new_data = nullptr}));
    for (NewDataWidget* w : std::initializer_list<NewDataWidget*>{p, r, none}) {
        clear_flags(*w);
        w->RefreshDisplay(0);
        EXPECT_EQ(raised(w->changed), Flags{}) << w->type;
    }
    pre.new_data = 1;
    new_design = 1;
    for (NewDataWidget* w : {static_cast<NewDataWidget*>(p), static_cast<NewDataWidget*>(r)}) {
        w->RefreshDisplay(0);
        EXPECT_EQ(raised(w->changed), kAll) << w->type;
        EXPECT_EQ(w->value_source, 5);
        EXPECT_EQ(*w->new_data, 0);
        // Only the common record: no words of their own.
        EXPECT_TRUE(update_words(*w, 0, nullptr, true).empty());
    }
}

// ---------------------------------------------------------------------------
// Pass walks

namespace {
void walk_displays(PassWalk& walk) {
    walk.Take<SpectrumWidget>(INPUT_MP3HOLE);
    walk.Take<SpectrumWidget>(OUTPUT_MP3HOLE);
    walk.Take<RfWidget>(OUTPUT_FM_RF);
    walk.Take<RdsWidget>(OUTPUT_FM_RDS_BOTH);
    walk.Take<Bs412Widget>(OUTPUT_BS412_1);
    walk.Take<Bs412Widget>(OUTPUT_BS412_2);
    walk.Take<AzimuthWidget>(OUTPUT_AZIMUTH);
}
// Takes the RDS display as an RF display.
void walk_wrong_kind(PassWalk& walk) {
    walk.SkipRun(3, OUTPUT_FM_RF);
    walk.Take<RfWidget>(OUTPUT_FM_RDS_BOTH);
}
void walk_one_too_many(PassWalk& walk) {
    walk_displays(walk);
    walk.Take(OUTPUT_PRECLIP);
}
const PageGroup kDisplays{"displays", {walk_displays, walk_displays, walk_displays, walk_displays}};
const PageGroup kWrongKind{"displays", {walk_wrong_kind, nullptr, nullptr, nullptr}};
const PageGroup kTooMany{"displays", {walk_one_too_many, nullptr, nullptr, nullptr}};
}  // namespace

TEST_F(DisplayFixture, DisplaysTakePartInThePassWalks) {
    auto hist = make_history();
    RfSpectrumRecord rec;
    FakeRds rds;
    Bs412DisplayHistory bs;
    PreLimiterDisplayRecord pre;
    for (const PageGroup* group : {&kDisplays, &kWrongKind, &kTooMany}) {
        model = std::make_unique<Model>(&host);
        ModelPassDriver passes(*model);
        {
            GroupCreation g(passes, *group);
            Add(new SpectrumWidget(model.get(), {.views = kAllViews, .id = INPUT_MP3HOLE, .history = hist->View(),
                                                 .channel = 0}));
            Add(new SpectrumWidget(model.get(), {.views = kAllViews, .id = OUTPUT_MP3HOLE, .history = hist->View(),
                                                 .channel = 1}));
            Add(new RfWidget(model.get(), {.views = kAllViews, .id = OUTPUT_FM_RF, .record = &rec}));
            Add(new RdsWidget(model.get(), {.views = kAllViews, .id = OUTPUT_FM_RDS_BOTH, .source = &rds}));
            auto* root = Add(new Bs412Widget(model.get(), {.views = kAllViews, .id = OUTPUT_BS412_1, .history = &bs,
                                                           .first = true}));
            Add(new Bs412Widget(model.get(), {.views = kAllViews, .id = OUTPUT_BS412_2, .history = &bs, .root = root}));
            Add(new AzimuthWidget(model.get(), {.views = kAllViews, .id = OUTPUT_AZIMUTH, .record = nullptr}));
        }
        {
            GroupCreation g(passes, kSettingsEndMarkers);
            Add(new PreclipWidget(model.get(), {.views = kAllViews, .id = ID_BEGIN_AUDIOFM_END, .record = &pre}));
            Add(new PreclipWidget(model.get(), {.views = kAllViews, .id = ID_BEGIN_ALLSETTINGS_END, .record = &pre}));
        }
        ASSERT_NO_THROW(passes.CheckLayout());
        if (group == &kDisplays) {
            for (PassKind k : {PassKind::Load, PassKind::Store, PassKind::State, PassKind::Status})
                EXPECT_NO_THROW(passes.RunWalk(k)) << pass_letter(k);
        } else {
            EXPECT_THROW(passes.RunWalk(PassKind::Load), PassWalkError);
        }
    }
}
