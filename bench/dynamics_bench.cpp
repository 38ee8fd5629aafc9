// Processing speed of the wideband control modules (AGCs, bass pre-compressor,
// de-essers, bass protection, multiplex-power controller), one block at 48 kHz
// per iteration, set up as the chain sets them up. The argument is the block
// length in frames (4,096 and 1,024).
//
// The programme is stereo noise at -6 dBFS peak on the +-32768 scale that the
// modules work on, walked through a long stretch so that no two blocks are
// alike. The settings pick the busy path of each module (three AGC bands,
// de-esser and bass protection driven into limiting), so the figures are the
// block cost to plan for rather than the idle one.
//
// Counters:
//   xRealtime  frames processed per second / 48,000;
//   allocs     heap allocations per block inside the timed loop; a module that
//              allocates per block gets the label "ALLOCATES".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/dynamics/bass_protection.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/deesser.h"
#include "modules/dynamics/dualband_agc.h"
#include "modules/dynamics/final_agc.h"
#include "modules/dynamics/level_control_settings.h"
#include "modules/dynamics/precomp_bass.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr float kRate = 48000.0f;
constexpr int32_t kMaxFrames = 4096;
constexpr float kPeak = 16384.0f;  // -6 dBFS on the modules' +-32768 scale

// FFT set-up table, one FFT buffer pair, a scratch pool and a spectrum buffer:
// what a processing thread hands its modules.
struct DynRig {
    DynRig() {
        fft_setups_acquire();
        pool = create_scratch_pool();
        pair.block_of_memory = static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "bench"));
        pair.fft_work = static_cast<float*>(fft_work_alloc());
        spectrum = static_cast<float*>(aligned_calloc(static_cast<int32_t>(sizeof(float)) * 4 * (kMaxFrames + 16), "bench"));
    }
    ~DynRig() {
        aligned_free(spectrum);
        aligned_free(pair.fft_work);
        aligned_free(pair.block_of_memory);
        destroy_scratch_pool(pool);
        fft_setups_release();
    }
    DynRig(const DynRig&) = delete;
    DynRig& operator=(const DynRig&) = delete;

    BlockFormat Format(int32_t frames) const {
        BlockFormat f;
        f.length = frames;
        f.overlap = 0;
        f.overlap2 = 0;
        f.overlap_fraction = 0.0f;
        f.log2_size = bench_log2_ceil(frames);
        f.rate = kRate;
        f.hop = frames;
        f.half_overlapped = 0;
        f.analyzer = nullptr;  // analysis windows count as 1
        f.pool = pool;
        return f;
    }

    FftBufferPair pair{};
    ScratchPool* pool = nullptr;
    float* spectrum = nullptr;
};

// Prepares a module under the contract for the blocks of `info` (false: it
// refused the framing).
template <class M>
bool bench_prepare(M& module, const BlockFormat& info) {
    BlockSpec spec = block_spec_of(info);
    return module.PrepareFor(spec, ModuleServices{});
}

// About 5.5 s of interleaved stereo noise that the blocks walk through.
class DynNoise {
public:
    static constexpr int64_t kFrames = int64_t{1} << 18;

    explicit DynNoise(uint32_t seed) : data_(static_cast<size_t>(2 * kFrames)) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-kPeak, kPeak);
        for (float& s : data_) s = d(rng);
    }
    // The next `frames` pairs into `out`.
    void NextPairs(float* out, int32_t frames) {
        std::memcpy(out, Take(frames), sizeof(float) * 2 * static_cast<size_t>(frames));
    }
    // The left channel of the next `frames` pairs into `out`.
    void NextMono(float* out, int32_t frames) {
        const float* in = Take(frames);
        for (int32_t i = 0; i < frames; i++) out[i] = in[2 * i];
    }

private:
    const float* Take(int32_t frames) {
        if (position_ + frames > kFrames) position_ = 0;
        const float* p = data_.data() + 2 * position_;
        position_ += frames;
        return p;
    }
    std::vector<float> data_;
    int64_t position_ = 0;
};

// ---- Single-band final AGC (mono stage: the chain duplicates into pairs) ----

void BM_DynFinalAgcMono(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    DynRig rig;
    SinglebandFinalAgcSettings settings;
    settings.targetLevel = 10000.0f;
    settings.upSpeed = 0.0002f;
    settings.downSpeed = 0.01f;
    std::unique_ptr<FftDynamicsStage> stage(new FftDynamicsStage(&settings));
    const BlockFormat info = rig.Format(n);
    DynNoise feed(11);
    std::vector<float> mono(static_cast<size_t>(n)), pairs(2 * static_cast<size_t>(n));
    feed.NextMono(mono.data(), n);
    stage->ProcessMono(info, mono.data(), pairs.data(), n);
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextMono(mono.data(), n);
        stage->ProcessMono(info, mono.data(), pairs.data(), n);
        benchmark::DoNotOptimize(mono.data());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_DynFinalAgcMono)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- Dual-band AGC and the bass pre-compressor share the AGC settings ----

struct AgcSettings {
    AgcSettings() {
        emphasis.SetDefaults();
        level.SetDefaults();
        level.on = 1;
        level.amplification = 1.0f;
        level.threshold = 3000.0f;
        level.ratio = 1000.0f;
        level.window = 0.0f;
        s.attackSpeed12 = s.decaySpeed12 = s.attackSpeed3 = s.decaySpeed3 = 0.002f;
        s.bands = 3;
        s.lockStrength = 0.5f;
        s.highsMaxRelVolume = 1.5f;
        s.veryHighsMaxRelVolume = 1.5f;
    }
    EmphasisSettings emphasis;
    LevelControlSettings level;
    DualbandAgcSettings s;
};

void BM_DynDualbandAgc3(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    DynRig rig;
    AgcSettings as;
    std::unique_ptr<DualbandAgc> agc(new DualbandAgc());
    const BlockFormat info = rig.Format(n);
    ModuleServices services;
    services.pool = rig.pool;
    services.fft = &rig.pair;
    DualbandAgcParams params;
    params.record = as.s;
    params.level = {as.level.amplification, as.level.threshold, as.level.ratio, as.level.window,
                    as.level.itu1770_head, as.level.itu1770_bass};
    params.weighting = &as.emphasis;
    if (!agc->PrepareFor(block_spec_of(info), services)) state.SkipWithError("DualbandAgc refused the framing");
    agc->SetParams(params);
    agc->PresetGain(DualbandAgc::StartGain(as.level.threshold, 0.5f, 1.0f));
    float* in = claim_ss(rig.pool);
    float* out = claim_ss(rig.pool);
    DynNoise feed(12);
    feed.NextPairs(in, n);
    if (!agc->LevelPairs(services, in, out)) state.SkipWithError("DualbandAgc refused the block");
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextPairs(in, n);
        agc->LevelPairs(services, in, out);
        benchmark::DoNotOptimize(out);
    }
    watch.Finish(state, n);
    release_ss(rig.pool, out);
    release_ss(rig.pool, in);
}
BENCHMARK(BM_DynDualbandAgc3)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_DynPreCompBass(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    DynRig rig;
    AgcSettings as;
    PreCompBassSettings ps;
    ps.on = 1;
    ps.maxRelVolume = 0.5f;
    ps.upSpeed = 0.0002f;
    ps.downSpeed = 0.015f;
    std::unique_ptr<PreCompBass> pre(new PreCompBass());
    PreCompBassParams params;
    params.record = ps;
    params.level_reference = as.level.threshold;
    params.ratio = as.level.ratio;
    params.coupling = as.s.channelSeparation;
    params.db_style_ratio = as.s.ratioDbStyle;
    const BlockFormat info = rig.Format(n);
    const bool framed = bench_prepare(*pre, info);
    pre->SetParams(params);
    float* block = claim_ss(rig.pool);
    DynNoise feed(13);
    feed.NextPairs(block, n);
    if (!framed || !pre->ProcessPairs(&rig.pair, info, block))
        state.SkipWithError("PreCompBass::ProcessPairs refused the block");
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextPairs(block, n);
        pre->ProcessPairs(&rig.pair, info, block);
        benchmark::DoNotOptimize(block);
    }
    watch.Finish(state, n);
    release_ss(rig.pool, block);
}
BENCHMARK(BM_DynPreCompBass)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- De-essers ----

void BM_DynDeesser(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    DynRig rig;
    DeesserSettings settings;
    settings.limit = 16384.0f;  // well inside the noise's highs: the limiter works
    std::unique_ptr<Deesser> d(new Deesser());
    const BlockFormat info = rig.Format(n);
    const bool framed = bench_prepare(*d, info);
    d->SetParams({settings, 0.0f});
    std::vector<float> block(2 * static_cast<size_t>(n) + 2, 0.0f);
    DynNoise feed(14);
    feed.NextPairs(block.data(), n);
    if (!framed || !d->ProcessPairs(&rig.pair, info, block.data())) {
        state.SkipWithError("Deesser::ProcessPairs refused the block");
    }
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextPairs(block.data(), n);
        d->ProcessPairs(&rig.pair, info, block.data());
        benchmark::DoNotOptimize(block.data());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_DynDeesser)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_DynDeesserSlope(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    DynRig rig;
    EmphasisSettings emphasis;
    emphasis.SetDefaults();
    std::unique_ptr<EmphasisFilter> deemphasis(new EmphasisFilter(0, &emphasis));
    DeesserSlopeSettings settings;
    settings.slope = 0.5f;
    std::unique_ptr<DeesserSlope> slope(new DeesserSlope());
    const BlockFormat info = rig.Format(n);
    const bool framed = bench_prepare(*slope, info);
    slope->SetParams({settings, 16384.0f, 0.0f, deemphasis.get()});
    std::vector<float> block(2 * static_cast<size_t>(n) + 2, 0.0f);
    DynNoise feed(15);
    feed.NextPairs(block.data(), n);
    if (!framed || !slope->ProcessPairs(&rig.pair, info, block.data())) {
        state.SkipWithError("DeesserSlope::ProcessPairs refused the block");
    }
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextPairs(block.data(), n);
        slope->ProcessPairs(&rig.pair, info, block.data());
        benchmark::DoNotOptimize(block.data());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_DynDeesserSlope)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- Bass protection: two-step mode with the deep-bass boost, the longest path ----

void BM_DynBassProtection(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    DynRig rig;
    BassProtectionSettings settings;
    settings.enabled = 1;
    settings.clip_level = 20.0f;
    settings.two_steps = 1;
    settings.deep_bass_boost = 100.0f;
    std::unique_ptr<BassProtection> bp(new BassProtection());
    const BlockFormat info = rig.Format(n);
    BlockSpec spec;
    spec.rate = info.rate;
    spec.log2_size = bench_log2_ceil(n);
    spec.length = n;
    spec.channels = 2;
    bp->PrepareFor(spec, ModuleServices{});
    bp->SetParams(BassProtectionParams{settings, 0.0f});
    std::vector<float> in(2 * static_cast<size_t>(n) + 8, 0.0f), out(in.size(), 0.0f);
    DynNoise feed(16);
    feed.NextPairs(in.data(), n);
    bp->ProcessPairs(&rig.pair, info, rig.spectrum, in.data(), out.data());
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextPairs(in.data(), n);
        bp->ProcessPairs(&rig.pair, info, rig.spectrum, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_DynBassProtection)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- Multiplex-power controller: per block the collect side takes the
// block's pairs, then the "412-1" stage (Process) and the "412-2" stage
// (BlockStatistics) run on it; the timed figure is all three together ----

void BM_DynBs412(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    Bs412Settings settings;
    settings.collectedRate = kRate;
    settings.referenceLevel = bs412_reference_level(settings.targetLevel);
    std::unique_ptr<Bs412Controller> ctl(new Bs412Controller(&settings));
    ctl->SetReference(settings.referenceLevel);
    ctl->SetBlockSizeLog2(bench_log2_ceil(n));
    DynRig rig;
    const BlockFormat info = rig.Format(n);
    std::vector<float> pairs(2 * static_cast<size_t>(n), 0.0f);
    DynNoise feed(17);
    // A few seconds of history first, so the windows hold real sums.
    for (int32_t b = 0; b < 4 * static_cast<int32_t>(kRate) / n; b++) {
        feed.NextPairs(pairs.data(), n);
        for (int32_t i = 0; i < n; i++) ctl->AccumulateInputPower(pairs[2 * i], pairs[2 * i + 1]);
        ctl->LimitPairs(info, pairs.data());
        ctl->BlockStatistics(info, pairs.data());
    }
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextPairs(pairs.data(), n);
        for (int32_t i = 0; i < n; i++) ctl->AccumulateInputPower(pairs[2 * i], pairs[2 * i + 1]);
        ctl->LimitPairs(info, pairs.data());
        ctl->BlockStatistics(info, pairs.data());
        benchmark::DoNotOptimize(pairs.data());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_DynBs412)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
