// Speed of the whole engine with the chain's main stages on, over one audio
// file held in memory, inline and with the default processing-thread count.
//
//   BM_ChainFile/inline     every block processed on the pushing thread
//   BM_ChainFile/threads    the default thread count of an instance (4)
//
// The audio comes from KV_CHAIN_INPUT (raw 16-bit little-endian stereo frames)
// at KV_CHAIN_RATE Hz (default 48000); bench/compare_chain.sh hands both over.
// Without KV_CHAIN_INPUT the case makes 20 s of programme-like noise and tones
// itself. The file is read before the timing; one iteration pushes every frame
// through the audio entry (ParSet::ProcessFrame, FrameWork, chain frames), so
// the figure is the engine's cost without any file I/O.
//
// "Main stages on": the AGC (with its pre-pass), the ten-band multiband limiter
// (MB2), the final clip (FC), the output hard limiter with its oversampled peak
// detection, the mid/side limiter, the FM pre-emphasis options and the BS.412
// controller (late position). The switches are set directly; the engine's own
// derivation from a settings record does not run (ParSet::settings stays null),
// so the switches hold for the whole run.
//
// Counters: x_realtime (audio seconds over wall time), allocs_per_block (heap
// allocations of every thread during the timed run, over the blocks handed
// out), rate, threads, seconds (file length). The label says ALLOCATES when the
// allocation count is not zero.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "chain/chain_context.h"
#include "chain/module_params.h"
#include "chain/settings_record.h"
#include "chain/stage_switches.h"
#include "chain/stages_dynamics.h"
#include "chain/derive.h"
#include "engine/framework.h"
#include "engine/parset.h"

namespace {

struct InputFile {
    float rate = 48000.0f;
    std::vector<float> interleaved;  // stereo frames, 16-bit scale
    int32_t frames() const { return static_cast<int32_t>(interleaved.size() / 2); }
};

InputFile generated_input(float rate, int32_t seconds) {
    InputFile f;
    f.rate = rate;
    const int32_t n = static_cast<int32_t>(rate) * seconds;
    f.interleaved.resize(2 * static_cast<size_t>(n));
    std::mt19937 rng(5);
    std::normal_distribution<float> white(0.0f, 1.0f);
    float pink[2] = {};
    const double two_pi = 6.283185307179586;
    for (int32_t i = 0; i < n; i++) {
        const double t = static_cast<double>(i) / rate;
        const float phrase = 0.2f + 0.8f * static_cast<float>(0.5 + 0.5 * std::sin(two_pi * 0.1 * t));
        const float trem = 0.6f + 0.4f * static_cast<float>(std::sin(two_pi * 5.0 * t));
        for (int32_t c = 0; c < 2; c++) {
            pink[c] = 0.98f * pink[c] + 0.1f * white(rng);
            const float tone = 0.3f * trem * static_cast<float>(std::sin(two_pi * (c ? 330.0 : 220.0) * t));
            f.interleaved[2 * static_cast<size_t>(i) + c] =
                20000.0f * std::clamp(phrase * (tone + 0.5f * pink[c]), -1.0f, 1.0f);
        }
    }
    return f;
}

const InputFile& input_file() {
    static const InputFile file = [] {
        const char* rate_text = std::getenv("KV_CHAIN_RATE");
        const float rate = rate_text ? static_cast<float>(std::atof(rate_text)) : 48000.0f;
        const char* path = std::getenv("KV_CHAIN_INPUT");
        if (!path) return generated_input(rate > 0.0f ? rate : 48000.0f, 20);
        InputFile f;
        f.rate = rate > 0.0f ? rate : 48000.0f;
        if (FILE* in = std::fopen(path, "rb")) {
            std::vector<int16_t> raw;
            int16_t chunk[8192];
            size_t got;
            while ((got = std::fread(chunk, sizeof(int16_t), 8192, in)) > 0) raw.insert(raw.end(), chunk, chunk + got);
            std::fclose(in);
            raw.resize(raw.size() & ~size_t{1});
            f.interleaved.assign(raw.begin(), raw.end());
        }
        return f;
    }();
    return file;
}

void set_main_stages(ChainContext& context) {
    StageSwitches& s = context.stage_switches;
    auto on = [](SwitchByte& b) { b.store(1, std::memory_order_relaxed); };
    on(s.agc);
    on(s.agc_prepass);
    on(s.multiband_limiter);
    on(s.tracker_stats);
    on(s.hard_limiter);
    on(s.limiter_option);
    on(s.ms_limiter);
    on(s.clip_option[0]);
    on(s.emphasis_option);
    on(s.output_emphasis_option);
    on(s.output_emphasis[0]);
    on(s.bs412_option);
    BlockSwitches block = context.switch_record.Load();
    block.bs412 = 1;
    block.bs412_position = 1;
    context.switch_record.Store(block);
}

void BM_ChainFile(benchmark::State& state, int32_t threads) {
    const InputFile& file = input_file();
    if (file.frames() < 48000) {
        state.SkipWithError("KV_CHAIN_INPUT could not be read or is shorter than a second");
        return;
    }
    DspSettings* settings = DspSettings::Create();
    BandpassSettings bandpass;
    bandpass.lower_edge = 30.0f;
    bandpass.upper_edge = 15000.0f;

    auto ps = std::make_unique<ParSet>();
    ps->framework = new FrameWork(nullptr);
    ps->chain_context = new ChainContext();
    ps->chain_context->BuildNormal(nullptr, 0, 0, settings, nullptr);
    // The multiband compressors' records and those of the hand-written
    // bodies, as the derivation publishes them.
    if (ps->chain_context->module_params) publish_block_records(*settings, &bandpass, *ps->chain_context->module_params);
    ps->chain_context->bandpass = &bandpass;
    ps->chain_context->channel_count = 2;
    set_main_stages(*ps->chain_context);
    ps->framework->chain_context.store(ps->chain_context, std::memory_order_release);
    ps->PARAM_cpu_nof_threads = threads;
    ps->CommitThreadSettings();

    const std::vector<float>& x = file.interleaved;
    auto run_file = [&](bool first_run) {
        for (size_t i = 0; i < x.size(); ++i) {
            float s = x[i];
            const uint32_t channel = static_cast<uint32_t>(i & 1u);
            if (first_run && i == 0)
                ps->ProcessFrameEx(s, true, channel, file.rate);
            else
                ps->ProcessFrame(s, channel, file.rate);
            benchmark::DoNotOptimize(s);
        }
    };
    // Warm-up: two seconds (first-block paths, lazily made state, threads started).
    {
        const size_t warm = std::min(x.size(), static_cast<size_t>(4 * file.rate));
        for (size_t i = 0; i < warm; ++i) {
            float s = x[i];
            if (i == 0)
                ps->ProcessFrameEx(s, true, 0, file.rate);
            else
                ps->ProcessFrame(s, static_cast<uint32_t>(i & 1u), file.rate);
        }
    }

    const uint64_t allocations_before = bench_allocation_count();
    int64_t runs = 0;
    for (auto _ : state) {
        run_file(false);
        runs++;
    }
    const uint64_t allocations = bench_allocation_count() - allocations_before;

    const double seconds = static_cast<double>(file.frames()) / file.rate;
    const double hop = std::max(1, ps->block_length - ps->overlap);
    const double blocks = static_cast<double>(runs) * static_cast<double>(file.frames()) / hop;
    state.counters["x_realtime"] = benchmark::Counter(seconds * static_cast<double>(runs), benchmark::Counter::kIsRate);
    state.counters["allocs_per_block"] = blocks > 0 ? static_cast<double>(allocations) / blocks : 0.0;
    state.counters["rate"] = file.rate;
    state.counters["threads"] = threads;
    state.counters["seconds"] = seconds;
    if (!bench_allocation_counter_hooked())
        state.SetLabel("allocation counter not in use");
    else if (allocations != 0)
        state.SetLabel("ALLOCATES");

    ps.reset();
    DspSettings::Destroy(settings);
}

BENCHMARK_CAPTURE(BM_ChainFile, inline, 0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_ChainFile, threads, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
