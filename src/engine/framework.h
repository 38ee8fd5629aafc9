// FrameWork: input rings, block hand-out, output rings and collection.
//
// The audio entry pushes one frame at a time. The FrameWork stores every frame
// in an input ring of 175,616 frames, and every hop (input block length minus
// input overlap) it cuts the last input-block-length frames of the ring into
// a block for the processing thread of the current slot. The finished block's
// four outputs are overlap-added, in block order, into four output rings by the
// collect routine; the fourth ring is the audio output, from which every push
// returns one frame.
//
// Thread count 0: every block is processed on the pushing thread right after
// its hand-out and the collect routine runs inline after it (ProcessBlock and
// CollectThread with threaded = false); no semaphore is touched.
//
// Thread count n (1 .. 7): slot k gets blocks k, k + n, k + 2n, ... Five
// semaphores per processing thread and one `slot_done` per slot carry a block
// around: the pusher waits on the slot's `input_free`, copies the block in and
// posts `go`; the thread posts `input_free` as soon as the input is in its block
// buffer, waits on `output_released` before it writes its outputs and posts
// `slot_done`; the collect thread ("CollectThread<Normal>") serves the slots
// strictly in order, overlap-adds and posts `output_released` and `collected`;
// before the pusher goes on past a hand-out it waits on `collected` of the next
// slot, whose previous block must be in the rings before its read positions are
// taken. The thread count is latched when slot 0 gets a block, so a cycle over
// the slots always has one count.
//
// Timing with one block in flight: block k is cut when frame (k + 1) x hop - 1
// has been pushed and covers input frames [(k + 1) x hop - L, (k + 1) x hop)
// (L = input block length; positions never written read as zeros). Its output
// lands in ring 4 at k x hop and is read from there on, so a frame comes out of
// PushFrame L - 1 frames after it went in, and the audio entry, which hands back
// the previous frame's output, adds one more: the processing delay is L frames,
// i.e. 2 L samples of the interleaved stereo stream, which is what
// ParSet::ComputeLatency reports (it counts the samples of both channels). With
// n threads the read positions are those of the block n - 1 hand-outs back, so
// every further thread adds one hop of frames (2 x hop samples); the hops that
// this adds at the start (or when the thread count grows) come out silent.
//
// The light road: where the chain's work on a slot's last block took less
// than light_block_ns (kLightBlockNs), the pusher does not wake the slot's
// thread but posts the slot's slot_done at once, and the collect thread runs
// the block body in the slot's record when the slot's turn comes, then
// collects it. A block that light costs less than the two thread switches
// of the hand-over to its own thread and back; the output, the latency and
// the thread count are those of the threaded block. The block keeps channel
// 1's shares on the collect thread; a heavier block goes to the slot's
// thread again.
//
// Going from threads back to inline processing waits until the blocks still
// in flight are collected. A block handed out before the FrameWork has a chain
// context is dropped by its thread, which still frees its input and hands its
// slot on, so no side waits for it.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "dsp/analysis/old_samples_bank.h"
#include "dsp/core/module.h"
#include "runtime/kv_thread.h"
#include "runtime/thread_tuning.h"

class ParSet;
class TiltFilter;
class OldSamples;
class ProcessingThread;
class ChainContext;
class Itu1770Meter;
class RmsMeter;
struct BlockFormat;
struct OutputSideState;

// The output side's shared state (chain/composite_output.h): made with the FrameWork,
// null when its memory could not be had (the output side then does nothing).
OutputSideState* create_output_side_state();
struct OutputSideStateDeleter {
    void operator()(OutputSideState* state) const;
};

constexpr int32_t kRingFrames = 175616;            // frames per input and output ring
constexpr int32_t kMaxProcessingThreads = 7;       // processing-thread slots
constexpr int32_t kBlockSequenceCount = 8;         // block numbers run 0 .. 7
constexpr int32_t kOutputRingCount = 4;            // ring 4 (index 3) is the audio output
// kBlockChannelStride and kWideChannelStride (dsp/core/module.h): floats per
// channel of the block buffers and of the wide buffers
constexpr int32_t kFrameExchangeFloats = 80;
// The chain's time on a block below which the pusher runs the slot's next
// block itself (the light road): about what waking a processing thread and
// its sleep after the block cost.
constexpr int64_t kLightBlockNs = 100000;

// Output sources of FrameWork::output_source.
constexpr int32_t kOutputSourceInput = 0;     // the pushed (processed input) frame goes out
constexpr int32_t kOutputSourceSilence = 1;
constexpr int32_t kOutputSourceProcessed = 2; // ring 4, the processed output
constexpr float kOutputFullScale = 32768.0f;       // sample value of full scale

// One framing of the block stream. The pending framing, written by the audio
// entry at a reconfiguration, begins with the thread count; the active framing
// and the processing thread's copy (its block parameters) ignore it.
struct Framing {
    int32_t thread_count = 1;        // 0 .. 7 (pending framing only)
    int32_t block_exponent = 12;
    int32_t input_length = 16384;    // frames at the input rate
    int32_t input_overlap = 8192;
    int32_t length = 4096;           // at the decimated rate
    int32_t overlap = 2048;
    int32_t base_length = 4096;      // at the base rate
    int32_t base_overlap = 2048;
    float input_rate = 176400.0f;
    float processing_rate = 176400.0f;
    float decimated_rate = 44100.0f;
    float base_rate = 44100.0f;
    int32_t decimation = 4;
    int32_t oversampling = 4;        // over the decimated rate
    int32_t channel_count = 2;

    int32_t input_hop() const { return input_length - input_overlap; }
};

// The sample histories that the display side reads (HistoryId, HistoryTaps)
// are the history bank's: dsp/analysis/old_samples_bank.h. Each entry is null
// until the bank attaches its OldSamples; a null history is skipped.
static_assert(kHistoryBlockMarks == kBlockSequenceCount, "one history mark per block number");

// One value into a history ring (wrapping at its length and counting wraps);
// nothing is stored while the ring is being swapped for a grown one, but the
// position advances so that the history keeps its timing.
void history_write(OldSamples* history, float value);
// `count` values into history `id` of `taps` (skipped when absent); afterwards
// the history's position is kept as the mark of block `block_number` (0 .. 7).
void history_write_block(HistoryTaps* taps, int32_t id, const float* samples, int32_t count,
                         int32_t block_number);
// The history's write position.
int32_t history_position(const OldSamples* history);

// Waits until the semaphore is taken; a wait that returns -1 prints
// "sem_wait returned -1, errno = %d\n" and waits again.
void sem_wait_retrying(sem_t* sem);

// The pending framing that the audio entry's reconfiguration derives from the
// parameter set after its rate set-up for input rate `rate` (thread count
// clamped to 0 .. 7). Defined with the audio entry.
Framing framing_from_parset(const ParSet& ps, float rate);

class FrameWork {
public:
    // Builds the record (rings cleared, default framing pending and active,
    // output source 2), the loudness meter and the processing thread of slot 0,
    // and starts the collect thread (priority code 9). Processing threads start
    // when their slot first gets a block to process threaded. Check ok() after
    // construction: false when a ring, the loudness meter or the first thread
    // could not be allocated (the allocator has printed its message).
    explicit FrameWork(const CpuAffinitySetting* affinity_setting);
    ~FrameWork();

    FrameWork(const FrameWork&) = delete;
    FrameWork& operator=(const FrameWork&) = delete;

    bool ok() const { return ok_; }

    // Stores one input frame, hands a block out when one is complete
    // (processing it inline with thread count 0) and replaces `frame` by the
    // output frame. Called on one thread only.
    void PushFrame(float* frame);
    // True when the next PushFrame may hand out a block (a writer that holds
    // back sample histories writes them out first, so that the block's
    // history marks fall where they would with one write per sample).
    bool NextPushMayHandOut() const {
        return restart_requested != 0 || frames_pending + 1 >= active.input_length - active.input_overlap;
    }
    // Stereo frames the next pushes can take as one span (PushSpan): none
    // while a restart waits, once the output has halted, with another channel
    // count or without the rings; otherwise the pushes before the next block
    // hand-out.
    int32_t SpanRoom() const;
    // Up to `n` stereo pushes (n <= SpanRoom()), each as PushFrame: frame k
    // of `in` (interleaved) goes into the input ring and its output frame to
    // frame k of `out`. The pushes end after
    // the one past which a finished block's meters are ready, where the audio
    // entry's meter step follows; returns the frames pushed. The output
    // source, the output gain and the hard-limiter ceilings are read once:
    // they change only at a rate set-up or a derivation of the switches,
    // which run between spans on the pushing thread.
    int32_t PushSpan(const float* in, float* out, int32_t n);

    // The Bypass cross-fade (pusher only). Switching Bypass on fades the
    // output from the processed to the unprocessed programme (the input
    // frames the output stands for) over kBypassFadeSeconds, while the chain
    // goes on processing; only then may the blocks be bypassed
    // (BypassAllowed, read by the switch derivation). Switching it off lets
    // the blocks be processed at once and fades back once the first
    // processed block reaches the output. Without a Bypass request the
    // output is the processed programme as it is, sample for sample.
    static constexpr float kBypassFadeSeconds = 0.02f;
    // A new output gain (the Post amplifier, also as a preset load sets it)
    // is reached in a straight line over kGainGlideSeconds of output frames
    // instead of at once, which stepped the output by the whole change (a
    // click); the first processed frames take the gain as it is, and without
    // a change the gain is the one set, sample for sample.
    static constexpr float kGainGlideSeconds = 0.02f;
    void SetBypassWanted(bool on) { bypass_wanted_ = on ? 1 : 0; }
    bool BypassAllowed() const { return bypass_mix_ >= 1.0f; }
    // True once after the fade reached the unprocessed programme: the
    // switches are to be derived again so that the blocks take the Bypass.
    bool TakeBypassRederive() {
        const bool due = bypass_rederive_;
        bypass_rederive_ = false;
        return due;
    }
    float BypassMix() const { return bypass_mix_; }

    // Stops the processing threads and the collect thread. Hands out no more
    // blocks and lets the blocks in processing run to the end of their block
    // body for as long as one of them moves on (kStopBusyWaitMs without any
    // progress ends the wait; a block that computes counts as moving, see
    // kStopComputeWaitMs), then releases every wait of the engine (the stage
    // hand-off behind every block that has left its body, slot and thread
    // semaphores) and joins the threads.
    // Runs once; later calls return at once. Stop may run on another thread
    // than the pusher: a push blocked in a hand-out returns. From the first
    // hand-out after the stop on, a push returns without output and never waits.
    void Stop();

    // Waits until every block handed out has left its block body, for as
    // long as a block in processing moves on (kStopBusyWaitMs without any
    // progress ends the wait). Called by a settings write while the pusher
    // stands outside its frame call (engine/settings_gate.h), so no block is
    // handed out meanwhile; what the blocks read is done before it returns.
    void WaitBlocksOut() const;

    // The run loop of one processing thread (processing_thread.cpp): waits for
    // each block and runs the block body (block_body.h) on it until the
    // FrameWork stops. threaded = false processes exactly the block already
    // handed to `thread` and returns.
    static void ProcessBlock(ProcessingThread* thread, bool threaded);

    // The collect thread's loop (collect_thread.cpp) over the collect routine
    // (collect.h). threaded = false: one pass over slot 0 with no semaphore
    // touched.
    static void CollectThread(FrameWork* framework, bool threaded);

    // The collect thread's run of a light block handed to slot thread `t`
    // (collect_thread.cpp); a block body that throws ends as a failure of
    // the slot's thread would. False when the FrameWork stopped meanwhile.
    static bool RunLightBlock(FrameWork* framework, ProcessingThread* t);

    // Failure handler of a processing thread whose block body threw (runs on
    // that thread; block_body.cpp). Releases the block's stage hand-off in block
    // order, frees its input, clears its outputs, posts its slot_done and asks
    // for a restart at the next hand-out. The result follows the failure-rate
    // rule of ProcessingThread::RecordFailure.
    static bool HandleThreadFailure(ProcessingThread* thread);

    // The processing thread of a slot, made on first use; null when the slot's
    // allocation failed.
    ProcessingThread* EnsureThread(int32_t slot);

    // Pending framing becomes active now when no frames wait for the next block
    // (the audio entry's reconfiguration); otherwise at the next hand-out.
    void CommitPendingFramingIfIdle();

    // Limits of Stop: how long blocks in processing may go without progress
    // (a stage that hangs), how long a stage that computes without reaching
    // its next checkpoint is still waited for (a stage that loops), and the
    // time the stage hand-off is kept released for the threads to leave.
    static constexpr int32_t kStopBusyWaitMs = 2000;
    static constexpr int32_t kStopComputeWaitMs = 60000;
    static constexpr int32_t kStopReleaseWaitMs = 10000;

    // ---- record ----
    // The light road's bound (see above); 0 hands every block to its thread.
    int64_t light_block_ns = kLightBlockNs;
    std::atomic<float> output_ratio{1.0f};
    std::atomic<ChainContext*> chain_context{nullptr};

    // The composite switches of a block come with the block's switch copy
    // (BlockSwitches); this byte is cleared at every reconfiguration.
    uint8_t block_switch_cleared = 0;
    int32_t latency_mode = 0;
    // Gain of the output frames; read by the collect thread as well.
    std::atomic<float> output_gain{1.0f};
    uint8_t level_switches[2] = {};
    float level_value = 0.0f;
    uint8_t analysis_flag = 0;
    float analysis_gains[3] = {1.0f, 1.0f, 1.0f};
    float analysis_share = 0.0f;
    // Set by each rate set-up while the processing threads run.
    std::atomic<float> second_gain{1.0f};
    // Composite carriers and the test-signal state of the output side.
    std::unique_ptr<OutputSideState, OutputSideStateDeleter> output_side{create_output_side_state()};
    ParSet* owner = nullptr;
    const CpuAffinitySetting* affinity_setting = nullptr;

    Framing pending;
    Framing active;
    int32_t latched_thread_count = 0;
    std::atomic<int32_t> collect_thread_count{0};
    int32_t collect_slot_count = 0;
    int32_t current_slot = 0;
    int32_t write_pos = 0;
    int32_t block_start = 0;
    int32_t frames_pending = 0;
    int32_t ring_write_pos[kOutputRingCount] = {};
    int32_t ring_read_pos[kOutputRingCount] = {};

    // Rings of interleaved frames (left, right), kRingFrames frames each.
    float* input_ring_a = nullptr;
    float* output_rings[kOutputRingCount] = {};
    // Two channel planes of kWideChannelStride floats.
    float* collect_buffer = nullptr;

    sem_t slot_done[kMaxProcessingThreads];
    // Written by the pusher only; a slot's thread exists before any block of a
    // cycle that includes the slot is handed out.
    ProcessingThread* threads[kMaxProcessingThreads] = {};
    KV_Thread collect_thread;
    const CpuAffinitySetting* collect_affinity_setting = nullptr;
    std::atomic<uint8_t> stop_requested{0};
    // Blocks whose processed samples held a value that is not a finite number
    // (muted before they reached an output); the first one is reported once.
    std::atomic<int64_t> nonfinite_blocks{0};
    std::atomic<int32_t> last_chain_slot{0};

    // Collect copies of parameter-set items (set by the audio entry, read by
    // the collect thread).
    std::atomic<uint8_t> collect_tilt_switch{0};
    std::atomic<TiltFilter*> collect_tilt{nullptr};
    std::atomic<HistoryTaps*> histories{nullptr};
    std::atomic<void*> level_meters{nullptr};
    // The parameter set's RMS meter: the collect routine feeds it while set.
    std::atomic<RmsMeter*> collect_rms{nullptr};
    // The parameter set's BS.1770 switch: the collect routine feeds the
    // loudness meter while it is on.
    std::atomic<uint8_t> loudness_switch{0};

    std::atomic<int32_t> output_source{kOutputSourceProcessed};
    int32_t block_sequence = 0;
    bool affinity_applied = false;
    uint8_t restart_requested = 0;
    std::atomic<uint8_t> stopping{0};
    pthread_mutex_t collect_mutex;
    sem_t collect_wake;
    uint8_t release_event_armed = 0;
    sem_t release_event;
    // BS.1770 meter of the ring-1 signal: fed by the collect routine, read by
    // the audio entry's meter step. Made by the constructor, deleted by the
    // destructor once the threads have been joined.
    Itu1770Meter* loudness_meter = nullptr;
    int32_t handouts = 0;

    // Last collected block per output ring (collect routine only).
    int32_t ring_new_frames[kOutputRingCount] = {};
    const BlockFormat* ring_framing[kOutputRingCount] = {};

private:
    // Hand-out of the complete block (steps of PushFrame from the block cut to
    // the read positions). False when the push must return without output.
    bool HandOutBlock(int32_t thread_count);
    // The output ceilings of the hard limiter while it is on (before the
    // output gain); false while it is off.
    bool OutputCeilings(float& lower, float& upper) const;
    // Starts (or restarts after a failure) the thread of a slot that asks for
    // it; false when the system thread could not be created.
    bool StartIfRequested(ProcessingThread* t);
    // Going from threaded cycles back to inline: waits until every block still
    // in flight has been collected and the collect thread has left its pass.
    void DrainThreadedBlocks();

    // The cross-fade runs: the block read out was processed, and Bypass is
    // wanted or the fade back from it is not over.
    bool BypassFading() const { return !output_bypassed_ && (bypass_wanted_ || bypass_mix_ > 0.0f); }
    // The share of the unprocessed programme for the next output frame.
    float NextBypassMix() {
        if (bypass_wanted_) {
            if (bypass_mix_ < 1.0f) {
                bypass_mix_ = std::min(bypass_mix_ + bypass_mix_step_, 1.0f);
                if (bypass_mix_ >= 1.0f) bypass_rederive_ = true;
            }
        } else {
            bypass_mix_ = std::max(bypass_mix_ - bypass_mix_step_, 0.0f);
        }
        return bypass_mix_;
    }
    // The output gain of the next processed output frame (pusher only).
    float NextOutputGain() {
        const float target = output_gain.load(std::memory_order_relaxed);
        if (target != gain_target_) {
            gain_target_ = target;
            gain_glide_left_ = gain_started_ ? gain_glide_frames_ : 0;
            if (gain_glide_left_ > 0) gain_step_ = (target - gain_in_force_) / static_cast<float>(gain_glide_left_);
            else gain_in_force_ = target;
        }
        gain_started_ = true;
        if (gain_glide_left_ > 0) gain_in_force_ = --gain_glide_left_ == 0 ? gain_target_ : gain_in_force_ + gain_step_;
        return gain_in_force_;
    }
    // True, with the gain in *gain, while the output gain stands: no glide
    // runs and none is due (the frame runs then use it as it is).
    bool OutputGainSteady(float* gain) const {
        if (!gain_started_ || gain_glide_left_ > 0 || output_gain.load(std::memory_order_relaxed) != gain_target_)
            return false;
        *gain = gain_in_force_;
        return true;
    }
    float gain_in_force_ = 1.0f;     // the output gain of the last processed frame
    float gain_target_ = 1.0f;       // the output gain it glides to
    float gain_step_ = 0.0f;         // per frame, while it glides
    int32_t gain_glide_left_ = 0;    // frames of the glide still to go
    int32_t gain_glide_frames_ = 960;
    bool gain_started_ = false;      // a processed frame has gone out
    float bypass_mix_ = 0.0f;        // 0 processed .. 1 unprocessed
    float bypass_mix_step_ = 1.0f / 960.0f;
    uint8_t bypass_wanted_ = 0;      // the settings ask for Bypass
    uint8_t output_bypassed_ = 0;    // the output ring holds the bypassed programme alone
    int32_t bypassed_run_ = 0;       // bypassed blocks read out in a row
    bool bypass_rederive_ = false;
    int32_t dry_read_pos_ = 0;       // input ring frame of the output frame read next

    bool ok_ = false;
    bool context_started_ = false;   // a block has been handed out with a chain context
    // The chain context whose first block has been handed out: the next block
    // with another context is the first block of that context.
    const ChainContext* first_block_context_ = nullptr;
    // Pusher only: the slot's last block will leave output in the rings (it was
    // handed out with a chain context in the current run of cycles), so its
    // read positions are the ones to continue from. A slot without one (first
    // cycle, a slot added by a larger thread count, dropped blocks) gives a
    // hop of silence instead of reading stale ring positions.
    bool slot_has_output_[kMaxProcessingThreads] = {};
    int32_t silent_frames_ = 0;
    // Frames of ring 4 the block being read out has made final. While a new
    // framing takes over, a hand-out period can be longer than the hop of the
    // block read in it; the frames past its hop are left alone, since the
    // collect thread may still be adding the next block into them.
    int32_t final_frames_left_ = 0;
    bool output_halted_ = false;     // a hand-out met the stop (pusher only)
    std::atomic<bool> stopped_{false};
    // Raised when Stop has joined the processing threads: no block reads
    // anything any more.
    std::atomic<bool> threads_ended_{false};
};
