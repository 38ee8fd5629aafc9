// The file processor's own work without its two file ends:
//
//   BM_ChainExample/1       the example settings file with "CPU threads=1"
//   BM_ChainExample/4       the same with "CPU threads=4"
//
// The example settings file (KV_EXAMPLE_SETTINGS, default
// data/examples/fm_broadcast.kvs) with the thread line appended is loaded
// into a built instance as `kelvora -s` loads it (the settings load with its
// store pass, then the pages brought up to date), so that every stage the
// file switches on runs, derived by the engine from the settings record. The
// audio is BM_ChainFile's (KV_CHAIN_INPUT, raw 16-bit stereo at
// KV_CHAIN_RATE) held in memory, and it meets the audio entry exactly as the
// file processor hands it over: 32,768 frames of silence (the delay probe)
// first (and the rate set-up after it), then runs of 512 frames through ParSet::ProcessFrames with the
// set-up refresh on the first frame of each run (every 2,048 input bytes).
// What the command line adds to this figure is its start-up, the reading and
// writing of the file and the sample conversions (bench/compare_cli.sh pairs
// the two). Like the file processor, it feeds the entry from a thread at the
// audio thread's priority.
//
// Counters: x_realtime (audio seconds over wall time), threads, seconds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_globals.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "instance/instance_pages.h"
#include "instance/instance_settings.h"
#include "model/model.h"
#include "runtime/thread_tuning.h"

namespace {

// Frames of silence before the programme, and of one run (the file
// processor's delay probe and its refresh spacing for 16-bit stereo).
constexpr int32_t kProbeFrames = 32768;
constexpr int32_t kRunFrames = 512;

struct ExampleInput {
    float rate = 48000.0f;
    std::vector<float> interleaved;  // stereo frames, 16-bit scale
};

const ExampleInput& example_input() {
    static const ExampleInput file = [] {
        ExampleInput f;
        const char* rate_text = std::getenv("KV_CHAIN_RATE");
        if (rate_text && std::atof(rate_text) > 0.0) f.rate = static_cast<float>(std::atof(rate_text));
        const char* path = std::getenv("KV_CHAIN_INPUT");
        if (!path) return f;
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t samples = (bytes.size() / 4) * 2;  // whole frames only
        f.interleaved.resize(samples);
        for (size_t i = 0; i < samples; ++i) {
            const auto lo = static_cast<uint8_t>(bytes[2 * i]);
            const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
            f.interleaved[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
        }
        return f;
    }();
    return file;
}

// The example file with the thread line appended, as a file of its own.
std::string example_with_threads(int32_t threads, const std::string& folder) {
    const char* example = std::getenv("KV_EXAMPLE_SETTINGS");
    std::ifstream in(example ? example : KV_EXAMPLE_SETTINGS);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf() << "\n[Kelvora Configuration]\nCPU threads=" << threads << "\n";
    const std::string path = folder + "/example.kvs";
    std::ofstream out(path);
    out << text.str();
    return out ? path : std::string();
}

void BM_ChainExample(benchmark::State& state, int32_t threads) {
    const ExampleInput& file = example_input();
    if (file.interleaved.size() < 2 * static_cast<size_t>(file.rate)) {
        state.SkipWithError("KV_CHAIN_INPUT could not be read or is shorter than a second");
        return;
    }
    char folder[] = "/tmp/kv_bench_example.XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string settings_path = example_with_threads(threads, folder);

    engine_globals_acquire();
    ParSetUpdatePasses saved = parset_update_passes();
    set_parset_update_passes(instance_page_update_passes());
    {
        Instance instance;
        InstanceBuildOptions options;
        options.home_override = folder;
        if (settings_path.empty() || !instance.Build(options)) {
            state.SkipWithError("the instance could not be built");
        } else if (!parset_load_settings_file(instance, settings_path.c_str(), false, true)) {
            state.SkipWithError("the example settings file could not be applied");
        } else {
            model_load_from_parset(instance);
            ParSet& ps = *instance.par_set;
            ps.save_enabled = 0;
            const float rate = file.rate;
            std::vector<float> run(2 * kRunFrames);
            // This thread feeds the audio entry at the audio thread's
            // priority, as the file processor's does.
            const AudioThreadPriority audio_priority;
            for (int32_t frame = 0; frame < kProbeFrames; frame += kRunFrames) {
                std::fill(run.begin(), run.end(), 0.0f);
                ps.ProcessFrames(run.data(), kRunFrames, 2, frame == 0, rate);
            }
            ps.ConfigureRates(rate);
            const std::vector<float>& x = file.interleaved;
            const int64_t frames = static_cast<int64_t>(x.size() / 2);
            for (auto _ : state) {
                for (int64_t f = 0; f < frames; f += kRunFrames) {
                    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kRunFrames, frames - f));
                    std::copy(x.begin() + 2 * f, x.begin() + 2 * (f + n), run.begin());
                    ps.ProcessFrames(run.data(), n, 2, true, rate);
                    benchmark::DoNotOptimize(run.data());
                }
            }
            const double seconds = static_cast<double>(frames) / rate;
            state.counters["x_realtime"] =
                benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
            state.counters["threads"] = threads;
            state.counters["seconds"] = seconds;
        }
        instance.Shutdown();
    }
    set_parset_update_passes(saved);
    engine_globals_release();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

BENCHMARK_CAPTURE(BM_ChainExample, 1, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_ChainExample, 4, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
