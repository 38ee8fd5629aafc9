// Processing speed of the final clipper stage on its per-channel road: one
// stereo block of 4,096 or 2,048 frames at 48 kHz per iteration, default settings
// (default quality), the channels one after the other on the calling thread,
// a scratch pool, the FFT set-up table and two FFT buffer pairs.
//
// The blocks walk through about 5.5 s of noise-like programme driven 6 dB over
// the ceiling, advancing by half a block as the chain's framing does.
//
// Counters:
//   xRealtime  hop x blocks per second / 48,000 (new samples per second of
//              processing over the sample rate);
//   allocs     heap allocations per block inside the timed loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "bench_thread_jobs.h"
#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/mpx/nimbrel_feed.h"
#include "runtime/scratch_pool.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using ClipThreadJobs = BenchThreadJobs;

void BM_ClipperStage48k(benchmark::State& state) {
    fft_setups_acquire();
    const int32_t kOrder = static_cast<int32_t>(state.range(0)), kN = 1 << kOrder, kHop = kN / 2;
    constexpr int32_t kStride = kBlockChannelStride;
    const float rate = 48000.0f;
    ClipperSettings settings;
    settings.SetDefaults();
    ScratchPool* pool = create_scratch_pool();
    std::vector<float> env(kN, 1.0f), weights(kN, 1.0f), gain(kN, 1.0f);
    ClipBufferRecord buffers;
    buffers.env_buf = buffers.env_own = env.data();
    buffers.overlap_weight = buffers.chunk_weight = buffers.aux_weight = weights.data();
    buffers.group_out_weight = weights.data();
    buffers.level_gain = gain.data();
    ClipBlock block;
    block.order = kOrder;
    block.sample_rate = rate;
    block.buffers = &buffers;
    block.pool = pool;
    block.hop = kHop;
    std::vector<float> work0(131072), work1(131072);
    FftBufferPair pairs[2] = {{nullptr, work0.data()}, {nullptr, work1.data()}};
    Clip2ChStage* stage = Clip2ChStage::Create(&settings, 40, true, false, nullptr, 0);
    // Two-channel road (range 1 bit 0), with the channel-thread split (bit 1).
    const bool two_channel = (state.range(1) & 1) != 0;
    const bool split = (state.range(1) & 2) != 0;
    ClipStageParams params;
    params.settings = settings;
    params.distortion_curve = &settings.distortion_per;
    params.threaded = split;
    // The stereo difference limiter after the per-channel road (bit 2) and
    // the mask byte (bit 3: the RF-mask passes of the two-channel road).
    params.difference_limit_on = (state.range(1) & 4) != 0;
    const bool mask = (state.range(1) & 8) != 0;
    ClipThreadJobs jobs;
    NimbrelFeedModule feed(nullptr);
    feed.SetFftSize(kOrder + 2);
    feed.rate = 4.0f * rate;

    // Programme: filtered noise, 6 dB over the ceiling at its peaks.
    const int32_t total = static_cast<int32_t>(5.5f * rate);
    std::vector<float> prog(2 * total);
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    float a = 0.0f, b = 0.0f, peak = 0.0f;
    for (int32_t i = 0; i < total; i++) {
        a = 0.97f * a + nd(rng);
        b = 0.97f * b + nd(rng);
        prog[2 * i] = a + 0.3f * nd(rng);
        prog[2 * i + 1] = 0.6f * a + 0.4f * b;
        peak = std::max({peak, std::fabs(prog[2 * i]), std::fabs(prog[2 * i + 1])});
    }
    const float scale = 2.0f * 32768.0f / peak;
    std::vector<float> input(2 * kStride), output(2 * kStride), spectrum(2 * kStride);
    ClipCall call;
    call.fft_buffers = pairs;
    call.block = &block;
    call.spectrum = spectrum.data();
    call.input = input.data();
    call.level_input = input.data();
    call.output = output.data();
    call.channel_count = 2;
    params.reduced_ceiling = mask;
    if (two_channel) {
        params.two_channel_request = true;
        params.feed = &feed;
        if (split) call.channel_jobs = &jobs;
    }

    int32_t pos = 0;
    // Each block takes the record, as the chain hands it over.
    stage->SetParams(params);
    stage->ProcessCall(call);  // first block: caches and tables
    AllocWatch watch;
    for (auto _ : state) {
        if (pos + kN > total) pos = 0;
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < kN; i++) input[c * kStride + i] = scale * prog[2 * (pos + i) + c];
        stage->SetParams(params);
        stage->ProcessCall(call);
        benchmark::DoNotOptimize(output.data());
        pos += kHop;
    }
    watch.Finish(state, kHop, rate);
    delete stage;
    destroy_scratch_pool(pool);
    fft_setups_release();
}
// Args: block order; 0 per-channel road, 1 two-channel road inline, 3 two-channel
// road with the channel-thread split, 4 per-channel road with the difference
// limiter, 9 two-channel road inline with the RF-mask passes.
BENCHMARK(BM_ClipperStage48k)
    ->Args({12, 0})
    ->Args({11, 0})
    ->Args({11, 1})
    ->Args({11, 3})
    ->Args({11, 4})
    ->Args({11, 9})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
