// Speed of the five-band multiband compressor with its default settings,
// 48 kHz stereo, in the chain's default framing (4,096-sample blocks, half
// overlapped, so each block advances 2,048 frames), with all band work on the
// processing thread (Inline) and with channel 1 on a channel thread (Threaded).
//
// The programme comes from KV_MB_INPUT when set: raw interleaved stereo
// 16-bit little-endian frames at 48 kHz (bench/compare_mcompand.sh writes it
// with sox); otherwise 20 s of slowly swaying filtered noise made here. The
// blocks walk through the programme and wrap at its end.
//
// Counters:
//   ns_per_sample  wall time per new stereo frame (per hop), in nanoseconds;
//   xRealtime      new frames processed per second / 48,000;
//   allocs         heap allocations per block inside the timed loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bench_thread_jobs.h"
#include "engine/block_format.h"
#include "dsp/fft/fft_setups.h"
#include "modules/dynamics/multiband_compressor.h"
#include "modules/dynamics/multiband_module.h"
#include "modules/dynamics/multiband_settings.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr float kFs = 48000.0f;
constexpr int32_t kBands = 5;

using ThreadJobs = BenchThreadJobs;

// Interleaved stereo programme in the processor's 16-bit sample scale.
const std::vector<float>& Programme() {
    static const std::vector<float> prog = [] {
        std::vector<float> x;
        if (const char* path = std::getenv("KV_MB_INPUT")) {
            if (FILE* f = std::fopen(path, "rb")) {
                if (std::fseek(f, 0, SEEK_END) == 0) {
                    const long bytes = std::ftell(f);
                    if (bytes > 0) x.reserve(static_cast<size_t>(bytes) / sizeof(int16_t));
                    std::rewind(f);
                }
                std::vector<int16_t> raw(1 << 16);
                size_t got;
                while ((got = std::fread(raw.data(), sizeof(int16_t), raw.size(), f)) > 0)
                    for (size_t i = 0; i < got; i++) x.push_back(static_cast<float>(raw[i]));
                std::fclose(f);
            }
            x.resize(x.size() & ~size_t{1});
        }
        if (x.size() < 2 * 8192) {
            x.assign(2 * 20 * static_cast<size_t>(kFs), 0.0f);
            std::mt19937 rng(11);
            std::normal_distribution<float> white(0.0f, 1.0f);
            float lp[2] = {0.0f, 0.0f};
            for (size_t i = 0; i < x.size() / 2; i++) {
                const double t = static_cast<double>(i) / kFs;
                const float sway = static_cast<float>(0.35 + 0.3 * std::sin(2.0 * 3.14159265 * 0.4 * t));
                for (int c = 0; c < 2; c++) {
                    lp[c] += 0.15f * (white(rng) - lp[c]);
                    x[2 * i + c] = 16000.0f * sway * lp[c];
                }
            }
        }
        return x;
    }();
    return prog;
}

struct MbRig {
    MultibandSettingsSet set;
    ScratchPool* pool = create_scratch_pool();
    BlockFormat* formats[kBlockFormatCount] = {};
    std::unique_ptr<MultibandCompressor> mb;
    std::vector<float> buf = std::vector<float>(2 * kMbChannelStride, 0.0f);
    int64_t pos = 0;  // first new frame of the next block

    bool Make() {
        set.Alloc(false, kBands, 2, 0, false, false, true, false);
        set.compressor.Bands = kBands;
        mb = std::make_unique<MultibandCompressor>(0, set.compressor, 30, 0, 0, 0);
        if (!create_block_formats(formats, pool)) return false;
        Framing f;  // the default framing, all at 48 kHz
        f.input_rate = f.processing_rate = f.decimated_rate = f.base_rate = kFs;
        f.decimation = 1;
        f.oversampling = 1;
        f.input_length = f.length = f.base_length;
        f.input_overlap = f.overlap = f.base_overlap;
        refit_block_formats(formats, f);
        return formats[kBaseFormat]->hop > 0;
    }
    ~MbRig() {
        mb.reset();
        destroy_block_formats(formats);
        set.Free();
        destroy_scratch_pool(pool);
    }
    const BlockFormat& Block() const { return *formats[kBaseFormat]; }

    // The next block: the previous `overlap` frames and `hop` new ones.
    void Load() {
        const std::vector<float>& x = Programme();
        const int64_t frames = static_cast<int64_t>(x.size() / 2);
        const BlockFormat& b = Block();
        if (pos + b.hop > frames) pos = b.overlap;
        const int64_t start = pos - b.overlap;
        for (int32_t i = 0; i < b.length; i++) {
            const int64_t k = start + i < 0 ? 0 : start + i;
            buf[i] = x[2 * k];
            buf[kMbChannelStride + i] = x[2 * k + 1];
        }
        pos += b.hop;
    }
    // One block as a stage runs it: the record copied at the block edge.
    void Run(const ModuleServices& services) {
        const BlockFormat& b = Block();
        mb->PrepareFor(block_spec_of(b, 2), services);
        mb->SetParams(MultibandCompressorParams::Of(set.compressor));
        StereoBlock block(buf.data(), 2, b.length, 0, &services);
        mb->Process(block);
    }
};

// detection: the bands' detection type (0: the default).
void RunMultiband(benchmark::State& state, bool threaded, int32_t detection = 0) {
    MbRig rig;
    if (!rig.Make()) {
        state.SkipWithError("block formats could not be made");
        return;
    }
    if (detection != 0) {
        for (int32_t b = 0; b < kBands; b++) rig.set.gain[b]->level->DetectionType = detection;
        rig.mb = std::make_unique<MultibandCompressor>(0, rig.set.compressor, 30, 0, 0, 0);
    }
    std::unique_ptr<ThreadJobs> jobs;
    if (threaded) jobs = std::make_unique<ThreadJobs>();
    const BlockFormat& block = rig.Block();
    ModuleServices services;
    services.pool = rig.pool;
    services.jobs = jobs.get();
    // Warm-up blocks: the first builds the split tables and the engines' designs.
    for (int i = 0; i < 4; i++) {
        rig.Load();
        rig.Run(services);
    }
    if (rig.mb->ActiveBands() != kBands) state.SkipWithError("expected five bands");
    AllocWatch watch;
    for (auto _ : state) {
        rig.Load();
        rig.Run(services);
        benchmark::DoNotOptimize(rig.buf.data());
        benchmark::ClobberMemory();
    }
    watch.Finish(state, block.hop, kFs);
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(block.hop) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["block"] = block.length;
    state.counters["hop"] = block.hop;
}

void BM_Multiband5BandsInline(benchmark::State& state) { RunMultiband(state, false); }
void BM_Multiband5BandsThreaded(benchmark::State& state) { RunMultiband(state, true); }
BENCHMARK(BM_Multiband5BandsInline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Multiband5BandsThreaded)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The same with the level-squared detector (detection type 5) in every band.
void BM_Multiband5BandsPowerInline(benchmark::State& state) { RunMultiband(state, false, 5); }
BENCHMARK(BM_Multiband5BandsPowerInline)->Unit(benchmark::kMicrosecond);

// The ten-band multiband limiter (Multiband) with its default settings and
// bands 1 and 2 locked, as the example settings run it: 4,096-sample blocks
// with 2,048 overlapped, sine weight tables, the same programme as above;
// inline and with channel 1's share on a channel thread.
void RunMultibandLimiter(benchmark::State& state, bool threaded, bool enhancer = false) {
    constexpr int32_t kLog2 = 12, kN = 1 << kLog2, kOverlap = kN / 2, kHop = kN - kOverlap;
    fft_setups_acquire();
    {
        MultibandLimiterSettings settings;
        settings.SetDefaults();
        settings.lock_bands_1_2 = 1.0f;
        settings.stereo_boost_active = enhancer ? 1 : 0;
        Multiband m;
        BlockSpec spec;
        spec.rate = kFs;
        spec.log2_size = kLog2;
        spec.length = kN;
        spec.overlap = kOverlap;
        spec.channels = 2;
        m.PrepareFor(spec, ModuleServices{});
        m.SetParams(settings);
        std::vector<float> w4(kN), w5(kN), w6(kN);
        for (int32_t i = 0; i < kN; i++) {
            const double s = std::sin(3.14159265358979 * (i + 0.5) / kN);
            w4[i] = static_cast<float>(s);
            w5[i] = static_cast<float>(s * s);
            w6[i] = static_cast<float>(1.0 - s * s);
        }
        m.SetWeightTables(w4.data(), w5.data(), w6.data());
        std::unique_ptr<ThreadJobs> jobs;
        if (threaded) jobs = std::make_unique<ThreadJobs>();
        std::vector<float> buf(2 * kBlockChannelStride, 0.0f);
        const std::vector<float>& x = Programme();
        const int64_t frames = static_cast<int64_t>(x.size() / 2);
        int64_t pos = kOverlap;
        auto load = [&] {
            if (pos + kHop > frames) pos = kOverlap;
            for (int32_t i = 0; i < kN; i++) {
                const int64_t k = pos - kOverlap + i;
                // Louder than the compressor's programme, so that bands limit and clip.
                buf[i] = 2.0f * x[2 * k];
                buf[kBlockChannelStride + i] = 2.0f * x[2 * k + 1];
            }
            pos += kHop;
        };
        for (int i = 0; i < 4; i++) {
            load();
            m.ProcessChannels(buf.data(), 0, jobs.get());
        }
        AllocWatch watch;
        for (auto _ : state) {
            load();
            m.ProcessChannels(buf.data(), 0, jobs.get());
            benchmark::DoNotOptimize(buf.data());
            benchmark::ClobberMemory();
        }
        watch.Finish(state, kHop, kFs);
        state.counters["ns_per_sample"] = benchmark::Counter(
            static_cast<double>(kHop) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
    fft_setups_release();
}

void BM_MultibandLimiterInline(benchmark::State& state) { RunMultibandLimiter(state, false); }
void BM_MultibandLimiterThreaded(benchmark::State& state) { RunMultibandLimiter(state, true); }
BENCHMARK(BM_MultibandLimiterInline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultibandLimiterThreaded)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The same with the stereo enhancer on (the channels then share one band loop).
void BM_MultibandLimiterEnhancerInline(benchmark::State& state) { RunMultibandLimiter(state, false, true); }
BENCHMARK(BM_MultibandLimiterEnhancerInline)->Unit(benchmark::kMicrosecond);

}  // namespace
