// The chain frames: checkpoint order, hand-offs, pass mode, entry decisions,
// the hear rule, END's output hand-over and the scratch sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/bandpass_settings.h"
#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/chain_rig.h"
#include "chain/processing_chain.h"
#include "chain/record_parts.h"
#include "chain/settings_record.h"
#include "chain/shared_emphasis.h"
#include "chain/stage_table.h"
#include "chain/stages_eq_effects.h"
#include "chain/stages_late.h"
#include "chain/stages_multiband.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/clipper/clip2ch_stage.h"
#include "runtime/scratch_pool.h"
#include "support/clip2ch_stage_view.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace chain_frame_test {

namespace {

constexpr int32_t kStride = 4224;
constexpr int32_t kBlockFloats = 2 * kStride;

const std::vector<std::string> kFrontTexts = {
    "Chain_HQ PC IN", "Chain_HQ PC ANAL FM DE", "Chain_HQ PC PN",  "Chain_HQ PC DC",    "Chain_HQ PC DQ",
    "Chain_HQ PC PN2", "Chain_HQ PC DL",        "Chain_HQ PC FH",  "Chain_HQ PC NG ETC",
};

const std::vector<std::string> kMainToEq4 = {
    "Chain_HQ PC II",    "Chain_HQ PC PR ETC", "Chain_HQ PC ST",    "Chain_HQ PC SD",    "Chain_HQ PC DL",
    "Chain_HQ PC ND",    "Chain_HQ PC PE",     "Chain_HQ PC AG",    "Chain_HQ PC ICN1",  "Chain_HQ PC AG2",
    // No "Chain_HQ PC EQ": the equaliser's first place names itself only when
    // the equaliser sits there (these chains have no settings record).
    "Chain_HQ PC AG-C",  "Chain_HQ PC AG-C2",  "Chain_HQ PC BIYF0", "Chain_HQ PC HIYF0",
    "Chain_HQ PC MB2",   "Chain_HQ PC MB3",    "Chain_HQ PC EQ 2",  "Chain_HQ PC BIYF1", "Chain_HQ PC HIYF1",
    "Chain_HQ PC EQ 3",  "Chain_HQ PC BIYF2",  "Chain_HQ PC HIYF2", "Chain_HQ PC LP ETC", "Chain_HQ PC SB1",
    "Chain_HQ PC SB2",   "Chain_HQ PC ICN2",   "Chain_HQ PC EQ 4",
};

const std::vector<std::string> kMainFrom4121 = {
    "Chain_HQ PC 412-1", "Chain_HQ PC ILDP",   "Chain_HQ PC LP2 ETC", "Chain_HQ PC ES",
    "Chain_HQ PC FC",    "Chain_HQ PC 412-1B", "Chain_HQ PC C/L",     "Chain_HQ PC 412-2",
};

const char kEnd[] = "Chain_HQ PC END";

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Checkpoints per thread index (each index is used by one thread) and, under a
// lock, one sequence over all threads.
struct Recorder {
    std::vector<std::string> texts[kChainSlotCount];
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::string>> sequence;  // (thread index, text)
    bool keep_sequence = false;

    static void Observe(void* user, int32_t index, const char* text) {
        auto* self = static_cast<Recorder*>(user);
        self->texts[index].emplace_back(text);
        if (self->keep_sequence) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->sequence.emplace_back(index, text);
        }
    }
};

// What one processing thread owns for its blocks.
struct ThreadRig {
    ScratchPool* pool = create_scratch_pool();
    BlockFormat format;
    std::vector<float> block = std::vector<float>(kBlockFloats, 0.0f);
    std::vector<float> output = std::vector<float>(kBlockFloats, 0.0f);
    std::vector<float> output2 = std::vector<float>(kBlockFloats, 0.0f);
    uint8_t ready = 0;
    uint8_t ready2 = 0;
    std::atomic<const char*> activity{"Framework"};

    ThreadRig() {
        format.length = 2048;
        format.overlap = 512;
        format.overlap2 = 512;
        format.log2_size = 11;
        format.rate = 48000.0f;
        format.hop = 1536;
    }
    ~ThreadRig() { destroy_scratch_pool(pool); }
};

int32_t pool_in_use(const ScratchPool* pool) {
    int32_t count = 0;
    for (uint8_t flag : pool->ss_inuse) count += flag ? 1 : 0;
    return count;
}

// The block body's part around the chain frames for block number `sequence`:
// the chain prepared, the pool reset, stage 1 and stage 99 on lane 0.
void run_block(ChainContext* context, int32_t index, int32_t sequence, ThreadRig& rig, int32_t channels = 2,
               int32_t pass_mode_override = -1) {
    ProcessingChain* chain = context->EnsureChain(index);
    ASSERT_NE(chain, nullptr);
    chain->PrepareBlock(&rig.format, rig.pool, channels);
    if (pass_mode_override >= 0) chain->switches.pass_mode = pass_mode_override;
    context->channel_count = channels;
    std::memset(rig.pool->ss_inuse, 0, sizeof rig.pool->ss_inuse);
    rig.pool->ss_last_freed_index = -1;
    context->hand_off.SetThreadSlot(index, sequence % StageHandOff::kSlots);
    context->hand_off.Pass(index, StageHandOff::kStageStarted, 0);
    rig.ready = 0;
    rig.ready2 = 0;
    Chain_HQ_Front(context, index, rig.block.data(), &rig.activity);
    Chain_HQ(context, index, rig.block.data(), rig.output.data(), &rig.ready, rig.output2.data(), &rig.ready2,
             &rig.activity);
    context->hand_off.Pass(index, StageHandOff::kStageFinished, 0);
}

std::unique_ptr<ChainContext> built_context(Recorder* recorder) {
    std::unique_ptr<ChainContext> context(new ChainContext());
    context->BuildNormal(nullptr, 0, 0, nullptr, nullptr);
    if (recorder) {
        context->checkpoint_observer = &Recorder::Observe;
        context->checkpoint_user = recorder;
    }
    return context;
}

void set_switches(ChainContext* context, void (*edit)(BlockSwitches&)) {
    BlockSwitches s = context->switch_record.Load();
    edit(s);
    context->switch_record.Store(s);
}

// Runs `work` with a limit; a hang in the hand-off is released and reported.
template <class Work>
void within_limit(ChainContext* context, Work work) {
    auto result = std::async(std::launch::async, work);
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        context->hand_off.ReleaseAll();
        result.wait();
        FAIL() << "a block did not get through the hand-off";
    }
    result.get();
}

void fill(std::vector<float>& buffer, float base) {
    for (size_t i = 0; i < buffer.size(); i++) buffer[i] = base + static_cast<float>(i % 97) * 0.25f;
}

}  // namespace

TEST(ChainFrames, CheckpointsOfOneBlockInOrder) {
    Recorder recorder;
    auto context = built_context(&recorder);
    set_switches(context.get(), [](BlockSwitches& s) { s.pass_mode = 3; });
    ThreadRig rig;
    fill(rig.block, 1.0f);
    const std::vector<float> before = rig.block;

    within_limit(context.get(), [&] {
        run_block(context.get(), 0, 0, rig);
        run_block(context.get(), 0, 1, rig);
    });
    const auto one_block = concat({kFrontTexts, kMainToEq4, kMainFrom4121, {kEnd}});
    EXPECT_EQ(recorder.texts[0], concat({one_block, one_block}));
    EXPECT_STREQ(rig.activity.load(), kEnd);
    // Every stage is absent: the block passes unchanged and no output buffer is handed over.
    EXPECT_EQ(std::memcmp(rig.block.data(), before.data(), before.size() * sizeof(float)), 0);
    EXPECT_EQ(rig.ready, 0);
    EXPECT_EQ(rig.ready2, 0);
    EXPECT_EQ(pool_in_use(rig.pool), 0);
    // Lane 0 of the block's slot ends at 99 (block body), lane 1 at 99 (END).
    EXPECT_EQ(context->hand_off.Stage(1, 0), StageHandOff::kStageFinished);
    EXPECT_EQ(context->hand_off.Stage(1, 1), StageHandOff::kStageFinished);
}

TEST(ChainFrames, StereoOutputPathText) {
    struct Case {
        uint8_t alt_edge_1;
        uint8_t alt_edge_2;
        uint8_t alt_enable_2;
        uint8_t bypass;
        int32_t hear_stage;  // -1: hear off
        const char* expected;  // null: no path text
    };
    const Case cases[] = {
        {0, 0, 0, 0, -1, "Streaming Stereo"},
        {1, 0, 0, 0, -1, "Multipath Stereo"},
        {0, 1, 0, 0, -1, "Streaming Stereo"},
        {0, 1, 1, 0, -1, "Multipath Stereo"},
        {0, 0, 0, 1, -1, nullptr},         // bypass: no output path
        {0, 0, 0, 0, 65, nullptr},         // hear cut before the output stages
        {0, 0, 0, 0, 66, "Streaming Stereo"},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        auto context = built_context(&recorder);
        BandpassSettings record;
        record.alt_enable_2 = c.alt_enable_2;
        context->bandpass = &record;
        context->stereo_output_switch = 1;
        if (c.hear_stage >= 0) {
            context->hear_settings.hear = 1;
            context->hear_settings.stage = c.hear_stage;
        }
        BlockSwitches s;
        s.pass_mode = 3;
        s.alt_edge[0] = c.alt_edge_1;
        s.alt_edge[1] = c.alt_edge_2;
        s.bypass = c.bypass;
        context->switch_record.Store(s);
        ThreadRig rig;
        within_limit(context.get(), [&] { run_block(context.get(), 0, 0, rig); });
        const auto& texts = recorder.texts[0];
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts.back(), kEnd);
        const std::string& before_end = texts[texts.size() - 2];
        if (c.expected) {
            EXPECT_EQ(before_end, c.expected);
        } else {
            EXPECT_EQ(before_end, "Chain_HQ PC 412-2");
        }
        context->bandpass = nullptr;
    }
}

TEST(ChainFrames, PassModeTwoRunsOnlyFrom412AndDoesNotBlockTheNextBlock) {
    Recorder recorder;
    auto context = built_context(&recorder);
    ThreadRig rig;
    within_limit(context.get(), [&] {
        run_block(context.get(), 0, 0, rig, 2, 2);
        run_block(context.get(), 0, 1, rig, 2, 3);
        run_block(context.get(), 0, 2, rig, 2, 2);
    });
    const auto later_pass = concat({{"Chain_HQ PC IN"}, kMainFrom4121, {kEnd}});
    const auto full = concat({kFrontTexts, kMainToEq4, kMainFrom4121, {kEnd}});
    EXPECT_EQ(recorder.texts[0], concat({later_pass, full, later_pass}));
    EXPECT_EQ(pool_in_use(rig.pool), 0);
}

TEST(ChainFrames, ThreadWithoutChainTouchesNothing) {
    Recorder recorder;
    auto context = built_context(&recorder);
    ThreadRig rig;
    fill(rig.block, 2.0f);
    const std::vector<float> before = rig.block;
    const char sentinel[] = "Framework";
    rig.activity = sentinel;
    rig.ready = 7;
    rig.ready2 = 7;
    ASSERT_EQ(context->ChainForThread(4), nullptr);
    Chain_HQ_Front(context.get(), 4, rig.block.data(), &rig.activity);
    Chain_HQ(context.get(), 4, rig.block.data(), rig.output.data(), &rig.ready, rig.output2.data(), &rig.ready2,
             &rig.activity);
    EXPECT_EQ(rig.activity.load(), sentinel);
    EXPECT_TRUE(recorder.texts[4].empty());
    EXPECT_EQ(rig.ready, 7);
    EXPECT_EQ(rig.ready2, 7);
    EXPECT_EQ(std::memcmp(rig.block.data(), before.data(), before.size() * sizeof(float)), 0);
    EXPECT_EQ(context->hand_off.Stage(0, 0), -1);
}

namespace {

// Blocks 0 .. 47 on three processing threads (block b on thread index b mod 3),
// every block with the same pass mode, as the engine runs them: each thread
// takes its next block as soon as its previous one is done.
void run_three_threads(int32_t pass_mode) {
    auto context = built_context(nullptr);
    context->stereo_output_switch = 1;
    BlockSwitches switches;
    switches.pass_mode = pass_mode;
    context->switch_record.Store(switches);
    constexpr int32_t kThreads = 3;
    constexpr int32_t kBlocks = 48;

    struct Shared {
        std::atomic<int32_t> current[kThreads];  // the block each thread index is on
        std::mutex mutex;
        std::vector<std::pair<int32_t, std::string>> sequence;  // (block, text) in time order
    } shared;
    for (auto& c : shared.current) c = -1;
    context->checkpoint_user = &shared;
    context->checkpoint_observer = [](void* user, int32_t index, const char* text) {
        auto* s = static_cast<Shared*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->sequence.emplace_back(s->current[index].load(), text);
    };

    within_limit(context.get(), [&] {
        std::vector<std::thread> threads;
        for (int32_t index = 0; index < kThreads; index++) {
            threads.emplace_back([&, index] {
                ThreadRig rig;
                for (int32_t b = index; b < kBlocks; b += kThreads) {
                    shared.current[index] = b;
                    run_block(context.get(), index, b, rig);
                    EXPECT_EQ(pool_in_use(rig.pool), 0);
                }
            });
        }
        for (std::thread& t : threads) t.join();
    });

    // Per block: its own texts in the frame order.
    const auto expected = (pass_mode & 1)
                              ? concat({kFrontTexts, kMainToEq4, kMainFrom4121, {"Streaming Stereo"}, {kEnd}})
                              : concat({{"Chain_HQ PC IN"}, kMainFrom4121, {"Streaming Stereo"}, {kEnd}});
    std::map<int32_t, std::vector<std::string>> per_block;
    for (const auto& [block, text] : shared.sequence) per_block[block].push_back(text);
    ASSERT_EQ(per_block.size(), static_cast<size_t>(kBlocks));
    for (const auto& [block, texts] : per_block) EXPECT_EQ(texts, expected) << "block " << block;

    // Every stage reached through a hand-off sees the blocks in block order.
    // IN (before the first hand-off) and the stereo path text (after 412-2's
    // plain pass of 31) may run ahead of the previous block. "DL" is in both
    // chains: occurrences are told apart.
    std::map<std::string, int32_t> last_block;
    std::map<std::pair<int32_t, std::string>, int32_t> occurrence;
    for (const auto& [block, text] : shared.sequence) {
        const std::string key = text + "#" + std::to_string(occurrence[{block, text}]++);
        if (text == "Chain_HQ PC IN" || text == "Streaming Stereo") continue;
        auto it = last_block.find(key);
        if (it != last_block.end()) {
            EXPECT_LT(it->second, block) << key;
        }
        last_block[key] = block;
    }
}

}  // namespace

TEST(ChainFrames, ConsecutiveBlocksOnThreeThreadsKeepStageOrder) { run_three_threads(3); }

TEST(ChainFrames, LaterLoudnessPassesOnThreeThreadsKeepStageOrder) { run_three_threads(2); }

// A row added with a hand-off number out of order lowers the block's counter:
// the next block then passes stages it should wait for, or waits for ever. A
// checkpoint text used twice in one chain leaves a hung block's position
// ambiguous.
TEST(StageTables, HandOffsRiseThroughBothChainsAndTextsAreUniquePerChain) {
    int32_t last = StageHandOff::kStageStarted;
    int32_t lane1_ends = 0;
    for (std::span<const StageRow> table : {kFrontStages, kMainStages}) {
        std::set<std::string> texts;
        int32_t row_index = 0;
        for (const StageRow& row : table) {
            const std::string name = row.text ? row.text : "row " + std::to_string(row_index);
            for (const HandOffStep& step : {row.before, row.after[0], row.after[1]}) {
                if (step.kind == HandOffKind::kNone) continue;
                if (step.lane == 1) {
                    EXPECT_EQ(step.stage, StageHandOff::kStageFinished) << name;
                    lane1_ends++;
                    continue;
                }
                EXPECT_EQ(step.lane, 0) << name;
                EXPECT_GT(step.stage, last) << name;
                EXPECT_LT(step.stage, StageHandOff::kStageFinished) << name;
                last = step.stage;
            }
            if (row.text) {
                EXPECT_TRUE(texts.insert(row.text).second) << "twice: " << row.text;
            }
            row_index++;
        }
    }
    EXPECT_EQ(lane1_ends, 1);
}

namespace {

// The main table as a list of events: the hand-off numbers (before and after
// each row) and the names of the bodies in `named`, from the first named body
// on, `count` events.
std::vector<std::string> table_events(const std::vector<std::pair<StageBody, std::string>>& named, size_t count) {
    std::vector<std::string> events;
    for (const StageRow& row : kMainStages) {
        if (row.before.kind != HandOffKind::kNone) events.push_back(std::to_string(row.before.stage));
        for (const auto& [body, name] : named)
            if (row.body == body) events.push_back(name);
        for (const HandOffStep& step : row.after)
            if (step.kind != HandOffKind::kNone) events.push_back(std::to_string(step.stage));
    }
    const auto at = std::find(events.begin(), events.end(), named.front().second);
    if (at == events.end()) return {};
    return std::vector<std::string>(at, std::min(at + static_cast<std::ptrdiff_t>(count), events.end()));
}

}  // namespace

// EQ 3 in the order of its steps: the equaliser, hand-off 25, the second
// multiband compressor in series, hand-off 26, then the Immersive Bass at
// position 5 (so that the next block's compressor cannot overtake it).
TEST(StageTables, Eq3RunsTheSerialCompressorBetween25And26AndImmersiveBassAfter) {
    EXPECT_EQ(table_events({{eq3_stage, "equaliser"},
                            {serial_multiband_2_stage, "compressor 2"},
                            {eq3_after_hand_off, "immersive bass 5"}},
                           5),
              (std::vector<std::string>{"equaliser", "25", "compressor 2", "26", "immersive bass 5"}));
}

// The late section: the de-esser and FC's tracker between 30 and 31, FC's
// first clip pass after 31 (in no section: the next block's tracker may run
// beside it), then 32 before 412-1B and 412-2's 33. A pass of 31 after the
// clip puts the clip back in the section; 412-1B before 32 lets the next
// block reach the controller before this block's statistics.
TEST(StageTables, FcClipPassRunsBetweenTheTrackerSectionAndTheControllerSection) {
    EXPECT_EQ(table_events({{lp2_etc_stage, "lp2"},
                            {deesser_stage, "es"},
                            {final_clip_stage, "tracker"},
                            {final_clip_pass_stage, "clip"},
                            {bs412_late_stage, "412-1B"},
                            {cl_stage, "c/l"},
                            {bs412_stats_stage, "412-2"}},
                           11),
              (std::vector<std::string>{"lp2", "30", "es", "tracker", "31", "clip", "32", "412-1B", "c/l", "412-2",
                                        "33"}));
}

TEST(ChainEntry, OutputPlanTable) {
    struct Case {
        uint8_t bypass;
        int32_t mode;
        uint8_t second_output;
        uint8_t copy_inhibit;
        OutputPlan expected;
    };
    const Case cases[] = {
        {1, 0, 0, 0, {6, 2, 1, 0}}, {1, 4, 1, 0, {6, 2, 1, 0}}, {0, 6, 0, 0, {6, 2, 1, 0}},
        {0, 4, 1, 0, {4, 2, 1, 0}}, {0, 4, 0, 0, {4, 1, 0, 0}}, {0, 5, 1, 0, {5, 2, 1, 1}},
        {0, 5, 0, 0, {5, 1, 0, 1}}, {0, 3, 0, 0, {3, 1, 0, 1}}, {0, 3, 0, 1, {3, 1, 0, 0}},
        {0, 3, 1, 0, {3, 1, 0, 1}}, {0, 0, 1, 0, {0, 1, 0, 0}}, {0, 2, 0, 1, {2, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        BlockSwitches s;
        s.bypass = c.bypass;
        s.output_mode = c.mode;
        s.second_output = c.second_output;
        s.copy_inhibit = c.copy_inhibit;
        const OutputPlan plan = chain_output_plan(s);
        SCOPED_TRACE("bypass " + std::to_string(c.bypass) + " mode " + std::to_string(c.mode) + " second " +
                     std::to_string(c.second_output) + " inhibit " + std::to_string(c.copy_inhibit));
        EXPECT_EQ(plan.mode, c.expected.mode);
        EXPECT_EQ(plan.variant, c.expected.variant);
        EXPECT_EQ(plan.bypass_output, c.expected.bypass_output);
        EXPECT_EQ(plan.end_copy, c.expected.end_copy);
    }
}

TEST(ChainEntry, BandpassEdgeTable) {
    BandpassSettings record;
    record.upper_edge = 15000.0f;
    record.alt_upper_edge_1 = 12000.0f;
    record.alt_upper_edge_2 = 17000.0f;
    record.first_flag = 1;
    record.second_flag = 1;
    record.last_flag = 1;
    struct Case {
        uint8_t upper_switch;
        uint8_t alt1;  // block flag and enable byte together
        uint8_t alt2;
        int32_t variant;
        float f;
        uint8_t source;
        uint8_t band_1;
        uint8_t band_2;
    };
    const Case cases[] = {
        {0, 0, 0, 1, 100000.0f, 0, 0, 0},
        {1, 0, 0, 1, 15000.0f, 1, 1, 1},
        {1, 1, 0, 1, 12000.0f, 1, 1, 1},   // variant 1: the alternative replaces f
        {1, 1, 0, 2, 15000.0f, 1, 1, 1},   // variant 2: the larger one
        {1, 1, 1, 1, 17000.0f, 1, 1, 1},   // the second applies after the first
        {0, 1, 0, 2, 100000.0f, 1, 0, 0},  // no switch: max(100000, 12000)
        {0, 1, 0, 1, 12000.0f, 1, 0, 0},
    };
    for (const Case& c : cases) {
        BandpassSettings r = record;
        r.alt_enable_1 = c.alt1;
        r.alt_enable_2 = c.alt2;
        BlockSwitches s;
        s.alt_edge[0] = c.alt1;
        s.alt_edge[1] = c.alt2;
        const BandpassEdge edge = chain_bandpass_edge(s, &r, c.upper_switch, c.variant);
        SCOPED_TRACE("switch " + std::to_string(c.upper_switch) + " alt " + std::to_string(c.alt1) +
                     std::to_string(c.alt2) + " variant " + std::to_string(c.variant));
        EXPECT_EQ(edge.upper, c.f);
        EXPECT_EQ(edge.edge_source, c.source);
        EXPECT_EQ(edge.edge_limit, c.f < 100000.0f ? 1 : 0);
        EXPECT_EQ(edge.band_flag_1, c.band_1);
        EXPECT_EQ(edge.band_flag_2, c.band_2);
        EXPECT_EQ(edge.band_flag_any, (c.band_1 | c.band_2) ? 1 : 0);
    }
    // An alternative needs both its block flag and its enable byte.
    BlockSwitches s;
    s.alt_edge[0] = 1;
    EXPECT_EQ(chain_bandpass_edge(s, &record, 1, 1).upper, 15000.0f);
    // Without a record nothing limits the band.
    EXPECT_EQ(chain_bandpass_edge(s, nullptr, 1, 1).upper, 100000.0f);
}

// The tail-work flag: a step after ICN1 that also works on the reference copy
// must be on (switches that only touch the block, such as the equaliser or
// the multiband stages, do not count), the bandpass edge needs its source and
// a limit, band filter B both its switches, and the bypass flag clears it.
TEST(ChainEntry, TailWorkTable) {
    struct Case {
        const char* what;
        SwitchByte StageSwitches::*byte;  // switched on (null: none)
        bool second_band_b;
        uint8_t edge_source, edge_limit;
        bool highs_on;
        uint8_t bypass;
        uint8_t tail_work;
        bool exciter_on = false;
    };
    const Case cases[] = {
        {"nothing", nullptr, false, 0, 0, false, 0, 0},
        {"true bass band 1", &StageSwitches::biyf_band1, false, 0, 0, false, 0, 1},
        {"true bass band 2", &StageSwitches::biyf_band2, false, 0, 0, false, 0, 1},
        {"sub bass", &StageSwitches::sub_bass, false, 0, 0, false, 0, 1},
        {"highs exciter", nullptr, false, 0, 0, false, 0, 1, true},
        {"brightness", &StageSwitches::brightness_h, false, 0, 0, false, 0, 1},
        {"AM brightness", &StageSwitches::brightness_am, false, 0, 0, false, 0, 1},
        {"bass boost", &StageSwitches::bass_boost_legacy, false, 0, 0, false, 0, 1},
        {"bass boost new", &StageSwitches::bass_boost_new, false, 0, 0, false, 0, 1},
        {"immersive bass", &StageSwitches::immersive_bass, false, 0, 0, false, 0, 1},
        {"absolute highs", nullptr, false, 0, 0, true, 0, 1},
        {"equaliser only", &StageSwitches::equalizer, false, 0, 0, false, 0, 0},
        {"multiband only", &StageSwitches::multiband_limiter, false, 0, 0, false, 0, 0},
        {"edge source and limit", nullptr, false, 1, 1, false, 0, 1},
        {"edge source without limit", nullptr, false, 1, 0, false, 0, 0},
        {"edge limit without source", nullptr, false, 0, 1, false, 0, 0},
        {"band B alone", &StageSwitches::band_b, false, 0, 0, false, 0, 0},
        {"band B with its second switch", &StageSwitches::band_b, true, 0, 0, false, 0, 1},
        {"bypass", &StageSwitches::brightness_h, true, 1, 1, true, 1, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        StageSwitches stage;
        if (k.byte) (stage.*k.byte).store(1);
        if (k.second_band_b) stage.band_b_second.store(1);
        BlockSwitches block;
        block.bypass = k.bypass;
        BandpassEdge edge;
        edge.edge_source = k.edge_source;
        edge.edge_limit = k.edge_limit;
        EXPECT_EQ(chain_tail_work(block, stage, edge, k.highs_on, k.exciter_on), k.tail_work);
    }
}

TEST(ChainEntry, EntrySetsBypassOutputAndTheBandFilterEdge) {
    auto context = built_context(nullptr);
    BandpassSettings record;
    record.upper_edge = 15000.0f;
    context->bandpass = &record;
    context->upper_edge_switch = 1;
    set_switches(context.get(), [](BlockSwitches& s) {
        s.pass_mode = 3;
        s.bypass = 1;
    });
    ThreadRig rig;
    within_limit(context.get(), [&] { run_block(context.get(), 0, 0, rig); });
    EXPECT_EQ(context->bypass_output.load(), 1);
    EXPECT_EQ(context->bandpass_upper_edge.load(), 15000.0f);
    EXPECT_EQ(context->ChainForThread(0)->filter_b->params->high_freq, 15100.0f);

    // Above the Nyquist frequency the filter edge stops at half the rate.
    record.upper_edge = 30000.0f;
    set_switches(context.get(), [](BlockSwitches& s) { s.bypass = 0; });
    within_limit(context.get(), [&] { run_block(context.get(), 0, 1, rig); });
    EXPECT_EQ(context->bypass_output.load(), 0);
    EXPECT_EQ(context->ChainForThread(0)->filter_b->params->high_freq, 24000.0f);
    context->bandpass = nullptr;
}

TEST(ChainEntry, HearRuleTable) {
    struct Case {
        uint8_t hear;
        int32_t stage;
        uint8_t stage_switch;
        uint8_t bypass;
        int32_t level;
        bool runs;
    };
    const Case cases[] = {
        {0, 0, 1, 0, 59, true},    // hear off: every level
        {1, 18, 1, 0, 18, true},   // phase rotation runs
        {1, 18, 1, 0, 59, false},  // bandpass filter does not
        {1, 2, 1, 0, 2, true},     {1, 2, 1, 0, 3, false}, {1, -1, 1, 0, 0, false},
        {1, 99, 1, 0, 66, true},   {0, 0, 0, 0, 0, false},  // switch off
        {0, 0, 2, 0, 0, false},    // only bit 0 counts
        {0, 0, 1, 1, 0, false},    // bypass
    };
    for (const Case& c : cases) {
        HearRule hear;
        hear.hear = c.hear;
        hear.stage = c.stage;
        BlockSwitches s;
        s.bypass = c.bypass;
        EXPECT_EQ(chain_step_runs(c.stage_switch, c.level, hear, s), c.runs)
            << "hear " << int(c.hear) << " stage " << c.stage << " level " << c.level;
    }
}

namespace {

// A wide pass that doubles and records which filter ran from where to where.
struct PassLog {
    std::vector<std::string> calls;
    float* block;
    float* output;
    float* output2;
    std::string name(const float* p) const {
        return p == block ? "block" : p == output ? "output" : p == output2 ? "output2" : "?";
    }
    static void Run(void* user, int32_t filter, const float* src, float* dst, int32_t n, int32_t channels) {
        auto* log = static_cast<PassLog*>(user);
        log->calls.push_back(std::to_string(filter) + ":" + log->name(src) + ">" + log->name(dst));
        for (int32_t c = 0; c < channels; c++)
            for (int32_t i = 0; i < n; i++) dst[c * kStride + i] = 2.0f * src[c * kStride + i];
    }
};

}  // namespace

TEST(ChainEnd, OutputHandOverCases) {
    constexpr int32_t n = 64;
    // Block samples are 1.0, a filtered block 2.0; untouched outputs stay -1.0.
    struct Case {
        const char* name;
        int32_t mode;
        int32_t variant;
        uint8_t end_copy;
        uint8_t inhibit;
        uint8_t second_copy;
        uint8_t emphasis;
        uint8_t cl_second;
        uint8_t ready_in;
        float block, output, output2;
        uint8_t ready, ready2;
        std::vector<std::string> passes;
    };
    const Case cases[] = {
        {"inhibit clear, no END copy", 0, 1, 0, 0, 0, 0, 0, 0, 1, -1, -1, 0, 0, {}},
        {"inhibit clear, no END copy, ready kept", 0, 1, 0, 0, 0, 0, 0, 1, 1, -1, -1, 1, 0, {}},
        {"mode 3 copy", 3, 1, 1, 0, 0, 0, 0, 0, 1, 1, -1, 1, 0, {}},
        {"copy with emphasis output", 5, 1, 1, 0, 0, 1, 0, 0, 1, 2, -1, 1, 0, {"0:output>output"}},
        {"copy skipped when output is ready", 5, 1, 1, 0, 0, 0, 0, 1, 1, -1, -1, 1, 0, {}},
        {"C/L second filter only", 0, 1, 0, 0, 0, 0, 1, 0, 1, -2, -1, 0, 0, {"1:output>output"}},
        // An emphasis-output switch reaches what is written: the block is
        // copied into `output` first when `output` is not ready, and filtered there.
        {"emphasis output without END copy", 0, 1, 0, 0, 0, 1, 0, 0, 1, 2, -1, 1, 0, {"0:output>output"}},
        {"emphasis output on a ready output", 4, 2, 0, 0, 0, 1, 0, 1, 1, -2, -1, 1, 0, {"0:output>output"}},
        {"mode 4 variant 1 inhibit", 4, 1, 0, 1, 0, 0, 0, 0, 2, 1, 1, 1, 1, {"0:block>block"}},
        {"variant 1 inhibit second copy", 2, 1, 1, 1, 1, 1, 0, 1, 2, -1, 1, 0, 1, {"0:block>block"}},
        {"variant 1 inhibit, output filtered", 2, 1, 0, 1, 0, 1, 0, 0, 1, 2, -1, 1, 0, {"0:block>output"}},
        {"variant 1 inhibit, output filtered, END copy", 2, 1, 1, 1, 0, 1, 0, 0, 1, 4, -1, 1, 0,
         {"0:block>output", "0:output>output"}},
        {"variant 2 inhibit second copy", 6, 2, 0, 1, 1, 0, 0, 0, 2, -1, 1, 1, 1, {"0:block>block"}},
        {"variant 2 inhibit", 5, 2, 1, 1, 0, 0, 1, 0, 2, -2, -1, 1, 0, {"0:block>block", "1:output>output"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> block(kBlockFloats, 1.0f), output(kBlockFloats, -1.0f), output2(kBlockFloats, -1.0f);
        PassLog log{{}, block.data(), output.data(), output2.data()};
        EndHandover plan;
        plan.output_mode = c.mode;
        plan.variant = c.variant;
        plan.end_copy = c.end_copy;
        plan.copy_inhibit = c.inhibit;
        plan.second_copy = c.second_copy;
        plan.emphasis_output[1] = c.emphasis;
        plan.cl_second_filter = c.cl_second;
        plan.length = n;
        plan.channels = 2;
        uint8_t ready = c.ready_in;
        uint8_t ready2 = 0;
        end_output_handover(plan, block.data(), output.data(), &ready, output2.data(), &ready2, &PassLog::Run, &log);
        EXPECT_EQ(ready, c.ready);
        EXPECT_EQ(ready2, c.ready2);
        EXPECT_EQ(log.calls, c.passes);
        for (int32_t ch = 0; ch < 2; ch++) {
            EXPECT_EQ(block[ch * kStride + n - 1], c.block);
            EXPECT_EQ(output[ch * kStride], c.output);
            EXPECT_EQ(output2[ch * kStride + 5], c.output2);
        }
        // Nothing beyond N samples is touched.
        EXPECT_EQ(block[n], 1.0f);
        EXPECT_EQ(output[n], -1.0f);
        EXPECT_EQ(output2[kStride + n], -1.0f);
    }
}

// A copy in `output` that C/L already took back down (mode 6 with the END
// source) is not filtered again by the emphasis-output step.
TEST(ChainEnd, EmphasisOutputSkipsACopyThatClTookDown) {
    constexpr int32_t n = 16;
    std::vector<float> block(kBlockFloats, 1.0f), output(kBlockFloats, -1.0f), output2(kBlockFloats, -1.0f);
    PassLog log{{}, block.data(), output.data(), output2.data()};
    EndHandover plan;
    plan.output_mode = 6;
    plan.variant = 2;
    plan.emphasis_output[1] = 1;
    plan.output_deemphasised = 1;
    plan.length = n;
    plan.channels = 2;
    uint8_t ready = 1, ready2 = 0;
    end_output_handover(plan, block.data(), output.data(), &ready, output2.data(), &ready2, &PassLog::Run, &log);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(output[0], -1.0f);
    EXPECT_EQ(block[0], 1.0f);
}

TEST(ChainEnd, MonoHandOverTouchesChannelZeroOnly) {
    constexpr int32_t n = 32;
    std::vector<float> block(kBlockFloats, 1.0f), output(kBlockFloats, -1.0f), output2(kBlockFloats, -1.0f);
    PassLog log{{}, block.data(), output.data(), output2.data()};
    EndHandover plan;
    plan.output_mode = 4;
    plan.variant = 1;
    plan.copy_inhibit = 1;
    plan.length = n;
    plan.channels = 1;
    uint8_t ready = 0;
    uint8_t ready2 = 0;
    end_output_handover(plan, block.data(), output.data(), &ready, output2.data(), &ready2, &PassLog::Run, &log);
    EXPECT_EQ(output[0], 1.0f);
    EXPECT_EQ(output2[0], 1.0f);
    EXPECT_EQ(block[0], 2.0f);
    EXPECT_EQ(output[kStride], -1.0f);
    EXPECT_EQ(output2[kStride], -1.0f);
    EXPECT_EQ(block[kStride], 1.0f);
}

TEST(ChainEnd, GainsAndModeThreeCopyThroughTheChain) {
    auto context = built_context(nullptr);
    set_switches(context.get(), [](BlockSwitches& s) {
        s.pass_mode = 3;
        s.output_mode = 3;
    });
    context->end_gain = 0.5f;
    ThreadRig rig;
    std::fill(rig.block.begin(), rig.block.end(), 4.0f);
    within_limit(context.get(), [&] { run_block(context.get(), 0, 0, rig, 1); });
    const int32_t n = rig.format.length;
    EXPECT_EQ(rig.block[0], 2.0f);
    EXPECT_EQ(rig.block[n - 1], 2.0f);
    EXPECT_EQ(rig.block[n], 4.0f);        // beyond N
    EXPECT_EQ(rig.block[kStride], 4.0f);  // mono: channel 1 untouched
    EXPECT_EQ(rig.ready, 1);
    EXPECT_EQ(rig.ready2, 0);
    EXPECT_EQ(rig.output[0], 2.0f);
    EXPECT_EQ(rig.output[n - 1], 2.0f);
}

TEST(ChainEnd, OutputScopeFeedsBothRings) {
    auto context = built_context(nullptr);
    set_switches(context.get(), [](BlockSwitches& s) { s.pass_mode = 3; });
    std::vector<float> ring_a(8192, 0.0f), ring_b(8192, 0.0f);
    ScopeRing rings[2];
    rings[0].samples = ring_a.data();
    rings[0].length = 8192;
    rings[1].samples = ring_b.data();
    rings[1].length = 8192;
    OutputScope scope;
    scope.rings[0] = &rings[0];
    scope.rings[1] = &rings[1];
    context->output_scope = &scope;
    ThreadRig rig;
    for (int32_t i = 0; i < kStride; i++) {
        rig.block[i] = 1.0f;
        rig.block[kStride + i] = -1.0f;
    }
    within_limit(context.get(), [&] {
        for (int32_t b = 0; b < 4; b++) run_block(context.get(), 0, b, rig);
    });
    const int32_t advance = rig.format.length - rig.format.overlap;
    EXPECT_EQ(rings[0].write_pos, 4 * advance);
    EXPECT_EQ(rings[1].write_pos, 4 * advance);
    // Each block's position goes into the entry of its hand-off slot.
    EXPECT_EQ(rings[0].slot_pos[0], advance);
    EXPECT_EQ(rings[1].slot_pos[3], 4 * advance);
    // Past the crossfade: straight copies of the two channels.
    EXPECT_EQ(ring_a[advance - 1], 1.0f);
    EXPECT_EQ(ring_b[advance - 1], -1.0f);
    context->output_scope = nullptr;
}

TEST(ChainScratch, PoolExhaustedAtEntry) {
    kvtest::ScopedWorkDir work;
    auto context = built_context(nullptr);
    set_switches(context.get(), [](BlockSwitches& s) { s.pass_mode = 3; });
    ThreadRig rig;
    ProcessingChain* chain = context->ChainForThread(0);
    chain->PrepareBlock(&rig.format, rig.pool, 2);
    std::memset(rig.pool->ss_inuse, 1, sizeof rig.pool->ss_inuse);  // every set taken
    rig.pool->ss_last_freed_index = -1;
    context->hand_off.SetThreadSlot(0, 0);
    within_limit(context.get(), [&] {
        Chain_HQ_Front(context.get(), 0, rig.block.data(), &rig.activity);
        Chain_HQ(context.get(), 0, rig.block.data(), rig.output.data(), &rig.ready, rig.output2.data(), &rig.ready2,
                 &rig.activity);
    });
    EXPECT_STREQ(rig.activity.load(), kEnd);
    const std::string log = kvtest::read_file("Kelvora_Exceptions_Log.txt");
    EXPECT_NE(log.find("claim_ss: result != NULL"), std::string::npos);
    // The failed claims leave nothing to give back: no release is attempted.
    EXPECT_EQ(log.find("release_ss"), std::string::npos);
    EXPECT_EQ(pool_in_use(rig.pool), max_ss);
}

// A rig for the settings-record check: blocks of loud noise through both
// frames, each run compared with the record's bytes before it.
struct RecordRun {
    chain_rig::ChainRig rig{chain_rig::RigFormat{11, 512, 48000.0f}};
    BandpassSettings bandpass;
    uint32_t x = 7u;

    RecordRun() { rig.context->bandpass = &bandpass; }
    ~RecordRun() { rig.context->bandpass = nullptr; }
    std::vector<unsigned char> Bytes() const {
        const auto* b = reinterpret_cast<const unsigned char*>(rig.settings);
        return std::vector<unsigned char>(b, b + sizeof(DspSettings));
    }
    // `blocks` blocks; the record must come out as it went in.
    void Run(int32_t blocks) {
        const std::vector<unsigned char> before = Bytes();
        for (int32_t b = 0; b < blocks; b++) {
            for (int32_t c = 0; c < 2; c++)
                for (int32_t i = 0; i < rig.format.length; i++) {
                    x = x * 1664525u + 1013904223u;
                    rig.block[c * chain_rig::kStride + i] = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 60000.0f;
                }
            rig.RunFrames();
        }
        EXPECT_TRUE(Bytes() == before) << "a block wrote the settings record";
    }
};

// The clipper's curve points in use (its curve reads the first 64): from
// -6 dB up to top - 6 dB, as the clipper page stores a drawn curve.
void draw_curve(DistortionControl& curve, float top) {
    const int32_t points = curve.lookup_points;
    for (int32_t k = 0; k < points; k++) curve.curve[k] = top * static_cast<float>(k) / (points - 1) - 6.0f;
    curve.version++;
}

// Blocks through both frames with the stages that keep design state between
// blocks switched on leave the settings record's bytes as they were: what
// those stages keep is their own, and what a block gives them (a stage
// switch, a block switch) reaches them without a write into the record.
// - the final clipper on the stereo path (both copies) with a drawn
//   distortion curve and a lower limit: the clip stages' curve tables and
//   their design state; the stages still follow a new curve the page stores;
// - ANAL FM DE's input de-emphasis at the 75 us its stage switch asks for,
//   the settings record's de-emphasis record at 50 us;
// - an emphasis-output block switch with the FM record at 75 us and the
//   output record at 50 us: the output-side filters of the shared banks take
//   the FM time constant.
TEST(ChainFrames, BlocksLeaveTheSettingsRecordAsItWas) {
    struct Case {
        const char* what;
        void (*set_up)(RecordRun&);
        void (*check)(RecordRun&);  // after the first blocks: what the stages made of their inputs
    };
    const Case cases[] = {
        {"final clipper with a drawn curve",
         [](RecordRun& r) {
             DistortionControl& curve = r.rig.settings->clipper.distortion_per;
             draw_curve(curve, 12.0f);
             curve.SetLowerLimit(-3.0f);
             r.rig.context->stereo_output_switch = 1;
             r.rig.Edit([](BlockSwitches& s) {
                 s.output_mode = 4;
                 s.second_output = 1;
             });
         },
         [](RecordRun& r) {
             ProcessingChain* p = r.rig.Chain();
             ASSERT_NE(p->block_clip_stage, nullptr);
             ASSERT_NE(p->copy_clip_stage, nullptr);
             const int32_t rebuilds = inside(p->block_clip_stage).curve_rebuilds;
             EXPECT_GT(rebuilds, 0) << "the output clip designed its curve";
             const int32_t top = r.rig.format.length / 2;
             const float highest = inside(p->block_clip_stage).distortion_curve[top];
             EXPECT_GT(highest, 0.0f);
             draw_curve(r.rig.settings->clipper.distortion_per, 24.0f);
             r.Run(2);
             EXPECT_EQ(inside(p->block_clip_stage).curve_rebuilds, rebuilds + 1) << "the new curve is taken once";
             EXPECT_GT(inside(p->block_clip_stage).distortion_curve[top], highest);
         }},
        {"input de-emphasis at its switch's type",
         [](RecordRun& r) {
             ASSERT_EQ(r.rig.settings->fm_deemphasis.emphasis, 0);
             r.rig.Sw().fm_analysis = 1;
             r.rig.Sw().fm_emphasis_type = 1;
         },
         [](RecordRun& r) {
             const EmphasisFilter* filter = r.rig.context->fm_deemphasis_analysis;
             ASSERT_NE(filter, nullptr);
             EXPECT_GT(filter->design_count, 0u);
             EXPECT_EQ(filter->settings->emphasis, 1) << "the filter designs at 75 us";
         }},
        {"output emphasis on the FM type",
         [](RecordRun& r) {
             record_parts::fm_preemphasis(*r.rig.settings).emphasis = 1;
             record_parts::output_emphasis(*r.rig.settings).emphasis = 0;
             r.rig.Edit([](BlockSwitches& s) { s.emphasis_output[1] = 1; });
         },
         [](RecordRun& r) {
             const SharedEmphasis* shared = r.rig.context->shared_emphasis;
             ASSERT_NE(shared, nullptr);
             const SharedEmphasis::Bank& bank = shared->bank(shared->published());
             ASSERT_TRUE(bank.valid);
             EXPECT_EQ(bank.key.output_time, 1);
             EXPECT_EQ(bank.output_record->emphasis, 1) << "the output-side filters design at 75 us";
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RecordRun run;
        k.set_up(run);
        run.Run(3);
        k.check(run);
    }
}

}  // namespace chain_frame_test
