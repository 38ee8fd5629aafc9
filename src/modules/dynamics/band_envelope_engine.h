// Band-envelope engine: the look-ahead envelope type of band dynamics engine.
//
// One engine processes one band signal in up to two channels (channel c at
// c x kEnvelopeRow floats), computes a per-sample gain for each channel and
// applies it to the band signal in place. It works with the copy of its
// settings that SetParams took (BandEnvelopeParams). Two engines stand alone
// in the chain (Prepare, SetParams, Process on the block); the multiband
// compressor builds one per band, hands each its band's record and drives it
// itself:
//
//   SetParams                     the band's record, at the block's start
//   UpdateParameters              once per block, before any band work
//   BandCore(c)                   per channel: level and peak envelopes
//   LinkChannels()                when the channels are linked
//   ProcessBand(c, staging)       per channel: gains (applied, or left in
//                                 lookaheadGain with a staging request)
//   AlignLookahead()              look-ahead hold and link of lookaheadGain
//   ReleaseScratch()              gives the three scratch sets back
//
// The two channels' BandCore and ProcessBand may run at the same time on two
// threads: each touches only its channel's rows and states. Tables shared by
// the channels (ratio tables, gain law, detector weighting) are brought up to
// date in UpdateParameters, before any channel work starts. LinkChannels and
// AlignLookahead touch both channels and run when no channel work is going on.
//
// Levels are in sample units (full scale 32,768); gains are linear factors.
// Nothing is allocated after construction: every row lives in the object and
// the three per-block sets come from the thread's scratch pool.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "modules/dynamics/band_envelope_settings.h"
#include "modules/dynamics/kernels/band_envelope_kernel_args.h"
#include "dsp/core/module.h"

struct ScratchPool;

// kEnvelopeRow (floats per channel row, 4,224) comes with the kernel records.
constexpr int32_t kEnvelopeMaxLog2 = 12;      // largest block that fits a row
constexpr int32_t kEnvelopeBlocks = 544;      // one value per 8 samples
constexpr int32_t kEnvelopeBandWork = 4256;
constexpr int32_t kEnvelopeBinWeights = 2144;
constexpr int32_t kEnvelopeGainLaw = 130;
constexpr int32_t kEnvelopeHistogramBins = 512;
constexpr int32_t kEnvelopeChainBuffers = 5;
constexpr float kEnvelopeRampFactor = 1.0075f;  // largest gain step per sample of the ramp passes

// The attack and release ratio tables of one gain computer, each with its
// 64 pad entries at the start (attack 1, release 0): the kernels read them
// from entry 0 at 64 x the gain ratio.
struct EnvelopeRatioTables {
    float attack[kRatioTableEntries];
    float release[kRatioTableEntries];
    float keys[4];  // attack gamma, attack coefficient, release gamma, release step
};

// The kernel arguments of one ProcessBand call (computed from the settings).
struct EnvelopeBandArgs {
    float outGain = 1.0f;
    float brakeStep = 1.0f;
    float gateRecip = 1.0f;
    float kneeLow = 1.0f;
    float kneeHigh = 1.0f;
    float threshold = 1.0f;
    float releaseStep = 0.0f;
    float releaseStepFast = 0.0f;
    float attackCoef = 1.0f;      // main path
    float attackCoefFast = 1.0f;  // fast path
};

// The six choices that name a gain computer of the kernel family.
struct EnvelopeKernelChoice {
    enum Detector : uint8_t { Ff, Fb, FbMix } detector = Ff;
    enum ReleaseLaw : uint8_t { ProgRel, FixedRel, MixRel } releaseLaw = ProgRel;
    bool staged = false;     // Staged / Direct
    bool dual = false;       // Dual / Single
    bool blendRel = false;   // BlendRel / PureProg
    bool clamp = false;      // Clamp / NoClamp
};

class BandEnvelopeEngine final : public Module<BandEnvelopeParams> {
public:
    // engineMode bit 0: mode 7 instead of 0 of the level record's equaliser
    // curve for the detector weighting. The record is empty (no level-control
    // record: nothing is processed) until SetParams.
    explicit BandEnvelopeEngine(uint8_t engineMode = 0);
    ~BandEnvelopeEngine() override;

    // The framing of the stand-alone blocks (rows hold 4,096 samples at
    // most); false outside it.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // A copy of the record (and of its level-control record and side-chain
    // curve), used from the next block on.
    void SetParams(const Params& params) override;
    // One stand-alone block in place (the block's order flips). The level
    // detectors read the band through the reciprocal of the block's input
    // window (window 12 of the block's analysis), not the windowed block.
    void Process(StereoBlock& block) override;

    // Unit gains, cleared histories and rows, meters at 1 with their restart
    // flag set; the keys of the gain law, detector weighting and look-ahead
    // ramps invalidated (the ratio-table keys only by the constructor).
    void Reset() override;
    // Forgets the detector histories and the gain histograms only.
    void ClearState();

    // Takes the block into the engine, rebuilds what changed from the record
    // of the last SetParams, claims the three
    // scratch sets and computes the drive compensation and output gain.
    // chainBuffers: up to five per-sample arrays of the chain (the third is the
    // look-ahead kernel's and the peak envelope's weight row, the fourth the
    // level detector's weight row); null: none (unit weights). Returns false
    // when a set could not be claimed: the band work must then be skipped (the
    // band signal stays as it is) and ReleaseScratch still called.
    bool UpdateParameters(const FftBufferPair* fftBuffers, const BlockFormat& block, float* bandSignal,
                          int32_t channelCount, const float* const* chainBuffers = nullptr);
    // Gives back the sets claimed by UpdateParameters; each pointer then null.
    void ReleaseScratch();

    // Level (envLevel) and peak (peakLevel) envelopes of one channel of the
    // current block, from the band signal.
    void BandCore(int32_t channel);
    // Draws the channels' envelopes together by the level record's
    // channel_separation (RMS, or maximum with linkByMaximum).
    void LinkChannels();
    // Computes and applies the gain of one channel. stagingRequest != 0: the
    // staged computers leave their final gains in the channel's row of
    // lookaheadGain for the caller to apply instead of applying them. In
    // look-ahead mode the gains always go to lookaheadGain.
    void ProcessBand(int32_t channel, uint8_t stagingRequest);
    // Holds every channel's row of lookaheadGain against the value one
    // look-ahead later (rounded to 8 samples), then links the channels.
    void AlignLookahead();

    // Staging pass of one channel: hold of H samples over stagedGain, ceiling
    // limiter, optional ramp passes, then band signal x gain.
    void LimitBandGain(int32_t channel, int32_t hold, float gain);
    // The engine's own gain computer of look-ahead mode (writes lookaheadGain).
    void LookaheadKernel(int32_t channel);
    // Rebuilds the look-ahead cross-fade ramps that both channels read when
    // their keys changed. An owner that runs the channels on two threads
    // calls it after UpdateParameters, before the channel work.
    void UpdateLookaheadRamps();

    // The choice ProcessBand makes for the current settings and request.
    EnvelopeKernelChoice ChooseKernel(uint8_t stagingRequest) const;

    // The gain meter under `name` (see meter below).
    void ReportMeters(MeterSink& sink, const char* name) { sink.Holds(name, 0, &meter); }
    // Notes this block's meter values of `channels` channels (one channel
    // counts for both) and restarts the ceiling limiter's lowest-gain hold.
    void NoteMeter(MeterBlock& block, int32_t channels);

    // The block's output gain (drive, amplification and density
    // compensation of UpdateParameters; at least 1e-6).
    float OutputGain() const { return outputGain; }

private:
    // The multiband compressor drives its band engines step by step: it sets
    // their band index and reads and writes their gain rows and kernel
    // records between the steps (multiband_compressor*.cpp).
    friend class MultibandCompressor;
    friend class BandEnvelopeEngineTestView;  // tests/support/band_envelope_engine_view.h

    // ----- fields -----
    // The record the engine works with: its own copy, pointing to its own
    // level-control record (null until a record with one was given).
    const BandEnvelopeSettings* settings = &record_;
    uint8_t engineMode;
    int32_t bandIndex = 0;  // set by the owner

    float sampleRate = 44100.0f;
    int32_t blockLength = 1 << 13;  // N

    // Meters and per-channel carried gains.
    // gainMeterA/B: boost meters of the look-ahead gain computer. The
    // ceiling limiter's running gain, its lowest-gain meter and the meter's
    // restart flag are the kernel state's ceiling_gain, ceiling_meter and
    // ceiling_meter_restart (one state for the kernels and the staging pass).
    float gainMeterA[2], gainMeterB[2];
    float thresholdScale = 1.0f;  // from the record's threshold_scale
    float outputGain = 1.0f;
    // The level meters' view of the engine: per channel the gain the
    // computer applied at the block's save point (main; in look-ahead mode
    // the lowest gain of the block's look-ahead row) and the lowest gain of
    // the ceiling limiter since the last note (second). Noted by Process and
    // by owners that run the engine's steps themselves (NoteMeter).
    MeterBlock meter;

    // Output rows the callers read: stagedGain holds the per-sample gains of
    // the staged computers; lookaheadGain the gains a caller applies itself
    // (look-ahead mode, staging requests). Channel c is row c.
    alignas(64) float stagedGain[2][kEnvelopeRow];
    alignas(64) float lookaheadGain[2][kEnvelopeRow];

    // Band-core rows and detector state.
    alignas(64) float bandWork[2][kEnvelopeBandWork];
    alignas(64) float levelWork[2][kEnvelopeRow];
    float coreRowA[2][kEnvelopeBlocks], coreRowB[2][kEnvelopeBlocks], coreRowC[2][kEnvelopeBlocks];
    float detectorHistory[2][256];
    uint64_t runningWords[4];

    // Gain law and soft knee, rebuilt when their keys change.
    float gainLawTable[kEnvelopeGainLaw];
    float kneeTable[kEnvelopeGainLaw];
    float cachedGainPower = -1.0f, cachedKneeFactor = -1.0f, cachedThreshold = -1.0f;

    // Detector weighting.
    float binWeight[kEnvelopeBinWeights];
    float peqResponse[kEnvelopeBinWeights];
    uint8_t cachedHead = 0, cachedBass = 0, cachedPeqOn = 0;
    uint64_t cachedPeqVersion = 0;
    float cachedRate = -1.0f;
    int32_t cachedBinBlock = -1;

    // Kernel records: the parameters are filled once per block by
    // UpdateParameters (both channels read them); the state carries the
    // kernels' gains, meters and gain histograms.
    BandEnvelopeKernelParams kernelParams;
    BandEnvelopeKernelState kernelState;

    // Per-block fields.
    const float* chainBuffers[kEnvelopeChainBuffers] = {};
    float* bandSignal = nullptr;
    float* gainWork = nullptr;   // scratch sets, channel c at c x kEnvelopeRow
    float* peakLevel = nullptr;
    float* envLevel = nullptr;
    ScratchPool* pool = nullptr;
    int32_t channelCount = 0;
    int32_t overlap = 0;
    int32_t blockWord = 0;
    uint8_t blockFlag = 0;
    uint8_t detectClassFlag = 0;
    uint8_t detectTypeZero = 0;
    uint8_t bandCoreBypass = 0;
    uint8_t linkByMaximum = 0;
    float detectFactor = 1.0f;
    float densityComp = 1.0f;

    // Look-ahead kernel.
    float transientRow[2][kEnvelopeBlocks], prevPeakRow[2][kEnvelopeBlocks], peakRow[2][kEnvelopeBlocks];
    float rampDelayed[kEnvelopeBlocks], rampNew[kEnvelopeBlocks];
    float envelopeRow[2][kEnvelopeBlocks], boostRow[2][kEnvelopeBlocks];
    float meanLevel[2];
    float gatedBoost[2], prevBoost[2];
    float lookaheadPeak[2];
    float transientHold[2], transientStep[2], envelopeHold[2], envelopeStep[2], releaseRampHold[2];
    float floorTracker[2], ceilingTracker[2];
    float dynamicsMeasure[2];
    int32_t cachedLookahead[3];
    int32_t levelHistogram[2][kEnvelopeHistogramBins];

    // Ratio tables of the main and fast paths.
    EnvelopeRatioTables mainRatio;
    EnvelopeRatioTables fastRatio;
    float blendWeight = 1.0f, blendPull = 0.0f;
    float limiterRelease = 1.0f;
    float fixedRelease = 0.0f, fixedReleaseFast = 0.0f;

    // Arguments of the current block (same for both channels).
    EnvelopeBandArgs args;
    uint8_t weightFlat = 1;      // every binWeight entry is 1: no detector weighting pass
    uint8_t blockUsable = 0;     // the last UpdateParameters succeeded

private:
    // One stand-alone block: the owner's steps in their order, the channels
    // taken in the order byte's order (which flips).
    void ProcessBlock(const FftBufferPair* fftBuffers, const BlockFormat& block, float* bandSignal,
                      int32_t channelCount, uint8_t* directionToggle, const float* const* chainBuffers);
    BandEnvelopeSettings record_;
    LevelControlSettings level_;
    BlockFormat format_;  // the framing of the stand-alone blocks
    void UpdateBinWeight();
    void UpdateGainLaw();
    void UpdateBandArgs();
    void UpdateRatioTables();
    void FillKernelParams();

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
