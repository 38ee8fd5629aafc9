// Texts of the RDS encoder: the template expander (segments, timing,
// scrolling, date and time, escapes), the cut into display items and their
// timing, and the character set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rds/rds_encoder.h"
#include "rds/rds_files.h"
#include "rds/rds_text.h"
#include "support/rds_group_decoder.h"
#include "support/test_support.h"

namespace {

std::tm at(int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 7;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct Fetched {
    bool ok = false;
    std::string timing, text;
    int32_t scroll = 0, split = 0;
};

Fetched fetch(RdsTemplate& t, const std::tm& now) {
    static char timing[256], text[kRdsTemplateChars + 1];
    Fetched f;
    f.ok = t.Fetch(now, timing, text, &f.scroll, &f.split);
    f.timing = timing;
    f.text = text;
    return f;
}

TEST(RdsTemplateExpansion, SegmentsTimingAndEscapes) {
    struct Case {
        const char* tmpl;
        const char* timing;
        const char* text;
        int32_t scroll, split;
    };
    const Case cases[] = {
        {"2s:HELLO", "2s", "HELLO", 0, 0},
        {"2s:A:B", "2s", "AB", 0, 0},
        {"\\T02h\\:\\T02m", "", "09:05", 0, 0},
        {"\\T2h", "", " 9", 0, 0},
        {"\\Tq", "", "-", 0, 0},
        {"\\D2y-\\D02m-\\Dd", "", "26-05-7", 0, 0},
        {"\\TU\\Ta", "", "9a", 0, 0},
        {"<<>X", "", "X", 1, 0},
        {"A|B", "", "AB", 0, 1},
        {"a\\/b\\<c\\\\", "", "a/b<c\\", 0, 0},
        {"NEWS \\F\"nofile.txt\"NOW", "", "NEWS NOW", 0, 0},
        {"ON \\W\"player\"AIR", "", "ON AIR", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        RdsTemplate t;
        t.Set(c.tmpl);
        const Fetched f = fetch(t, at(9, 5, 0));
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.timing, c.timing);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.scroll, c.scroll);
        EXPECT_EQ(f.split, c.split);
    }
}

TEST(RdsTemplateExpansion, SegmentsInTurnThenUsedUp) {
    RdsTemplate t;
    t.Set("A/B/C");
    std::string got;
    for (int k = 0; k < 3; ++k) got += fetch(t, at(0, 0, 0)).text;
    EXPECT_EQ(got, "ABC");
    EXPECT_FALSE(fetch(t, at(0, 0, 0)).ok);
    t.Restart();
    EXPECT_EQ(fetch(t, at(0, 0, 0)).text, "A");
}

TEST(RdsTemplateExpansion, CharacterSet) {
    char out[16];
    rds_convert_text("\xC3\xA9", 2, kRdsUtf8, out, sizeof out);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x82);
    rds_convert_text("\xE9", 1, kRdsWindows1252, out, sizeof out);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x82);
    rds_convert_text("\xE9", 1, kRdsUtf8, out, sizeof out);   // not UTF-8: as it is
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xE9);
    rds_convert_text("\xC3\xA9", 2, kRdsNoConversion, out, sizeof out);
    EXPECT_EQ(std::string(out), "\xC3\xA9");
}

// Files in templates: "\R" inserts, "\F" splices (the file's segments go
// on air one after the other); upper-case escapes capitalise; byte-order
// marks and control bytes are dropped; a file that goes away keeps its text
// and is reported once.
TEST(RdsTemplateFiles, InsertSpliceAndKeep) {
    kvtest::TempDir dir;
    std::ofstream(dir.file("now.txt"), std::ios::binary) << "\xEF\xBB\xBF" "artist - title\r\n";
    std::ofstream(dir.file("list.txt"), std::ios::binary) << "ONE/TWO";
    std::ofstream(dir.file("self.txt"), std::ios::binary) << "S\\f\"self.txt\"";
    ASSERT_EQ(mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
    auto files = std::make_unique<RdsFileTexts>();
    files->SetFolder(dir.path().c_str());
    struct Case {
        const char* tmpl;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"NOW \\R\"now.txt\"", {"NOW ARTIST - TITLE"}},
        {"\\r\"now.txt\"", {"artist - title"}},
        {"A \\F\"list.txt\"!", {"A ONE", "TWO!"}},
        {"\\R\"missing.txt\"X", {"X"}},
        {"\\R\"pipe.txt\"P", {"P"}},   // only regular files are read; nothing waits for a writer
        {"\\R\"\"Y", {"Y"}},
        {"\\f\"self.txt\"", {"SSSSSSSS"}},   // a file naming itself is spliced a few times, not for ever
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        testing::internal::CaptureStderr();
        files->WatchTemplate(c.tmpl);
        testing::internal::GetCapturedStderr();
        auto t = std::make_unique<RdsTemplate>();
        t->files = files.get();
        t->Set(c.tmpl);
        std::vector<std::string> got;
        for (Fetched f = fetch(*t, at(0, 0, 0)); f.ok; f = fetch(*t, at(0, 0, 0))) got.push_back(f.text);
        EXPECT_EQ(got, c.texts);
        // Used up, it starts again from the template as set.
        t->Restart();
        EXPECT_EQ(fetch(*t, at(0, 0, 0)).text, c.texts[0]);
    }
    std::remove(dir.file("now.txt").c_str());
    testing::internal::CaptureStderr();
    files->ReadAll();
    files->ReadAll();
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages.find("now.txt"), messages.rfind("now.txt")) << messages;
    EXPECT_NE(messages.find("now.txt"), std::string::npos);
    char text[64];
    int32_t length = 0;
    EXPECT_TRUE(files->Lookup("now.txt", 7, text, sizeof text, &length));
    EXPECT_STREQ(text, "artist - title");
}

std::vector<std::string> items(const RdsTextBuffer& b) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < b.count; ++i) out.emplace_back(b.Item(i), static_cast<size_t>(b.width));
    return out;
}

TEST(RdsSegmentation, PsWordWrapSplitAndScroll) {
    struct Case {
        const char* text;
        int32_t scroll, split;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"THE BEST MUSIC", 0, 0, {"THE BEST", " MUSIC  "}},
        {"THE BESTS MUSIC", 0, 0, {"  THE   ", " BESTS  ", " MUSIC  "}},
        {"SUPERCALIFRAGILISTIC", 0, 0, {"SUPERCAL", "IFRAGILI", "STIC    "}},
        {"ABC", 0, 0, {"  ABC   "}},
        {"A  B", 0, 2, {"A       ", "        ", "B       "}},
        {"0123456789AB", 2, 0, {"01234567", "23456789", "456789AB"}},
        {"0123456789AB", -2, 0, {"456789AB", "23456789", "01234567"}},
        {"0123456789AB", 3, 0, {"01234567", "3456789A", "6789AB  "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto b = std::make_unique<RdsTextBuffer>();
        b->Init(8, true);
        rds_cut_segment(*b, true, c.text, "", c.scroll, c.split, false, 3.0f);
        EXPECT_EQ(items(*b), c.items);
        for (int32_t i = 0; i < b->count; ++i) {
            EXPECT_EQ(b->repeats[i], c.scroll ? 2 : -1);
            EXPECT_FLOAT_EQ(b->seconds[i], c.scroll ? -1.0f : 3.0f);
        }
    }
}

TEST(RdsSegmentation, TimingEntries) {
    auto b = std::make_unique<RdsTextBuffer>();
    b->Init(8, true);
    // Five scroll windows of one text: the first and last 1.5 s, the middle
    // ones two transmissions.
    rds_cut_segment(*b, true, "0123456789ABC", "1=1.5s,2..-2=2t,-1=1.5s", 1, 0, false, 3.0f);
    ASSERT_EQ(b->count, 6);
    EXPECT_FLOAT_EQ(b->seconds[0], 1.5f);
    EXPECT_FLOAT_EQ(b->seconds[5], 1.5f);
    for (int32_t i = 1; i <= 4; ++i) EXPECT_EQ(b->repeats[i], 2);
    // A single static item has no minimum time.
    rds_cut_segment(*b, true, "ABC", "", 0, 0, true, 3.0f);
    EXPECT_FLOAT_EQ(b->seconds[0], 0.0f);
}

time_t clock_of(void* user) { return *static_cast<time_t*>(user); }

// A dynamic PS on air: the decoded PS sequence follows the template's items
// and their timing. With PS alone on air every group is a PS group, one
// transmission is 4 groups of 0.0876 s, and an item is sent again until it
// has had its transmissions ("2t") and its time ("1s": 3 transmissions, since
// 12 groups are the first whole transmissions past 1 s; "2s": 6; no timing:
// 3 s, 9); scroll windows take 2 transmissions each unless the timing says
// otherwise. The table: a word-wrapped text, the time, scroll windows with
// per-window timing, the date, a file inserted as it is and capitalised, a
// file spliced into the template.
TEST(RdsDynamicPs, DecodedSequenceFollowsTheTemplate) {
    setenv("TZ", "UTC0", 1);
    tzset();
    using Runs = std::vector<std::pair<std::string, int>>;   // item, groups on air
    struct Case {
        const char* tmpl;
        Runs runs;
    };
    const Case cases[] = {
        {"2s:KELVORA/1s:\\T02h\\T02m", {{"KELVORA ", 24}, {"  0930  ", 12}, {"KELVORA ", 24}}},
        {"KELVORA/RADIO", {{"KELVORA ", 36}, {" RADIO  ", 36}}},
        {"3t:ON AIR NOW", {{" ON AIR ", 12}, {"  NOW   ", 12}, {" ON AIR ", 12}}},
        {"<ABCDEFGHIJ", {{"ABCDEFGH", 8}, {"BCDEFGHI", 8}, {"CDEFGHIJ", 8}, {"ABCDEFGH", 8}}},
        {"1t:<ABCDEFGHIJ", {{"ABCDEFGH", 4}, {"BCDEFGHI", 4}, {"CDEFGHIJ", 4}}},
        {"1=1.5s,2..-2=2t,-1=1.5s:<ABCDEFGHIJK",
         {{"ABCDEFGH", 20}, {"BCDEFGHI", 8}, {"CDEFGHIJ", 8}, {"DEFGHIJK", 20}}},
        {"2t:\\D02d.\\D02m./2t:\\T02h\\:\\T02m", {{" 07.05. ", 8}, {" 09:30  ", 8}, {" 07.05. ", 8}}},
        {"1s:\\R\"ps.txt\"/1s:<\\r\"ps.txt\" at \\T02h.\\T02m",
         {{"  NEWS  ", 12}, {"news at ", 12}, {"ews at 0", 12}, {"ws at 09", 12}, {"s at 09.", 12},
          {" at 09.3", 12}, {"at 09.30", 12}, {"  NEWS  ", 12}}},
        // A spliced file brings its own segments and timing; the template
        // comes back when it starts again.
        {"2t:START/\\F\"seq.txt\"", {{" START  ", 8}, {"  ONE   ", 8}, {"  TWO   ", 4}, {" START  ", 8}}},
    };
    kvtest::TempDir dir;
    std::ofstream(dir.file("ps.txt")) << "news\n";
    std::ofstream(dir.file("seq.txt")) << "2t:ONE/1t:TWO";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        auto e = std::make_unique<RdsEncoder>();
        e->SetTextFolder(dir.path().c_str());
        e->SetClockTimeEnabled(false);
        e->SetRtEnabled(false);
        std::tm t = at(9, 30, 10);
        time_t now = timegm(&t);
        e->SetClockSource(&clock_of, &now);
        e->SetTextTemplate(0, c.tmpl);
        std::vector<uint8_t> bits;
        for (int32_t i = 0; i < 104 * 200; ++i) bits.push_back(static_cast<uint8_t>(e->NextGroupBit()));
        rds_test::BitDecoder d;
        d.Decode(bits);
        ASSERT_EQ(d.block_errors, 0);
        // Transmissions (PS segments 0 to 3 in turn) and their runs.
        Runs runs;
        std::string text(8, ' ');
        int expected_segment = 0;
        for (const rds_test::Group& g : d.rx.groups) {
            ASSERT_EQ(g.name(), "0A");
            const int segment = g.block[1] & 3;
            ASSERT_EQ(segment, expected_segment);
            text[2 * segment] = static_cast<char>(g.block[3] >> 8);
            text[2 * segment + 1] = static_cast<char>(g.block[3] & 255);
            expected_segment = (segment + 1) % 4;
            if (segment < 3) continue;
            if (!runs.empty() && runs.back().first == text) runs.back().second += 4;
            else runs.emplace_back(text, 4);
        }
        ASSERT_GT(runs.size(), c.runs.size());
        EXPECT_EQ(Runs(runs.begin(), runs.begin() + static_cast<long>(c.runs.size())), c.runs);
    }
    unsetenv("TZ");
    tzset();
}

}  // namespace
