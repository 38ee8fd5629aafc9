// Processing speed of the stereo modules and the output hard limit, one stereo
// block at 48 kHz per iteration, set up as the chain sets them up: block
// formats framed by a real BlockAnalyzer (overlap a quarter of the block), a
// scratch pool, the FFT set-up table and one FFT buffer pair. The argument is
// the block length in frames (4,096 and 1,024).
//
// The blocks walk through about 5.5 s of noise-like stereo programme in
// sample units (full scale 32,768), advancing by the hop of the framing as the
// chain does, so that the stateful modules see a continuous stream.
//
// Counters, as in modules_bench.cpp:
//   xRealtime  block length x blocks per second / 48,000;
//   allocs     heap allocations per block inside the timed loop; a module
//              that allocates per block gets the label "ALLOCATES".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
#include "modules/limiting/hard_limit.h"
#include "modules/stereo/reverb_protection.h"
#include "modules/stereo/stereo_delay.h"
#include "modules/stereo/stereo_image.h"
#include "modules/stereo/stereo_matrix_settings.h"
#include "modules/stereo/stereo_reverb.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr float kRate = 48000.0f;
constexpr int32_t kStride = 4224;  // floats between two channel buffers
constexpr float kFullScale = 32768.0f;

// Everything a block call needs besides the module: the FFT set-up table, one
// FFT buffer pair, a scratch pool, the block analysis and the channel buffers.
class Rig {
public:
    explicit Rig(int32_t n) : channels(2 * kStride + 64, 0.0f) {
        fft_setups_acquire();
        pair.block_of_memory = static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "bench"));
        pair.fft_work = static_cast<float*>(fft_work_alloc());
        pool = create_scratch_pool();
        ok = pool != nullptr && pair.block_of_memory != nullptr && pair.fft_work != nullptr &&
             analyzer.Init();
        const int32_t overlap = n / 4;
        format.length = n;
        format.overlap = overlap;
        format.overlap2 = overlap;
        format.log2_size = bench_log2_ceil(n);
        format.rate = kRate;
        format.hop = n - overlap;
        format.half_overlapped = 0;
        format.overlap_fraction = 2.0f * static_cast<float>(overlap) / static_cast<float>(n);
        format.analyzer = &analyzer;
        format.pool = pool;
        if (ok) analyzer.Process(format, 0);
    }
    ~Rig() {
        if (pool != nullptr) destroy_scratch_pool(pool);
        aligned_free(pair.block_of_memory);
        aligned_free(pair.fft_work);
        fft_setups_release();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    float* left() { return channels.data(); }

    // The rig's framing and services as the chain's stage body hands them to
    // a module under the module contract (the tables brought by the block).
    BlockSpec Spec() const {
        return block_spec_of(format);
    }
    ModuleServices Services() const {
        ModuleServices services;
        services.pool = format.pool;
        services.fft = &pair;
        services.windows = analyzer.Windows();
        return services;
    }

    FftBufferPair pair{};
    ScratchPool* pool = nullptr;
    BlockAnalyzer analyzer;
    BlockFormat format;
    std::vector<float> channels;
    bool ok = false;
};

// About 5.5 s of noise-like stereo programme: a mid of pink-tilted noise plus
// a weaker independent side, under a slow level envelope (0.25 .. 1) so that
// the level-following parts of the modules move. Peaks near -3 dBFS.
class ProgrammeFeed {
public:
    static constexpr int64_t kFrames = int64_t{1} << 18;

    explicit ProgrammeFeed(uint32_t seed) : left_(kFrames), right_(kFrames) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> g(0.0f, 1.0f);
        float low = 0.0f;
        float side_low = 0.0f;
        float peak = 0.0f;
        for (int64_t i = 0; i < kFrames; i++) {
            low = 0.98f * low + 0.2f * g(rng);
            side_low = 0.9f * side_low + 0.3f * g(rng);
            const float mid = low + 0.3f * g(rng);
            const float side = 0.4f * (side_low + 0.3f * g(rng));
            const float t = static_cast<float>(i) / kRate;
            const float envelope = 0.625f + 0.375f * std::sin(2.0f * 3.14159265f * 0.7f * t) *
                                                std::sin(2.0f * 3.14159265f * 3.1f * t);
            left_[i] = envelope * (mid + side);
            right_[i] = envelope * (mid - side);
            peak = std::max(peak, std::max(std::fabs(left_[i]), std::fabs(right_[i])));
        }
        const float scale = 0.7f * kFullScale / peak;
        for (int64_t i = 0; i < kFrames; i++) {
            left_[i] *= scale;
            right_[i] *= scale;
        }
    }

    // The next block of `frames` frames into two channel buffers kStride
    // floats apart; the block after it starts `advance` frames later.
    void Next(float* out, int32_t frames, int32_t advance) {
        if (position_ + frames > kFrames) position_ = 0;
        std::memcpy(out, left_.data() + position_, sizeof(float) * frames);
        std::memcpy(out + kStride, right_.data() + position_, sizeof(float) * frames);
        position_ += advance;
    }

private:
    std::vector<float> left_;
    std::vector<float> right_;
    int64_t position_ = 0;
};

// Untimed blocks before the loop: tables, kernels and detectors settle.
constexpr int32_t kWarmBlocks = 8;

// ---- StereoImage ----

// Mode 0 (stereo) with the width setting changed every 16 blocks between
// wider (separation 1.4, phase 1.2) and narrower (0.7, 0.8), so that the
// per-bin table rebuilds are part of the measure; mode 2 (multipath) with its
// defaults; azimuth: mode 0 defaults with the azimuth correction on.
enum class ImageJob { kStereoWidth, kMultipath, kAzimuth };

void run_stereo_image(benchmark::State& state, ImageJob job) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    Rig rig(n);
    StereoMatrixSettings st;
    st.mode = job == ImageJob::kMultipath ? 2 : 0;
    st.UpdateMatrix();
    st.active = 1;
    if (job == ImageJob::kAzimuth) st.azimuth_on = 1;
    std::unique_ptr<StereoImage> image(new StereoImage());
    if (!rig.ok || !image->ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto set_width = [&](int64_t block) {
        if (job != ImageJob::kStereoWidth) return;
        const bool wide = (block / 16) % 2 == 0;
        st.separation_multiplier = wide ? 1.4f : 0.7f;
        st.phase_multiplier = wide ? 1.2f : 0.8f;
    };
    // As the chain's stage runs it: the record handed over with each block.
    const ModuleServices services = rig.Services();
    if (!image->PrepareFor(rig.Spec(), services)) {
        state.SkipWithError("the framing was refused");
        return;
    }
    uint8_t toggle = 0;
    auto run = [&] {
        StereoImageParams params;
        params.matrix = st;
        image->SetParams(params);
        StereoBlock view(rig.left(), 2, n, toggle, &services);
        image->Process(view);
        toggle = view.order();
    };
    ProgrammeFeed feed(21);
    int64_t block = 0;
    for (int32_t i = 0; i < kWarmBlocks; i++, block++) {
        set_width(block);
        feed.Next(rig.left(), n, rig.format.hop);
        run();
    }
    AllocWatch watch;
    for (auto _ : state) {
        set_width(block++);
        feed.Next(rig.left(), n, rig.format.hop);
        run();
        benchmark::DoNotOptimize(rig.left());
    }
    watch.Finish(state, n);
    if (job == ImageJob::kAzimuth) state.counters["candidates"] = image->Azimuth().candidate_count();
}

void BM_StereoImageWidth(benchmark::State& state) { run_stereo_image(state, ImageJob::kStereoWidth); }
BENCHMARK(BM_StereoImageWidth)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_StereoImageMultipath(benchmark::State& state) { run_stereo_image(state, ImageJob::kMultipath); }
BENCHMARK(BM_StereoImageMultipath)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_StereoAzimuth(benchmark::State& state) { run_stereo_image(state, ImageJob::kAzimuth); }
BENCHMARK(BM_StereoAzimuth)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- ExcessiveReverbProtection ----

void BM_StereoReverbProtection(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    Rig rig(n);
    ExcessiveReverbProtectionParams params;
    params.protection.enabled = 1;
    std::unique_ptr<ExcessiveReverbProtection> m(new ExcessiveReverbProtection());
    if (!rig.ok || !m->Ready()) {
        state.SkipWithError("set-up failed");
        return;
    }
    // Band ceilings and speeds as the chain fills them.
    const float ceilings[6] = {0.0f, 13560.0f, 14410.0f, 13900.0f, 8980.0f, 3390.0f};
    for (int32_t k = 1; k <= kReverbProtectionBands; k++) {
        params.bands.ceiling[k] = ceilings[k];
        params.bands.upspeed[k] = 0.00005f;
        params.bands.downspeed[k] = 0.0004f;
    }
    // As the chain's stage runs it: the record handed over with each block,
    // the tables brought by the block.
    const ModuleServices services = rig.Services();
    if (!m->PrepareFor(rig.Spec(), services)) {
        state.SkipWithError("the framing was refused");
        return;
    }
    auto run = [&] {
        m->SetParams(params);
        StereoBlock block(rig.left(), 2, n, 0, &services);
        m->Process(block);
    };
    ProgrammeFeed feed(22);
    for (int32_t i = 0; i < kWarmBlocks; i++) {
        feed.Next(rig.left(), n, rig.format.hop);
        run();
    }
    AllocWatch watch;
    for (auto _ : state) {
        feed.Next(rig.left(), n, rig.format.hop);
        run();
        benchmark::DoNotOptimize(rig.left());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_StereoReverbProtection)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- StereoDelay ----

void BM_StereoDelay(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    Rig rig(n);
    StereoDelaySettings settings;
    settings.enabled = 1;
    std::unique_ptr<StereoDelay> d(new StereoDelay());
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    // As the chain's stage runs it: the record handed over with each block,
    // the tables brought by the block.
    const ModuleServices services = rig.Services();
    if (!d->PrepareFor(rig.Spec(), services)) {
        state.SkipWithError("the framing was refused");
        return;
    }
    auto run = [&] {
        d->SetParams(settings);
        StereoBlock block(rig.left(), 2, n, 0, &services);
        d->Process(block);
    };
    ProgrammeFeed feed(23);
    for (int32_t i = 0; i < kWarmBlocks; i++) {
        feed.Next(rig.left(), n, rig.format.hop);
        run();
    }
    AllocWatch watch;
    for (auto _ : state) {
        feed.Next(rig.left(), n, rig.format.hop);
        run();
        benchmark::DoNotOptimize(rig.left());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_StereoDelay)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// ---- StereoReverb ----

// The default room (15 x 10 x 2.5 m), built whole before the loop; the timed
// loop is the convolution, the equaliser and the mix, with the record handed
// over with each block as the chain's stage does.
void BM_StereoReverb(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    Rig rig(n);
    StereoReverbParams params;
    params.record.on = 1;
    params.record.collect_immediately = 1;
    params.equalizer.on = 1;
    params.equalizer.parametric = 1;
    params.equalizer.bands.gain[0] = 3.0f;
    params.equalizer.bands.freq[0] = 2000.0f;
    std::unique_ptr<StereoReverb> rv(new StereoReverb());
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const ModuleServices services = rig.Services();
    if (!rv->PrepareFor(rig.Spec(), services)) {
        state.SkipWithError("the framing was refused");
        return;
    }
    auto run = [&] {
        rv->SetParams(params);
        StereoBlock block(rig.left(), 2, n, 0, &services);
        rv->Process(block);
    };
    ProgrammeFeed feed(24);
    for (int32_t i = 0; i < kWarmBlocks; i++) {
        feed.Next(rig.left(), n, rig.format.hop);
        run();
    }
    const int32_t restarts = rv->Restarts();
    AllocWatch watch;
    for (auto _ : state) {
        feed.Next(rig.left(), n, rig.format.hop);
        run();
        benchmark::DoNotOptimize(rig.left());
    }
    watch.Finish(state, n);
    if (rv->Restarts() != restarts || rv->BlocksRemaining() != 0) state.SetLabel("room rebuilt in the loop");
}
BENCHMARK(BM_StereoReverb)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The room build on its own: one whole image-source build of the default room
// per iteration (the wall reflectiveness alternates to force a restart).
void BM_StereoReverbRoomBuild(benchmark::State& state) {
    fft_setups_acquire();
    StereoReverbParams params;
    params.record.collect_immediately = 1;
    std::unique_ptr<StereoReverb> rv(new StereoReverb());
    BlockSpec spec;
    spec.rate = kRate;
    spec.log2_size = 12;
    spec.length = 4096;
    spec.overlap = 1024;
    spec.channels = 2;
    rv->PrepareFor(spec, ModuleServices{});
    bool flip = false;
    const uint64_t start = bench_allocation_count();
    for (auto _ : state) {
        params.record.wall_reflectiveness = flip ? 0.7f : 0.69f;
        flip = !flip;
        rv->SetParams(params);
        rv->StepRoomBuild();
        benchmark::DoNotOptimize(rv->Response());
    }
    const double builds = static_cast<double>(state.iterations());
    const uint64_t used = bench_allocation_count() - start;
    state.counters["allocs"] = builds > 0 ? static_cast<double>(used) / builds : 0.0;
    state.counters["image_blocks"] = rv->BlockCount();
    if (used != 0) state.SetLabel("ALLOCATES");
    rv.reset();
    fft_setups_release();
}
BENCHMARK(BM_StereoReverbRoomBuild)->Unit(benchmark::kMillisecond);

// ---- HardLimit ----

// Normal mode with 4x peak detection (the resampler as the chain gives it),
// ceilings at -6 dBFS so that the louder passages are limited.
void BM_HardLimit(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    Rig rig(n);
    std::unique_ptr<HardLimit> limiter(new HardLimit());
    std::unique_ptr<BandFilter> resampler(new BandFilter(-14, 0, 1));
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    ModuleServices services;
    services.pool = rig.format.pool;
    services.fft = &rig.pair;
    services.analysis = static_cast<const BlockAnalyzer*>(rig.format.analyzer);
    services.windows = services.analysis ? services.analysis->Windows() : nullptr;
    services.resampler = resampler.get();
    if (!limiter->PrepareFor(rig.Spec(), services)) {
        state.SkipWithError("prepare failed");
        return;
    }
    HardLimitParams params;
    params.positive_ceiling = 0.5f;
    params.negative_ceiling = 0.5f;
    params.oversampled_detection = 1;
    ProgrammeFeed feed(25);
    uint8_t order = 0;
    auto run = [&] {
        feed.Next(rig.left(), n, rig.format.hop);
        limiter->SetParams(params);
        StereoBlock block(rig.left(), 2, n, order, &services);
        limiter->Process(block);
        order = block.order();
    };
    for (int32_t i = 0; i < kWarmBlocks; i++) run();
    AllocWatch watch;
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(rig.left());
    }
    watch.Finish(state, n);
}
BENCHMARK(BM_HardLimit)->Arg(4096)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
