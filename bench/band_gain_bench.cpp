// Speed of one stand-alone band-gain engine: five gain computers (the combined
// first group), 48 kHz stereo, 4,096-frame blocks of pink-ish noise.
//
// Counters:
//   ns_per_sample  wall time per stereo frame, in nanoseconds;
//   xRealtime      frames processed per second / 48,000;
//   allocs         heap allocations per block inside the timed loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "dsp/core/block_descriptor.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/kernels/band_gain_kernel.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr int32_t kFrames = 4096;
constexpr float kFs = 48000.0f;

void BM_BandGainEngine5Bands(benchmark::State& state) {
    LevelControlSettings level;
    level.peq.Init();
    level.type_default = 2;
    level.SetDefaults();
    level.ratio = 3.0f;
    level.threshold = 2000.0f;
    BandGainSettings gain;
    gain.level = &level;
    gain.attack_carry_on = 1;
    // Five gain computers spread in speed and threshold, merged by minimum.
    gain.dynamicattackrelease_dynamic_speed_change = 4.0f;
    gain.dynamicattackrelease_dynamic_speed_change_rel_fast = 1.0f;
    gain.dynamicattackrelease_dynamic_speed_change_rel_slow = 1.0f;
    gain.lookahead = 2.0f;
    gain.lowpass_filter_start = 200.0f;
    ScratchPool* pool = create_scratch_pool();
    auto engine = std::make_unique<BandGainEngine>(&gain, 0, 4096);
    BlockFormat block;
    block.length = kFrames;
    block.overlap = 0;
    block.log2_size = 12;
    block.rate = kFs;
    block.pool = pool;
    block.hop = kFrames;

    // Noise blocks with a slow level sway, so the computers keep working.
    std::vector<float> source(2 * kBandStride * 8);
    std::mt19937 rng(5);
    std::normal_distribution<float> white(0.0f, 1.0f);
    for (int b = 0; b < 8; b++) {
        const float level_b = 2000.0f * (1.0f + 3.0f * static_cast<float>(b % 4));
        for (int c = 0; c < 2; c++) {
            float lp = 0.0f;
            for (int i = 0; i < kFrames; i++) {
                lp += 0.2f * (white(rng) - lp);
                source[(2 * b + c) * kBandStride + i] = level_b * lp * 2.0f;
            }
        }
    }
    std::vector<float> buf(2 * kBandStride);
    uint8_t toggle = 0;
    // Warm-up block: the first set-up builds every table.
    std::copy(source.begin(), source.begin() + 2 * kBandStride, buf.begin());
    engine->ProcessBlock(block, buf.data(), 2, &toggle);
    if (engine->FirstGroup() != 5) state.SkipWithError("expected five gain computers");
    int b = 0;
    AllocWatch watch;
    for (auto _ : state) {
        std::copy(source.begin() + 2 * b * kBandStride, source.begin() + 2 * (b + 1) * kBandStride, buf.begin());
        engine->ProcessBlock(block, buf.data(), 2, &toggle);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
        b = (b + 1) & 7;
    }
    watch.Finish(state, kFrames, kFs);
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(kFrames) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    engine.reset();
    destroy_scratch_pool(pool);
}
BENCHMARK(BM_BandGainEngine5Bands)->Unit(benchmark::kMicrosecond);

// The power-class gain computers of five bands of both channels in one loop
// (a gated multiband compressor at its defaults), 2,048 control samples a
// call. Arguments: feedback (per mille) and release acceleration (per mille),
// which select the loop's forms.
void BM_BandGainChannelPair5(benchmark::State& state) {
    constexpr int kN = 5;
    constexpr int kLen = 2048;
    BandGainKernelParams prm;
    BandGainKernelState st;
    st.Reset();
    std::vector<float> curve(kCurveEntries), curve_pow(kCurveEntries), weights(kBandStride, 1.0f);
    std::vector<float> gains(kMaxGainBands * 2 * kBandStride), signal(2 * kBandStride), control(kBandStride, 1.0f);
    for (int k = 0; k < kCurveEntries; k++) {
        curve[k] = 1.0f / (1.0f + static_cast<float>(k) / 300.0f);
        curve_pow[k] = curve[k] * curve[k];
    }
    for (int b = 0; b < kMaxGainBands; b++) {
        prm.band_gain_buffers[b] = gains.data() + b * 2 * kBandStride;
        prm.band_level_scale[b] = 60.0f;
        prm.band_level_scale_sq[b] = 3600.0f;
        prm.band_curve_scale[b] = 32768.0f;
        prm.window_high[b] = 1.0f;
        prm.window_low[b] = 1.0f;
        prm.attack_coef[b] = 0.002f * static_cast<float>(b + 1);
        prm.attack_coef_scale[b] = 1.0f;
        prm.release_coef[b] = 0.0002f * static_cast<float>(b + 1);
        prm.release_coef_scale[b] = 1.0f;
        prm.release_carry[b] = 0.99f;
        prm.gate_smoothing[b] = 0.9996f;
        prm.error_smoothing[b] = 0.02f;
    }
    prm.new_samples = kLen;
    prm.gate_slope = 0.002f;
    prm.attack_slowdown_level = 1.0f;
    prm.feedback = static_cast<float>(state.range(0)) * 0.001f;
    prm.release_acceleration = static_cast<float>(state.range(1)) * 0.001f;
    prm.curve_gain = curve.data();
    prm.curve_gain_pow = curve_pow.data();
    prm.curve_gain_bounded = true;
    prm.rate_weights = weights.data();
    std::mt19937 rng(7);
    std::normal_distribution<float> white(0.0f, 1.0f);
    float lp = 0.0f;
    for (int i = 0; i < 2 * kBandStride; i++) {
        lp += 0.2f * (white(rng) - lp);
        signal[i] = std::fabs(lp) * ((i % kBandStride) < kLen / 2 ? 20000.0f : 800.0f);
    }
    BandGainLane lanes[2 * kN];
    for (int l = 0; l < 2 * kN; l++) lanes[l] = BandGainLane{&prm, &st, signal.data(), control.data(), l % kN, l % kN};
    using Fixed = StaticBandGainFlags<1538u>;
    const BandGainFlags flags = UnpackBandGainFlags(1538u);
    for (auto _ : state) {
        BandGainKernelChannelPair<Fixed, kN>(flags, lanes, 0, kLen, 1.0f);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(kLen) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BandGainChannelPair5)->Args({300, 1000})->Args({0, 1000})->Args({0, 0})->Unit(benchmark::kMicrosecond);

}  // namespace
