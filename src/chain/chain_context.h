// The chain context: the module set of an instance's processing chain and the
// state that all processing threads share.
//
// Every stage of the front chain and the main chain reaches its module through
// a fixed member of this record (`context->fm_hiss`). The members of the module
// set, and those that each ProcessingChain keeps per processing thread, are
// declared, built and torn down from one list, chain/module_list.def. The
// context also holds the stage hand-off that keeps stateful stages of
// consecutive blocks in block order, one ProcessingChain per processing-thread
// index (made on the first block of that index), the switch record that every
// block copies once, the stage values that the chain frames keep between
// blocks and the CPU-affinity table of the chain's threads.
//
// Module members are pointers that may be null: a stage whose module is absent
// stores its checkpoint text and makes its hand-off calls, and the block passes
// that stage unchanged.
//
// Sharing: the module objects are used by one block at a time through the
// hand-off. The switch record is published by the control side and read by
// every block as one consistent copy (SharedSwitches). Single switches and
// values that the control side or several processing threads write while
// others read are atomic and read with relaxed order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "chain/band_edge_limits.h"
#include "chain/module_set.h"
#include "chain/stage_switches.h"
#include "dsp/core/band_display.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/stage_handoff.h"
#include "dsp/filters/emphasis_settings.h"
#include "dsp/filters/response_curve.h"
#include "runtime/thread_tuning.h"

class OldSamples;
class OldSamplesBank;
class ProcessingChain;
class StagedSwitches;
struct DspSettings;
struct ModuleParamsBoxes;

// The classes of the module set; the context only holds pointers to them.
#define KV_MODULE(Type, member, count, build) class Type;
#define KV_THREAD_MODULE(Type, member, count, build) class Type;
#define KV_LINK(Type, member, count) class Type;
#define KV_SETTINGS(Type, member) struct Type;
#include "chain/module_list.def"

constexpr int32_t kChainSlotCount = StageHandOff::kThreads;  // one ProcessingChain per thread index
constexpr int32_t kHearStageCount = 67;
constexpr int32_t kHearStageDefault = 99;
constexpr int32_t kClipBufferBytes = 162880;
constexpr int32_t kFeedArrayFloats = 16416;
constexpr int32_t kFeedArrayZeroFloats = 16384;
constexpr int32_t kScopeSlotCount = 16;
// Reader slots of the display polls (web sessions 1 .. 8, the remote client 10,
// each with the slot after it).
constexpr int32_t kRedrawSlotCount = 12;
// How long the shut-down waits for one channel thread to say that it stopped.
constexpr int32_t kChannelStopWaitMs = 1000;

// Names of the hear stage levels 0 .. 66 ("Dehummer" .. "Advanced Clipper").
extern const char* const kHearStageNames[kHearStageCount];
// The name of a level; "(unknown)" outside 0 .. 66.
const char* hear_stage_name(int32_t level);

// The block switches. The control side derives them from the settings; every
// block works on its own copy, taken once before its first stage. Only bit 0
// of a byte counts.
struct BlockSwitches {
    uint8_t first_block = 0;          // the first block after a (re)start
    uint8_t bypass = 0;               // processing stages skipped, the block passes unchanged
    uint8_t hear_difference = 0;      // the hear tap is active for the block
    int32_t output_mode = 0;
    uint8_t late_phase_rotation = 0;  // phase rotation in LP2 ETC instead of the early stages
    uint8_t end_source = 0;
    uint8_t alt_edge[2] = {0, 0};     // first and second alternative-edge flags
    uint8_t dehummer_position = 0;    // clear: dehum before the declipper, set: after it
    uint8_t declip_option = 0;
    uint8_t mpx_output = 0;           // composite (multiplex) output
    uint8_t second_output = 0;        // composite planes without the multiplex output
    uint8_t composite_on = 0;         // the block's multiplex carriers and composite tables are prepared
    uint8_t stereo_encoder = 0;       // pilot and 38 kHz subcarrier in the carriers
    uint8_t rds_encoder = 0;          // 57 kHz RDS subcarrier in the carriers
    uint8_t polar_stereo = 0;         // the pilot at 31.25 kHz carries the difference signal itself
    uint8_t composite_ssb = 0;        // the composite passes code the difference single sideband
    int32_t composite_ssb_type = 3;   // its sideband filter (1 standard .. 4 Hilbert)
    uint8_t copy_inhibit = 0;         // mode-3 copy-inhibit flag
    uint8_t second_copy = 0;          // END's second-copy switch
    uint8_t emphasis_output[2] = {0, 0};
    int32_t pass_mode = 0;            // chain pass mode; bit 0 clear: only 412-1 onwards
    uint8_t bs412 = 0;                // BS.412 switch: the multiplex-power controller runs (412-1/412-1B, 412-2)
    int32_t bs412_position = 0;       // where it limits: 0 at 412-1, any other value at 412-1B
    int32_t biyf_location = 0;        // True Bass slot: 0 BIYF0, 1 BIYF1, 2 BIYF2, else none
    int32_t hiyf_location = 0;        // Absolute Highs slot: 0 HIYF0, 1 HIYF1, 2 HIYF2
    int32_t highs_exciter_place = 0;  // Highs Exciter slot: 0 HIYF0, 1 HIYF1, 2 HIYF2
};

// The switch record as the context keeps it: one writer at a time (the
// control side) publishes a whole record, every block takes a whole copy. The
// writer fills the copy that readers are not using and then makes it the
// current one; a reader whose copy overlapped a completed write reads again.
// A reader never waits for a writer that is in the middle of a write.
class SharedSwitches {
public:
    SharedSwitches();
    void Store(const BlockSwitches& record);
    BlockSwitches Load() const;

private:
    static constexpr size_t kWords = (sizeof(BlockSwitches) + 7) / 8;
    std::atomic<uint32_t> version_{0};   // bit 0: the current copy
    std::atomic<uint64_t> words_[2][kWords];
};

// The hear fields of the settings: a step of level k runs only when `hear` is
// clear or `stage` is at least k.
struct HearSettings {
    std::atomic<uint8_t> hear{0};
    std::atomic<int32_t> stage{kHearStageDefault};
};

// A display ring that a stage feeds. The user-interface side creates and reads
// it; the chain only feeds it. Feeds of one ring are serialised by the
// hand-off, so the positions are plain values.
struct ScopeRing {
    float* samples = nullptr;
    int32_t length = 0;
    int32_t write_pos = 0;
    int32_t wraps = 0;
    int32_t slot_pos[kScopeSlotCount] = {};
    std::atomic<uint8_t> busy{0};
    std::atomic<uint8_t> hold{0};     // bit 0: the reader holds the ring; nothing is written
};

// The output scope: two rings fed with channels 0 and 1 at the end of the chain.
struct OutputScope {
    ScopeRing* rings[2] = {nullptr, nullptr};
};

// Feeds `length` samples of `x` into the ring: a crossfade of
// h = min(overlap, length - overlap) samples (t = (i + 0.5) / h) over what the
// previous feed wrote ahead, a straight copy up to length - overlap, and the
// windowed last `overlap` samples written ahead without advancing the stored
// position. `window` (length samples) may be null: a window of ones. The
// position is then stored in the ring's entry for `slot`, or in every entry
// when `slot` is negative. A null ring is skipped.
// A display history fed from the chain's windowed blocks. The blocks overlap
// as the output does (the block's window and the next block's add up to
// one), so the feed adds each block's head to the tail the previous block
// left and keeps the block's own tail for the next one: the history holds
// the signal as it would leave the stage. The tail buffer is made with the
// history, so a feed allocates nothing.
struct HistoryFeed {
    static constexpr int32_t kMaxTail = 1 << 16;
    OldSamples* history = nullptr;
    float* tail = nullptr;  // kMaxTail floats, owned (aligned block)
    int32_t tail_length = 0;
    HistoryFeed() = default;
    HistoryFeed(const HistoryFeed&) = delete;
    HistoryFeed& operator=(const HistoryFeed&) = delete;
    ~HistoryFeed();
    // Attaches `h` (null: detaches) and makes the tail buffer once.
    void Attach(OldSamples* h);
};

// Appends block `x` (`length` samples, the last `overlap` of which the next
// block overlaps) to the feed's history: length - overlap samples, each the
// block's sample plus the previous block's tail; then takes the history's
// write position as the mark of every block slot. A feed without a history
// is skipped; a tail of another length (new framing) starts from silence.
void history_feed(HistoryFeed& feed, const float* x, int32_t length, int32_t overlap);

void scope_ring_feed(ScopeRing* ring, const float* x, const float* window, int32_t length, int32_t overlap,
                     int32_t slot);

// Writes `count` values of the clip-marker display: 4.0 where `marks` is 0,
// 0.0 where it is 1; all 0.0 when `marks` is null. Position, wrap count and
// slot entries as in scope_ring_feed. A null ring is skipped.
void marker_ring_feed(ScopeRing* ring, const uint8_t* marks, int32_t count, int32_t slot);

// Receives every checkpoint text that a chain stores, with the thread index
// (diagnostics and tests; null in normal operation).
using CheckpointObserver = void (*)(void* user, int32_t thread_index, const char* text);

class ChainContext {
public:
    // The record with every pointer null, the hand-off in its initial state and
    // the switch record cleared except the hear-difference flag. BuildNormal
    // then builds the members.
    ChainContext();
    // Shuts the context down (when that has not happened yet) and frees it.
    ~ChainContext();
    ChainContext(const ChainContext&) = delete;
    ChainContext& operator=(const ChainContext&) = delete;

    // Contexts live in 64-byte aligned memory ("CLASS"); null when that
    // allocation fails (reported by the allocator).
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    // Seeds the AGC's trackers with start gain `g` (when the AGC is built):
    // the level a settings load expects the programme to start from.
    void PresetAgcGain(float g);
    // The AGC's start gain for the target level `threshold`, the expected
    // start-up input level and the input's level factor
    // (DualbandAgc::StartGain).
    static float AgcStartGain(float threshold, float startup_level, float level_factor);

    // Builds the record: affinity table (records 2 x index + channel for the
    // channel threads; may be null), the two build flags, the settings record,
    // then the module set in the order of the module list, which also makes
    // the first ProcessingChain (thread index 0). Called once, right after
    // construction. A failed allocation is reported and leaves its member null.
    void BuildNormal(const CpuAffinitySetting* affinity_table, uint8_t reduced, uint8_t second_flag,
                     DspSettings* dsp_settings, OldSamplesBank* bank);

    // Set before BuildNormal: the modules of the stages listed at
    // BuildStagesSwitchedOn (the multiband compressors, the noise gate, the
    // stereo reverb, the phase equaliser, the low-level boost and the clip
    // stages of the dehummer and the bass clipper: state of up to several MB
    // each that is cleared at construction) are not built with the set but
    // when their stage is first switched on. Their users already skip a
    // module that is null. Clear (the default): everything is built at once.
    bool lazy_stages = false;
    // With lazy stages: set by BuildStagesSwitchedOn when a plan first has the
    // second output copy; from then on every chain has that copy's modules.
    bool second_copy_on = false;

    // Builds the waiting modules whose stage switch the derivation `staged`
    // turns on (module_set.cpp). Runs on the control side while the audio
    // side stands still (a store pass, or before the first block), never in
    // a block: a module is then built exactly as BuildNormal would have built
    // it, before any block reads it. A module once built stays until the
    // shut-down. Returns how many it built.
    // `switches` are the block switches of the same derivation: once their
    // output plan has the second copy (variant 2), every chain gets that
    // copy's clip stage and limiters.
    int32_t BuildStagesSwitchedOn(StagedSwitches& staged, const BlockSwitches& switches);

    // The ProcessingChain of thread index 0 .. 6; null when it does not exist
    // yet (or the index is out of range).
    ProcessingChain* ChainForThread(int32_t index) const;

    // The chain of the index, made now when it does not exist yet (the first
    // block of a processing thread). Null when it could not be allocated
    // ("Memory allocation of size %d failed.\n"); the next block tries again.
    ProcessingChain* EnsureChain(int32_t index);

    // Shut-down: releases every thread waiting in the hand-off (all counters
    // 99), stops the channel threads and waits, at most `wait_limit_ms` per
    // channel thread, until each running one has said that it stopped; then
    // deletes the chains and the module set (in the order of the module list).
    // Runs after the processing threads have stopped. A second call does
    // nothing.
    void ShutdownNormal(int32_t wait_limit_ms = kChannelStopWaitMs);
    // The threads' part of the shut-down alone: releases the hand-off, stops
    // the channel threads, waits for them as ShutdownNormal does and joins
    // them; frees nothing (ShutdownNormal still can, later). For a process
    // that ends and leaves its memory to the system. A second call does
    // nothing.
    void StopChannelThreads(int32_t wait_limit_ms = kChannelStopWaitMs);

    // Whether the decimated framing's second overlap differs from the base
    // framing's; written by the block body every block.
    std::atomic<uint8_t> rate_changed{0};
    void* phase_eq_link = nullptr;
    SharedSwitches switch_record;

    // The module set, its links, the settings parts it reads and the shared
    // work memory, row by row from the module list.
#define KV_MODULE(Type, member, count, build) ChainMember<Type, count> member = {};
#define KV_LINK(Type, member, count) ChainMember<Type, count> member = {};
#define KV_SETTINGS(Type, member) Type* member = nullptr;
#define KV_BUFFER(member, count, build) ChainMember<float, count> member = {};
#include "chain/module_list.def"

    // The per-stage switches (chain/stage_switches.h).
    StageSwitches stage_switches;
    // The switches and Params records of the modules under the module
    // contract (chain/module_params.h); null only when its allocation failed.
    std::unique_ptr<ModuleParamsBoxes> module_params;

    // Stage values used by the chain frames.
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> upper_edge_switch{0};     // the bandpass record's upper edge applies
    std::atomic<uint8_t> bypass_output{0};         // set at the chain entry for the output stages
    std::atomic<float> bandpass_upper_edge{kNoUpperEdge};  // f of the last block's entry
    std::atomic<uint8_t> stereo_output_switch{0};  // the stereo output paths run
    std::atomic<uint8_t> wait_412_2{0};            // the next block's 412-2 waits for this one
    std::atomic<uint8_t> cl_ran{0};                // the last block took C/L's variant-2 path
    std::atomic<uint8_t> stereo_matrix_configured{0};  // LP2 ETC configured the stereo matrix (final stages)
    std::atomic<float> end_gain{1.0f};             // END's gain of the block
    std::atomic<int32_t> mode_level{0};            // the "Limit CPU" level
    std::atomic<SpectralHole*> last_hole{nullptr}; // the spectral-hole module used last
    // The emphasis record that ANAL FM DE's filter (fm_deemphasis_analysis)
    // designs from: a copy of the settings record's, taken at the build, whose
    // type the stage sets from its switch before every design. Blocks only
    // read the settings record.
    EmphasisSettings fm_deemphasis_record;
    // The generator of II's dither. One for all processing threads: II runs
    // one block at a time in block order (a block enters it only after the
    // previous block left it), so every block draws the same values whichever
    // thread runs it and however many threads there are.
    uint32_t input_dither_state = 0x2545F491u;
    ScopeRing* declip_input_ring = nullptr;        // declipper displays (created by the UI side)
    ScopeRing* clip_marker_ring = nullptr;
    // Raised for every reader slot when the declipper displays got a new
    // block; each display poll takes its slot's request (ParSet::OnControlTick).
    std::atomic<uint8_t> redraw_request[kRedrawSlotCount] = {};
    // Equaliser stages and bass slots (EQ .. EQ 4, BIYF0-2).
    ScopeRing* eq_input_ring = nullptr;            // before the main equaliser (created by the UI side)
    ScopeRing* eq_output_ring = nullptr;           // after it
    std::atomic<float> biyf_reference_freq{0.0f};  // input band limit of the last block that ran True Bass
    std::atomic<int32_t> sub_bass_slot{0};         // slot of the last Sub Bass Boost step
    std::atomic<float> sub_bass_meter[2] = {1.0f, 1.0f};  // largest boost ratio since the reset
    std::atomic<uint8_t> sub_bass_meter_reset[2] = {0, 0};  // set by the meter reader
    int32_t sub_bass_refresh_slot = -1;            // slot whose Sub Bass Boost curves are current
    OutputScope* output_scope = nullptr;
    // MB3's displays (created by the UI side; any may be null): compressor 1 in
    // and out, compressor 2 in and out.
    ScopeRing* multiband_rings[4] = {nullptr, nullptr, nullptr, nullptr};
    ScopeRing* natural_dynamics_ring = nullptr;    // ND's display (created by the UI side)
    // The displays of the input and stereo stages (created by the UI side; any
    // may be null): before and after the phase rotation (II, PR ETC, or LP2 ETC
    // with the late rotation), and three channel-0/channel-1 pairs fed after
    // the input band filter (PR ETC), the azimuth (ST) and the fake stereo (DL).
    // A pair is fed only when both of its rings exist.
    ScopeRing* rotation_rings[2] = {nullptr, nullptr};
    // The sample histories of the phase-rotation waveforms (before and after
    // the rotation, channel 0), taken from the display bank at the build;
    // null without a bank. Fed where the rings are, in block order.
    HistoryFeed rotation_histories[2];
    // The histories of the equaliser display's spectra (channel 0 before and
    // after the main equaliser), fed where the equaliser rings are.
    HistoryFeed eq_histories[2];
    // The AGC side-chain equaliser's spectrum (the AGC's input, channel 0),
    // and the two multiband compressors' graphs (compressor k's input and
    // output, channel 0), fed where those stages' rings are.
    HistoryFeed agc_eq_history;
    HistoryFeed multiband_histories[2][2];
    ScopeRing* stereo_rings[3][2] = {};
    // The limiter and clipper of the block that reached the output stages last
    // (stored with release: a reader on another thread reads their meters).
    std::atomic<HardLimit*> block_limiter{nullptr};
    std::atomic<Clip2ChStage*> block_clipper{nullptr};

    // Chain 0's members that the stages use, copied when chain 0 is built.
    Clip2ChStage* chain0_clip_stage = nullptr;
    HardLimit* chain0_hard_limit = nullptr;
    SpectralHole* chain0_hole = nullptr;
    std::atomic<ProcessingChain*> chains[kChainSlotCount] = {};
    std::atomic<int32_t> channel_count{2};         // written by the block body every block
    uint8_t second_build_flag = 0;
    StageHandOff hand_off;
    // Gains of stages after ICN1 that ICN1's reference allows for: each stage
    // publishes its own in its block's slot, ICN1 reads the block seven before.
    struct LaterStageGains {
        SlotHandOver equalizer;        // the main equaliser's largest gain (last design)
        SlotHandOver sub_bass;         // the Sub Bass Boost equaliser's largest gain
        SlotHandOver compressor_1;     // MB3's first compressor
        SlotHandOver compressor_2;     // MB3's second compressor
        SlotHandOver bass_compressor;  // the Bass EQ
        SlotHandOver singleband;       // SB1's inline gain
    } later_gains;
    // The coupling matrices of the multiband compressors of sets 3 and 5 as
    // their band pages show them (their stage publishes, the pages take).
    CouplingMatrixDisplay coupling_displays[2];
    const CpuAffinitySetting* affinity_table = nullptr;
    uint8_t reduced_chain = 0;
    DspSettings* settings = nullptr;
    HearSettings hear_settings;                    // the hear fields of the settings record

    // Receives the checkpoint texts of every chain call (null: none).
    CheckpointObserver checkpoint_observer = nullptr;
    void* checkpoint_user = nullptr;

private:
    // Builds the shared rows of the module list in order, chain 0 where the
    // list says (module_set.cpp).
    void BuildModuleSet();
    // Makes chain 0 and copies the members the stages use.
    void BuildFirstChain();
    // Tears the shared rows down in list order (module_set.cpp).
    void ReleaseModuleSet();

    bool shut_down_ = false;
    bool channel_threads_stopped_ = false;
};
