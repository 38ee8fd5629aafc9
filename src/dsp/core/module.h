// The module contract: how a signal module is prepared, fed and read.
//
// A module works on one block at a time, in place, through five operations:
//
//   Prepare(spec, services)  everything that depends on the block framing:
//                            allocation, tables, filter design. Called before
//                            the first block and again whenever the framing
//                            changes; false when the module cannot run with it.
//   SetParams(params)        a copy of the module's settings record, handed over
//                            at a block edge. The module keeps its own copy and
//                            never reads settings through a pointer while it runs.
//   Process(block)           one block. Allocates nothing and designs nothing.
//   Reset()                  clears the running state; the next Process behaves
//                            as a freshly prepared module's first (the framing
//                            and the settings stay).
//   ReportMeters(sink)       the module's readings for the level meters.
//
// A module class derives from Module<Params> only and is final, so that a
// caller that knows its type calls it directly. What it needs of a block's
// transforms it holds by value (an FftFraming, dsp/core/fft_framing.h) or takes
// from its services. Module objects live in 64-byte aligned memory: `new`
// takes it from aligned_malloc and `delete` gives it back; when that
// allocation fails `new` yields null and no constructor runs. Where a setting lives for the user
// (key, range, default, unit, label) stays in the page data; the module only
// knows its record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class BandFilter;
class CompositeFeed;
class FmRds;
struct BandHistogram;
struct Bs412MeterValues;
struct FftBufferPair;
struct MeterBlock;
struct MeterTake;
struct PeakMeterBlock;
struct ReverbProtectionStatistics;
struct ScratchPool;
class BlockAnalyzer;
class ChannelJobs;
class StageHandOff;

// Floats between the starts of the two channel buffers of a block.
constexpr int32_t kBlockChannelStride = 4224;
// Floats between the starts of the two channel planes of a processing
// thread's wide buffers (the input and output buffers at the oversampled and
// input framings, up to 16 times the block rate).
constexpr int32_t kWideChannelStride = 25088;

// The framing of the blocks a module is prepared for.
struct BlockSpec {
    float rate = 0.0f;              // Hz
    int32_t log2_size = 0;          // log2 of the block's FFT size
    int32_t length = 0;             // samples per block and channel
    int32_t overlap = 0;            // samples shared with the previous block
    int32_t channels = 0;           // 1 or 2
    const float* window = nullptr;  // the block's input window (`length` values); null: flat

    bool operator==(const BlockSpec&) const = default;
};

// A block's turn at an ordered stage (dsp/core/stage_handoff.h), lane 0: the
// hand-off of the processing threads, the index of the thread that runs the
// block and the stage number. A module whose state the processing threads'
// instances share waits there (WaitAndPass(thread_index, stage, stage, 0))
// until the previous block has left the stage before it reads that state,
// so that the state passes from block to block in block order whatever the
// number of threads. No hand-off, or a stage below 0: no turn to take.
struct StageTurn {
    StageHandOff* hand_off = nullptr;
    int32_t thread_index = -1;
    int32_t stage = -1;
};

// What a module may use besides its own memory: the processing thread's
// scratch pool, the channel thread's jobs, the FFT buffers of its chain, the
// weight tables of the thread's block analysis, the chain's resampler and the
// block's composite feed, and the block's turn at an ordered stage. Any of
// them may be null
// where the caller has none. Prepare gets those of the call that prepares; a
// block brings those of the thread that runs it (StereoBlock::services),
// which is what a module shared by the processing threads uses while it
// processes.
struct ModuleServices {
    ScratchPool* pool = nullptr;
    ChannelJobs* jobs = nullptr;
    const FftBufferPair* fft = nullptr;
    // FFT buffers for the second channel's work on the channel thread (null:
    // none; a module then works both channels on the calling thread).
    const FftBufferPair* channel_fft = nullptr;
    // The block analysis of the block's framing, and its tables by number
    // (windows[1] .. windows[25]).
    const BlockAnalyzer* analysis = nullptr;
    const float* const* windows = nullptr;
    // The chain's band-limited resampler of the thread (block rate to 4x and
    // 16x, dsp/filters/fft_resample.h), sized and owned by the chain.
    BandFilter* resampler = nullptr;
    // The coder of the block's multiplex composite (dsp/core/composite_feed.h),
    // where the block has one.
    CompositeFeed* composite = nullptr;
    // The block's RDS source (rds/fm_rds.h), where the block's multiplex
    // carries RDS.
    FmRds* rds = nullptr;
    // The block's turn at the stage of the body that runs the module, where
    // the body orders the module's shared state by it.
    StageTurn turn = {};
};

// One block of one or two channel buffers, in place. Channel c starts
// kBlockChannelStride floats after channel 0.
class StereoBlock {
public:
    static constexpr int32_t kStride = kBlockChannelStride;

    StereoBlock(float* first, int32_t channels, int32_t length, uint8_t order = 0,
                const ModuleServices* services = nullptr)
        : first_(first), channels_(channels), length_(length), order_(order), services_(services) {}

    float* channel(int32_t c) const { return first_ + c * kBlockChannelStride; }
    int32_t channels() const { return channels_; }
    int32_t length() const { return length_; }
    // The channel that a pass over the channels takes first (0 or 1, of two);
    // a pass that alternates it flips it.
    int32_t first_channel() const { return channels_ == 2 ? order_ & 1 : 0; }
    uint8_t order() const { return order_; }
    // The first `frames` samples as interleaved (left, right) pairs into
    // `pairs` (2 x frames floats), and back; one channel is written twice and
    // read back as (left + right) x 0.5.
    void ToPairs(float* pairs, int32_t frames) const;
    void FromPairs(const float* pairs, int32_t frames) const;
    void FlipOrder() { order_ ^= 1; }
    // The services of the thread that runs the block (all null when none).
    const ModuleServices& services() const { return services_ ? *services_ : kNone; }

private:
    static constexpr ModuleServices kNone{};
    float* first_;
    int32_t channels_;
    int32_t length_;
    uint8_t order_;
    const ModuleServices* services_;
};

// One block of one or two channel planes of a wide buffer, in place, at an
// oversampled framing: channel c starts kWideChannelStride floats after
// channel 0. The block carries the framing's window (null: flat), which each
// processing thread has of its own, so that a module the threads share is
// prepared without it.
class WideBlock {
public:
    static constexpr int32_t kStride = kWideChannelStride;

    WideBlock(float* first, int32_t channels, int32_t length, const float* window = nullptr,
              const ModuleServices* services = nullptr)
        : first_(first), channels_(channels), length_(length), window_(window), services_(services) {}

    float* channel(int32_t c) const { return first_ + c * kStride; }
    int32_t channels() const { return channels_; }
    int32_t length() const { return length_; }
    const float* window() const { return window_; }
    // The services of the thread that runs the block (all null when none).
    const ModuleServices& services() const { return services_ ? *services_ : kNone; }

private:
    static constexpr ModuleServices kNone{};
    float* first_;
    int32_t channels_;
    int32_t length_;
    const float* window_;
    const ModuleServices* services_;
};

// Where a module leaves its meter readings; the engine's meter store fills
// its readouts from it. Besides single readings a module may hand over what
// the meter pass reads itself: a hold block (dsp/core/meter_block.h) that the
// module notes into while it runs and the pass takes (which starts the next
// hold), or a row of values the module keeps current.
class MeterSink {
public:
    virtual ~MeterSink() = default;
    // Reading `index` of the module's meter `meter`.
    virtual void Reading(const char* meter, int32_t index, float value) = 0;
    // Hold block `index` of meter `meter` (lowest values since the last take).
    virtual void Holds(const char*, int32_t, MeterBlock*) {}
    // Peak hold block `index` of meter `meter` (highest values since the last take).
    virtual void PeakHolds(const char*, int32_t, PeakMeterBlock*) {}
    // The values of meter `meter`, as many as the meter has.
    virtual void Levels(const char*, const std::atomic<float>*) {}
    // A row of band hold blocks of meter `meter` (its instance `index`):
    // `count` bands as the module's settings have them, and, where the
    // module keeps them, the bands' level histograms (two channels a band).
    virtual void HoldRow(const char*, int32_t, MeterBlock*, int32_t) {}
    virtual void Histograms(const char*, int32_t, BandHistogram (*)[2]) {}
    // Readings the pass takes from their source itself, one a band.
    virtual void Takes(const char*, int32_t, const MeterTake*, int32_t) {}
    // Bytes the pass sets once it has read meter `meter` (one a channel).
    virtual void Restarts(const char*, std::atomic<uint8_t>*) {}
    // Records of statistics the pass reads (and, for the sums, restarts).
    virtual void IntervalLevels(const char*, const Bs412MeterValues*) {}
    virtual void StereoSums(const char*, ReverbProtectionStatistics*) {}
};

// 64-byte aligned memory for a module object (null when there is none), and
// its return.
void* module_allocate(std::size_t bytes) noexcept;
void module_release(void* block) noexcept;

// A module works on StereoBlock (the chain's block buffers) or on WideBlock
// (a processing thread's wide planes at an oversampled framing).
template <class ParamsRecord, class BlockView = StereoBlock>
class Module {
public:
    using Params = ParamsRecord;
    using Block = BlockView;

    virtual ~Module() = default;
    virtual bool Prepare(const BlockSpec& spec, const ModuleServices& services) = 0;
    virtual void SetParams(const Params& params) = 0;
    virtual void Process(Block& block) = 0;
    virtual void Reset() = 0;
    virtual void ReportMeters(MeterSink&) const {}

    static void* operator new(std::size_t bytes) noexcept { return module_allocate(bytes); }
    static void* operator new(std::size_t, void* place) noexcept { return place; }
    static void operator delete(void* block) noexcept { module_release(block); }
    static void operator delete(void*, void*) noexcept {}

    // Prepares the module for `spec` unless it is prepared for it already;
    // whether it is ready for such blocks. The module's running state starts
    // afresh after a new preparation. Another thread's services do not
    // prepare again: a block brings its own.
    bool PrepareFor(const BlockSpec& spec, const ModuleServices& services) {
        if (prepared_ && spec == prepared_spec_) return ready_;
        prepared_ = true;
        prepared_spec_ = spec;
        ready_ = Prepare(spec, services);
        if (ready_) Reset();
        return ready_;
    }

private:
    bool prepared_ = false;
    bool ready_ = false;
    BlockSpec prepared_spec_;
};
