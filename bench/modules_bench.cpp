// Processing speed of the single modules, one stereo block at 48 kHz per
// iteration, set up as their owners set them up. The argument is the block
// length in frames (4,096 and, where the module takes it, 1,024).
//
// Counters:
//   xRealtime  frames processed per second / 48,000 (the block length counts
//              as the frames of one block; the streaming band filter counts
//              the new frames of a call);
//   allocs     heap allocations per block inside the timed loop (malloc and
//              friends, which operator new and aligned_malloc go through);
//              a module that allocates per block gets the label "ALLOCATES".
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_filter.h"
#include "dsp/filters/equalizer.h"
#include "dsp/filters/peq_state.h"
#include "dsp/filters/sample_block_fft.h"
#include "modules/phase/impulse_history.h"
#include "modules/phase/phase_eq_design.h"
#include "modules/phase/phase_equalizer.h"
#include "modules/phase/phase_rotator.h"
#include "modules/restoration/fm_hiss.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

// Heap allocations are counted by alloc_counter.cpp, shared by every bench file.

namespace {

constexpr float kRate = 48000.0f;
constexpr int32_t kStride = 4224;  // floats between two channel buffers

// The process-wide FFT set-up table and one FFT buffer pair.
struct FftRig {
    FftRig() {
        fft_setups_acquire();
        pair.block_of_memory = static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "bench"));
        pair.fft_work = static_cast<float*>(fft_work_alloc());
    }
    ~FftRig() {
        aligned_free(pair.block_of_memory);
        aligned_free(pair.fft_work);
        fft_setups_release();
    }
    FftBufferPair pair{};
};

struct PoolDeleter {
    void operator()(ScratchPool* p) const { destroy_scratch_pool(p); }
};
using PoolPtr = std::unique_ptr<ScratchPool, PoolDeleter>;

// A long stretch of stereo noise that the blocks walk through, so that no
// module sees the same block twice in a row: a repeating block would let the
// branch predictor learn data-dependent branches (sorts, searches) and flatter
// them. About 5.5 s at 48 kHz, far beyond any block.
class NoiseFeed {
public:
    static constexpr int64_t kFrames = int64_t{1} << 18;

    explicit NoiseFeed(uint32_t seed) : data_(static_cast<size_t>(2 * kFrames)) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        for (float& s : data_) s = d(rng);
    }
    // The next `frames` frames, interleaved.
    void NextInterleaved(float* out, int32_t frames) {
        std::memcpy(out, Take(frames), sizeof(float) * 2 * static_cast<size_t>(frames));
    }
    // The next `frames` frames as two channel buffers kStride floats apart.
    void NextChannels(float* out, int32_t frames) {
        const float* in = Take(frames);
        for (int32_t i = 0; i < frames; i++) {
            out[i] = in[2 * i];
            out[kStride + i] = in[2 * i + 1];
        }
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

BlockFormat block_format(int32_t length, int32_t overlap, BlockAnalyzer* analyzer, ScratchPool* pool) {
    BlockFormat f;
    f.length = length;
    f.overlap = overlap;
    f.overlap2 = overlap;
    f.log2_size = bench_log2_ceil(length);
    f.rate = kRate;
    f.hop = length - overlap;
    f.half_overlapped = 2 * overlap > length ? 1 : 0;
    f.overlap_fraction = 2.0f * static_cast<float>(overlap) / static_cast<float>(length);
    f.analyzer = analyzer;
    f.pool = pool;
    return f;
}

// The two-channel framing of `f` as a module under the contract is prepared for.
BlockSpec spec_of(const BlockFormat& f) {
    return block_spec_of(f);
}

// The services a block of `f` brings: its pool and analysis, and `fft`.
ModuleServices services_of(const BlockFormat& f, const FftBufferPair* fft) {
    ModuleServices services;
    services.pool = f.pool;
    services.fft = fft;
    services.analysis = static_cast<const BlockAnalyzer*>(f.analyzer);
    return services;
}

// ---- BandFilter ----

void BM_ModuleBandFilterBlock(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    FftRig rig;
    std::unique_ptr<BandFilter> f(new BandFilter(0));
    f->rate = kRate;
    f->SetBlockSize(bench_log2_ceil(n), 0, 8);
    f->params->high_freq = 15000.0f;
    f->params->low_enable = 1;
    f->params->low_freq = 30.0f;
    NoiseFeed feed(1);
    std::vector<float> ch(2 * kStride, 0.0f);
    feed.NextChannels(ch.data(), n);
    uint8_t toggle = 0;
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextChannels(ch.data(), n);
        f->ProcessBlock(&rig.pair, ch.data(), 2, &toggle);
        benchmark::DoNotOptimize(ch.data());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_ModuleBandFilterBlock)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Streaming path: frames of 2n with hop n, so one call takes n new frames.
void BM_ModuleBandFilterStream(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const int32_t log2n = bench_log2_ceil(2 * n);
    FftRig rig;
    std::unique_ptr<BandFilter> f(new BandFilter(log2n));
    f->rate = kRate;
    f->SetBlockSize(log2n, 0, 8);
    f->params->high_freq = 15000.0f;
    f->AttachFftBuffers(&rig.pair);
    const int32_t per = f->size - f->overlap;
    NoiseFeed feed(2);
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextInterleaved(f->input_buffer, per);
        const int32_t start = f->Process();
        benchmark::DoNotOptimize(start);
        benchmark::DoNotOptimize(f->ring);
    }
    watch.Finish(state, per);
}
BENCHMARK(BM_ModuleBandFilterStream)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- emphasis filters ----

// The owner's per-block use: Process (design cache check), then the response
// applied to each channel.
void BM_ModuleEmphasis(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    FftRig rig;
    EmphasisSettings settings;
    settings.SetDefaults();
    std::unique_ptr<EmphasisFilter> f(new EmphasisFilter(1, &settings));
    f->rate = kRate;
    f->SetFftSize(bench_log2_ceil(n));
    f->Process(nullptr);
    NoiseFeed feed(3);
    std::vector<float> ch(2 * kStride, 0.0f);
    feed.NextChannels(ch.data(), n);
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextChannels(ch.data(), n);
        f->SetFftSize(bench_log2_ceil(n));
        benchmark::DoNotOptimize(f->Process(nullptr));
        f->ApplyToChannel(ch.data());
        f->ApplyToChannel(ch.data() + kStride);
        benchmark::DoNotOptimize(ch.data());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_ModuleEmphasis)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- SampleBlockFft ----

// Two objects (left, right), frame N = the argument, N samples pushed into
// each per block.
void BM_ModuleSampleBlockFft(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    FftRig rig;
    std::unique_ptr<SampleBlockFft> f[2];
    for (auto& p : f) {
        p.reset(new SampleBlockFft());
        p->SetFrameSize(bench_log2_ceil(n));
        p->FillSineWindow();
        p->low_edge = 40.0f;
        p->high_edge = 15000.0f;
        p->edge_rate = kRate;
        p->ClearState();
    }
    NoiseFeed feed(4);
    std::vector<float> in(2 * static_cast<size_t>(n));
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextInterleaved(in.data(), n);
        float acc = 0.0f;
        for (int32_t i = 0; i < n; i++) {
            acc += f[0]->PushSample(in[2 * i]);
            acc += f[1]->PushSample(in[2 * i + 1]);
        }
        benchmark::DoNotOptimize(acc);
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_ModuleSampleBlockFft)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- Equalizer ----

void BM_ModuleEqualizer(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    FftRig rig;
    PeqState curve;
    curve.Init();
    curve.own_params.enabled = 1;
    curve.own_params.gain[2] = 6.0f;
    curve.own_params.freq[2] = 1000.0f;
    curve.own_params.width[2] = 1.0f;
    std::unique_ptr<Equalizer> eq(new Equalizer(&curve, false, 0));
    BlockFormat block;
    block.log2_size = bench_log2_ceil(n);
    block.rate = kRate;
    NoiseFeed feed(5);
    std::vector<float> ch(2 * kStride, 0.0f);
    feed.NextChannels(ch.data(), n);
    uint8_t toggle = 0;
    eq->Process(&rig.pair, &block, ch.data(), 2, &toggle);  // designs the table
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextChannels(ch.data(), n);
        eq->Process(&rig.pair, &block, ch.data(), 2, &toggle);
        benchmark::DoNotOptimize(ch.data());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_ModuleEqualizer)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- BlockAnalyzer ----

// A rebuild on every block: the overlap alternates between two values.
void BM_ModuleBlockAnalyzerRebuild(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    BlockAnalyzer a;
    if (!a.Init()) {
        state.SkipWithError("Init failed");
        return;
    }
    const BlockFormat f1 = block_format(n, n / 4, &a, nullptr);
    const BlockFormat f2 = block_format(n, n / 2, &a, nullptr);
    bool flip = false;
    AllocWatch watch;
    for (auto _ : state) {
        a.Process(flip ? f1 : f2, 0);
        flip = !flip;
        benchmark::DoNotOptimize(a.windowSum);
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_ModuleBlockAnalyzerRebuild)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_ModuleBlockAnalyzerCached(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    BlockAnalyzer a;
    if (!a.Init()) {
        state.SkipWithError("Init failed");
        return;
    }
    const BlockFormat f = block_format(n, n / 4, &a, nullptr);
    a.Process(f, 0);
    AllocWatch watch;
    for (auto _ : state) {
        a.Process(f, 0);
        benchmark::DoNotOptimize(a.windowSum);
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_ModuleBlockAnalyzerCached)->Arg(4096)->Arg(1024)->Unit(benchmark::kNanosecond);

// ---- phase rotation ----

void set_rotator(PhaseRotatorSettings& s) {
    s.enabled = 1;
    s.startFrequency = 150.0f;
    s.startSpeed = 300.0f;
    s.smoothness = 0.95f;
    s.rotations = 2.0f;
}

void BM_ModulePhaseRotator(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    FftRig rig;
    PhaseRotatorSettings settings;
    set_rotator(settings);
    // As the chain's stage runs it: the record handed over with each block.
    std::unique_ptr<PhaseRotator> rot(new PhaseRotator());
    BlockSpec spec;
    spec.rate = kRate;
    spec.log2_size = bench_log2_ceil(n);
    spec.length = n;
    spec.overlap = n / 4;
    spec.channels = 2;
    ModuleServices services;
    services.fft = &rig.pair;
    rot->PrepareFor(spec, services);
    NoiseFeed feed(6);
    std::vector<float> ch(2 * kStride, 0.0f);
    feed.NextChannels(ch.data(), n);
    StereoBlock block(ch.data(), 2, n, 0, &services);
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextChannels(ch.data(), n);
        rot->SetParams(settings);
        rot->Process(block);
        benchmark::DoNotOptimize(ch.data());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_ModulePhaseRotator)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Low-latency rotation: block overlap of a quarter, taps at their defaults.
void BM_ModuleImpulseHistory(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    FftRig rig;
    PoolPtr pool(create_scratch_pool());
    BlockAnalyzer analyzer;
    if (!pool || !analyzer.Init()) {
        state.SkipWithError("set-up failed");
        return;
    }
    PhaseRotatorSettings rs;
    set_rotator(rs);
    const ImpulseHistoryParams params{ImpulseHistorySettings{}, rs};
    std::unique_ptr<ImpulseHistory> h(new ImpulseHistory());
    const BlockFormat f = block_format(n, n / 4, &analyzer, pool.get());
    analyzer.Process(f, 0);
    const ModuleServices services = services_of(f, &rig.pair);
    NoiseFeed feed(7);
    std::vector<float> ch(2 * kStride, 0.0f);
    feed.NextChannels(ch.data(), n);
    StereoBlock block(ch.data(), 2, n, 0, &services);
    h->PrepareFor(spec_of(f), services);
    h->SetParams(params);  // builds the taps
    h->Process(block);
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextChannels(ch.data(), n);
        // Handed its record at every block, as the chain does.
        h->SetParams(params);
        h->Process(block);
        benchmark::DoNotOptimize(ch.data());
    }
    watch.Finish(state, n);
    if (h->Rebuilt()) state.SetLabel("rebuilt in the loop");
}
BENCHMARK(BM_ModuleImpulseHistory)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- PhaseEqualizer (block path) ----

void BM_ModulePhaseEqualizer(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    FftRig rig;
    PoolPtr pool(create_scratch_pool());
    BlockAnalyzer analyzer;
    if (!pool || !analyzer.Init()) {
        state.SkipWithError("set-up failed");
        return;
    }
    PhaseEqualizerParams params;
    params.parametric = 1;
    params.bands.mode = 1;
    params.bands.gain[0] = 4.0f;
    params.bands.freq[0] = 1000.0f;
    std::vector<float> work(1 << 17);
    FftBufferPair pair{nullptr, work.data()};
    PhaseEqualizer* eq = new PhaseEqualizer();
    const BlockFormat f = block_format(n, n / 4, &analyzer, pool.get());
    analyzer.Process(f, 0);
    const ModuleServices services = services_of(f, &pair);
    eq->PrepareFor(spec_of(f), services);
    eq->SetParams(params);
    NoiseFeed feed(8);
    std::vector<float> ch(2 * kStride, 0.0f);
    feed.NextChannels(ch.data(), n);
    StereoBlock block(ch.data(), 2, n, 0, &services);
    // Past the kernel build and the dry blocks that follow it.
    for (int32_t i = 0; i < 8; i++) eq->Process(block);
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextChannels(ch.data(), n);
        eq->Process(block);
        benchmark::DoNotOptimize(ch.data());
    }
    watch.Finish(state, n);
    state.counters["taps"] = eq->DesignTaps();
    delete eq;
}
BENCHMARK(BM_ModulePhaseEqualizer)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- FmHiss ----

// Blocks of 4,096 and 1,024 frames are both streamed through 1,024-point
// frames (hop 512).
void BM_ModuleFmHiss(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    FftRig rig;
    PoolPtr pool(create_scratch_pool());
    FmHissSettings settings;
    settings.on = 1;
    std::unique_ptr<FmHiss> m(new FmHiss());
    if (m) m->SetParams(settings);
    if (!pool || !m->ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    BlockFormat f = block_format(n, 0, nullptr, pool.get());
    NoiseFeed feed(9);
    std::vector<float> block(2 * static_cast<size_t>(n));
    for (int32_t i = 0; i < 4; i++) {
        feed.NextInterleaved(block.data(), n);
        m->ProcessInterleaved(f, block.data());
    }
    AllocWatch watch;
    for (auto _ : state) {
        feed.NextInterleaved(block.data(), n);
        m->ProcessInterleaved(f, block.data());
        benchmark::DoNotOptimize(block.data());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_ModuleFmHiss)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
