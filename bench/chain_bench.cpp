// Processing speed of the chain and of the whole engine, as multiples of real
// time. The chain's modules are filled in stage by stage; these figures show
// what each addition costs.
//
//   BM_ChainFrames     one block (2,048 frames, 512 overlap, 48 kHz, stereo)
//                      through the front and main chain frames on thread index 0,
//                      with the block body's hand-off start and end around them.
//   BM_EngineInline    ten seconds of stereo noise at 48 kHz through the audio
//                      entry, blocks processed inline (no processing threads).
//
// The counter "x_realtime" is audio time over processing time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/processing_chain.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/stage_handoff.h"
#include "engine/framework.h"
#include "engine/parset.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr int32_t kChannelFloats = 4224;

void BM_ChainFrames(benchmark::State& state) {
    std::unique_ptr<ChainContext> context(new ChainContext());
    context->BuildNormal(nullptr, 0, 0, nullptr, nullptr);
    ScratchPool* pool = create_scratch_pool();
    BlockFormat format;
    format.length = 2048;
    format.overlap = 512;
    format.overlap2 = 512;
    format.log2_size = 11;
    format.rate = 48000.0f;
    format.hop = 1536;
    std::vector<float> block(2 * kChannelFloats, 0.0f), output(2 * kChannelFloats), output2(2 * kChannelFloats);
    uint8_t ready = 0, ready2 = 0;
    std::atomic<const char*> activity{"Framework"};
    ProcessingChain* chain = context->EnsureChain(0);
    int32_t sequence = 0;
    for (auto _ : state) {
        chain->PrepareBlock(&format, pool, 2);
        std::memset(pool->ss_inuse, 0, sizeof pool->ss_inuse);
        pool->ss_last_freed_index = -1;
        context->hand_off.SetThreadSlot(0, sequence++ % StageHandOff::kSlots);
        context->hand_off.Pass(0, StageHandOff::kStageStarted, 0);
        Chain_HQ_Front(context.get(), 0, block.data(), &activity);
        Chain_HQ(context.get(), 0, block.data(), output.data(), &ready, output2.data(), &ready2, &activity);
        context->hand_off.Pass(0, StageHandOff::kStageFinished, 0);
        benchmark::DoNotOptimize(block.data());
    }
    const double audio_seconds = static_cast<double>(format.hop) / format.rate;
    state.counters["x_realtime"] = benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    context->ShutdownNormal();
    destroy_scratch_pool(pool);
}
BENCHMARK(BM_ChainFrames)->Unit(benchmark::kMicrosecond);

void BM_EngineInline(benchmark::State& state) {
    constexpr float kRate = 48000.0f;
    constexpr int32_t kFrames = 10 * 48000;
    std::vector<float> input(2 * kFrames);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-8000.0f, 8000.0f);
    for (float& s : input) s = noise(rng);

    ParSet ps;
    ps.framework = new FrameWork(nullptr);
    ps.chain_context = new ChainContext();
    ps.chain_context->BuildNormal(nullptr, 0, 0, nullptr, nullptr);
    ps.framework->chain_context.store(ps.chain_context, std::memory_order_release);
    ps.ConfigureRates(kRate);
    bool first = true;
    for (auto _ : state) {
        for (size_t i = 0; i < input.size(); ++i) {
            float s = input[i];
            const uint32_t channel = static_cast<uint32_t>(i & 1u);
            if (first) {
                ps.ProcessFrameEx(s, true, channel, kRate);
                first = false;
            } else {
                ps.ProcessFrame(s, channel, kRate);
            }
            benchmark::DoNotOptimize(s);
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineInline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
