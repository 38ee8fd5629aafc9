// Demonstration of what the processor has so far: the runtime services and the
// real FFT. It starts the logger with a standard-output sink, acquires the shared
// FFT set-ups, and lets two threads each run a test tone through the forward and
// inverse FFT using scratch sets from their own pools, then reports what it found.
#include <cmath>
#include <cstdio>
#include <memory>

#include "dsp/fft_setups.h"
#include "dsp/real_fft.h"
#include "runtime/aligned_alloc.h"
#include "runtime/assert_handler.h"
#include "runtime/cpu_presets.h"
#include "runtime/kv_thread.h"
#include "runtime/log_sinks.h"
#include "runtime/nimbrel_logger.h"
#include "runtime/scratch_pool.h"
#include "runtime/thread_tuning.h"

namespace {

struct ToneResult {
    int peak_bin = -1;
    double peak_level_db = 0.0;
    double round_trip_error = 0.0;
};

// One block of a 997 Hz tone at 44.1 kHz: forward FFT, find the peak bin, inverse
// FFT and compare with the input.
ToneResult run_tone(ScratchPool* pool, int log2n) {
    ToneResult r;
    const int n = 1 << log2n;
    float* in = claim_ss(pool, "demo_in");
    float* spec = claim_ss(pool, "demo_spectrum");
    float* back = claim_ss(pool, "demo_back");
    if (!in || !spec || !back || n > 8768) return r;
    for (int i = 0; i < n; i++) in[i] = 16384.0f * std::sin(2.0 * M_PI * 997.0 * i / 44100.0);
    const RealFftSetup* setup = fft_setups[log2n];
    float* work = static_cast<float*>(fft_work_alloc());
    RealFftSetup::Forward(setup, in, spec, work);
    double best = 0.0;
    for (int k = 1; k < n / 2; k++) {
        double m = std::hypot(spec[2 * k], spec[2 * k + 1]);
        if (m > best) {
            best = m;
            r.peak_bin = k;
        }
    }
    r.peak_level_db = 20.0 * std::log10(2.0 * best / n / 32768.0);
    RealFftSetup::Inverse(setup, spec, back, work);
    for (int i = 0; i < n; i++) {
        double e = std::fabs(back[i] / n - in[i]);
        if (e > r.round_trip_error) r.round_trip_error = e;
    }
    aligned_free(work);
    release_ss(pool, back);
    release_ss(pool, spec);
    release_ss(pool, in);
    return r;
}

}  // namespace

int main() {
    clear_last_error_text();
    engine_globals_mark_started();
    fft_setups_acquire();
    init_cpu_presets();

    NimbrelLogger::Logger logger;
    logger.AddSink(std::make_shared<NimbrelLogger::StdoutLogSink>(2));
    logger.SetEnabled(true);
    logger.LogF(2, "Zorvik Kelvora runtime demonstration: %d online processors", online_processor_count);
    logger.LogF(2, "CPU presets: latency default %d, throughput default %d", default_cpu_preset_latency(),
                default_cpu_preset_throughput());

    ToneResult results[2];
    std::unique_ptr<KV_Thread> threads[2];
    for (int t = 0; t < 2; t++) {
        threads[t] = std::make_unique<KV_Thread>(
            1, t == 0 ? "Demo worker 0" : "Demo worker 1",
            [t, &results] {
                ScratchPool* pool = create_scratch_pool();
                if (!pool) return;
                results[t] = run_tone(pool, t == 0 ? 12 : 13);
                destroy_scratch_pool(pool);
            },
            false, true, false);
        threads[t]->Start();
        threads[t]->WaitStartupAndSetPriority(kPrioNice10);
    }
    for (int t = 0; t < 2; t++) threads[t]->Stop();

    int status = 0;
    for (int t = 0; t < 2; t++) {
        const int n = t == 0 ? 4096 : 8192;
        const double freq = results[t].peak_bin * 44100.0 / n;
        logger.LogF(2, "FFT %d points: 997 Hz tone found in bin %d (%.1f Hz)", n, results[t].peak_bin, freq);
        logger.LogF(2, "  level %.2f dBFS, round-trip error %.2e", results[t].peak_level_db,
                    results[t].round_trip_error);
        if (std::fabs(freq - 997.0) > 44100.0 / n || results[t].round_trip_error > 0.05) status = 1;
    }
    LastError err = last_error();
    logger.LogF(2, "Errors recorded: %d", err.count);
    logger.Shutdown();
    fft_setups_release();
    std::fflush(stdout);
    return status;
}
