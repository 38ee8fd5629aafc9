// CPU core lists: preset option lists, legacy mapping and the derived thread
// layout, on machines of 4 and 8 processors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_model_host.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/cpu_core_list.h"
#include "model/widgets/int_widget.h"
#include "runtime/cpu_presets.h"

namespace {

struct CpuFixture : ::testing::Test {
    kvtest::FakeModelHost host;
    Model model{&host};

    void SetUp() override {
        for (int32_t id : {PARAM_CPU_PREFERENCES, PARAM_CPU_OPT_LATENCY, PARAM_CPU_OPT_THRGHPT, PARAM_CPU_PRESETS,
                           PARAM_CPU_MULTIPLE, PARAM_cpu_nof_threads, PARAM_ALLOW_MULTICORE_new,
                           PARAM_CPU_AFFINITY_INPUT_E, PARAM_CPU_AFFINITY_COLLECT_E, PARAM_CPU_AFFINITY_GUI_E,
                           PARAM_CPU_AFFINITY_SERVER_E, PARAM_CPU_AFFINITY_NORM_1_E_0})
            model.AddWidget(new IntWidget(&model, {.views = ~0ull, .id = id, .minimum = -10000, .maximum = 2000,
                                                   .value = 0, .format = "%d"}),
                            static_cast<int32_t>(model.widgets.size()));
    }
    void TearDown() override { init_cpu_presets(); }

    int32_t get(int32_t id) { return static_cast<int32_t>(model.GetWidget(id)->GetValueAsFloat()); }
    void set(int32_t id, int32_t v) { static_cast<IntWidget*>(model.GetWidget(id))->SetValue(v); }
};

std::vector<std::string> texts(OptionVector& list, bool long_text) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.Count(); ++i)
        out.push_back(long_text ? list.Item(i).long_text : list.Item(i).short_text);
    return out;
}

TEST_F(CpuFixture, PresetListsOnFourProcessors) {
    init_cpu_presets(4);
    build_cpu_preset_lists(model);
    EXPECT_EQ(texts(model.cpu_lists[0], false),
              (std::vector<std::string>{"User defined", "1 core", "2 cores latency", "4 cores latency",
                                        "2 cores performance", "3 cores performance", "4 cores performance"}));
    EXPECT_EQ(texts(model.cpu_lists[1], true),
              (std::vector<std::string>{"2 Cores - 2 threads", "4 Cores - 4 threads (shared with I/O)"}));
    EXPECT_EQ(texts(model.cpu_lists[2], false), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(model.cpu_lists[0].Item(6).long_text, "4 processing cores, optimized for throughput (shared with I/O)");
}

TEST_F(CpuFixture, UnavailableThroughputPresetFallsBack) {
    init_cpu_presets(4);
    set(PARAM_CPU_PREFERENCES, 1);
    set(PARAM_CPU_OPT_THRGHPT, 13);
    update_cpu_lists(model, true);
    EXPECT_EQ(get(PARAM_CPU_OPT_THRGHPT), 12);
    EXPECT_EQ(get(PARAM_CPU_PRESETS), 12);
    EXPECT_EQ(get(PARAM_cpu_nof_threads), 4);
    EXPECT_EQ(get(PARAM_ALLOW_MULTICORE_new), 0);
    // Without PARAM_CPU_MULTIPLE nothing is pinned.
    EXPECT_EQ(get(PARAM_CPU_AFFINITY_INPUT_E), kCoreAny);
    EXPECT_EQ(get(PARAM_CPU_AFFINITY_NORM_1_E_0), kCoreAny);
    set(PARAM_CPU_MULTIPLE, 1);
    update_cpu_lists(model, true);
    EXPECT_EQ(get(PARAM_CPU_AFFINITY_INPUT_E), 0);
    EXPECT_EQ(get(PARAM_CPU_AFFINITY_SERVER_E), 0);
    EXPECT_EQ(get(PARAM_CPU_AFFINITY_NORM_1_E_0), 1);
    // The derived values do not count as the user's edits.
    EXPECT_FALSE(model.GetWidget(PARAM_cpu_nof_threads)->changed[kPassView]);
    EXPECT_FALSE(model.GetWidget(PARAM_CPU_PRESETS)->changed[kPassView]);
}

TEST(CpuLayouts, PinnedCores) {
    const struct {
        int32_t preset;
        bool shared;
        int32_t threads;
        std::vector<int32_t> first, second;
    } cases[] = {
        {12, true, 4, {1, 2, 3, 0}, {}},   // 4 processors
        {12, false, 4, {1, 2, 3, 4}, {}},  // 8 processors
        {7, true, 2, {1, 3}, {2, 0}},      // 4 processors
        {7, false, 2, {1, 3}, {2, 4}},
        {1, true, 1, {0}, {}},
        {6, false, 1, {1}, {2}},
        {15, false, 7, {1, 2, 3, 4, 5, 6, 7}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        CpuLayout l;
        ASSERT_TRUE(derive_cpu_layout(c.preset, true, c.shared, l));
        EXPECT_EQ(l.threads, c.threads);
        EXPECT_EQ(l.multicore, !c.second.empty());
        for (size_t k = 0; k < c.first.size(); ++k) EXPECT_EQ(l.first[k], c.first[k]) << k;
        for (size_t k = 0; k < c.second.size(); ++k) EXPECT_EQ(l.second[k], c.second[k]) << k;
        CpuLayout free;
        ASSERT_TRUE(derive_cpu_layout(c.preset, false, c.shared, free));
        EXPECT_EQ(free.first[0], kCoreAny);
        EXPECT_EQ(free.io_core, kCoreAny);
    }
    CpuLayout l;
    for (int32_t n : {0, 2, 5, 9, 16, -9999}) EXPECT_FALSE(derive_cpu_layout(n, true, false, l)) << n;
}

TEST_F(CpuFixture, PresetSevenOnFourProcessorsPinsThreadZero) {
    init_cpu_presets(4);
    set(PARAM_CPU_PREFERENCES, 2);
    set(PARAM_CPU_OPT_LATENCY, 7);
    set(PARAM_CPU_MULTIPLE, 1);
    update_cpu_lists(model, true);
    EXPECT_EQ(get(PARAM_cpu_nof_threads), 2);
    EXPECT_EQ(get(PARAM_ALLOW_MULTICORE_new), 1);
    EXPECT_EQ(get(PARAM_CPU_AFFINITY_NORM_1_E_0), 1);
    // Pinning not allowed by the instance.
    update_cpu_lists(model, false);
    EXPECT_EQ(get(PARAM_CPU_AFFINITY_NORM_1_E_0), kCoreAny);
}

// Per processing thread t the page holds the main core list 4058 + t, its
// mask 4066 + t, the second core list 4074 + t and its mask 4082 + t: the
// derived cores go into the two lists, never into a mask.
TEST_F(CpuFixture, DerivedCoresGoIntoEveryThreadsCoreListsNotItsMasks) {
    for (int t = 0; t < kCpuThreadSlots; ++t) {
        EXPECT_EQ(kCpuAffinityIds.first[t], PARAM_CPU_AFFINITY_NORM_1_E_0 + t) << t;
        EXPECT_EQ(kCpuAffinityIds.second[t], PARAM_CPU_AFFINITY_NORM_2_E_0 + t) << t;
    }
    EXPECT_EQ(PARAM_CPU_AFFINITY_NORM_1_E_0, 4058);
    EXPECT_EQ(PARAM_CPU_AFFINITY_NORM_1_NEW_0, 4066);
    EXPECT_EQ(PARAM_CPU_AFFINITY_NORM_2_E_0, 4074);
    EXPECT_EQ(PARAM_CPU_AFFINITY_NORM_2_NEW_0, 4082);
    for (int32_t base : {PARAM_CPU_AFFINITY_NORM_1_E_0, PARAM_CPU_AFFINITY_NORM_1_NEW_0, PARAM_CPU_AFFINITY_NORM_2_E_0,
                         PARAM_CPU_AFFINITY_NORM_2_NEW_0})
        for (int32_t t = base == PARAM_CPU_AFFINITY_NORM_1_E_0 ? 1 : 0; t < kCpuThreadSlots; ++t)
            model.AddWidget(new IntWidget(&model, {.views = ~0ull, .id = base + t, .minimum = -10000,
                                                   .maximum = 2000, .value = 0, .format = "%d"}),
                            static_cast<int32_t>(model.widgets.size()));
    init_cpu_presets(8);
    const struct {
        int32_t preference, preset, threads;
        std::vector<int32_t> first, second;
    } cases[] = {
        {1, 15, 7, {1, 2, 3, 4, 5, 6, 7}, {}},  // throughput: one core per thread
        {2, 8, 3, {1, 3, 5}, {2, 4, 6}},        // latency: a second core per thread
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        set(PARAM_CPU_PREFERENCES, c.preference);
        set(c.preference == 1 ? PARAM_CPU_OPT_THRGHPT : PARAM_CPU_OPT_LATENCY, c.preset);
        set(PARAM_CPU_MULTIPLE, 1);
        update_cpu_lists(model, true);
        ASSERT_EQ(get(PARAM_cpu_nof_threads), c.threads);
        for (int32_t t = 0; t < c.threads; ++t) {
            EXPECT_EQ(get(PARAM_CPU_AFFINITY_NORM_1_E_0 + t), c.first[t]) << t;
            if (!c.second.empty()) {
                EXPECT_EQ(get(PARAM_CPU_AFFINITY_NORM_2_E_0 + t), c.second[t]) << t;
            }
        }
        for (int32_t t = 0; t < kCpuThreadSlots; ++t) {
            EXPECT_EQ(get(PARAM_CPU_AFFINITY_NORM_1_NEW_0 + t), 0) << "mask of thread " << t;
            EXPECT_EQ(get(PARAM_CPU_AFFINITY_NORM_2_NEW_0 + t), 0) << "second mask of thread " << t;
        }
    }
}

TEST_F(CpuFixture, UserDefinedPreferenceOnlyResetsTheLegacyPreset) {
    init_cpu_presets(8);
    set(PARAM_CPU_PREFERENCES, 3);
    set(PARAM_cpu_nof_threads, 5);
    set(PARAM_CPU_AFFINITY_INPUT_E, 3);
    set(PARAM_CPU_PRESETS, 12);
    for (Widget* w : model.widgets) w->changed[kPassView] = true;
    update_cpu_lists(model, true);
    EXPECT_EQ(get(PARAM_CPU_PRESETS), 0);
    EXPECT_EQ(get(PARAM_cpu_nof_threads), 5);
    EXPECT_EQ(get(PARAM_CPU_AFFINITY_INPUT_E), 3);
    EXPECT_FALSE(model.GetWidget(PARAM_CPU_PRESETS)->changed[kPassView]);
    EXPECT_TRUE(model.GetWidget(PARAM_cpu_nof_threads)->changed[kPassView]);
}

TEST_F(CpuFixture, LegacyPresetMapping) {
    init_cpu_presets(8);
    const struct {
        int32_t legacy, preference, latency, throughput;
    } cases[] = {{0, 3, 0, 0}, {1, 0, 0, 0}, {7, 2, 7, 0}, {9, 1, 0, 9}, {14, 1, 0, 14}, {42, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legacy);
        for (int32_t id : {PARAM_CPU_PREFERENCES, PARAM_CPU_OPT_LATENCY, PARAM_CPU_OPT_THRGHPT}) set(id, 0);
        set(PARAM_CPU_PRESETS, c.legacy);
        update_cpu_preset(model);
        EXPECT_EQ(get(PARAM_CPU_PREFERENCES), c.preference);
        EXPECT_EQ(get(PARAM_CPU_OPT_LATENCY), c.latency);
        EXPECT_EQ(get(PARAM_CPU_OPT_THRGHPT), c.throughput);
    }
    // Preset 9 is never available: the next refresh replaces it by the default.
    set(PARAM_CPU_PRESETS, 9);
    update_cpu_preset(model);
    update_cpu_lists(model, true);
    EXPECT_EQ(get(PARAM_CPU_OPT_THRGHPT), default_cpu_preset_throughput());
    EXPECT_EQ(get(PARAM_CPU_PRESETS), default_cpu_preset_throughput());
}

TEST_F(CpuFixture, UnknownLegacyValueIsReported) {
    set(PARAM_CPU_PREFERENCES, 2);
    set(PARAM_CPU_PRESETS, kNoPreset);
    ASSERT_EQ(get(PARAM_CPU_PRESETS), kNoPreset);
    testing::internal::CaptureStderr();
    update_cpu_preset(model);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Legacy CPU preset has an unknown value -9999, defaulting preference to 2\n");
    EXPECT_EQ(get(PARAM_CPU_PREFERENCES), 2);
}

}  // namespace
