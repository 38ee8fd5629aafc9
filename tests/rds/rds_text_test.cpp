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
// and their times (one group is 0.0876 s): a word-wrapped text, the time,
// scroll windows, the date, and a file inserted as it is and capitalised.
TEST(RdsDynamicPs, DecodedSequenceFollowsTheTemplate) {
    setenv("TZ", "UTC0", 1);
    tzset();
    struct Case {
        const char* tmpl;
        std::vector<std::string> sequence;
    };
    const Case cases[] = {
        {"1s:KELVORA/1s:\\T02h\\T02m", {"KELVORA ", "  0930  "}},
        {"1s:ON AIR NOW", {" ON AIR ", "  NOW   "}},
        {"1t:<ABCDEFGHIJ", {"ABCDEFGH", "BCDEFGHI", "CDEFGHIJ"}},
        {"1s:\\D02d.\\D02m.", {" 07.05. "}},
        {"1s:\\R\"ps.txt\"/1s:<\\r\"ps.txt\" at \\T02h.\\T02m",
         {"  NEWS  ", "news at ", "ews at 0", "ws at 09", "s at 09.", " at 09.3", "at 09.30"}},
    };
    kvtest::TempDir dir;
    std::ofstream(dir.file("ps.txt")) << "news\n";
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
        for (int32_t i = 0; i < 104 * 120; ++i) bits.push_back(static_cast<uint8_t>(e->NextGroupBit()));
        rds_test::BitDecoder d;
        d.Decode(bits);
        ASSERT_GE(d.rx.ps_seen.size(), c.sequence.size());
        EXPECT_EQ(std::vector<std::string>(d.rx.ps_seen.begin(), d.rx.ps_seen.begin() + c.sequence.size()),
                  c.sequence);
        // The timing: with "1s" an item stays at least 12 groups (1 s / 0.0876 s).
        if (std::string(c.tmpl).rfind("1s:", 0) == 0 && c.sequence.size() > 1) {
            size_t first_change = 0;
            for (size_t i = 0; i < d.rx.groups.size(); ++i)
                if ((d.rx.groups[i].block[3] >> 8) == '0' || d.rx.groups[i].block[3] == ('N' << 8 | 'O')) {
                    first_change = i;
                    break;
                }
            EXPECT_GE(first_change, 11u);
        }
    }
    unsetenv("TZ");
    tzset();
}

}  // namespace
