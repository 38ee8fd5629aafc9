// The threaded pipeline: processing threads, the collect thread, Stop and the
// failure handler, checked against the inline pipeline.
//
// The chain context has no modules, so the chains pass every block unchanged
// but still make all their hand-off calls; its checkpoint observer stands in
// for a slow or failing stage. Every test that can hang runs under a watchdog
// that aborts the program with a message instead.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_context.h"
#include "chain/dynamics_settings.h"
#include "chain/processing_chain.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "chain/settings_store.h"
#include "chain/shared_emphasis.h"
#include "dsp/analysis/old_samples.h"
#include "dsp/analysis/old_samples_bank.h"
#include "dsp/analysis/rms_meter.h"
#include "dsp/core/stage_handoff.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"
#include "engine/framework.h"
#include "engine/meter_store.h"
#include "engine/parset.h"
#include "engine/processing_thread.h"
#include "engine/settings_gate.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clip_rings.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/multiband_limiter_settings.h"
#include "modules/limiting/hard_limit_settings.h"
#include "modules/limiting/simple_clipper_settings.h"
#include "runtime/assert_handler.h"
#include "support/bs412_controller_view.h"
#include "support/clip2ch_stage_view.h"
#include "support/test_support.h"

namespace {

// Aborts the program with a message when it is not destroyed within `seconds`.
class Watchdog {
public:
    Watchdog(int seconds, std::string what) : what_(std::move(what)) {
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                std::fprintf(stderr, "watchdog: %s did not finish within %d s\n", what_.c_str(), seconds);
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

int sem_value(sem_t* sem) {
    int v = -1;
    sem_getvalue(sem, &v);
    return v;
}

int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Waits (polling) until `done` holds; false after `seconds`.
template <typename Pred>
bool wait_for(Pred done, int seconds = 20) {
    const int64_t end = monotonic_ns() + static_cast<int64_t>(seconds) * 1000000000LL;
    while (!done()) {
        if (monotonic_ns() > end) return false;
        usleep(1000);
    }
    return true;
}

// The framing, the thread count and the delays of a rate as the audio entry's
// reconfiguration derives them (small blocks: log2 size 9 at the decimated rate).
struct RateSetup {
    Framing framing;
    int32_t latency_total = 0;   // samples, both channels counted
    int32_t latency_single = 0;
    int32_t hop = 0;             // input frames between blocks
};

RateSetup setup_for(float rate, int32_t threads) {
    std::unique_ptr<ParSet> ps = std::make_unique<ParSet>();
    ps->PARAM_QualityLatency_BlockSize = 9;
    ps->thread_count_setting = threads;
    ps->ConfigureRates(rate);
    RateSetup s;
    s.framing = framing_from_parset(*ps, rate);
    s.latency_total = ps->latency_total;
    s.latency_single = ps->latency_single;
    s.hop = s.framing.input_hop();
    return s;
}

// Deterministic noise, stereo interleaved, about +-10,000, low-passed at 0.8
// of half the rate (a 255-tap Kaiser-windowed sinc, stop band under -120 dB
// from 0.87): the chain's output band filter tapers the top ~215 Hz of the
// band, which this noise leaves empty.
std::vector<float> noise(int64_t frames, uint32_t seed = 12345u) {
    std::vector<float> white(2 * frames);
    uint32_t x = seed;
    for (float& s : white) {
        x = x * 1664525u + 1013904223u;
        s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 20000.0f;
    }
    constexpr int32_t kHalf = 127;
    constexpr double kBeta = 12.0;
    auto i0 = [](double z) {
        double sum = 1.0, term = 1.0;
        for (int32_t k = 1; k < 40; ++k) {
            term *= (z / (2.0 * k)) * (z / (2.0 * k));
            sum += term;
        }
        return sum;
    };
    std::vector<double> taps(2 * kHalf + 1);
    double gain = 0.0;
    for (int32_t k = -kHalf; k <= kHalf; ++k) {
        const double t = 0.8 * k;
        const double sinc = k == 0 ? 1.0 : std::sin(3.14159265358979323846 * t) / (3.14159265358979323846 * t);
        const double r = static_cast<double>(k) / kHalf;
        taps[k + kHalf] = sinc * i0(kBeta * std::sqrt(1.0 - r * r)) / i0(kBeta);
        gain += taps[k + kHalf];
    }
    const double scale = 1.0 / (gain * std::sqrt(0.8));  // about the white noise's level
    std::vector<float> v(2 * frames);
    for (int64_t n = 0; n < frames; ++n)
        for (int32_t c = 0; c < 2; ++c) {
            double acc = 0.0;
            for (int32_t k = -kHalf; k <= kHalf; ++k) {
                const int64_t j = n - k;
                if (j >= 0 && j < frames) acc += taps[k + kHalf] * white[2 * j + c];
            }
            v[2 * n + c] = static_cast<float>(acc * scale);
        }
    // Faded in over 1,024 frames: the filter would ring ahead of an abrupt start.
    for (int64_t n = 0; n < std::min<int64_t>(frames, 1024); ++n)
        for (int32_t c = 0; c < 2; ++c)
            v[2 * n + c] *= static_cast<float>(0.5 - 0.5 * std::cos(3.14159265358979323846 * n / 1024.0));
    return v;
}

// The last `frames` frames of `v` silent, faded out over the 1,024 before.
void end_in_silence(std::vector<float>& v, int64_t frames) {
    const int64_t total = static_cast<int64_t>(v.size()) / 2;
    const int64_t start = std::max<int64_t>(0, total - frames);
    for (int64_t n = std::max<int64_t>(0, start - 1024); n < start; ++n)
        for (int32_t c = 0; c < 2; ++c)
            v[2 * n + c] *= static_cast<float>(0.5 + 0.5 * std::cos(3.14159265358979323846 * (n - (start - 1024)) / 1024.0));
    std::fill(v.begin() + 2 * start, v.end(), 0.0f);
}

// Stands in for chain stages: at each block's "Chain_HQ PC IN" checkpoint it
// counts the block per thread index, and on the first block of a chosen
// thread index holds it (until released or the FrameWork stops) or throws.
struct Probe {
    std::atomic<FrameWork*> fw{nullptr};
    int32_t hold_thread = -1;
    int32_t throw_thread = -1;
    std::atomic<int32_t> blocks_in[kMaxProcessingThreads] = {};
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};

    static void Observe(void* user, int32_t index, const char* text) {
        Probe* p = static_cast<Probe*>(user);
        if (std::strcmp(text, "Chain_HQ PC IN") != 0 || index < 0 || index >= kMaxProcessingThreads) return;
        const int32_t n = p->blocks_in[index].fetch_add(1);
        if (n != 0) return;
        if (index == p->hold_thread) {
            p->holding.store(true);
            FrameWork* fw = p->fw.load();
            while (!p->released.load() && !(fw && fw->stopping.load())) usleep(1000);
        }
        if (index == p->throw_thread) throw std::runtime_error("stand-in stage failed");
    }
    int32_t total() const {
        int32_t n = 0;
        for (const auto& b : blocks_in) n += b.load();
        return n;
    }
};

// A FrameWork with a chain context (destroyed in that order: the FrameWork
// stops its threads before the context goes).
struct Rig {
    std::unique_ptr<ChainContext> context{new ChainContext()};
    std::unique_ptr<FrameWork> fw{new FrameWork(nullptr)};

    // Every block goes to its slot's thread (no light road) unless asked:
    // the cases are about the threads' own protocol.
    explicit Rig(const Framing& f, bool with_context = true, bool light_road = false) {
        if (!light_road) fw->light_block_ns = 0;
        fw->pending = f;
        fw->active = f;
        if (with_context) fw->chain_context.store(context.get());
    }
    void Attach(Probe* probe) {
        probe->fw.store(fw.get());
        context->checkpoint_user = probe;
        context->checkpoint_observer = &Probe::Observe;
    }
    // Pushes frames [from, to) of `in` and stores their outputs in `out`.
    void Push(const std::vector<float>& in, std::vector<float>& out, int64_t from, int64_t to,
              std::atomic<int64_t>* pushed = nullptr) {
        for (int64_t n = from; n < to; ++n) {
            float frame[2] = {in[2 * n], in[2 * n + 1]};
            fw->PushFrame(frame);
            out[2 * n] = frame[0];
            out[2 * n + 1] = frame[1];
            if (pushed) pushed->store(n + 1);
        }
    }
};

// The whole input (followed by silence for the delay) through a FrameWork
// with `threads` processing threads (0: inline).
std::vector<float> run(const RateSetup& s, int32_t threads, const std::vector<float>& in, Probe* probe = nullptr) {
    Framing f = s.framing;
    f.thread_count = threads;
    Rig rig(f);
    if (probe) rig.Attach(probe);
    std::vector<float> out(in.size());
    rig.Push(in, out, 0, static_cast<int64_t>(in.size() / 2));
    return out;
}

// Largest |a[k + shift] - b[k]| over the frames of b that a covers, relative
// to the largest |b|.
double relative_difference(const std::vector<float>& a, const std::vector<float>& b, int64_t shift_frames) {
    double diff = 0.0;
    double peak = 1e-30;
    const int64_t n = static_cast<int64_t>(b.size());
    for (int64_t k = 0; k + 2 * shift_frames < n; ++k) {
        diff = std::max(diff, std::fabs(static_cast<double>(a[k + 2 * shift_frames]) - b[k]));
        peak = std::max(peak, std::fabs(static_cast<double>(b[k])));
    }
    return diff / peak;
}

// ---- same output as inline, delay by ComputeLatency ----

struct ThreadCase {
    float rate;
    int32_t threads;
};

class ThreadedOutput : public ::testing::TestWithParam<ThreadCase> {};

// With n threads the output is the inline output, later by exactly (n - 1)
// hops: the difference of the delays that ComputeLatency gives for n threads
// and for one (2 x hop samples per further thread). At 44.1 kHz nothing is
// resampled, so the inline output is the input itself, L frames later.
TEST_P(ThreadedOutput, EqualsInlineDelayedAsComputeLatencySays) {
    Watchdog watchdog(45, "threaded output");
    const ThreadCase c = GetParam();
    const RateSetup s = setup_for(c.rate, c.threads);
    ASSERT_EQ(s.framing.thread_count, c.threads);
    const int32_t extra_samples = s.latency_total - s.latency_single;
    ASSERT_EQ(extra_samples, 2 * s.hop * (c.threads - 1));
    const int64_t extra_frames = extra_samples / 2;

    const int64_t frames = 40 * s.hop + s.latency_total;
    std::vector<float> in = noise(frames);
    end_in_silence(in, s.latency_total / 2);  // silence to bring the end out

    const std::vector<float> inline_out = run(s, 0, in);
    const std::vector<float> threaded_out = run(s, c.threads, in);

    EXPECT_LE(relative_difference(threaded_out, inline_out, extra_frames), 1e-6);
    // What the further threads add to the delay comes out as silence (the
    // first cycle's slots have no earlier block to read on from).
    for (int64_t k = 0; k < 2 * extra_frames; ++k) ASSERT_EQ(threaded_out[k], 0.0f) << k;
    // One hop more or less does not match: the delay is exact.
    EXPECT_GT(relative_difference(threaded_out, inline_out, extra_frames + s.hop), 0.1);
    if (extra_frames >= s.hop) {
        EXPECT_GT(relative_difference(threaded_out, inline_out, extra_frames - s.hop), 0.1);
    }

    if (c.rate == 44100.0f) {
        // Inline: PushFrame returns the input L - 1 frames later; the audio
        // entry hands back the previous frame's output, one more.
        const int64_t entry_delay = s.latency_single / 2 - 1;
        EXPECT_LE(relative_difference(inline_out, in, entry_delay), 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadedOutput,
                         ::testing::Values(ThreadCase{44100.0f, 1}, ThreadCase{44100.0f, 3},
                                           ThreadCase{44100.0f, 7}, ThreadCase{176400.0f, 3}),
                         [](const ::testing::TestParamInfo<ThreadCase>& info) {
                             return std::to_string(static_cast<int>(info.param.rate)) + "_" +
                                    std::to_string(info.param.threads) + "threads";
                         });

// ---- slot order ----

// The collect thread serves slots strictly in turn: slot 2's finished block
// waits until slot 1's is done, and the blocks land in the rings in slot
// order (0, 1, 2), not in the order they finished.
TEST(CollectThread, ServesSlotsInOrderAndASlowSlotHoldsTheNext) {
    Watchdog watchdog(30, "collect order");
    RateSetup s = setup_for(44100.0f, 3);
    Rig rig(s.framing);
    FrameWork* fw = rig.fw.get();
    const int32_t n = s.framing.input_length;
    const int32_t m = s.framing.input_overlap;
    ProcessingThread* t[3];
    for (int32_t k = 0; k < 3; ++k) {
        t[k] = fw->EnsureThread(k);
        ASSERT_NE(t[k], nullptr);
        t[k]->params = s.framing;
        refit_block_formats(t[k]->formats, s.framing);
        t[k]->block_context = rig.context.get();
        t[k]->block_sequence = k;
        float* first = t[k]->output_wide[kWideFirstStream];
        for (int32_t i = 0; i < n; ++i) first[i] = first[kWideChannelStride + i] = static_cast<float>(1 << k);
    }
    fw->collect_thread_count.store(3);
    const int collected_before[3] = {sem_value(&t[0]->collected), sem_value(&t[1]->collected),
                                     sem_value(&t[2]->collected)};

    sem_post(&fw->slot_done[0]);
    ASSERT_TRUE(wait_for([&] { return sem_value(&t[0]->collected) == collected_before[0] + 1; }));
    // Slot 2 finishes before slot 1: it is not taken.
    sem_post(&fw->slot_done[2]);
    usleep(50000);
    EXPECT_EQ(sem_value(&t[2]->collected), collected_before[2]);
    EXPECT_EQ(sem_value(&fw->slot_done[2]), 1);
    // Slot 1 finishes: both go, in order.
    sem_post(&fw->slot_done[1]);
    ASSERT_TRUE(wait_for([&] { return sem_value(&t[2]->collected) == collected_before[2] + 1; }));
    EXPECT_EQ(sem_value(&t[1]->collected), collected_before[1] + 1);

    // Ring 4: block k (value 2^k) starts k hops in; overlaps add up.
    const int32_t hop = n - m;
    const float* ring = fw->output_rings[3];
    auto expect_span = [&](int32_t from, int32_t to, float value) {
        for (int32_t i = from; i < to; ++i) {
            ASSERT_EQ(ring[2 * i], value) << i;
            ASSERT_EQ(ring[2 * i + 1], value) << i;
        }
    };
    ASSERT_EQ(m, hop);  // half-overlapped blocks: each frame lies in two blocks
    expect_span(0, hop, 1.0f);
    expect_span(hop, 2 * hop, 1.0f + 2.0f);
    expect_span(2 * hop, 3 * hop, 2.0f + 4.0f);
    expect_span(3 * hop, 4 * hop, 4.0f);
    EXPECT_EQ(t[1]->output_read_pos[3], hop);
    EXPECT_EQ(t[2]->output_read_pos[3], 2 * hop);
}

struct HoldCase {
    int32_t threads;
    int32_t held_thread;     // its first block is held in the chain
    int32_t blocks_out;      // blocks handed out while it is held
};

class HeldBlock : public ::testing::TestWithParam<HoldCase> {};

// While a block is held, the pusher hands out blocks until the slot of the held
// block comes round again and then waits: with 7 threads the eighth block
// (slot 0 again) goes out only after block 0 was collected; with 3 threads a
// held block 1 stops the pusher right after block 3. Released, everything
// flows on and the output equals the inline output.
TEST_P(HeldBlock, SlotIsReusedOnlyAfterItsBlockWasCollected) {
    Watchdog watchdog(45, "held block");
    const HoldCase c = GetParam();
    const RateSetup s = setup_for(44100.0f, c.threads);
    const int64_t frames = 30 * s.hop + s.latency_total;
    std::vector<float> in = noise(frames, 777u);

    Probe probe;
    probe.hold_thread = c.held_thread;
    Rig rig(s.framing);
    rig.Attach(&probe);
    std::vector<float> out(in.size());
    std::atomic<int64_t> pushed{0};
    std::thread pusher([&] { rig.Push(in, out, 0, frames, &pushed); });

    ASSERT_TRUE(wait_for([&] { return probe.holding.load() && probe.total() == c.blocks_out; }));
    // The pusher stopped inside the push that handed out the last of them.
    const int64_t stalled_at = static_cast<int64_t>(c.blocks_out) * s.hop - 1;
    ASSERT_TRUE(wait_for([&] { return pushed.load() == stalled_at; }));
    usleep(100000);
    EXPECT_EQ(pushed.load(), stalled_at);
    EXPECT_EQ(probe.total(), c.blocks_out);
    ProcessingThread* held = rig.fw->threads[c.held_thread];
    EXPECT_EQ(sem_value(&held->collected), 0);

    probe.released.store(true);
    pusher.join();
    EXPECT_EQ(pushed.load(), frames);

    const std::vector<float> inline_out = run(s, 0, in);
    EXPECT_LE(relative_difference(out, inline_out, (s.latency_total - s.latency_single) / 2), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Slots, HeldBlock, ::testing::Values(HoldCase{7, 0, 7}, HoldCase{3, 1, 4}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                             return std::to_string(info.param.threads) + "threads";
                         });

// ---- failures ----

// A stage that throws once on thread 1's first block: the failure handler
// ends that block in block order, posts its slot_done and has the thread
// restarted at its next block; all later blocks are processed as usual. The
// failed block's contribution is missing (silence, not the previous block
// again); every frame outside its span equals the inline output.
TEST(FailureHandler, AStageThatThrowsOnceCostsOneBlockAndTheThreadRestarts) {
    kvtest::ScopedWorkDir work_dir;
    Watchdog watchdog(45, "failure and restart");
    const RateSetup s = setup_for(44100.0f, 3);
    const int64_t frames = 30 * s.hop + s.latency_total;
    std::vector<float> in = noise(frames, 4242u);
    const int32_t errors_before = error_counter();

    Probe probe;
    probe.throw_thread = 1;
    Rig rig(s.framing);
    rig.Attach(&probe);
    std::vector<float> out(in.size());
    const int64_t before_ns = monotonic_ns();
    rig.Push(in, out, 0, frames);
    const int64_t after_ns = monotonic_ns();
    rig.fw->Stop();  // joins the threads: their records can be read now

    ProcessingThread* t1 = rig.fw->threads[1];
    EXPECT_EQ(t1->failure_count, 1);
    EXPECT_EQ(t1->failed.load(), 0);            // cleared by the restart
    EXPECT_EQ(t1->start_requested.load(), 0);
    EXPECT_GE(t1->blocks_processed.load(), 8);  // the restarted thread went on
    // Every block ended both lanes of the hand-off, the failed one too (the
    // chain's last row never ran for it): a lane-1 end left out would hold
    // the next block's lane-1 waits for ever.
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.context->hand_off.EndsPassed(i, 1), rig.context->hand_off.EndsPassed(i, 0)) << "thread " << i;
        EXPECT_GT(rig.context->hand_off.EndsPassed(i, 0), 0u) << "thread " << i;
    }
    // The failure time is wall-clock (monotonic) time, not processor time.
    EXPECT_GE(t1->failure_times[0], before_ns);
    EXPECT_LE(t1->failure_times[0], after_ns);
    // One failure is far from ten in the window: the handler's result is
    // false, which the thread counts as an error; the text names the stage.
    EXPECT_EQ(error_counter(), errors_before + 1);
    EXPECT_EQ(last_error().text, "Chain_HQ PC IN");

    // Block 1 covers input frames [2 hop - L, 2 hop); with three threads they
    // come out (n - 1) hops later than inline.
    const std::vector<float> inline_out = run(s, 0, in);
    const int64_t shift = (s.latency_total - s.latency_single) / 2;
    const int64_t entry = s.latency_single / 2 - 1;  // inline delay of PushFrame
    const int64_t L = s.framing.input_length;
    const int64_t lost_from = 2 * s.hop - L + entry;
    const int64_t lost_to = 2 * s.hop + entry;
    int64_t differing = 0;
    for (int64_t k = 0; k + shift < frames; ++k) {
        for (int32_t ch = 0; ch < 2; ++ch) {
            const float a = out[2 * (k + shift) + ch];
            const float b = inline_out[2 * k + ch];
            if (k >= lost_from && k < lost_to) {
                if (a != b) ++differing;
            } else {
                ASSERT_NEAR(a, b, 1e-6 * 10000.0) << "frame " << k;
            }
        }
    }
    EXPECT_GT(differing, L);
}

// The failure-rate rule of the handler's result: true from the tenth failure
// on when the last ten came within 599,999,999 us of the entry they replace
// in the ring (the failure ten back, at first the construction time).
TEST(FailureHandler, ResultFollowsTheTenFailureWindow) {
    struct Case {
        int64_t spacing_s;   // between failures, from the construction time on
        bool tenth;          // result of the tenth failure
        bool eleventh;       // of the eleventh
    };
    const Case cases[] = {
        {1, true, true},
        {59, true, true},     // 590 s
        {60, false, false},   // 600 s is beyond 599.999999 s
        {61, false, false},
    };
    Rig rig(setup_for(44100.0f, 0).framing);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spacing_s);
        ProcessingThread* t = rig.fw->threads[0];
        const int64_t construction = 1000LL * 1000000000LL;
        for (int64_t& stamp : t->failure_times) stamp = construction;
        t->failure_index = 0;
        t->failure_count = 0;
        for (int32_t k = 1; k <= 11; ++k) {
            const bool result = t->RecordFailure(construction + k * c.spacing_s * 1000000000LL);
            const bool want = k == 10 ? c.tenth : (k == 11 ? c.eleventh : false);
            EXPECT_EQ(result, want) << "failure " << k;
        }
        // After a long quiet time the window starts over.
        EXPECT_FALSE(t->RecordFailure(construction + 100000LL * 1000000000LL));
    }
}

// ---- Stop ----

// Stop while blocks are in flight: a block held in its chain, six more
// waiting behind it in the stage hand-off, and the pusher blocked in a push
// on another thread. Stop releases every wait, joins every thread and the
// push returns; later pushes return at once without output.
TEST(Stop, EndsWithBlocksInFlightAndThePusherBlocked) {
    Watchdog watchdog(30, "Stop with blocks in flight");
    const RateSetup s = setup_for(44100.0f, 7);
    const int64_t frames = 30 * s.hop;
    std::vector<float> in = noise(frames, 99u);

    Probe probe;
    probe.hold_thread = 3;
    Rig rig(s.framing);
    rig.Attach(&probe);
    std::vector<float> out(in.size());
    std::atomic<int64_t> pushed{0};
    std::thread pusher([&] { rig.Push(in, out, 0, frames, &pushed); });
    ASSERT_TRUE(wait_for([&] { return probe.holding.load() && probe.total() >= 7; }));

    rig.fw->Stop();
    pusher.join();
    EXPECT_EQ(pushed.load(), frames);
    EXPECT_EQ(rig.fw->collect_thread.handle.load(), pthread_t{});
    for (ProcessingThread* t : rig.fw->threads) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->handle.load(), pthread_t{});
    }
    rig.fw->Stop();  // once is enough; a second call returns at once

    // After the stop a push never waits and leaves the frame as pushed.
    for (int64_t k = 0; k < 3 * s.hop; ++k) {
        float frame[2] = {1.5f, -2.5f};
        rig.fw->PushFrame(frame);
    }
    float frame[2] = {1.5f, -2.5f};
    rig.fw->PushFrame(frame);
    EXPECT_EQ(frame[0], 1.5f);
    EXPECT_EQ(frame[1], -2.5f);
}

// A stateful stage of the main chain stands in between the hand-off's stages
// 30 and 31 (from the "Chain_HQ PC ES" row up to the "Chain_HQ PC FC" row,
// whose tracker passes 31: one block at a time): a plain variable that each block checks and sets
// there. Once the stop has begun, each block stays in the section for a
// while, so that the blocks in flight need longer to drain than the stop's
// limit for a block that does not move on at all.
struct OrderedSection {
    static constexpr useconds_t kHoldUs = 450000;
    Probe probe;  // holds the first block of one thread at "Chain_HQ PC IN"
    ChainContext* context = nullptr;
    int32_t last_slot = -1;  // plain: only the hand-off orders the blocks here
    std::atomic<int32_t> inside{0};
    std::atomic<int32_t> overlaps{0};
    std::atomic<int32_t> out_of_order{0};
    std::atomic<int32_t> held_after_stop{0};
    // When set, the first block in the section after the stop computes that
    // long (with no checkpoint) instead of the short hold; with `sleep_first`
    // it sleeps that long instead (no checkpoint and no processor time, as a
    // stage waiting on something outside the hand-off).
    int64_t compute_first_ms = 0;
    bool sleep_first = false;

    static void compute_for_ms(int64_t ms) {
        const int64_t until = monotonic_ns() + ms * 1000000;
        volatile double x = 1.0;
        while (monotonic_ns() < until) {
            for (int i = 0; i < 10000; ++i) x = x * 1.0000001 + 1e-9;
        }
    }

    static void Observe(void* user, int32_t index, const char* text) {
        OrderedSection* s = static_cast<OrderedSection*>(user);
        Probe::Observe(&s->probe, index, text);
        if (std::strcmp(text, "Chain_HQ PC ES") == 0) {
            if (s->inside.fetch_add(1) != 0) s->overlaps.fetch_add(1);
            const int32_t slot = s->context->hand_off.ThreadSlot(index);
            if (s->last_slot >= 0 && s->last_slot != StageHandOff::Previous(slot)) s->out_of_order.fetch_add(1);
            s->last_slot = slot;
            FrameWork* fw = s->probe.fw.load();
            if (fw && fw->stopping.load()) {
                if (s->held_after_stop.fetch_add(1) == 0 && s->compute_first_ms > 0) {
                    if (s->sleep_first)
                        usleep(static_cast<useconds_t>(s->compute_first_ms * 1000));
                    else
                        compute_for_ms(s->compute_first_ms);
                } else {
                    usleep(kHoldUs);
                }
            }
        } else if (std::strcmp(text, "Chain_HQ PC FC") == 0) {
            s->inside.fetch_sub(1);
        }
    }
};

// Stop lets the seven blocks in flight (one held until the stop, six queued
// behind it in the hand-off) run to their ends in block order, although they
// drain for over three seconds: no block enters the ordered section beside
// another one or out of turn, across the reuse of the eight hand-off slots.
// The second case has the first block in the section compute for longer than
// the stop's limit for a block that does not move on (it reaches no checkpoint
// meanwhile): it is still running, not hung, and the hand-off stays closed.
// In the third it sleeps as long: the stop then goes on without it, but the
// blocks behind it still wait until it has left its body.
TEST(Stop, BlocksInFlightFinishTheirOrderedStagesInTurn) {
    struct Case {
        const char* what;
        int64_t compute_first_ms;
        bool sleep_first;
    };
    const Case cases[] = {
        {"every block holds briefly", 0, false},
        {"the first block computes past the limit", FrameWork::kStopBusyWaitMs + 1500, false},
        {"the first block sleeps past the limit", FrameWork::kStopBusyWaitMs + 1500, true},
    };
    Watchdog watchdog(120, "Stop with a slow ordered stage");
    const RateSetup s = setup_for(44100.0f, 7);
    const int64_t frames = 40 * s.hop;
    std::vector<float> in = noise(frames, 77u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrderedSection section;
        section.probe.hold_thread = 3;
        section.compute_first_ms = c.compute_first_ms;
        section.sleep_first = c.sleep_first;
        Rig rig(s.framing);
        section.context = rig.context.get();
        section.probe.fw.store(rig.fw.get());
        rig.context->checkpoint_user = &section;
        rig.context->checkpoint_observer = &OrderedSection::Observe;
        std::vector<float> out(in.size());
        std::thread pusher([&] { rig.Push(in, out, 0, frames); });
        // Blocks 0 to 9 have come in: 3 is held, 4 to 9 wait behind it, and the
        // pusher waits for thread 3 to take block 10.
        ASSERT_TRUE(wait_for([&] { return section.probe.holding.load() && section.probe.total() >= 10; }));

        rig.fw->Stop();
        pusher.join();
        EXPECT_EQ(section.overlaps.load(), 0);
        EXPECT_EQ(section.out_of_order.load(), 0);
        EXPECT_EQ(section.inside.load(), 0) << "a block was left inside the section";
        EXPECT_GE(section.held_after_stop.load(), 7) << "every block in flight reaches the section";
        for (ProcessingThread* t : rig.fw->threads) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->in_block.load(), 0);
            EXPECT_EQ(t->handle.load(), pthread_t{});
        }
    }
}

// Stop right after many pushes, on the pushing thread, with every thread busy.
TEST(Stop, EndsRightAfterTheLastPush) {
    Watchdog watchdog(30, "Stop after pushes");
    const RateSetup s = setup_for(44100.0f, 7);
    for (int32_t round = 0; round < 2; ++round) {
        Rig rig(s.framing);
        const int64_t frames = (10 + 5 * round) * s.hop;
        std::vector<float> in = noise(frames, 5u + round);
        std::vector<float> out(in.size());
        rig.Push(in, out, 0, frames);
        rig.fw->Stop();
    }
}

// ---- the light road ----

// Stands in for a stage whose weight changes: at each block's "Chain_HQ PC IN"
// checkpoint it notes whether the collect thread runs the block, keeps the
// blocks of a stretch busy for 2 ms (heavier than the light road's bound) and
// throws on one chosen block.
struct WeightProbe {
    FrameWork* fw = nullptr;
    int32_t threads = 1;
    int32_t heavy_from = 1 << 30;
    int32_t heavy_to = 1 << 30;
    int32_t throw_from = -1;
    std::atomic<int32_t> thrown{-1};
    std::atomic<int32_t> blocks_in[kMaxProcessingThreads] = {};
    std::vector<uint8_t> on_collector = std::vector<uint8_t>(256, 0);

    // Blocks reach the checkpoint out of order; slot k's m-th block is block
    // m x threads + k.
    static void Observe(void* user, int32_t index, const char* text) {
        WeightProbe* p = static_cast<WeightProbe*>(user);
        if (std::strcmp(text, "Chain_HQ PC IN") != 0 || index < 0 || index >= kMaxProcessingThreads) return;
        const int32_t n = p->blocks_in[index].fetch_add(1) * p->threads + index;
        const bool collector = pthread_equal(pthread_self(), p->fw->collect_thread.handle.load());
        if (n < static_cast<int32_t>(p->on_collector.size())) p->on_collector[n] = collector ? 1 : 0;
        if (n >= p->heavy_from && n < p->heavy_to) usleep(2000);
        // The first block from throw_from on that the collect thread runs.
        int32_t none = -1;
        if (p->throw_from >= 0 && n >= p->throw_from && collector && p->thrown.compare_exchange_strong(none, n))
            throw std::runtime_error("stand-in stage failed");
    }
    int32_t total() const {
        int32_t n = 0;
        for (const auto& b : blocks_in) n += b.load();
        return n;
    }
};

// Light blocks run on the collect thread in their slot's record and come out
// as the threads' blocks do: the output is the one without the light road,
// bit for bit. A stretch of heavy blocks goes back to the threads (each
// slot's next block once its last one was heavy) and the collect thread
// takes over again after it; a light block that throws there costs that
// block alone, counts one error and leaves the slot's thread as it was.
TEST(LightRoad, LightBlocksRunOnTheCollectThreadHeavyOnesOnTheirThreads) {
    kvtest::ScopedWorkDir work_dir;
    Watchdog watchdog(60, "light road");
    constexpr int32_t kThreads = 3;
    const RateSetup s = setup_for(44100.0f, kThreads);
    const int64_t frames = 60 * s.hop + s.latency_total;
    std::vector<float> in = noise(frames, 99u);
    const std::vector<float> threaded_out = run(s, kThreads, in);

    auto light_run = [&](WeightProbe& probe, std::vector<float>& out) {
        Rig rig(s.framing, /*with_context=*/true, /*light_road=*/true);
        probe.fw = rig.fw.get();
        probe.threads = kThreads;
        rig.context->checkpoint_user = &probe;
        rig.context->checkpoint_observer = &WeightProbe::Observe;
        out.assign(in.size(), 0.0f);
        rig.Push(in, out, 0, frames);
        rig.fw->Stop();
        for (int32_t k = 0; k < kThreads; ++k) {
            EXPECT_EQ(rig.fw->threads[k]->start_requested.load(), 0) << k;
            EXPECT_EQ(rig.fw->threads[k]->failed.load(), 0) << k;
        }
    };

    WeightProbe probe;
    probe.heavy_from = 20;
    probe.heavy_to = 30;
    std::vector<float> out;
    light_run(probe, out);
    ASSERT_GE(probe.total(), 55);
    EXPECT_EQ(out, threaded_out);
    // A slot's first block (which builds its chain) and a light block that
    // the machine held up may measure heavy and send the slot's next block
    // to its thread; so do the first light blocks after the heavy ones,
    // which wait for them in the stage hand-offs. Most light blocks run on
    // the collect thread all the same.
    auto on_collector = [&](int32_t from, int32_t to) {
        int32_t n = 0;
        for (int32_t k = from; k < to; ++k) n += probe.on_collector[k];
        return n;
    };
    EXPECT_GE(on_collector(2 * kThreads, 20), 5);
    // Each slot's first heavy block is still run on the collect thread; from
    // then on the slot's blocks go to its thread until one of them is light.
    EXPECT_EQ(on_collector(20 + kThreads, 30), 0) << [&] {
        std::string runs;
        for (int32_t k = 0; k < 40; ++k) runs += probe.on_collector[k] ? 'c' : 't';
        return runs;
    }();
    EXPECT_GE(on_collector(30 + 3 * kThreads, 55), 6);

    const int32_t errors_before = error_counter();
    WeightProbe failing;
    failing.throw_from = 10;
    std::vector<float> failed_out;
    light_run(failing, failed_out);
    ASSERT_GE(failing.thrown.load(), 10);
    ASSERT_LT(failing.thrown.load(), 40);
    EXPECT_GE(failing.total(), 55);
    EXPECT_EQ(error_counter(), errors_before + 1);
    EXPECT_EQ(last_error().text, "Chain_HQ PC IN");
    // The failed block's span differs; outside it the output is the
    // threaded one (to the rounding of the blocks' overlap with the silent
    // one, as after a thread's failure).
    const int64_t shift = (s.latency_total - s.latency_single) / 2;
    const int64_t entry = s.latency_single / 2 - 1;
    const int64_t L = s.framing.input_length;
    const int64_t end = (failing.thrown.load() + 1) * static_cast<int64_t>(s.hop);
    const int64_t lost_from = 2 * (end - L + entry + shift);
    const int64_t lost_to = 2 * (end + entry + shift);
    ASSERT_LT(lost_to, static_cast<int64_t>(in.size()));
    bool differs = false;
    for (int64_t k = 0; k < static_cast<int64_t>(in.size()); ++k) {
        if (k >= lost_from && k < lost_to) {
            differs = differs || failed_out[k] != threaded_out[k];
            continue;
        }
        ASSERT_NEAR(failed_out[k], threaded_out[k], 1e-6 * 10000.0) << "sample " << k;
    }
    EXPECT_TRUE(differs);
}

// ---- the chain context arrives late ----

// Blocks handed out before the FrameWork has a chain context are dropped but
// keep the slot protocol going (no deadlock); once the context is there the
// output is the input with the three-thread delay.
TEST(ChainContextLate, BlocksBeforeItAreDroppedWithoutDeadlock) {
    Watchdog watchdog(30, "blocks before the chain context");
    const RateSetup s = setup_for(44100.0f, 3);
    const int64_t early = 10 * s.hop + 17;
    const int64_t frames = early + 30 * s.hop;
    std::vector<float> in = noise(frames, 31u);
    Rig rig(s.framing, /*with_context=*/false);
    std::vector<float> out(in.size());
    rig.Push(in, out, 0, early);
    rig.fw->chain_context.store(rig.context.get());
    rig.Push(in, out, early, frames);

    const int64_t delay = s.latency_total / 2 - 1;  // of PushFrame
    const int64_t settled = early + delay + 3 * s.framing.input_length;
    for (int64_t k = settled; k < frames; ++k) {
        ASSERT_NEAR(out[2 * k], in[2 * (k - delay)], 1e-2) << k;
        ASSERT_NEAR(out[2 * k + 1], in[2 * (k - delay) + 1], 1e-2) << k;
    }
}

// ---- thread count changes ----

// The thread count changes while audio flows: inline -> 3 -> inline -> 7 -> 1.
// Each change takes effect at the next cycle; going back to inline first lets
// the blocks still in flight be collected. In every settled stretch the output
// is the input delayed by that thread count's delay.
TEST(ThreadCount, ChangesWhileRunningKeepTheOutputInOrder) {
    Watchdog watchdog(45, "thread count changes");
    const RateSetup s = setup_for(44100.0f, 0);
    const int32_t counts[] = {0, 3, 0, 7, 1};
    const int64_t stretch = 24 * s.hop + 5;
    const int64_t frames = stretch * 5;
    std::vector<float> in = noise(frames, 2024u);
    Rig rig(s.framing);
    std::vector<float> out(in.size());
    for (int32_t i = 0; i < 5; ++i) {
        rig.fw->pending.thread_count = counts[i];
        rig.Push(in, out, i * stretch, (i + 1) * stretch);
    }
    const int64_t L = s.framing.input_length;
    for (int32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(counts[i]);
        const int64_t delay = L - 1 + static_cast<int64_t>(std::max(counts[i], 1) - 1) * s.hop;
        const int64_t from = i * stretch + delay + 2 * L;
        const int64_t to = (i + 1) * stretch;
        ASSERT_LT(from, to);
        for (int64_t k = from; k < to; ++k) {
            ASSERT_NEAR(out[2 * k], in[2 * (k - delay)], 1e-2) << k;
            ASSERT_NEAR(out[2 * k + 1], in[2 * (k - delay) + 1], 1e-2) << k;
        }
    }
}

// ---- settings writes beside the audio side ----

// Blocks read a plain value at a stage, as the modules read the settings
// record; a writer thread changes it through the settings gate while the
// pusher's frame calls pass the gate. The first block of thread 1 is held in
// its stage: the write stays out until it is released (and the pusher, held
// behind it, has left its frame call), and while the write runs no frame call
// gets through. Under ThreadSanitizer every read is ordered against every
// write, or the run reports the race.
struct GatedValue {
    Probe probe;
    int32_t value = 0;  // plain, like a settings field
    std::atomic<int32_t> seen_max{0};
    std::atomic<int32_t> went_back{0};
    int32_t last_seen[kMaxProcessingThreads] = {};

    static void Observe(void* user, int32_t index, const char* text) {
        GatedValue* g = static_cast<GatedValue*>(user);
        Probe::Observe(&g->probe, index, text);
        if (std::strcmp(text, "Chain_HQ PC IN") != 0 || index < 0 || index >= kMaxProcessingThreads) return;
        const int32_t v = g->value;
        if (v < g->last_seen[index]) g->went_back.fetch_add(1);
        g->last_seen[index] = v;
        int32_t m = g->seen_max.load();
        while (v > m && !g->seen_max.compare_exchange_weak(m, v)) {
        }
    }
};

TEST(SettingsGate, AWriteWaitsForTheBlocksInFlightAndHoldsTheFrameCalls) {
    Watchdog watchdog(90, "settings writes beside the blocks");
    const RateSetup s = setup_for(44100.0f, 3);
    const int64_t frames = 20 * s.hop;
    std::vector<float> in = noise(frames, 77u);
    GatedValue gated;
    gated.probe.hold_thread = 1;
    Rig rig(s.framing);
    gated.probe.fw.store(rig.fw.get());
    rig.context->checkpoint_user = &gated;
    rig.context->checkpoint_observer = &GatedValue::Observe;
    SettingsGate gate;
    gate.SetDrain([](void* user) { static_cast<const FrameWork*>(user)->WaitBlocksOut(); }, rig.fw.get());

    std::vector<float> out(in.size());
    std::atomic<int64_t> calls{0};
    std::atomic<bool> stop_pushing{false};
    std::thread pusher([&] {
        // The input over and over until the test has seen enough.
        constexpr int64_t kCall = 64;
        for (int64_t from = 0; !stop_pushing.load(); from = (from + kCall) % (frames - kCall)) {
            gate.EnterAudio();
            rig.Push(in, out, from, from + kCall);
            gate.LeaveAudio();
            calls.fetch_add(1);
        }
    });
    ASSERT_TRUE(wait_for([&] { return gated.probe.holding.load(); }));

    // The held block keeps the write out.
    std::atomic<bool> writing{false};
    std::atomic<bool> write_done{false};
    std::atomic<bool> may_end{false};
    std::thread writer([&] {
        gate.BeginWrite();
        writing.store(true);
        gated.value = 1;
        while (!may_end.load()) usleep(1000);
        gate.EndWrite();
        write_done.store(true);
    });
    usleep(150000);
    EXPECT_FALSE(writing.load());
    gated.probe.released.store(true);
    ASSERT_TRUE(wait_for([&] { return writing.load(); }));

    // No frame call gets through while the write runs (one may have been
    // counted on its way out when the write came in).
    const int64_t at_write = calls.load();
    usleep(100000);
    EXPECT_LE(calls.load(), at_write + 1);
    may_end.store(true);
    ASSERT_TRUE(wait_for([&] { return write_done.load(); }));
    ASSERT_TRUE(wait_for([&] { return calls.load() > at_write + 2; }));

    // Many short writes beside the running blocks.
    for (int32_t k = 2; k <= 40; ++k) {
        SettingsWrite write(&gate);
        gated.value = k;
        usleep(500);
    }
    ASSERT_TRUE(wait_for([&] { return gated.seen_max.load() == 40; }));
    stop_pushing.store(true);
    pusher.join();
    writer.join();
    EXPECT_EQ(gated.went_back.load(), 0);
    EXPECT_GE(gate.waited_writes(), 1u);

    // A write from inside a frame call (on the audio thread) and a nested
    // write do not wait for themselves.
    gate.EnterAudio();
    {
        SettingsWrite outer(&gate);
        SettingsWrite inner(&gate);
        gated.value = 41;
    }
    gate.LeaveAudio();
    rig.fw->Stop();
}

// ---- meters and display histories ----

// A sine through the audio entry with three processing threads while a
// display polls the history bank, reads the input and output histories and
// asks for a longer input history (grown on the collect thread while the
// audio entry writes it). The collect thread feeds the RMS meter and the
// output histories; afterwards the meter reads the sine's level and the
// histories hold the run.
TEST(MetersThreaded, CollectFeedsRmsAndHistoriesWhileADisplayPolls) {
    Watchdog watchdog(60, "metered threaded run");
    const float rate = 44100.0f;
    std::unique_ptr<ParSet> ps = std::make_unique<ParSet>();
    ps->PARAM_QualityLatency_BlockSize = 9;
    ps->thread_count_setting = 3;
    ps->framework = new FrameWork(nullptr);
    ps->chain_context = new ChainContext();
    ps->framework->chain_context.store(ps->chain_context);
    ps->level_meters = new LevelMeters();
    ps->collect_rms = new RmsMeter();
    ps->collect_rms->Reset();
    ps->old_samples_bank = new OldSamplesBank(nullptr, nullptr);
    ps->history_taps = &ps->old_samples_bank->taps;
    OldSamplesBank* bank = ps->old_samples_bank;
    OldSamples* input = bank->Member(1);
    OldSamples* output = bank->Member(14);
    const int32_t initial_length = input->history_length;

    std::atomic<bool> done{false};
    std::atomic<int32_t> polls{0};
    std::thread display([&] {
        std::vector<float> buf(2048);
        bool asked = false;
        while (!done.load()) {
            bank->Update(1);
            for (OldSamples* h : {input, output}) {
                SampleHolder* ring = h->HoldRing(2);
                const int32_t end = std::atomic_ref<int32_t>(h->read_pos[2]).load();
                const int32_t n = h->ReadRing(ring, end, static_cast<int32_t>(buf.size()), buf.data());
                h->ReleaseRing(2, ring);
                for (int32_t i = 0; i < n; ++i) ASSERT_LE(std::fabs(buf[i]), 20001.0f);
            }
            if (!asked && polls.fetch_add(1) == 20) {
                input->RequestLength(input->history_length + 1000);
                asked = true;
            }
            usleep(500);
        }
    });

    const double amplitude = 20000.0;
    const int64_t frames = 3 * static_cast<int64_t>(rate);
    for (int64_t k = 0; k < frames; ++k) {
        // Faded in over 1,024 frames, so that the output band filter does not
        // ring over the amplitude at an abrupt start.
        const double fade = k < 1024 ? 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(k) / 1024.0) : 1.0;
        const double v = fade * amplitude * std::sin(2.0 * M_PI * 441.0 * static_cast<double>(k) / rate);
        for (uint32_t c = 0; c < 2; ++c) {
            float sample = static_cast<float>(v);
            if (k == 0) {
                ps->ProcessFrameEx(sample, true, c, rate);
            } else {
                ps->ProcessFrame(sample, c, rate);
            }
        }
    }
    ps->framework->Stop();
    done.store(true);
    display.join();
    bank->Update(1);
    EXPECT_GT(polls.load(), 20);
    EXPECT_GT(input->history_length, initial_length);  // grown and committed

    // The RMS window started with the processing delay's silence: the level
    // lies between the sine's RMS over the whole run and its plain RMS.
    float fill = 0.0f;
    const double level = ps->collect_rms->Read(&fill);
    const double sine = amplitude / std::sqrt(2.0) * 1.70362e-4;
    const double silent = static_cast<double>(ps->latency_total / 2 + 2048) / static_cast<double>(frames);
    EXPECT_LE(level, sine * 1.001);
    EXPECT_GE(level, sine * std::sqrt(1.0 - silent));
    EXPECT_GT(fill, 0.0f);
    EXPECT_GT(ps->level_meters->rms_level, 0.0f);

    // Both histories hold the sine at their newest positions.
    for (OldSamples* h : {input, output}) {
        std::vector<float> last(4410);
        SampleHolder* ring = h->HoldRing(0);
        ASSERT_EQ(h->ReadRing(ring, h->write_pos, 4410, last.data()), 4410);
        h->ReleaseRing(0, ring);
        double sum = 0.0;
        for (float x : last) sum += static_cast<double>(x) * x;
        EXPECT_NEAR(std::sqrt(sum / 4410.0), amplitude / std::sqrt(2.0), amplitude * 1e-3);
    }
}

// ---- the chain on three processing threads ----

// A ParSet on three processing threads (block order 9) with a settings record
// of its own; the caller sets the record, then calls start_chain_context.
std::unique_ptr<ParSet> three_thread_parset() {
    std::unique_ptr<ParSet> ps = std::make_unique<ParSet>();
    ps->PARAM_QualityLatency_BlockSize = 9;
    ps->thread_count_setting = 3;
    ps->settings = record_parts::create();
    return ps;
}

// Builds the chain context of the ParSet's settings and hands it to a new
// FrameWork.
ChainContext* start_chain_context(ParSet& ps) {
    ps.framework = new FrameWork(nullptr);
    ps.chain_context = new ChainContext();
    ChainContext* ctx = ps.chain_context;
    ctx->BuildNormal(nullptr, 0, 0, ps.settings, nullptr);
    ps.framework->chain_context.store(ctx);
    return ctx;
}

// Interleaved stereo `in` times `gain` through the audio entry frame by frame,
// then the framework stopped. Frame 0 and every frame for which
// take_control(k) (called once a frame, before it) is true go in through
// ProcessFrameEx, which takes the control side again as a settings change
// does. Every output sample must be finite; their energy goes to `energy`.
template <class TakeControl>
void run_frames(ParSet& ps, const std::vector<float>& in, float gain, float rate, TakeControl&& take_control,
                double* energy) {
    const int64_t frames = static_cast<int64_t>(in.size() / 2);
    for (int64_t k = 0; k < frames; ++k) {
        const bool control = take_control(k) || k == 0;
        for (uint32_t c = 0; c < 2; ++c) {
            float sample = in[2 * k + c] * gain;
            if (control) {
                ps.ProcessFrameEx(sample, true, c, rate);
            } else {
                ps.ProcessFrame(sample, c, rate);
            }
            ASSERT_TRUE(std::isfinite(sample)) << "frame " << k;
            *energy += static_cast<double>(sample) * sample;
        }
    }
    ps.framework->Stop();
}

// ---- the shared emphasis designs ----

// FM pre-emphasis on (with a flat written output that END and C/L take back
// down with the network's phase) on three processing
// threads, and its time constant changed from 50 to 75 us between two blocks.
// The emphasis filters the threads share are designed by the control side
// into the bank that no block reads, and each block only reads the bank it
// pinned: under ThreadSanitizer the run shows no race. Afterwards the bank in
// use holds the 75 us design, the same as a filter designed on its own.
TEST(SharedEmphasisThreaded, TimeChangeBetweenBlocksIsDesignedOffTheBlockPath) {
    Watchdog watchdog(300, "emphasis time change");
    const float rate = 44100.0f;
    std::unique_ptr<ParSet> ps = three_thread_parset();
    ASSERT_NE(ps->settings, nullptr);
    ProcessingFields& pf = record_parts::page_fields(*ps->settings);
    pf.bcast.fm_enabled = 1;
    pf.bcast.fm_preemphasis_enabled = 1;
    pf.bcast.fm_preemphasis_time = 0;
    pf.bcast.fm_preemphasize_output = 0;
    pf.bcast.fm_nonlinear_deemphasis = 1;
    pf.bcast.bs412_on = 1;
    ChainContext* ctx = start_chain_context(*ps);
    // Chains 1 and 2 are built by their threads on their first blocks.
    ASSERT_NE(ctx->shared_emphasis, nullptr);
    ASSERT_NE(ctx->fm_emphasis[0], nullptr);

    // Noise at -20 dB full scale; frame `change` takes the control side once
    // more (as a settings change does) after the time constant moved to 75 us.
    const int64_t frames = static_cast<int64_t>(rate * 0.6);
    const int64_t change = frames / 2;
    const std::vector<float> in = noise(frames, 99u);
    int32_t before_time = -1;
    double energy = 0.0;
    run_frames(
        *ps, in, 0.3f, rate,
        [&](int64_t k) {
            if (k != change) return false;
            before_time = ctx->shared_emphasis->bank(ctx->shared_emphasis->published()).key.fm_time;
            // As the pages' store pass writes it: inside a store sequence.
            begin_settings_store(*ps->settings);
            pf.bcast.fm_preemphasis_time = 1;
            end_settings_store(*ps->settings);
            return true;
        },
        &energy);
    if (HasFatalFailure()) return;

    const SharedEmphasis& shared = *ctx->shared_emphasis;
    EXPECT_EQ(before_time, 0);
    const int32_t in_use = shared.published();
    const SharedEmphasis::Bank& bank = shared.bank(in_use);
    ASSERT_TRUE(bank.valid);
    EXPECT_EQ(bank.key.fm_time, 1);
    EXPECT_EQ(bank.key.min_phase, 1);
    EXPECT_GE(shared.designs(), 2u);
    // The bank's LP2 ETC pre-emphasis against one designed on its own.
    EmphasisSettings record;
    record.SetDefaults();
    record.emphasis = 1;
    EmphasisFilter reference(1, &record);
    reference.rate = bank.key.rate;
    reference.SetFftSize(bank.key.log2_size);
    ASSERT_EQ(reference.Process(nullptr), 1);
    const EmphasisFilter* used = SharedEmphasis::FmFilter(ctx, in_use, 0);
    ASSERT_NE(used, nullptr);
    ASSERT_EQ(used->cached_size, reference.cached_size);
    for (int32_t k = 0; k < reference.cached_size / 2; ++k) ASSERT_EQ(used->gain[k], reference.gain[k]) << "bin " << k;
}

// ---- the context's final clipper ----

struct ClipperRun {
    std::vector<float> out;
    int32_t latency_total = 0;       // samples, both channels counted
    int32_t mask_ring_position = 0;  // where the RF-mask pre-gain left its composite ring
};

// Hot stereo noise at 48 kHz through the chain of an FM transmitter with its
// stereo encoder and the Advanced Clipper, on `threads` processing threads:
// with composite clipping the final clip takes the two-channel road (the
// shared overshoot rings), without it the per-channel road with the stereo
// difference limiter; the RF mask is on either way, so that every block ends
// in the context's own two-channel clipper, its RF-mask pre-gain.
ClipperRun run_final_clipper(int32_t threads, bool composite_clipping, const std::vector<float>& in) {
    constexpr float kRate = 48000.0f;
    ClipperRun run;
    fft_setups_acquire();
    auto ps = std::make_unique<ParSet>();
    ps->PARAM_QualityLatency_BlockSize = 11;
    ps->thread_count_setting = threads;
    ps->settings = record_parts::create();
    EXPECT_NE(ps->settings, nullptr);
    if (!ps->settings) {
        fft_setups_release();
        return run;
    }
    BroadcastPageFields& b = record_parts::page_fields(*ps->settings).bcast;
    b.fm_enabled = 1;
    b.stereo_encoder = 1;
    b.rds_encoder = 0;
    b.always_encode_high_rate = 1;  // the block's carrier tables without a high-rate output
    b.composite_on = composite_clipping ? 1 : 0;
    b.vardekmask_on = 1;
    b.vardekmask_forced = 1;
    record_parts::page_fields(*ps->settings).bhl.advanced_clipper_on = 1;
    start_chain_context(*ps);

    const int64_t frames = static_cast<int64_t>(in.size() / 2);
    run.out.resize(in.size());
    for (int64_t k = 0; k < frames; ++k) {
        for (uint32_t c = 0; c < 2; ++c) {
            float sample = in[2 * k + c];
            if (k == 0) {
                ps->ProcessFrameEx(sample, true, c, kRate);
            } else {
                ps->ProcessFrame(sample, c, kRate);
            }
            run.out[2 * k + c] = sample;
        }
    }
    ps->framework->Stop();
    run.latency_total = ps->latency_total;
    const Clip2Ch* clipper = ps->chain_context ? ps->chain_context->final_clipper : nullptr;
    EXPECT_NE(clipper, nullptr);
    if (clipper && clipper->vardek) run.mask_ring_position = clipper->vardek->composite_ring_pos;
    record_parts::destroy(ps->settings);
    ps->settings = nullptr;
    ps.reset();
    fft_setups_release();
    return run;
}

// The final clipper that all processing threads share (its RF-mask pre-gain
// keeps a composite ring and the mask gains from block to block), and the
// overshoot rings that the chains' output clip stages share, reached by seven
// threads: the output is the one-thread output sample for sample, six hops
// later. Under ThreadSanitizer the runs show no race.
TEST(FinalClipperThreaded, SevenThreadsGiveTheOneThreadOutput) {
    Watchdog watchdog(600, "final clipper on seven threads");
    // Silence first, as the program's delay probe gives it: the chains of the
    // threads have all been built and primed before the programme comes.
    const int64_t quiet = 48000 / 2;
    const std::vector<float> programme = noise(static_cast<int64_t>(48000 * 0.6), 4242u);
    std::vector<float> in(2 * quiet, 0.0f);
    for (float v : programme) in.push_back(2.5f * v);
    for (const bool composite_clipping : {true, false}) {
        SCOPED_TRACE(composite_clipping ? "two-channel road" : "per-channel road with the difference limiter");
        const ClipperRun one = run_final_clipper(1, composite_clipping, in);
        const ClipperRun seven = run_final_clipper(7, composite_clipping, in);
        ASSERT_EQ(one.out.size(), in.size());
        ASSERT_EQ(seven.out.size(), in.size());
        EXPECT_NE(one.mask_ring_position, 0) << "the RF-mask pre-gain ran";
        EXPECT_EQ(seven.mask_ring_position, one.mask_ring_position) << "every block reached the pre-gain";
        const int64_t shift = seven.latency_total - one.latency_total;
        ASSERT_GT(shift, 0);
        ASSERT_LT(shift, static_cast<int64_t>(in.size()) / 2);
        size_t differing = 0;
        double moved = 0.0;
        // From the programme on (the start's silence comes out as the tiny
        // residue of each chain's first blocks).
        for (size_t i = 2 * quiet; i + shift < in.size(); ++i) {
            if (seven.out[i + shift] != one.out[i]) ++differing;
            moved = std::max(moved, std::fabs(static_cast<double>(one.out[i])));
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_GT(moved, 1000.0) << "the chain puts the programme out";
    }
}

// ---- what the processing chains share: clip rings, BS.412 controller ----

// A chain is built on its thread's first block, while the other chains run.
// It links the context's shared clip rings as they are: the rings keep what
// the chains that run already wrote into them.
TEST(SharedClipRings, AChainBuiltLaterLinksThemWithoutClearingThem) {
    std::unique_ptr<DspSettings, void (*)(DspSettings*)> settings(record_parts::create(),
                                                                  [](DspSettings* s) { record_parts::destroy(s); });
    ASSERT_NE(settings, nullptr);
    std::unique_ptr<ChainContext> owned(new ChainContext());
    ChainContext& ctx = *owned;
    ctx.BuildNormal(nullptr, 0, 0, settings.get(), nullptr);
    ProcessingChain* first = ctx.ChainForThread(0);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(ctx.ChainForThread(1), nullptr);
    ASSERT_NE(first->block_clip_stage, nullptr);
    // Chain 0 found the rings cleared (zero) and left them so.
    auto* rings = reinterpret_cast<OvershootRings*>(ctx.clip_buffers[3]);
    EXPECT_EQ(rings->history_pos, 0);
    EXPECT_EQ(rings->bass_ring.write_pos, 0);
    // State a running chain has left in the rings.
    rings->history[5] = 7.0f;
    rings->history_pos = 6;
    rings->bass_ring.ring[100] = 0.5f;
    rings->bass_ring.write_pos = 1234;

    ProcessingChain* later = ctx.EnsureChain(1);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(rings->history[5], 7.0f);
    EXPECT_EQ(rings->history_pos, 6);
    EXPECT_EQ(rings->bass_ring.ring[100], 0.5f);
    EXPECT_EQ(rings->bass_ring.write_pos, 1234);
    for (Clip2ChStage* stage : {later->block_clip_stage, later->copy_clip_stage}) {
        ASSERT_NE(stage, nullptr);
        for (int32_t c = 0; c < 2; ++c) {
            const ChannelClipper* clipper = inside(stage).channel_clipper[c];
            ASSERT_NE(clipper, nullptr);
            EXPECT_EQ(clipper->ring_objects[0], reinterpret_cast<OvershootRings*>(ctx.clip_buffers[2 * c]));
            EXPECT_EQ(clipper->ring_objects[1], reinterpret_cast<OvershootRings*>(ctx.clip_buffers[2 * c + 1]));
        }
    }
}

// The chain of the example FM settings (AGC, multiband limiter, simple final
// clipper with its pre-limiter, hard limiter with oversampled peaks, BS.412,
// FM low-pass and 50 us pre-emphasis) on three processing threads, every
// chain but the first built by its thread on its first block. The chains
// share the BS.412 controller (412-1 of a block reads what 412-2 of the block
// before left) and the final clipper's rings; under ThreadSanitizer the run
// shows no race.
TEST(ExampleChainThreaded, LazyChainsShareTheControllerAndTheClipRings) {
    Watchdog watchdog(300, "example chain on three threads");
    const float rate = 44100.0f;
    std::unique_ptr<ParSet> ps = three_thread_parset();
    ASSERT_NE(ps->settings, nullptr);
    DspSettings& s = *ps->settings;
    ProcessingFields& pf = record_parts::page_fields(s);
    record_parts::dynamics(s).agc_level.on = 1;
    record_parts::multiband_limiter(s).enabled = 1;
    record_parts::hard_limit(s).enabled = 1;
    record_parts::simple_clipper(s).enabled = 1;
    record_parts::simple_clipper(s).pre_limit = 1;
    pf.bcast.hd_oversampling = 1;
    pf.bcast.bs412_on = 1;
    pf.bcast.fm_enabled = 1;
    pf.bcast.fm_lowpass_enabled = 1;
    pf.bcast.fm_lowpass_frequency = 15000.0f;
    pf.bcast.fm_preemphasis_enabled = 1;
    pf.bcast.fm_preemphasis_time = 0;
    pf.bcast.fm_preemphasize_output = 0;
    pf.bcast.fm_nonlinear_deemphasis = 1;
    ChainContext* ctx = start_chain_context(*ps);
    ASSERT_NE(ctx->bs412, nullptr);
    ASSERT_EQ(ctx->ChainForThread(1), nullptr);
    ASSERT_EQ(ctx->ChainForThread(2), nullptr);

    // Three seconds of loud noise.
    const int64_t frames = static_cast<int64_t>(rate * 3.0);
    const std::vector<float> in = noise(frames, 7u);
    double out_energy = 0.0;
    run_frames(*ps, in, 1.5f, rate, [](int64_t) { return false; }, &out_energy);
    if (HasFatalFailure()) return;

    for (int32_t k = 0; k < 3; ++k) EXPECT_NE(ctx->ChainForThread(k), nullptr) << "chain " << k;
    EXPECT_GT(out_energy, 0.0);
    // Both BS.412 passes ran: the limiting pass and the statistics set the
    // block rate they worked at.
    EXPECT_GT(inside(ctx->bs412).blockRate, 0.0f);
    EXPECT_TRUE(std::isfinite(ctx->bs412->Gain()));
}

// ---- names ----

// The engine keeps the full thread names; the kernel's copies are cut to 15
// characters.
TEST(Threads, NamesAreKeptInFull) {
    Rig rig(setup_for(44100.0f, 7).framing);
    EXPECT_STREQ(rig.fw->collect_thread.name, "CollectThread<Normal>");
    for (int32_t k = 0; k < kMaxProcessingThreads; ++k) {
        ProcessingThread* t = rig.fw->EnsureThread(k);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(t->name), "ProcessingThread<Normal>[" + std::to_string(k) + "]");
    }
}

}  // namespace
