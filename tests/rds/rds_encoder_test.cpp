// The RDS encoder's main stream as a receiver sees it: the group layouts,
// the schedule of the groups, the TA time-out, the clock time and the logo
// transfer of the further streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "rds/rds_encoder.h"
#include "rds/rds_groups.h"
#include "support/rds_group_decoder.h"

namespace {

// The next `groups` groups of the main stream, decoded.
rds_test::Receiver receive(RdsEncoder& e, int32_t groups) {
    std::vector<uint8_t> bits;
    for (int32_t i = 0; i < 104 * groups; ++i) bits.push_back(static_cast<uint8_t>(e.NextGroupBit()));
    rds_test::BitDecoder d;
    d.Decode(bits);
    EXPECT_TRUE(d.synced);
    EXPECT_EQ(d.block_errors, 0);
    EXPECT_EQ(d.rx.groups.size(), static_cast<size_t>(groups));
    return d.rx;
}

std::string names(const rds_test::Receiver& rx, size_t from, size_t count) {
    std::string out;
    for (size_t i = from; i < from + count && i < rx.groups.size(); ++i) out += rx.groups[i].name() + " ";
    return out;
}

// Groups from..to alternate between 0A and 2A.
void expect_alternating(const rds_test::Receiver& rx, size_t from, size_t to) {
    for (size_t i = from; i < to && i + 1 < rx.groups.size(); ++i) {
        EXPECT_TRUE(rx.groups[i].type() == 0 || rx.groups[i].type() == 2) << i;
        EXPECT_NE(rx.groups[i].type(), rx.groups[i + 1].type()) << i;
    }
}

std::unique_ptr<RdsEncoder> station() {
    auto e = std::make_unique<RdsEncoder>();
    e->SetClockTimeEnabled(false);
    e->SetPi(0x1234);
    e->SetTextTemplate(0, "RADIO");
    e->SetTextTemplate(1, "HELLO WORLD");
    return e;
}

TEST(RdsBlocks, CheckwordsAndOffsets) {
    // Data 0 has checkword 0: a block of zeros is its offset word alone.
    EXPECT_EQ(rds::block_word(0, rds::kOffsetC), 0x168);
    // Every block word leaves exactly its offset as the syndrome.
    for (uint16_t data : {uint16_t{0x1234}, uint16_t{0x4BD7}, uint16_t{0xFFFF}, uint16_t{1}})
        for (uint16_t offset : {rds::kOffsetA, rds::kOffsetB, rds::kOffsetC, rds::kOffsetCPrime, rds::kOffsetD})
            EXPECT_EQ(rds_test::syndrome(static_cast<uint32_t>(rds::block_word(data, offset))), offset) << data;
}

TEST(RdsBlocks, AlternativeFrequencyLists) {
    struct Case {
        std::vector<int32_t> codes;
        std::vector<int> bytes;
    };
    const Case method_a[] = {
        {{1, 2, 3}, {227, 1, 2, 3}},
        {{1, 2}, {226, 1, 2, 205}},
        {{210}, {225, 205, 250, 6}},
        {{}, {224, 205}},
        {{-1, 5, -1}, {225, 5}},
    };
    for (const Case& c : method_a) {
        rds::AfPairs p;
        rds::build_af_method_a(c.codes.data(), static_cast<int32_t>(c.codes.size()), p);
        EXPECT_EQ(std::vector<int>(p.bytes, p.bytes + 2 * p.count), c.bytes);
    }
    uint8_t flags[2][206] = {};
    flags[0][5] = flags[0][20] = 1;
    rds::AfPairs p;
    rds::build_af_method_b(10, flags, p);
    EXPECT_EQ(std::vector<int>(p.bytes, p.bytes + 2 * p.count), (std::vector<int>{226, 10, 5, 10, 10, 20}));
    std::swap(flags[0], flags[1]);
    rds::build_af_method_b(10, flags, p);
    EXPECT_EQ(std::vector<int>(p.bytes, p.bytes + 2 * p.count), (std::vector<int>{226, 10, 10, 5, 20, 10}));
    uint8_t none[2][206] = {};
    rds::build_af_method_b(10, none, p);
    EXPECT_EQ(std::vector<int>(p.bytes, p.bytes + 2 * p.count), (std::vector<int>{224, 224}));
}

// A new PS item goes out 7 PS groups to 1 RadioText group; once an item has
// been sent six times, one to one.
TEST(RdsSchedule, PsAndRadioTextProportions) {
    // Items that change after every transmission stay new.
    auto e = station();
    e->SetTextTemplate(0, "1t:ONE/1t:TWO/1t:THREE/1t:FOUR/1t:FIVE/1t:SIX");
    rds_test::Receiver rx = receive(*e, 48);
    EXPECT_EQ(names(rx, 0, 16), "0A 0A 0A 0A 0A 0A 0A 2A 0A 0A 0A 0A 0A 0A 0A 2A ");
    EXPECT_EQ(rx.ps_seen.front(), "  ONE   ");
    // One static item: from its seventh transmission on, every other group is RadioText.
    e = station();
    rx = receive(*e, 240);
    expect_alternating(rx, 200, 230);
    EXPECT_EQ(rx.ps, " RADIO  ");
    EXPECT_EQ(rx.rt, std::string("HELLO WORLD").append(53, ' '));
    EXPECT_EQ(rx.rt_ab, 0);   // the first text toggles the flag from its start value 1
}

// A new RadioText goes on air at the end of the item being sent, and not
// later: the groups left of the old item (in order, none sent again), then
// the new item from its first segment under a toggled A/B flag, the whole
// of it in one transmission. With the PS and RadioText sharing the groups
// one to one, a change made k segments into the old item's transmission
// waits at most 2 x (16 - k) + 1 groups (0.0876 s each) for its first group,
// and 31 more for its last. The table: a change just after an item's end,
// after its first segment, in its middle, and before its last segment.
TEST(RdsSchedule, RadioTextChangeOnAirAtTheNextItemBoundary) {
    struct Segment {
        size_t at;   // group index
        int ab, seg;
    };
    for (const int k : {0, 1, 8, 15}) {
        SCOPED_TRACE(k);
        auto e = station();
        receive(*e, 240);   // the PS sent six times over: one RadioText group in two
        // One group at a time up to the point of the change: k segments of an
        // item sent (k = 0: an item just ended).
        const int last_sent = (k + 15) % 16;
        int old_ab = -1;
        for (int guard = 0; guard < 64 && old_ab < 0; ++guard) {
            const rds_test::Receiver one = receive(*e, 1);
            const uint16_t* b = one.groups[0].block;
            if (one.groups[0].type() == 2 && (b[1] & 15) == last_sent) old_ab = (b[1] >> 4) & 1;
        }
        ASSERT_GE(old_ab, 0);
        const std::string text = "CHANGED AFTER " + std::to_string(k) + " SEGMENTS";
        e->SetTextTemplate(1, text.c_str());
        const rds_test::Receiver rx = receive(*e, 80);
        std::vector<Segment> rt;
        for (size_t i = 0; i < rx.groups.size(); ++i)
            if (rx.groups[i].type() == 2)
                rt.push_back({i, (rx.groups[i].block[1] >> 4) & 1, rx.groups[i].block[1] & 15});
        ASSERT_GE(rt.size(), 17u);
        // The rest of the old item, k .. 15, under its flag; then the new one.
        const size_t rest = k == 0 ? 0 : static_cast<size_t>(16 - k);
        for (size_t j = 0; j < rest; ++j) {
            EXPECT_EQ(rt[j].seg, k + static_cast<int>(j)) << j;
            EXPECT_EQ(rt[j].ab, old_ab) << j;
        }
        const Segment first = rt[rest];
        EXPECT_EQ(first.seg, 0);
        EXPECT_NE(first.ab, old_ab);
        EXPECT_LE(first.at, 2 * rest + 1);
        // The new item in one transmission, every group of it carrying the new text.
        const Segment last = rt[rest + 15];
        EXPECT_EQ(last.seg, 15);
        EXPECT_EQ(last.ab, first.ab);
        EXPECT_LE(last.at - first.at, 31u);
        ASSERT_FALSE(rx.rt_seen.empty());
        EXPECT_EQ(rx.rt_seen.back(), std::string(text).append(64 - text.size(), ' '));
    }
}

TEST(RdsSchedule, PtynOnEveryNinthChoice) {
    auto e = station();
    e->SetPtynEnabled(true);
    e->SetTextTemplate(3, "ROCK");
    const rds_test::Receiver rx = receive(*e, 90);
    std::vector<size_t> at;
    for (size_t i = 0; i < rx.groups.size(); ++i)
        if (rx.groups[i].type() == 10) at.push_back(i);
    ASSERT_GE(at.size(), 9u);
    for (size_t k = 1; k < at.size(); ++k) EXPECT_EQ(at[k] - at[k - 1], 9u);
    EXPECT_EQ(rx.ptyn, "ROCK    ");
}

TEST(RdsSchedule, GroupSequenceWithAlternatives) {
    auto e = station();
    const int32_t sequence[] = {0, 6};   // 0A 3A
    e->SetGroupSequence(sequence, 2);
    e->SetGroupSequenceEnabled(true);
    // 3A cannot be sent: only 0A comes from the sequence (2A still comes by its turn).
    rds_test::Receiver rx = receive(*e, 40);
    for (const rds_test::Group& g : rx.groups) EXPECT_NE(g.type(), 3);
    EXPECT_EQ(names(rx, 0, 4), "0A 0A 0A 0A ");
    // With 2A as the alternative of 3A the sequence alternates 0A and 2A.
    const int32_t alternative[] = {4};
    e->SetAlternatives(6, alternative, 1);
    rx = receive(*e, 40);
    expect_alternating(rx, 10, 30);
}

// One network with PS, a frequency entry and PIN: the variants in order; 14B
// bursts when its TA goes on.
TEST(RdsSchedule, EonVisitOrderAndBurst) {
    for (bool linkage : {true, false}) {
        SCOPED_TRACE(linkage ? "with linkage" : "without linkage");
        auto e = station();
        e->SetEonEnabled(true);
        e->SetEonItemEnabled(0, true);
        e->SetEonPs(0, 0, "OTHER FM");
        e->SetEonPi(0, 0, 0xC201);
        e->SetEonPin(0, 0, 0x1234);
        e->SetEonPty(0, 0, 5);
        e->SetEonSendLinkage(0, 0, linkage);
        const int32_t mapped[1][3] = {{4, 225, 17}};
        e->SetEonMappedFrequencies(0, 0, mapped, 1);
        const rds_test::Receiver rx = receive(*e, 50);
        const rds_test::EonNetwork& n = rx.eon.at(0xC201);
        const std::vector<int> order = linkage ? std::vector<int>{0, 1, 2, 3, 4, 12, 13, 14}
                                               : std::vector<int>{0, 1, 2, 3, 4, 13, 14};
        ASSERT_GE(n.variants.size(), order.size());
        EXPECT_EQ(std::vector<int>(n.variants.begin(), n.variants.begin() + order.size()), order);
        EXPECT_EQ(n.ps, "OTHER FM");
        EXPECT_EQ(n.pty, 5);
        EXPECT_EQ(n.pin, 0x1234);
        ASSERT_FALSE(n.mapped.empty());
        EXPECT_EQ(n.mapped[0], (std::pair<int, int>{225, 17}));
    }
    auto e = station();
    e->SetEonEnabled(true);
    e->SetEonItemEnabled(0, true);
    e->SetEonPi(0, 0, 0xC201);
    receive(*e, 10);
    e->SetEonTa(0, 0, true);
    const rds_test::Receiver rx = receive(*e, 40);
    const rds_test::EonNetwork& n = rx.eon.at(0xC201);
    EXPECT_EQ(n.bursts, 8);
    EXPECT_EQ(n.ta, 1);
    // The burst's groups follow one another.
    size_t first = 0;
    while (first < rx.groups.size() && !rx.groups[first].version_b) ++first;
    EXPECT_EQ(names(rx, first, 8), "14B 14B 14B 14B 14B 14B 14B 14B ");
}

// TA with the time-out on goes off by itself after the time-out, with four
// 15B groups; with the time-out off it stays on.
TEST(RdsSchedule, TaTimeoutFollowsItsSwitch) {
    for (bool timeout : {true, false}) {
        SCOPED_TRACE(timeout ? "time-out on" : "time-out off");
        auto e = station();
        e->SetTp(true);
        e->SetTaTimeout(timeout, 2.0f);   // 2,375 bits, about 23 groups
        e->SetTa(true);
        EXPECT_TRUE(e->IsTaActive());   // "Sending TA now"
        const rds_test::Receiver rx = receive(*e, 60);
        EXPECT_EQ(names(rx, 0, 4), "15B 15B 15B 15B ");
        EXPECT_EQ(rx.ta, timeout ? 0 : 1);
        EXPECT_EQ(e->IsTaActive(), !timeout);
        int fast = 0;
        for (const rds_test::Group& g : rx.groups) fast += g.type() == 15 && g.version_b;
        EXPECT_EQ(fast, timeout ? 8 : 4);
    }
}

time_t fixed_clock(void* user) { return *static_cast<time_t*>(user); }

// Clock time goes out once, in the first group of second 0 of a minute, with
// the date, the UTC time and the local offset in half hours (the sign bit set
// west of UTC).
TEST(RdsSchedule, ClockTimeInSecondZero) {
    struct Case {
        const char* zone;
        const char* decoded;
        const char* text;
    };
    const Case cases[] = {
        {"CET-1", "2026-03-01 10:16 +2", "2026/03/01  10:16 + 01:00"},
        {"EST5", "2026-03-01 10:16 -10", "2026/03/01  10:16 - 05:00"},
        {"IST-5:30", "2026-03-01 10:16 +11", "2026/03/01  10:16 + 05:30"},
        // A quarter-hour zone goes to the nearer half hour by the local clock
        // (+5:45 reads +6:00, not the +5:30 of the rounded difference).
        {"NPT-5:45", "2026-03-01 10:16 +12", "2026/03/01  10:16 + 06:00"},
        {"UTC0", "2026-03-01 10:16 +0", "2026/03/01  10:16 + 00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        setenv("TZ", c.zone, 1);
        tzset();
        auto e = station();
        e->SetClockTimeEnabled(true);
        std::tm t{};
        t.tm_year = 2026 - 1900;
        t.tm_mon = 2;
        t.tm_mday = 1;
        t.tm_hour = 10;
        t.tm_min = 15;
        t.tm_sec = 59;
        time_t now = timegm(&t);
        e->SetClockSource(&fixed_clock, &now);
        rds_test::Receiver rx = receive(*e, 10);
        for (const rds_test::Group& g : rx.groups) EXPECT_NE(g.type(), 4);
        now += 1;   // 10:16:00 UTC: the 4A group carries the time 30 s on, as the standard says
        rx = receive(*e, 10);
        int clock_groups = 0;
        for (const rds_test::Group& g : rx.groups) clock_groups += g.type() == 4;
        EXPECT_EQ(clock_groups, 1);
        EXPECT_EQ(rx.groups[0].type(), 4);
        EXPECT_EQ(rx.clock, c.decoded);
        char text[64];
        ASSERT_TRUE(e->LatestClockTimeText(text, sizeof text, nullptr));
        EXPECT_STREQ(text, c.text);
    }
    unsetenv("TZ");
    tzset();
}

TEST(RdsSchedule, LongPsRestartsAfterItsEnd) {
    auto e = station();
    e->SetLongPsEnabled(true);
    e->SetLongPsText("Kelvora");
    const rds_test::Receiver rx = receive(*e, 200);
    std::vector<int> segments;
    for (const rds_test::Group& g : rx.groups)
        if (g.type() == 15 && !g.version_b) segments.push_back(g.block[1] & 7);
    ASSERT_GE(segments.size(), 4u);
    EXPECT_EQ(std::vector<int>(segments.begin(), segments.begin() + 4), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(rx.long_ps.substr(0, 8), "Kelvora\r");
}

// RT+ tags of a RadioText template: announced by 3A, tagged by 12A.
TEST(RdsSchedule, RadioTextPlusTags) {
    auto e = station();
    e->SetTextTemplate(1, "\\+arSINGER\\- - \\+tiSONG\\-");
    const rds_test::Receiver rx = receive(*e, 200);
    EXPECT_EQ(rx.rt_plus_app, 0x18);
    EXPECT_EQ(rx.rt_plus, (std::array<int, 6>{1, 9, 3, 4, 0, 5}));
    EXPECT_EQ(rx.rt.substr(0, 13), "SINGER - SONG");
}

// Slow labelling: a new PIN comes every 4 groups four times, then every 9.
TEST(RdsSchedule, SlowLabellingAndPin) {
    auto e = station();
    e->SetSlowLabelling(0, 0xE1);
    e->SetPin(3 * 2048 + 10 * 64 + 30);
    const rds_test::Receiver rx = receive(*e, 60);
    std::vector<size_t> at;
    for (size_t i = 0; i < rx.groups.size(); ++i)
        if (rx.groups[i].type() == 1) at.push_back(i);
    ASSERT_GE(at.size(), 6u);
    EXPECT_EQ(at[1] - at[0], 4u);
    EXPECT_EQ(at[5] - at[4], 9u);
    EXPECT_EQ(rx.pin, 3 * 2048 + 10 * 64 + 30);
    EXPECT_EQ(rx.slow.at(0), 0xE1);
}

// Counters count what was built; a reset clears them and nothing else.
TEST(RdsSchedule, GroupCountersAndReset) {
    auto e = station();
    const rds_test::Receiver rx = receive(*e, 32);
    EXPECT_EQ(e->GroupCounter(0, 0) + e->GroupCounter(2, 0), 32);
    e->ResetGroupCounters();
    EXPECT_EQ(e->GroupCounter(0, 0), 0);
    char ps[16];
    e->CurrentText(0, ps, sizeof ps, nullptr);
    EXPECT_STREQ(ps, " RADIO  ");
}

// The logo on the further streams: a header, then the file in five-byte
// groups; the last group stops at the logo's size.
TEST(RdsLogo, StreamCarriesTheBytes) {
    auto e = std::make_unique<RdsEncoder>();
    std::vector<uint8_t> logo(23);
    for (size_t i = 0; i < logo.size(); ++i) logo[i] = static_cast<uint8_t>(0xA0 + i);
    e->SetLogo(7, logo.data(), static_cast<int32_t>(logo.size()));
    std::vector<uint32_t> words;
    for (int32_t g = 0; g < 8; ++g) {
        for (int32_t b = 0; b < 4; ++b) {
            uint32_t w = 0;
            for (int32_t k = 0; k < 26; ++k) w = (w << 1) | static_cast<uint32_t>(e->NextStreamBit(1));
            words.push_back(w);
        }
    }
    const uint16_t offsets[4] = {rds_test::kA, rds_test::kB, rds_test::kC, rds_test::kD};
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(rds_test::syndrome(words[i]), offsets[i % 4]) << i;
    auto data = [&](size_t i) { return static_cast<int>(words[i] >> 10); };
    EXPECT_EQ(data(0), 0x8000);
    EXPECT_EQ(data(3), 23);                  // the size
    EXPECT_EQ((data(2) >> 2) & 63, 7);       // the logo number
    std::vector<uint8_t> got;
    for (size_t g = 1; g <= 5; ++g) {
        const size_t b = 4 * g;
        EXPECT_EQ(data(b), 0x2000);
        EXPECT_EQ(data(b + 1) >> 8, static_cast<int>(g - 1));   // segment
        got.push_back(static_cast<uint8_t>(data(b + 1) & 0xFF));
        for (size_t k : {b + 2, b + 3}) {
            got.push_back(static_cast<uint8_t>(data(k) >> 8));
            got.push_back(static_cast<uint8_t>(data(k) & 0xFF));
        }
    }
    ASSERT_EQ(got.size(), 25u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 23), logo);
    EXPECT_EQ(got[23], 0);   // past the size: zeros, not stale bytes
    EXPECT_EQ(got[24], 0);
    int32_t transfers = 0, version = 0, size = 0;
    EXPECT_EQ(e->LogoStatus(&transfers, &version, &size), 0);
    EXPECT_EQ(size, 23);
}

// Without a logo, and with logo number 254, the further streams send groups
// of zeros whose every block carries its checkword.
TEST(RdsLogo, EmptyGroupsAreValidZeros) {
    for (int32_t number : {-1, 254}) {
        SCOPED_TRACE(number);
        auto e = std::make_unique<RdsEncoder>();
        const uint8_t logo[3] = {1, 2, 3};
        if (number >= 0) e->SetLogo(number, logo, 3);
        const uint16_t offsets[4] = {rds_test::kA, rds_test::kB, rds_test::kC, rds_test::kD};
        for (int32_t stream = 1; stream <= 3; ++stream) {
            for (int32_t b = 0; b < 12; ++b) {
                uint32_t w = 0;
                for (int32_t k = 0; k < 26; ++k) w = (w << 1) | static_cast<uint32_t>(e->NextStreamBit(stream));
                EXPECT_EQ(rds_test::syndrome(w), offsets[b % 4]) << stream << " " << b;
                EXPECT_EQ(w >> 10, 0u) << stream << " " << b;
            }
        }
        if (number == 254) {
            EXPECT_EQ(e->LogoStatus(nullptr, nullptr, nullptr), -3);
        }
    }
}

}  // namespace
