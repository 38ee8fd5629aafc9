// The FM pilot and RDS object: carrier tables and bit clock, the list
// parsers, the EON and method-B list texts, the logo file, and the RdsSync
// thread's start and stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rds/fm_rds.h"
#include "rds/rds_sync.h"
#include "support/test_support.h"

namespace {

std::unique_ptr<FmRds> made() {
    auto r = std::make_unique<FmRds>();
    r->SetDefaults();
    return r;
}

TEST(FmRdsCarriers, TablePeriodsByRateAndPilot) {
    struct Case {
        float fs;
        int32_t pilot_mode;
        int32_t period;
    };
    const Case cases[] = {
        {192000.0f, 0, 768}, {44100.0f, 0, 1764}, {48000.0f, 0, 192},
        {228000.0f, 0, 48},  {192000.0f, 1, 3072}, {44100.5f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs);
        auto r = made();
        r->SetPilotMode(c.pilot_mode);
        r->UpdateCarrierTables(c.fs);
        EXPECT_EQ(r->table_period, c.period);
    }
    auto r = made();
    r->UpdateCarrierTables(192000.0f);
    int32_t ticks = 0;
    for (int32_t i = 0; i < r->table_period; ++i) ticks += r->cycle_ticks[i];
    EXPECT_EQ(ticks, 76);
    EXPECT_EQ(r->cycle_ticks[0], 1);
    // The 57 kHz carrier is three times the pilot's phase.
    for (int32_t i = 0; i < r->table_period; i += 37) {
        const double theta = 2.0 * M_PI * 19000.0 * i / 192000.0;
        EXPECT_NEAR(r->pilot_table[i], std::sin(theta), 1e-6);
        EXPECT_NEAR(r->rds_carrier_table[i], std::sin(3.0 * theta), 1e-6);
    }
    // One sine cycle over one bit: 162 samples at 192 kHz.
    EXPECT_NEAR(r->symbol_shape[81], 0.0f, 0.02f);
    EXPECT_GT(r->symbol_shape[40], 0.99f);
}

TEST(FmRdsCarriers, BitClockTakesOneBitPerStreamIn16Cycles) {
    auto r = made();
    r->encoder->SetPi(0xFFFF);
    r->bit_phase = 0;
    int32_t main_bits = 0;
    float last = r->rds_symbols[0];
    for (int32_t i = 0; i < 64; ++i) {
        r->AdvanceBitClock(1);
        if (r->samples_since_bit[0] == 0 && (r->bit_phase == 0)) ++main_bits;
        EXPECT_TRUE(r->rds_symbols[0] == 1.0f || r->rds_symbols[0] == -1.0f || r->rds_symbols[0] == last);
    }
    EXPECT_EQ(main_bits, 4);
    // The first block is the PI 0xFFFF: sixteen 1 bits, each flipping the symbol.
    auto s = made();
    s->bit_phase = 15;
    float previous = 0.0f;
    for (int32_t bit = 0; bit < 16; ++bit) {
        s->AdvanceBitClock(16);
        if (bit > 0) {
            EXPECT_EQ(s->rds_symbols[0], -previous) << bit;
        }
        previous = s->rds_symbols[0];
    }
}

TEST(FmRdsParsers, AfList) {
    struct Case {
        const char* text;
        int32_t capacity;
        int32_t result;
        std::vector<int32_t> codes;
    };
    const Case cases[] = {
        {"87.6,90.1", 8, 2, {876, 901}},
        {"98", 8, 1, {980}},
        {"98.", 8, 1, {980}},
        {"  87.6 ;; 90.1:", 8, 2, {876, 901}},
        {"87.65", 8, ~5, {}},
        {"87.6.1", 8, ~4, {}},
        {"87.6x", 8, ~4, {}},
        {"87.6 88.6 89.6", 3, 3, {876, 886, 896}},   // exactly as many as it holds
        {"87.6 88.6 89.6 90.6", 3, ~19, {}},
        {"", 3, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int32_t> codes(static_cast<size_t>(c.capacity));
        const int32_t n = FmRds::ParseAfList(c.text, codes.data(), c.capacity);
        EXPECT_EQ(n, c.result);
        if (n >= 0) {
            EXPECT_EQ(std::vector<int32_t>(codes.begin(), codes.begin() + n), c.codes);
        }
    }
}

TEST(FmRdsParsers, GroupSequence) {
    struct Case {
        const char* text;
        bool separators;
        int32_t result;
        std::vector<int32_t> codes;
    };
    const Case cases[] = {
        {"0A 2A 14B", false, 3, {0, 4, 29}},
        {"0A/2A", true, 3, {0, -1, 4}},
        {"0A,,2A", false, 2, {0, 4}},
        {"0A2", false, 1, {4}},   // digits after the letter go on with the type
        {"0a2b", false, 1, {5}},
        {"0A 3", false, ~4, {}},
        {"16A", false, ~3, {}},
        {"B", false, -1, {}},
        {"0A/2A", false, ~2, {}},
        {"0A x", false, ~3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t codes[8];
        const int32_t n = FmRds::ParseGroupSequence(c.text, codes, 8, c.separators);
        EXPECT_EQ(n, c.result);
        if (n >= 0) {
            EXPECT_EQ(std::vector<int32_t>(codes, codes + n), c.codes);
        }
    }
}

TEST(FmRdsParsers, EonAfTextAndMethodBLists) {
    auto r = made();
    EXPECT_EQ(r->SetEonAfText(0, "4 87.6 90.1 95.0"), 4);
    EXPECT_EQ(r->SetEonAfText(0, "4"), 1);
    EXPECT_EQ(r->SetEonAfText(0, "6 87.6"), -3073);
    EXPECT_EQ(r->SetEonAfText(0, "6 87.6 120.0"), -3075);
    EXPECT_EQ(r->SetEonAfText(0, "3 87.6"), -3074);
    EXPECT_EQ(r->SetEonAfText(0, "6 87.6 90.0 4 88.1"), 5);
    EXPECT_LT(r->SetEonAfText(0, "4 87.6 x"), 0);

    EXPECT_EQ(r->SetAfMethodBList(0, 0, "89.3"), 1);
    EXPECT_EQ(r->SetAfMethodBList(0, 0, "89.3 90.0"), 1024);
    EXPECT_EQ(r->SetAfMethodBList(0, 0, ""), 2048);
    EXPECT_EQ(r->SetAfMethodBList(0, 0, "120"), 2048);
    EXPECT_EQ(r->SetAfMethodBList(0, 1, "87.6 88.1 130.0"), 2 + 2048);
    EXPECT_EQ(r->SetAfMethodBList(0, 3, "87.6"), 3 * 1024);
}

TEST(FmRdsLogo, FileReadOnTheSettingsSide) {
    kvtest::TempDir dir;
    const std::string small = dir.path() + "/logo.png", big = dir.path() + "/big.png";
    std::ofstream(small, std::ios::binary) << std::string(100, 'x');
    std::ofstream(big, std::ios::binary) << std::string(70000, 'y');
    auto r = made();
    int32_t transfers, version, size;
    EXPECT_EQ(r->SetLogoFile(3, small.c_str()), 0);
    r->encoder->LogoStatus(&transfers, &version, &size);
    EXPECT_EQ(size, 100);
    EXPECT_EQ(r->SetLogoFile(3, big.c_str()), -2);
    EXPECT_EQ(r->encoder->LogoStatus(&transfers, &version, &size), -2);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(r->SetLogoFile(3, (dir.path() + "/missing.png").c_str()), -1);
    EXPECT_EQ(r->SetLogoFile(3, dir.path().c_str()), -1);   // a folder is not a logo
    const std::string pipe = dir.path() + "/pipe.png";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(r->SetLogoFile(3, pipe.c_str()), -1);         // nor a pipe (and nothing waits for a writer)
    EXPECT_EQ(r->SetLogoFile(255, nullptr), 0);
}

// RdsSync: a producer's first wait does not block, and a thread never fed
// stops at once.
TEST(RdsSyncThread, FirstWaitAndStopWithoutWork) {
    RdsSync sync(nullptr, nullptr);
    EXPECT_EQ(sem_trywait(&sync.result), 0);
    ASSERT_EQ(sync.Start(), 0);
    sync.Stop();   // returns once the thread has ended (a hang fails by the time-out)
    EXPECT_EQ(sync.passes.load(), 0);
}

}  // namespace
