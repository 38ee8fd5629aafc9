// Meter widgets: bar values, words, holds, NaN reports, JSON and passes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fake_model_host.h"
#include "model/passes.h"
#include "model/widgets/canvas.h"
#include "model/widgets/meter_widget.h"
#include "model_test_support.h"
#include "runtime/assert_handler.h"

namespace {

using kvtest::words_of;

// A history whose newest entry holds the given values (shown at once: the
// seconds per entry are negative).
void set_newest(LevelHistory& h, float level, float excess = 0.0f, float limit = 0.0f, float gate = 0.0f) {
    // history_pos is where the next entry goes, so the newest one lies just before it. Adding
    // kEntries first keeps the index from going negative: position 0 gives the last entry.
    const int32_t i = (h.history_pos + LevelHistory::kEntries - 1) % LevelHistory::kEntries;
    h.traces[0][i] = level;
    h.traces[1][i] = excess;
    h.traces[2][i] = limit;
    h.traces[3][i] = gate;
    h.entry_seconds = -1.0f;
}

struct MeterFixture : testing::Test {
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    LevelHistory h1{}, h2{};
    void SetUp() override {
        LevelHistory::Init(&h1);
        LevelHistory::Init(&h2);
    }
    // Adds a bar fed by h1 at the end of the model. A colour of 0 or more is fixed; -1 lets the
    // status codes in the history choose it. The default identifier 700 is the one the pass tests
    // step over.
    DisplayOneWidget* One(int32_t range, int16_t colour = 5, int32_t id = 700) {
        auto* w = new DisplayOneWidget(model.get(), {.views = ~0ull, .id = id, .range = range, .history = &h1,
                                                     .colour = colour, .label = "Input"});
        model->AddWidget(w, static_cast<int32_t>(model->widgets.size()));
        return w;
    }
    // A meter with two bars, fed by h1 and h2. Its colour is 4 until a reading gives it another
    // one.
    DisplayTwoWidget* Two(int32_t range = 24) {
        auto* w = new DisplayTwoWidget(model.get(), {.views = ~0ull, .id = 701, .range = range, .history1 = &h1,
                                                     .history2 = &h2, .default_colour = 4});
        model->AddWidget(w, static_cast<int32_t>(model->widgets.size()));
        return w;
    }
};

TEST_F(MeterFixture, LevelToWordTable) {
    struct Case {
        int32_t range;
        float level;
        uint16_t word;
    };
    // Full scale is 16384 and the range is in dB. A level of 0.5 is -6.02 dB, which in a range of
    // 12 leaves 0.4983 of the bar, or 8164. A level of 0.1 is -20 dB and falls below the range. A
    // negative range turns the bar round, so a full level gives 0, and -1 means no value and gives
    // 0 either way.
    const Case cases[] = {
        {12, 1.0f, 16384}, {12, 0.5f, 8164}, {12, 0.1f, 0},   {12, 2.0f, 16384},
        {-24, 1.0f, 0},    {12, -1.0f, 0},   {-24, -1.0f, 0}, {0, 1.0f, 16384},
    };
    for (const Case& c : cases) {
        model = std::make_unique<Model>(&host);
        DisplayOneWidget* w = One(c.range);
        set_newest(h1, c.level);
        // Must come before the words are written: it takes the values from the history into what
        // the view will be sent, and raises the view's flag if they differ.
        w->RefreshDisplay(0);
        WebRequest req;
        const auto words = words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(req, out); });
        ASSERT_GE(words.size(), 7u);
        EXPECT_EQ(words[0], c.word) << "range " << c.range << " level " << c.level;
        EXPECT_EQ(words[5], 5);  // the constructor's colour
        EXPECT_EQ(words[6], 0);  // no error text
    }
}

TEST_F(MeterFixture, WordsOnlyWhenChangedOrForcedAndShown) {
    DisplayOneWidget* w = One(12);
    set_newest(h1, 0.5f);
    // Refreshing and sending both work per view. The first write lowers the flag of view 2, so the
    // second finds nothing to send.
    w->RefreshDisplay(2);
    WebRequest req;
    req.view = 2;
    EXPECT_EQ(words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(req, out); }).size(), 7u);
    EXPECT_TRUE(words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(req, out); }).empty());
    w->RefreshDisplay(2);  // same values: nothing new
    EXPECT_TRUE(words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(req, out); }).empty());
    // A forced canvas list gets the words again without a change, as a page needs when it draws
    // everything anew. Hiding the widget in that view outweighs even this.
    CanvasList forced;
    forced.forced = true;
    req.canvases = &forced;
    EXPECT_EQ(words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(req, out); }).size(), 7u);
    w->shown[2] = false;
    EXPECT_TRUE(words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(req, out); }).empty());
}

TEST_F(MeterFixture, ScaleWords) {
    auto* dbs = new DisplayDbsWidget(model.get(), {.views = ~0ull, .id = 702, .range = -24, .start = 3,
                                                   .primary_step = 6, .secondary_step = 2});
    model->AddWidget(dbs, 0);
    // Numbers take two words each, low half first. The range -24 is 0xFFFFFFE8 and so becomes
    // 0xFFE8 and 0xFFFF, followed by the start 3 and the steps 6 and 2.
    EXPECT_EQ(words_of([&](UpdateWords& out) { dbs->WriteUpdate(out); }),
              (std::vector<uint16_t>{1, 0, 0xFFE8, 0xFFFF, 3, 0, 6, 0, 2, 0}));
    DisplayOneWidget* one = One(12);
    one->inner = true;
    EXPECT_EQ(words_of([&](UpdateWords& out) { one->WriteUpdate(out); }),
              (std::vector<uint16_t>{1, 1, 0, 12, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(MeterFixture, StatusCodesGiveColours) {
    struct Case {
        float excess;
        int16_t colour;
    };
    // Whole negative numbers in the excess trace are status codes, each with its own colour. An
    // ordinary excess such as 0.5 gives colour 0.
    const Case cases[] = {{-4, 22}, {-7, 31}, {-5, 23}, {-8, 32}, {-6, 0}, {-2, 2}, {-1, 3}, {-3, 1}, {0.5f, 0}};
    for (const Case& c : cases) {
        model = std::make_unique<Model>(&host);
        DisplayOneWidget* w = One(12, -1);
        set_newest(h1, 0.25f, c.excess);
        w->RefreshDisplay(0);
        EXPECT_EQ(w->sentColour, c.colour) << c.excess;
        if (c.excess < 0) {
            // The code only chooses the colour. Sent on as an excess, it would be drawn as a
            // value.
            EXPECT_EQ(w->sent[0].excess, 0.0f);
        }
        if (c.excess == -3) {
            // Code -3 also fills the bar, in place of the 0.25 that the history holds.
            EXPECT_EQ(w->sent[0].level, 1.0f);
        }
    }
}

TEST_F(MeterFixture, NanLevelIsReportedAndSentAsZero) {
    DisplayOneWidget* w = One(12, 5, 4321);
    // Written straight into the values of view 0, because this test is about the reading step and
    // needs no history. The median is a finite number, but too large to be a level.
    w->sent[0].level = std::numeric_limits<float>::quiet_NaN();
    w->sent[0].median = 1e12f;
    clear_last_error_text();
    float v[6];
    w->ReadChannel(0, v);
    EXPECT_EQ(v[0], 0.0f);
    const std::string text = last_error().text;
    EXPECT_EQ(text.rfind(kMeterNanMessage, 0), 0u);
    // Each of the two tags is 7 characters long with its space, "a" for the main level and "m" for
    // the median. Only the end of the text is compared, since tags reported earlier in the process
    // may stand before them.
    EXPECT_EQ(text.substr(text.size() - 14), "1a4321 1m4321 ");
}

// The readout of one view's six values (main, 2nd, limit, gate, median,
// release hold) as display fractions: guard, dB scale, no-value marks, turn.
TEST_F(MeterFixture, ReadoutTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        int32_t range;
        int32_t scale_type;
        float in[6];
        float out[6];
        const char* tag;  // reported tag ("" none)
    };
    // In the 40 dB range, 0.1 is -20 dB and gives 0.5, while 0.001 is -60 dB and gives 0. On a
    // turned bar 0.25 becomes 0.75, but the mark -1 becomes 0 without being turned to 1. The
    // release hold follows neither rule: it stays linear, and a NaN there gives 1 without a
    // report.
    const Case cases[] = {
        {"NaN main", 12, 0, {nan, 0.5f, 0, 0, 0, 0}, {0, 0.5f, 0, 0, 0, 0}, "1a"},
        {"2nd 5e11", 12, 0, {0.5f, 5e11f, 0, 0, 0, 0}, {0.5f, 0, 0, 0, 0, 0}, "1g"},
        {"-1 on a turned bar", -24, 0, {-1, 0.5f, -1, -1, -1, -1}, {0, 0.5f, 0, 0, 0, 0}, ""},
        {"-1 on a plain bar", 24, 0, {-1, -1, -1, -1, -1, -1}, {0, 0, 0, 0, 0, 0}, ""},
        {"0.25 turned linear", -24, 0, {0.25f, 0, 0, 0, 0.25f, 0}, {0.75f, 1, 0, 0, 0.75f, 0}, ""},
        {"dB 40: -20 dB", 40, 1, {0.1f, 0.001f, 0, 0.1f, 2.0f, 0}, {0.5f, 0, 0, 0.5f, 1, 0}, ""},
        {"NaN release hold", 12, 0, {0, 0, 0, 0, 0, nan}, {0, 0, 0, 0, 0, 1}, ""},
        {"release hold linear in dB mode", 40, 1, {1, 1, 1, 1, 1, 0.1f}, {1, 1, 1, 1, 1, 0.1f}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model = std::make_unique<Model>(&host);
        auto* w = new DisplayOneWidget(model.get(), {.views = ~0ull, .id = 977, .scale_type = c.scale_type,
                                                     .range = c.range, .history = &h1, .colour = 5});
        model->AddWidget(w, 0);
        // View 3 rather than view 0, so a readout that looked at the wrong view would find none of
        // these values.
        MeterValues& s = w->sent[3];
        s.level = c.in[0];
        s.excess = c.in[1];
        s.limit = c.in[2];
        s.gate = c.in[3];
        s.median = c.in[4];
        s.hold = c.in[5];
        clear_last_error_text();
        float v[6];
        w->ReadChannel(3, v);
        for (int32_t i = 0; i < 6; ++i) EXPECT_NEAR(v[i], c.out[i], 1e-5f) << i;
        const std::string text = last_error().text;
        if (*c.tag) {
            const std::string tag = std::string(c.tag) + "977 ";
            ASSERT_GE(text.size(), tag.size());
            EXPECT_EQ(text.substr(text.size() - tag.size()), tag);
        } else {
            EXPECT_TRUE(text.empty()) << text;
        }
    }
}

// The reported tags gather in one list for the process, which the last-error
// text repeats whole; it stops growing at 192 characters.
TEST_F(MeterFixture, ReportedTagsGatherUpToTheirLimit) {
    DisplayOneWidget* w = One(12, 5, 123456);
    float v[6];
    // One tag takes 9 characters with its space, so 40 of them would need 360 and the list has to
    // stop at its limit. The NaN is set again before each read so that each one has something to
    // report.
    for (int32_t k = 0; k < 40; ++k) {
        w->sent[0].level = std::numeric_limits<float>::quiet_NaN();
        w->ReadChannel(0, v);
    }
    const std::string text = last_error().text;
    const std::string message = kMeterNanMessage;
    ASSERT_EQ(text.rfind(message, 0), 0u);
    // Two limits apply: the list ends at 192 characters, and the last-error text as a whole at
    // 255. A long message therefore cuts the list further.
    EXPECT_EQ(text.size(), std::min<size_t>(message.size() + 192, 255));
    EXPECT_NE(text.find("1a123456 1a123456 "), std::string::npos);
}

TEST_F(MeterFixture, HistoryIsReadBehindTheDelayWithMaxima) {
    // 100 entries of 0.01 s; the reader starts at entry 0 and collects the
    // maximum up to the newest entry minus the delay.
    DisplayOneWidget* w = One(12);
    float vals[4];
    for (int i = 0; i < 100; ++i) {
        // A single peak at entry 40 shows which part of the history a read covers.
        vals[0] = i == 40 ? 0.9f : 0.1f;
        vals[1] = vals[2] = vals[3] = 0.0f;
        h1.Append(vals, 0.01f);
    }
    MeterValues out;
    // At 0.01 s per entry, half a second is 50 entries, so with 99 as the newest the read covers 0
    // to 49 and finds the peak. The reader's position is left at 49 for the next call.
    read_level_history(h1, 0, 0.5f, true, out);  // 50 entries back: to = 49
    EXPECT_EQ(h1.reader_pos[0], 49);
    EXPECT_FLOAT_EQ(out.level, 0.9f);
    EXPECT_FLOAT_EQ(out.hold, 0.9f);  // within the last second before `to`
    EXPECT_FLOAT_EQ(out.median, -1.0f);
    // Without a delay the read goes on from 49 to 99. The peak was used up by the read before, so
    // it is not reported a second time.
    read_level_history(h1, 0, 0.0f, true, out);
    EXPECT_FLOAT_EQ(out.level, 0.1f);   // entries 49 .. 99 only
    EXPECT_EQ(h1.reader_pos[0], 99);
    (void)w;
}

TEST_F(MeterFixture, JsonPassesJq) {
    DisplayOneWidget* w = One(-24, 5, 703);
    w->errorSource = 1;
    // Tab, quotes and a control character must all be escaped in JSON, or jq would refuse the
    // whole reply.
    std::snprintf(w->errorText, sizeof w->errorText, "Tab\there \"quoted\"\x01");
    set_newest(h1, 1.0f, 0.5f, 0.25f, 0.125f);
    w->RefreshDisplay(0);
    std::vector<char> reply(kJsonReplySize, '\0');
    // AppendJson adds its members to an object that already has one, so the test opens the object
    // here and closes it afterwards.
    bounded_append(reply.data(), "{\"x\": 1", kJsonReplySize);
    WebRequest req;
    w->AppendJson(req, reply.data());
    bounded_append(reply.data(), "}", kJsonReplySize);
    const std::string json = reply.data();
    if (kvtest::run("command -v /usr/bin/jq") == "<failed>") GTEST_SKIP() << "jq missing";
    // The range is -24, so the full level 1.0 reads as 0 on the turned bar, while db_range gives
    // the size without the sign.
    EXPECT_EQ(kvtest::jq(json, ".main"), "0.000000");
    EXPECT_EQ(kvtest::jq(json, ".db_range"), "24.000000");
    EXPECT_EQ(kvtest::jq(json, ".color"), "5");
    EXPECT_EQ(kvtest::jq(json, ".error"), "Tab\there \"quoted\"\x01");
}

TEST_F(MeterFixture, TwoBarsSentOnceThenOnChange) {
    DisplayTwoWidget* w = Two();
    WebRequest req;
    w->RefreshDisplay(0);
    auto words = words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(req, out); });
    EXPECT_EQ(words.size(), 12u);
    EXPECT_EQ(words[5], 4);
    w->RefreshDisplay(0);
    EXPECT_TRUE(words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(req, out); }).empty());
    w->SetReading(0, 16);  // unchanged
    EXPECT_FALSE(w->changed[3]);
    // A new reading concerns all views, so all flags go up, unlike a refresh, which works on the
    // view it is given.
    w->SetReading(1, 17);
    EXPECT_EQ(kvtest::raised(w->changed), kvtest::kAll);
}

TEST_F(MeterFixture, OverThresholdFollowsSpeedFactor) {
    struct Case {
        bool fast;
        float level;
        bool lit;
    };
    // The speed factor moves the threshold. A level of 1.002 lights the bar only in the fast
    // setting, 1.03 lights it in the slow one too, and exactly 1.0 lights it in neither.
    const Case cases[] = {{true, 1.002f, true}, {false, 1.002f, false}, {false, 1.03f, true}, {true, 1.0f, false}};
    for (const Case& c : cases) {
        model = std::make_unique<Model>(&host);
        DisplayTwoWidget* w = Two();
        w->SetReading(2, 16);
        w->SetSpeedFactor(c.fast);
        set_newest(h1, c.level);
        set_newest(h2, 0.1f);
        w->RefreshDisplay(0);
        EXPECT_EQ(w->holdTimer[0][0] >= 1.0f, c.lit) << c.fast << " " << c.level;
    }
}

TEST_F(MeterFixture, ClipHoldsTheReadingColourForAboutASecond) {
    DisplayTwoWidget* w = Two();
    // Static, because the clock is a plain function pointer: a lambda can become one only if it
    // captures nothing, and it may use a static variable without capturing it.
    static int64_t now = 0;
    w->clock_ns = [] { return now; };
    w->SetReading(1, 16);
    WebRequest req;
    // Moves the clock, refreshes and returns the colour that was sent, or -1 if nothing was. The
    // repeated 16 below therefore also shows that the meter goes on sending while the hold runs.
    auto colour_after = [&](int64_t ms) {
        now += ms * 1000000;
        w->RefreshDisplay(0);
        const auto words = words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(req, out); });
        return words.size() == 12u ? words[5] : -1;
    };
    now = 5'000'000'000;
    set_newest(h1, 0.5f);
    set_newest(h2, 0.5f);
    EXPECT_EQ(colour_after(0), 4);
    set_newest(h1, 0.99996f);  // at least 32766.5 / 32768
    EXPECT_EQ(colour_after(100), 16);
    // The level falls back at once, so from here on only the timer keeps colour 16. Starting from
    // 1 second, the next reads take off 0.1, 0.4 and 0.4 and leave 0.1; the fourth uses that up
    // and colour 4 returns.
    set_newest(h1, 0.5f);
    EXPECT_EQ(colour_after(400), 16);
    EXPECT_EQ(colour_after(400), 16);
    EXPECT_EQ(colour_after(400), 16);  // the timer falls by the time before each read
    EXPECT_EQ(colour_after(400), 4);   // gone after about a second of reads
}

// The meters take part in the passes: a group that creates two meters and
// walks them in pass B (setting the reading) steps exactly over them.
ModelPassDriver* g_passes = nullptr;
// A walk must name the widgets in the order in which they were created, the two-bar meter 701 and
// then 700. Take hands out the widget and moves on, and Skip only moves on.
void store_meters(PassWalk& walk) {
    walk.Take<DisplayTwoWidget>(701)->SetReading(2, 20);
    walk.Skip(700);
}
// The function stands in the second place, which is the one the Store pass runs. The other passes
// have nothing to do for this group.
constexpr PageGroup kMeterGroup{"meters", {nullptr, store_meters, nullptr, nullptr}};
// Steps over one widget more than the group has, so the walk runs past the group's end.
void store_too_far(PassWalk& walk) {
    walk.Take<DisplayTwoWidget>(701);
    walk.Skip(700);
    walk.Skip(700);
}
constexpr PageGroup kDriftGroup{"meters", {nullptr, store_too_far, nullptr, nullptr}};

TEST_F(MeterFixture, TakesPartInThePasses) {
    for (const PageGroup* group : {&kMeterGroup, &kDriftGroup}) {
        model = std::make_unique<Model>(&host);
        ModelPassDriver passes(*model);
        g_passes = &passes;
        DisplayTwoWidget* two;
        {
            // The widgets made while this object lives belong to the group, so its block has to
            // end before the layout is checked and the passes run.
            GroupCreation creation(passes, *group);
            two = Two();
            One(12);
        }
        passes.CheckLayout();
        if (group == &kMeterGroup) {
            passes.RunWalk(PassKind::Store);
            EXPECT_EQ(two->readingMode, 2);
            EXPECT_EQ(two->readingColour, 20);
        } else {
            // Both groups create the same widgets and get through the layout check, so the extra
            // step shows only during the walk, which stops with an exception and does not run on
            // into widgets of another group.
            EXPECT_THROW(passes.RunWalk(PassKind::Store), PassWalkError);
        }
    }
}

}  // namespace
