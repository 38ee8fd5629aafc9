// Multiplex-power controller: keeps the 60-second composite power of the FM
// output at or below a target relative to the +-19 kHz reference tone.
//
// Three callers:
//  - the collect thread feeds every collected stereo pair to
//    AccumulateInputPower, which keeps a 60-second history in blocks of 256
//    pairs (exact integer sums over windows of 60, 30, ... 0.47 s);
//  - the chain's "412-2" stage calls BlockStatistics once per block: it
//    predicts the gain the coming blocks may have and scales the block;
//  - the chain's "412-1"/"412-1B" stage runs the limiting (Process on the
//    block, or LimitPairs in three steps): input drive, the hot compressor,
//    the LF, HF and safety limiters (six FftDynamics engines) and the
//    day-history meters.
//
// The composite power of one pair (L, R), full scale +-32768, is
//   p = ((L + R) / 2)^2 + ((L - R) / (2 sqrt 2))^2.
//
// The program feeds the history from "412-2" itself (AccumulateBlockPower,
// the new pairs of each block after its gain, in block order under the stage
// hand-off), so that every block's statistics see the same history whatever
// the number of processing threads; the history's writer is then that stage.
//
// Threads: the collect thread is the only writer of the 256-pair history
// (rings, sums, position, length); it publishes them under a sequence counter
// that BlockStatistics reads without a lock (retrying on a torn read). The
// rings are allocated once, at construction, for the largest rate; a rate
// change only changes the length in use. A history reset asked for by the
// processing side is carried out by the collect thread at its next pair. The
// collected energy is a running total written by the collect thread alone;
// the statistics take the difference to their last reading, so no addition
// is lost. The day history is allocated at construction as well.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "modules/dynamics/bs412_settings.h"
#include "dsp/core/module.h"

struct LevelControlSettings;
struct BandGainSettings;
struct EmphasisSettings;
class ChannelJobs;
struct FftBufferPair;
class BandGainEngine;
struct Bs412DetectorRuns;
class EmphasisFilter;
class FftDynamics;

// The LF limiter's compatibility weighting: `out` = the N interleaved pairs
// with their spectrum below corner_hz ramped out linearly from 0 at DC (both
// channels alike). `out` holds 2N + 2 floats, `work` 2N. Needs the shared FFT
// set-ups; returns false, writing nothing, when 2N points have none.
bool bs412_bass_ramp(const float* pairs, float* out, int32_t N, float rate, float corner_hz,
                     float* work);

// Bs412MeterValues (what the level meters show of the block statistics):
// dsp/core/meter_block.h

struct ScratchPool;

// BlockStatistics calls `notify(arg)` once the block's level factor and
// 60-second level are final: the next block's limiting (Bs412Controller::
// Limit) reads those two and nothing else the statistics write, so it may
// start then, while the statistics still work out the gain.
struct Bs412LevelsFinal {
    void (*notify)(void* arg) = nullptr;
    void* arg = nullptr;
};

// What Bs412Controller::PrepareBlock leaves for Limit: the part of a block's
// pass that reads nothing the gain law of an earlier block writes (the input
// drive and, with the hot compressor off, the LF limiter's bass-weighted copy
// in the third of its four scratch sets and the LF detectors' detection of
// the block and the copy). The sets stay claimed from the thread's pool until
// Limit is done with them (or the record goes). Limit leaves what the day
// meters take from the limiting for Meter.
struct Bs412Prepared {
    Bs412Prepared() = default;
    Bs412Prepared(const Bs412Prepared&) = delete;
    Bs412Prepared& operator=(const Bs412Prepared&) = delete;
    ~Bs412Prepared() { ReleaseSets(); }
    // Gives the sets back, last claimed first.
    void ReleaseSets();

    ScratchPool* pool = nullptr;
    float* lf[4] = {};        // the LF limiter's sets: lf[2] holds the weighted copy
    int32_t lf_count = 0;     // 4 when the weighted copy is made, else 0
    float tg = 1.0f;          // the target level as a gain
    uint8_t ready = 0;        // settings present, the drive applied
    uint8_t hot = 0;          // the hot compressor is switched on: Limit reads the gain
    // Left by Limit for Meter.
    uint8_t engines = 0;      // the six limiter engines exist
    uint8_t lf_done = 0;      // the LF limiter ran: lf_ratio is its ratio
    uint8_t hf_done = 0;      // the HF limiter ran: hf_ratio is its ratio
    float ah = 1.0f;          // the limiter level factor
    float safety_gain = 1.0f; // the safety limiter's gain before this block
    float lf_ratio = 1.0f;
    float hf_ratio = 1.0f;
};

class Bs412Controller final : public Module<Bs412Params> {
public:
    static constexpr int32_t kPairsPerEntry = 256;
    static constexpr float kMaxRate = 192000.0f;     // largest collected or block rate
    static constexpr int32_t kMinHop = 32;           // shortest chain hop the block ring holds
    static constexpr int32_t kDayEntries = 345600;   // 24 h at four entries a second
    static constexpr int32_t kDayArrays = 10;
    static constexpr uint32_t kDayKey100 = 0x42C80000u;  // the bits of 100.0f

    // A controller that works with the records SetParams hands it.
    Bs412Controller();
    // An owner that keeps the record itself: the controller takes a copy of
    // `owner_record` (and of its hot compressor's records) at the start of
    // every block, as if the owner had handed it over with SetParams, and
    // reads the collected stream's rate from it.
    explicit Bs412Controller(const Bs412Settings* owner_record);
    ~Bs412Controller() override;
    Bs412Controller(const Bs412Controller&) = delete;
    Bs412Controller& operator=(const Bs412Controller&) = delete;

    // The framing of Process's blocks; false for a length outside 1 ..
    // FftDynamics::kMaxCount pairs or a size without transforms.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // The record of the limiting (PrepareBlock, Limit, Meter, Process), the
    // hot compressor's and the HF limiter's switch.
    void SetParams(const Bs412Params& params) override;
    // The record of the gain law (BlockStatistics). The two are handed over
    // apart: the limiting of a block runs while the previous block's
    // statistics still work (each side in block order on its own), so each
    // reads only the copy its own side wrote.
    // (An owner's record stands for either.)
    void SetStatisticsRecord(const Bs412Settings& record);
    // The limiting of one block in place ("412-1B"): its channels as pairs
    // through LimitPairs with the record's emphasis pair.
    void Process(StereoBlock& block) override;
    // The engines as built, the gain state at 1 and the history cleared (by
    // the history's writer at its next pair).
    void Reset() override;
    // The control value (the power gain), the interval levels and the hot
    // sound compressor's gain.
    void ReportMeters(MeterSink& sink) const override;
    // The rate of the stream the history is fed at (Hz; -1: none yet).
    void SetCollectedRate(float rate) { collectedRate_.store(rate, std::memory_order_relaxed); }
    float CollectedRate() const;
    // The records the limiting and the gain law work with.
    const Bs412Settings& Record() const { return params_.record; }
    const Bs412Settings& StatisticsRecord() const { return statistics_record_; }
    // The limiting's whole record, the block's emphasis pair with it.
    const Bs412Params& LimitingParams() const { return params_; }

    // The level the gain law measures against (the settings' reference
    // level; 32,768 until set).
    void SetReference(float level) { reference = level; }

    // Asks for the history to be cleared; the gain state goes back to 1.
    void ResetHistory();
    void SetBlockSizeLog2(int32_t n);

    // One collected stereo pair (collect thread).
    void AccumulateInputPower(float L, float R);
    // `pairs` pairs of mean power `power` each (the pair power p above) and
    // the largest sample magnitude `peak` (full scale 32,768) among them: the
    // history fed from a block's new pairs in block order, as "412-2" does.
    void AccumulateBlockPower(float power, int32_t pairs, float peak);
    // The gain law: measures, predicts and scales `pairs` (N interleaved pairs).
    // window_sum normalises the block power (the analysis record's windowSum);
    // 0 takes it from info.analyzer, or N when there is none.
    // `levels_final`, when given, is told exactly once per call, as soon as
    // levelFactor and outputLevel60 hold their values for the block (at an
    // early return, where neither changes any more, at the return).
    void BlockStatistics(const BlockFormat& info, float* pairs, float window_sum = 0.0f,
                         const Bs412LevelsFinal* levels_final = nullptr);
    // The limiting side of "412-1": drive, hot compressor, LF limiter, HF
    // limiter (when deEsserOn and both emphasis filters are given), safety
    // limiter, de-emphasis and the day-history meters. `ctx` is the thread's
    // FFT work pair and `work` a stereo spectrum area (N/2 + 1 bins of four
    // floats), both needed by the HF stage only; `aux` is unused. A stage
    // whose scratch sets cannot all be had is skipped (pairs unchanged by it).
    // Blocks longer than FftDynamics::kMaxCount pairs get drive and hot
    // compressor only.
    void LimitPairs(const FftBufferPair* ctx, float* aux, const BlockFormat& info, float* work,
                    float* pairs, EmphasisFilter* preEmphasis, EmphasisFilter* deEmphasis) {
        Bs412Prepared prepared;
        PrepareBlock(info, pairs, prepared);
        LimitPairs(ctx, aux, info, work, pairs, preEmphasis, deEmphasis, prepared);
    }
    // The same in three steps. PrepareBlock reads the settings and the block, and
    // reads and writes only what the limiting pass alone touches (the LF
    // limiter's tail of the previous block, the weighting filter, the LF
    // detectors' detection history): it may run before the previous block's
    // statistics, once the previous block's pass is done. Limit does the
    // limiting: it reads the level factor and the 60-second level (so it may
    // run once the previous block's statistics have made them final) and,
    // with `prepared.hot` set, the gain. Meter writes the day-history meters:
    // it reads the gain and the collected peak, which the statistics and the
    // history feed write after the levels, so it runs after both.
    //
    // With `jobs` (a two-channel block's channel thread) three detector runs
    // may go to the channel thread: the HF stage's plain detector beside the
    // first pre-emphasis transform, its emphasis detector's gain pass beside
    // the second (both transforms stay here), and, while waits poll (the
    // caller then wakes the thread ahead), the LF limiter's weighted-copy
    // detector beside the full signal's. Engines, buffers and scratch sets
    // are the same as without `jobs`, and so is the result, bit for bit; null
    // runs everything here.
    void PrepareBlock(const BlockFormat& info, float* pairs, Bs412Prepared& prepared);
    void Limit(const FftBufferPair* ctx, float* aux, const BlockFormat& info, float* work,
               float* pairs, EmphasisFilter* preEmphasis, EmphasisFilter* deEmphasis,
               Bs412Prepared& prepared, ChannelJobs* jobs = nullptr);
    // The job number of Limit's channel-thread share.
    static constexpr int32_t kLimitJobCode = 140;
    void Meter(const BlockFormat& info, const Bs412Prepared& prepared);
    void LimitPairs(const FftBufferPair* ctx, float* aux, const BlockFormat& info, float* work,
                    float* pairs, EmphasisFilter* preEmphasis, EmphasisFilter* deEmphasis,
                    Bs412Prepared& prepared) {
        Limit(ctx, aux, info, work, pairs, preEmphasis, deEmphasis, prepared);
        Meter(info, prepared);
    }
    // Without the chain's FFT context: no HF stage.
    void LimitPairs(const BlockFormat& info, float* pairs) {
        LimitPairs(nullptr, nullptr, info, nullptr, pairs, nullptr, nullptr);
    }

    // Ring length in use (-1 before the first closed entry after a reset).
    int32_t RingLength() const { return ringLength.load(std::memory_order_acquire); }
    // The 60 s sum of raw energies (collect side), read consistently.
    int64_t RawEnergySum() const;
    int64_t WindowEnergy(int32_t k) const { return windowEnergy[k].load(std::memory_order_relaxed); }
    int64_t RawEntry(int32_t i) const { return Load(rawEnergy[i]); }
    int64_t UnityEntry(int32_t i) const { return Load(unityEnergy[i]); }
    float Gain() const { return gain.load(std::memory_order_relaxed); }
    // The gain as "412-2" left it after the block of stage hand-off slot
    // `slot` (0 .. 7; 1.0 before any). A stage early in the chain reads the
    // gain of the block seven before its own (slot + 1), which every thread
    // count has finished by then, rather than the gain of whichever block is
    // at "412-2" at that moment.
    float GainAfterSlot(int32_t slot) const { return gainAfterSlot[slot & 7].load(std::memory_order_acquire); }
    void PublishGainAfterSlot(int32_t slot) {
        gainAfterSlot[slot & 7].store(gain.load(std::memory_order_relaxed), std::memory_order_release);
    }
    void SetGain(float g) { gain.store(g, std::memory_order_relaxed); }
    // The 24-hour history keeps each entry of array `a` as its bits XOR
    // DayKey(a): the key is the bits of 100.0 for arrays 3, 5 and 7 (the
    // minima that start at 100) and 0 for the others, so that the arrays' zero
    // pages from aligned_calloc read as the start values and pages of the
    // history that are never written are never faulted in.
    static constexpr uint32_t DayKey(int32_t a) { return (a == 3 || a == 5 || a == 7) ? kDayKey100 : 0u; }
    // Stored entry <-> value (the same XOR either way).
    static float DayCode(float x, uint32_t key) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) ^ key); }
    // The stored entries of array `a` (decode with DayKey(a)); null until made.
    const float* DayStore(int32_t a) const { return dayReady ? dayHistory[a] : nullptr; }
    // The day history's current entry and how often it wrapped, where the
    // display reads them while the processing side writes them.
    const int32_t& DayIndex() const { return dayIndex; }
    const int32_t& DayWraps() const { return dayWraps; }
    // Entry `i` of array `a` (a relaxed read; the history must be made).
    float DayValue(int32_t a, int32_t i) const {
        return DayCode(std::atomic_ref<float>(dayHistory[a][i]).load(std::memory_order_relaxed), DayKey(a));
    }


    using MeterValues = Bs412MeterValues;

private:
    friend class Bs412ControllerTestView;  // tests/support/bs412_controller_view.h

    MeterValues meters;

    // ---- processing-side state ----
    float levelFactor = 1.0f;
    float outputLevel60 = 0.0f;
    float reference = 32768.0f;
    int32_t dayIndex = 0;          // current entry of the day history
    float dayTick = 0.0f;
    uint8_t dayHistoryReady = 0;
    uint8_t deEsserOn = 0;
    int32_t dayWraps = 0;
    float* blockEnergy = nullptr;
    int32_t blockRingLength = -1;
    int32_t blockRingCapacity = 0;
    int32_t blockRingIndex = 0;
    // Blocks of programme the start still takes (see StartGain); -1: to be
    // counted at the next block (after a reset of the history).
    int32_t startBlocks = -1;
    double startPower = -1.0;  // the start's mean pair power at unity gain (-1: none yet)
    float cachedCollectedRate = -1.0f;
    float cachedBlockRate = -1.0f;
    float blockRate = -1.0f;
    float allowedGain = 1.0f;
    float riseGain = 1.0f;
    float dropGain = 1.0f;
    float riseSpeed = 0.0f;
    float windowLevel[8] = {};
    float weightedPeak = 0.0f;
    float weightedPeakOut = 0.0f;
    float predictedOutput = 0.0f;
    float limiterFactor = 1.0f;    // ah of the last Limit
    float lfRatio = 1.0f;          // aj (before squaring) of the last Limit
    float hfRatio = 1.0f;          // h of the last HF stage
    BandGainEngine* hotCompressor = nullptr;
    // The limiter engines (percent units, composite-power detection).
    FftDynamics* safetyLimiter = nullptr;
    FftDynamics* hfLimiter = nullptr;
    FftDynamics* hfPlainDetector = nullptr;
    FftDynamics* hfEmphasisDetector = nullptr;
    FftDynamics* lfFullDetector = nullptr;
    FftDynamics* lfWeightedDetector = nullptr;
    EmphasisSettings* emphasisSettings = nullptr;
    EmphasisFilter* weightingFilter = nullptr;   // loudness weighting of the LF limiter
    // The LF limiter's copy of the previous block's overlapping tail (both
    // channels), to join it with the next block before the weighting; its hop
    // (-1: nothing kept).
    static constexpr int32_t kMaxTail = 4096;
    float lfTail[2][kMaxTail] = {};
    int32_t lfTailHop = -1;
    // The LF limiter's ratio of the last block (see Limit).
    float lfBlockRatio = 1.0f;

    // An owner's record into the limiting's record (with its hot
    // compressor's switch) or the gain law's, at the start of a block.
    void TakeOwnerRecord(bool statistics);
    void ApplyResetRequest();      // collect thread
    void CloseEntry(float e);      // collect thread
    void AddPair(float p, float peak);  // the history's writer: one pair of power p
    void AddPairs(float p, float peak, int32_t count);  // `count` pairs of power p
    void WeightedCopy(const BlockFormat& info, int32_t log2n, const float* pairs, float* out, float* s4);
    void ApplyEmphasis(const FftBufferPair* ctx, EmphasisFilter* f, const BlockFormat& info,
                       float* work, const float* in, float* out);
    // The steps of Limit (bs412_process.cpp), on what they share.
    struct LimitPass {
        const FftBufferPair* ctx = nullptr;
        const BlockFormat* info = nullptr;
        float* pairs = nullptr;
        Bs412Prepared* prepared = nullptr;
        Bs412DetectorRuns* runs = nullptr;
        int32_t N = 0;
        float t1 = 0.0f;         // the safety limiter's target
        float up = 0.0f;         // the limiters' speeds
        float allowance = 0.0f;  // their peak allowance
    };
    void HotCompress(const BlockFormat& info, float* pairs, float tg);
    float LimitLowFrequencies(LimitPass& pass);
    bool LimitHighFrequencies(LimitPass& pass, float* work, EmphasisFilter* preEmphasis);

    // The steps of BlockStatistics (bs412_statistics.cpp), on what one
    // block's statistics carry from step to step.
    struct StatisticsBlock {
        const Bs412Settings* st = nullptr;
        int32_t N = 0;        // pairs of the block
        float fB = 0.0f;      // block rate
        float fC = 0.0f;      // collected stream's rate
        // The collect side's snapshot: ring length and position, energy sum,
        // window energies and the sequence word it was read under.
        int32_t n = 0, pos = 0;
        int64_t A = 0;
        int64_t E[8] = {};
        uint32_t s1 = 0;
        // Blocks in a minute, the hop and the hop in 2,048-sample units.
        int32_t H = 0, o = 0;
        float bY = 0.0f;
        double ref = 0.0;
        float g = 1.0f;        // the gain of the last block
        bool legacy = false;
        float hr = 0.0f;       // headroom, limited to what keeps the levels positive
        float pstar = 0.0f;    // the largest weighted window energy an entry may bring
        float P = 0.0f;        // the block's power
        float Q = 0.0f;        // its share per windowed sample
        float q = 0.0f;
        double lr = 0.0;       // level factor x reference
        float S9 = 1.0f;       // the last pass's twin gain
        float forced_drop = 0.0f;  // X: how far the gain is pulled down above the target
        bool forced = false;
    };
    bool TakeHistorySnapshot(StatisticsBlock& b);
    bool FrameMinute(const BlockFormat& info, StatisticsBlock& b);
    void MeasureLevels(StatisticsBlock& b);
    float SearchAllowedGain(const BlockFormat& info, StatisticsBlock& b);
    void PredictOutput(StatisticsBlock& b);
    float RiseFactor(StatisticsBlock& b, float z);
    float StepGain(StatisticsBlock& b, float rise, float floor_gain);
    // The start (the first kStartSeconds of programme after a reset of the
    // history). The gain law's gain and level factor start at 1 and the law
    // brings them down only as its minute fills, so steady programme would
    // come out loud for its first seconds and settle over the next tens.
    // Instead, each block of programme (the last block's output above
    // -50 dBFS) takes the gain halfway (in dB) to the one that holds the
    // start's mean power at unity gain (over about kStartSmoothing seconds,
    // so that the gain does not ride the programme's blocks) at the
    // reference, where the law holds steady programme over its first minute
    // (with the seconds before the start silent in its window it settles a
    // little above the level where it stops rising later), and the level
    // factor to the gain's cube root (the law holds
    // the gain at or under the cube of its allowed gain, and the level
    // factor at or under that gain). The limiters follow the level factor,
    // so the power at unity gain falls as the start goes on; the mean
    // follows it. The history is left alone: it keeps reading the time
    // before the start as silence. False (nothing changed) once the start
    // is over; `gain_out` is the block's gain.
    bool StartGain(StatisticsBlock& b, int32_t slot, float& gain_out);
    static constexpr float kStartSeconds = 3.0f;
    static constexpr double kStartSmoothing = 0.5;
    void PublishIntervalLevels();

    std::atomic<float> gain{1.0f};
    // Collect side: written only by the collect thread.
    std::atomic<uint32_t> seq{0};
    std::atomic<int64_t> rawEnergySum{0};
    std::atomic<int64_t> windowEnergy[8];
    // Ring entries are plain words read and written as single atomic words.
    static int64_t Load(const int64_t& x) {
        return std::atomic_ref<int64_t>(const_cast<int64_t&>(x)).load(std::memory_order_relaxed);
    }
    static void Store(int64_t& x, int64_t v) { std::atomic_ref<int64_t>(x).store(v, std::memory_order_relaxed); }
    int64_t* rawEnergy = nullptr;
    int64_t* unityEnergy = nullptr;
    std::atomic<int32_t> ringLength{-1};
    int32_t ringCapacity = 0;
    std::atomic<int32_t> ringPosition{0};
    std::atomic<double> collectedTotal{0.0};
    int32_t pairCounter = 0;
    float partialEnergy = 0.0f;
    // Reset hand-over: the processing side bumps resetRequest; the collect
    // side carries it out and copies it into resetDone.
    std::atomic<uint32_t> resetRequest{0};
    std::atomic<uint32_t> resetDone{0};
    std::atomic<uint8_t> clearPartial{0};
    double collectedSeen = 0.0;    // processing side: collectedTotal at the last statistics
    // Day history, written by the processing side only; the collect thread
    // keeps the peak of the current quarter second in collectedPeak, which
    // Meter folds into array 9 and clears when a new entry starts.
    float* dayHistory[kDayArrays] = {};
    std::atomic<float> collectedPeak{0.0f};
    std::atomic<float> gainAfterSlot[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    uint8_t dayReady = 0;
    const Bs412Settings* owner_ = nullptr;
    Bs412Params params_;
    Bs412Settings statistics_record_;
    BlockFormat format_;             // of Process's blocks
    bool framed_ = false;
    float* spectrumRoom_ = nullptr;  // the HF stage's stereo spectrum (N/2 + 1 bins of four floats)
    std::atomic<float> collectedRate_{-1.0f};

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
