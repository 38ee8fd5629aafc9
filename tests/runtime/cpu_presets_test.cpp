/*
 * Checks the preset table that init_cpu_presets fills for a given processor count. Availability,
 * sharing with I/O and the two defaults follow that count, while cores, latency and pairing stay
 * fixed. The table and both processor counts are globals that keep the result of the latest call,
 * so each test that reads them makes its own call first.
 */
#include "runtime/cpu_presets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

namespace {

struct MachineCase {
    // The sets hold preset indexes. An index left out of a set must have its flag clear.
    int32_t processors;
    std::set<int> available;
    std::set<int> shared_with_io;
    int32_t latency_default;
    int32_t throughput_default;
};

// googletest finds this function through the parameter's type and uses it to describe a failing
// case.
void PrintTo(const MachineCase& c, std::ostream* os) { *os << "p=" << c.processors; }

class CpuPresetMachineTest : public ::testing::TestWithParam<MachineCase> {};

TEST_P(CpuPresetMachineTest, AvailabilitySharingAndDefaults) {
    const MachineCase& c = GetParam();
    init_cpu_presets(c.processors);

    EXPECT_EQ(online_processor_count, c.processors);
    EXPECT_EQ(online_processor_count_lists, c.processors);
    // Comparing whole sets catches a preset flagged by mistake as well as one that is missing.
    std::set<int> available, shared;
    for (int n = 0; n < kCpuPresetCount; n++) {
        if (cpu_presets[n].available) available.insert(n);
        if (cpu_presets[n].shared_with_io) shared.insert(n);
    }
    EXPECT_EQ(available, c.available);
    EXPECT_EQ(shared, c.shared_with_io);
    EXPECT_EQ(default_cpu_preset_latency(), c.latency_default);
    EXPECT_EQ(default_cpu_preset_throughput(), c.throughput_default);
}

// Shared with I/O lists every preset that occupies the whole machine, also the
// hyperthread presets that are never offered.
INSTANTIATE_TEST_SUITE_P(
    Machines, CpuPresetMachineTest,
    ::testing::Values(
        MachineCase{1, {0, 1}, {1}, 1, 1},
        MachineCase{2, {0, 1, 6, 10}, {2, 6, 9, 10}, 6, 10},
        MachineCase{3, {0, 1, 6, 10, 11}, {11}, 6, 11},
        MachineCase{4, {0, 1, 6, 7, 10, 11, 12}, {3, 7, 12}, 6, 12},
        MachineCase{6, {0, 1, 6, 7, 8, 10, 11, 12, 13, 14}, {4, 8, 14}, 6, 14},
        MachineCase{8, {0, 1, 6, 7, 8, 10, 11, 12, 13, 14, 15}, {5}, 6, 15},
        MachineCase{16, {0, 1, 6, 7, 8, 10, 11, 12, 13, 14, 15}, {}, 6, 15}));

TEST(CpuPresetTable, CoresLatencyAndPairingDoNotDependOnTheMachine) {
    // These counts explain the sharing sets above. With 4 processors, presets 7 and 12 fill the
    // machine with 4 cores each, and the paired preset 3 does so with 2 cores of two threads.
    const int32_t cores[kCpuPresetCount] = {-1, 1, 1, 2, 3, 4, 2, 4, 6, 2, 2, 3, 4, 5, 6, 7};
    const std::set<int> latency{2, 3, 4, 5, 6, 7, 8};
    const std::set<int> paired{2, 3, 4, 5};
    for (int32_t p : {1, 4, 64}) {
        init_cpu_presets(p);
        for (int n = 0; n < kCpuPresetCount; n++) {
            SCOPED_TRACE(testing::Message() << "p=" << p << " preset " << n);
            EXPECT_EQ(cpu_presets[n].cores, cores[n]);
            EXPECT_EQ(cpu_presets[n].latency, latency.count(n) ? 1 : 0);
            EXPECT_EQ(cpu_presets[n].paired, paired.count(n) ? 1 : 0);
        }
    }
}

TEST(CpuPresetTable, SystemCountGoesIntoBothCopies) {
    init_cpu_presets();
    const int32_t online = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(online_processor_count, online);
    EXPECT_EQ(online_processor_count_lists, online);
    // Presets 0 and 1 are offered even with one processor, so this holds whatever the system count
    // is.
    EXPECT_TRUE(cpu_presets[0].available);
    EXPECT_TRUE(cpu_presets[1].available);
}

TEST(EngineGlobals, MarkStartedSetsTheFlagForGood) {
    engine_globals_mark_started();
    EXPECT_EQ(engine_globals_started, 1);
    engine_globals_mark_started();
    EXPECT_EQ(engine_globals_started, 1);
}

}  // namespace
