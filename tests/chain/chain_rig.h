// The block rig the chain stage tests share: a context built on a settings
// record, one processing thread (index 0) with its scratch pool, a block
// format, and one block run through the front frame and the main frame as
// the block body runs them. Each test file derives its own rig from it for
// what only its stages need (checkpoint captures, extra records).
#pragma once

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/module_params.h"
#include "chain/processing_chain.h"
#include "chain/record_parts.h"
#include "chain/derive.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/scratch_pool.h"

namespace chain_rig {

constexpr int32_t kStride = 4224;  // channel stride of the rig's blocks
constexpr double kPi = 3.14159265358979323846;

inline int32_t pool_in_use(const ScratchPool* pool) {
    int32_t count = 0;
    for (uint8_t flag : pool->ss_inuse) count += flag ? 1 : 0;
    return count;
}

// Holds the shared FFT set-ups for as long as the rig lives.
struct FftUse {
    FftUse() { fft_setups_acquire(); }
    ~FftUse() { fft_setups_release(); }
    FftUse(const FftUse&) = delete;
    FftUse& operator=(const FftUse&) = delete;
};

// The framing of the rig's blocks.
struct RigFormat {
    int32_t log2 = 11;
    int32_t overlap = -1;        // -1: a quarter of the block
    float rate = 48000.0f;
    bool analyzer = false;       // attach a block analyser (window record) to the format
    bool full_passes = true;     // pass mode 3: every stage runs, as the instance runs the chain
};

class ChainRig {
public:
    FftUse fft;
    DspSettings* settings = nullptr;
    std::unique_ptr<ChainContext> context;
    ScratchPool* pool = create_scratch_pool();
    BlockAnalyzer analyzer;
    BlockFormat format;
    std::vector<float> block = std::vector<float>(2 * kStride, 0.0f);
    std::vector<float> output = std::vector<float>(2 * kStride, 0.0f);
    std::vector<float> output2 = std::vector<float>(2 * kStride, 0.0f);
    uint8_t ready = 0, ready2 = 0;
    std::atomic<const char*> activity{"Framework"};
    int32_t sequence = 0;

    // `prepare` edits the settings record before the modules are built on it.
    explicit ChainRig(const RigFormat& framing = RigFormat(), void (*prepare)(DspSettings&) = nullptr) {
        settings = record_parts::create();
        if (prepare) prepare(*settings);
        context.reset(new ChainContext());
        context->BuildNormal(nullptr, 0, 0, settings, nullptr);
        SetFormat(framing);
        if (framing.full_passes) Edit([](BlockSwitches& s) { s.pass_mode = 3; });
    }
    virtual ~ChainRig() {
        context.reset();
        record_parts::destroy(settings);
        destroy_scratch_pool(pool);
    }
    ChainRig(const ChainRig&) = delete;
    ChainRig& operator=(const ChainRig&) = delete;

    void SetFormat(const RigFormat& framing) {
        const int32_t n = 1 << framing.log2;
        const int32_t overlap = framing.overlap < 0 ? n / 4 : framing.overlap;
        format = BlockFormat();
        format.length = n;
        format.overlap = overlap;
        format.overlap2 = overlap;
        format.log2_size = framing.log2;
        format.rate = framing.rate;
        format.hop = n - overlap;
        format.half_overlapped = 2 * overlap > n ? 1 : 0;
        format.pool = pool;
        if (framing.analyzer) {
            analyzer.Init();
            analyzer.Process(format, 0);
            format.analyzer = &analyzer;
        }
    }

    // Every checkpoint text of a run is handed to `observer` with `user`.
    void Observe(CheckpointObserver observer, void* user) {
        context->checkpoint_observer = observer;
        context->checkpoint_user = user;
    }

    template <class EditFn>
    void Edit(EditFn edit) {
        BlockSwitches s = context->switch_record.Load();
        edit(s);
        context->switch_record.Store(s);
    }
    // Hears stage `stage`; a negative stage hears the end of the chain.
    void Hear(int32_t stage) {
        context->hear_settings.hear = stage >= 0 ? 1 : 0;
        context->hear_settings.stage = stage >= 0 ? stage : kHearStageDefault;
    }
    ProcessingChain* Chain() { return context->EnsureChain(0); }
    StageSwitches& Sw() { return context->stage_switches; }
    float* ch(int32_t c) { return block.data() + c * kStride; }

    // The steps of the block body around the frames.
    void BeginBlock(int32_t channels) {
        ProcessingChain* chain = Chain();
        ASSERT_NE(chain, nullptr);
        // The records as the derivation would publish them after a change of
        // the record (the tests edit it between blocks).
        if (context->module_params) publish_block_records(*settings, context->bandpass, *context->module_params);
        chain->PrepareBlock(&format, pool, channels);
        context->channel_count = channels;
        std::memset(pool->ss_inuse, 0, sizeof pool->ss_inuse);
        pool->ss_last_freed_index = -1;
        context->hand_off.SetThreadSlot(0, sequence % StageHandOff::kSlots);
        context->hand_off.Pass(0, StageHandOff::kStageStarted, 0);
        ready = 0;
        ready2 = 0;
    }
    void EndBlock() {
        context->hand_off.Pass(0, StageHandOff::kStageFinished, 0);
        sequence++;
    }

    // One block through the front frame only.
    void RunFrontFrame(int32_t channels = 2) {
        BeginBlock(channels);
        Chain_HQ_Front(context.get(), 0, block.data(), &activity);
        EndBlock();
    }
    // One block through both frames.
    void RunFrames(int32_t channels = 2, bool second_output = true) {
        BeginBlock(channels);
        Chain_HQ_Front(context.get(), 0, block.data(), &activity);
        Chain_HQ(context.get(), 0, block.data(), output.data(), &ready, second_output ? output2.data() : nullptr,
                 &ready2, &activity);
        EndBlock();
    }
};

}  // namespace chain_rig
