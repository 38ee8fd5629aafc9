// Multiband compressor: splits each channel of a block into up to nine bands
// in the FFT domain, runs one band engine per band (band-gain engines, or
// band-envelope engines for type 1), couples the bands' gains and sums the
// bands back into the block.
//
// Under the module contract (dsp/core/module.h): Prepare takes the block
// framing, SetParams a copy of the compressor's record with the copies of its
// band engines' records (MultibandCompressorParams, made at the block edge)
// and brings the block's derived values and the split tables up to date,
// Process works the block with the block's services (scratch pool, channel
// jobs, the analysis's level window) and ReportMeters hands the band meters
// over. The module never reads a settings record through a pointer: what it
// works with is its own copy.
//
// Threads. Process runs on the processing thread that holds the block. With a
// two-channel block and channel jobs given, channel 1's band work runs as a
// job on the chain's channel thread while the processing thread works channel
// 0; both channels touch disjoint rows of the module and of every band engine.
// Work that shares an engine-wide buffer (the engines' detector analysis) runs
// on the processing thread between the two jobs.
//
// The settings side may call ResetAll and SetBandCount at any time: both only
// leave a request that the next block takes at its start, so no running block
// ever sees its state cleared or its band layout changed under it. The split
// tables are rebuilt and published only at the block edge, before any job is
// posted; Reconfigure refuses to rebuild while band work is in flight.
//
// Nothing per block allocates: the band engines, the split tables, the FFT
// set-ups and the FFT work areas are made at construction, the per-block
// buffers come from the processing thread's scratch pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "dsp/core/band_display.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/channel_jobs.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "dsp/fft/real_fft.h"
#include "modules/dynamics/band_envelope_engine.h"
#include "modules/dynamics/linear_band_split.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/band_split.h"
#include "modules/dynamics/multiband_compressor_params.h"
#include "modules/dynamics/multiband_settings.h"

constexpr int32_t kMbMaxBands = kMultibandBands;   // 9
constexpr int32_t kMbChannelStride = kBlockChannelStride;          // one channel buffer
constexpr int32_t kMbMinLog2 = 5;                   // 32-sample blocks
constexpr int32_t kMbMaxLog2 = 12;                  // 4,096-sample blocks

// Per-block values of the output stage and the expansion path that the block
// process fills from MultibandSettings every block (links after the voice
// mix, per-band clip and expansion settings). Defaults leave every link,
// clipper and expansion off; outputCurveOn is the module's own switch.
struct MultibandOutputValues {
    // Neighbour links: fractions (compressor types 1 and 2) and dB distances
    // (dynamic types 3 and 7; 32 or more = off).
    float linkLow = 0.0f, linkSecond = 0.0f, link_Nm1_N = 0.0f, link_Nm2_Nm1 = 0.0f;
    float dbLinkLow = 32.0f, dbLinkSecond = 32.0f, dBlink_Nm1_N = 32.0f, dBlink_Nm2_Nm1 = 32.0f;
    float dBlink_Nm3_Nm2 = 32.0f, dBlink_Nm4_Nm3 = 32.0f, dBlink_Nm2_N = 32.0f, dBlink_Nm3_Nm1 = 32.0f;
    float dBlink_slow = 1.0f;      // smoothing of the dB links (0.999 or more: none)
    int32_t dBlink_soft = 0;       // 1: dB links applied in one pass with second neighbours
    uint8_t directLinks = 0, agc_band_link_legacy_mode = 0;
    // Band clipper: clip level per band (kClipOff and above: no clipping).
    float band_clip_level[kMbMaxBands] = {2050000.0f, 2050000.0f, 2050000.0f, 2050000.0f, 2050000.0f,
                                          2050000.0f, 2050000.0f, 2050000.0f, 2050000.0f};
    uint8_t soft_clip[kMbMaxBands] = {};
    const float* clipWindow = nullptr;   // per-sample clip window of the block (null: 1.0)
    uint8_t outputCurveOn = 0;
    // Expansion path (couplingOff with a gain type).
    float expansionMix[kMbMaxBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float expansionFloor[kMbMaxBands] = {-24, -24, -24, -24, -24, -24, -24, -24, -24};  // dB
    float expansionLimit[kMbMaxBands] = {};      // dB
    float expansionVoice[kMbMaxBands] = {};
    float expansionThreshold[kMbMaxBands] = {};  // 0.016 and below: off
    float expansionRelease[kMbMaxBands] = {6, 6, 6, 6, 6, 6, 6, 6, 6};  // dB per second
    float expansionSpeed[kMbMaxBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float thresholdRatio[kMbMaxBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float voice_effect_allbands = 0.0f, voiceAmount = 0.0f, ReleaseMultiplier = 1.0f;
    uint8_t suddenJump = 0;
};

class MultibandCompressor final : public Module<MultibandCompressorParams> {
public:
    // record: the compressor's record, read here only (which engines to
    // make: an envelope engine per band when bit 0 of record.engineKinds is
    // set, used when Type12 is 1, a gain engine when bit 1 is set, any other
    // type; both need the record's band records). jobBase: 20, 30, 60, 80, 90
    // or 110 (selects the job numbers, the activity texts and the meters'
    // name). The block cap of the engines is 4,096 with wideGainBlocks, 128
    // with midGainBlocks, else 64. Throws std::bad_alloc when an engine or a
    // table cannot be made, std::invalid_argument when a band record is
    // missing.
    MultibandCompressor(uint8_t engineFlag, const MultibandSettings& record, int32_t jobBase, uint8_t splitBandWork,
                        uint8_t wideGainBlocks, uint8_t midGainBlocks);
    // The main compressor's shape (job base 30): a gain engine per band.
    MultibandCompressor();
    ~MultibandCompressor() override;

    // Takes the block framing (FFT size 32 .. 4,096); the split tables are
    // designed anew at the next SetParams. False outside those sizes.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // The record and the block's values; takes the settings side's requests
    // and brings the block's derived values and the split tables up to date.
    void SetParams(const Params& params) override;
    // One block in place (1 or 2 channels) with the block's services: the
    // scratch pool (none: the block passes), the channel jobs (none: all work
    // inline) and the level window. The block's channel order afterwards is 0.
    void Process(StereoBlock& block) override;
    // The block process's run state (coupling, links, gate side
    // chain, expansion, meters) and every band engine's; the split tables and
    // the framing stay.
    void Reset() override;
    // The band meters and histograms under the instance's meter name, with
    // the adaptive bands' readings while the record's type is adaptive (and
    // the extra band's hold block where there is one).
    void ReportMeters(MeterSink& sink) const override;

    // The record the compressor works with, as the block process left it
    // (its band values written, see WriteBandParameters).
    const Params& params() const { return params_; }
    // After a block: the coupling matrix that block rebuilt, into the band
    // pages' display (nothing when no block rebuilt it since the last call).
    void PublishCouplingMatrix(CouplingMatrixDisplay& display);
    // The band graph's record, which the module fills and the graph reads.
    MbBandsDisplay& BandsDisplay() { return display_; }

    void SetBlockSizeLog2(int32_t n);

    // Settings side, any thread: clears the running state of every band engine
    // at the start of the next block (envelope engines when compressorType is
    // 1, else gain engines).
    void ResetAll();
    // Settings side, any thread: the band count to use from the next block on
    // (clamped to 0 .. 9); a negative value returns to the settings' Bands.
    void SetBandCount(int32_t bands);

    // True when a split-table input differs from the cached copy.
    bool SettingsChanged(const BlockFormat* info) const;
    // Rebuilds and publishes the split tables when SettingsChanged. Processing
    // thread only, between blocks; while band work is in flight it does
    // nothing and returns false (the cache stays stale, so the next block
    // retries). Returns true when the live tables match the settings.
    bool Reconfigure(const BlockFormat* info);

    // Band work of one channel: SplitChannelBands splits the channel into its
    // band signals (and with runBandWork also analyses and works every
    // processed band); WorkChannelBands runs the band work after a split-only
    // pass (the chunked spectral-balance coupling when it is on).
    void SplitChannelBands(int32_t channel, bool runBandWork);
    void WorkChannelBands(int32_t channel);
    // WorkChannelBands of both channels on the calling thread, the gain
    // computers of a run of bands for both channels in one pass: the results
    // of channel 0's band work, then channel 1's.
    void WorkBothChannelBands();
    // The band work (outside the chunked spectral balance) of channels c0 ..
    // c1 - 1 (one channel, or both) over the bands from .. to - 1, the
    // spectral steps in the work areas of `scratch`.
    void RunBandWork(int32_t c0, int32_t c1, int32_t from, int32_t to, int32_t scratch);
    void RunBandWork(int32_t c0, int32_t c1) { RunBandWork(c0, c1, 0, activeBands, c0); }
    // Both channels' band work split by band between the processing thread
    // and the channel thread: each runs the detector analysis and the band
    // work of both channels over its share of the processed bands, so the
    // gain computers keep their two-channel pass. The channel thread takes
    // the bands from bandShareStart on.
    void WorkBandShares(ChannelJobs* jobs);
    // The runs of processed bands that RunBandWork takes side by side over
    // all bands (a band that runs alone counts as a run of one): the first
    // band and the size of each; returns their count.
    int32_t BandRuns(int32_t* starts, int32_t* sizes) const;
    // The processed bands from band b (itself processed) up to `to` - 1
    // whose single gain computers run side by side, at most kMaxSideBySide,
    // into `run`; returns their count (0: band b has more than one).
    int32_t SideBySideRun(int32_t b, int32_t to, int32_t* run) const;
    void RunBandShare(int32_t from, int32_t to, int32_t scratch);
    static void BandShareJob(void* user, int32_t channel);
    // Detector analysis of every processed band (or of those from .. to - 1)
    // for one channel (each engine's transform buffer serves both channels,
    // so an engine's two channels are analysed on one thread).
    void AnalyseBands(int32_t channel, int32_t from, int32_t to);
    void AnalyseBands(int32_t channel) { AnalyseBands(channel, 0, activeBands); }

    // Filters band `band` of `channel` through its synthesis weights, in the
    // work areas of `scratch` (0 or 1: the channel, or the half of the bands
    // whose thread runs it).
    void SpectralStep(int32_t channel, int32_t band, int32_t scratch);
    void SpectralStep(int32_t channel, int32_t band) { SpectralStep(channel, band, channel); }
    // Multiply complex bins 0 .. half (slots 2d, 2d + 1) by weights[d]: four
    // lanes at a time, and plain; bit-identical.
    static void ComplexMultiply(int32_t half, const float* weights, float* spectrum);
    static void ScaleBinsPlain(int32_t half, const float* weights, float* spectrum);
    // The same into another buffer: out bins 0 .. half = in bins x weights
    // (in and out may be the same buffer).
    static void ComplexMultiply(int32_t half, const float* weights, const float* in, float* out);
    static void ScaleBinsPlain(int32_t half, const float* weights, const float* in, float* out);
    // Recombination of one band: y = a x (first band) or y += a x over n
    // samples; four lanes at a time, and plain; bit-identical.
    static void SumBand(float* y, const float* x, float a, int32_t n, bool first);
    static void SumBandPlain(float* y, const float* x, float a, int32_t n, bool first);

    // Plain coupling of a target gain envelope g with a neighbour envelope m
    // over n samples with mix s (see the .cpp); never raises g above itself
    // when linkMethod is set.
    static void ApplyGainKernel(float* g, const float* m, int32_t n, float s, bool linkMethod);
    // Couples band `target`'s final gain envelope of `channel` with band
    // `neighbour`'s (plain modes); skipped when mix <= 0.
    void ApplyBandGain(int32_t channel, int32_t target, int32_t neighbour, float mix, int32_t n);

    // The coupling matrix from the settings (recomputed only when its inputs
    // change): row r = the weights with which band r follows the bands.
    void UpdateCouplingMatrix(int32_t bands);

    // ----- output stage and expansion path -----
    // Neighbour-link flags of the block from the link values; rawBands is the
    // band count before the clamp to 9.
    void UpdateCouplingFlags(int32_t rawBands);
    // dB-link law: g follows the harmonic blend with m (amount b, dB) and
    // optionally m2 (amount b2), smoothed from sample to sample with slow
    // amount w; s1/s2: the band's running state, stored at sample
    // (blockLen - saveLength) x n / blockLen.
    static void ApplyGainKernelDb(float* g, const float* m, const float* m2, float b, float b2, int32_t n,
                                  int32_t blockLen, int32_t saveLength, float rate, float w, float* s1, float* s2);
    // The neighbour links of one channel on the bands' final gains (n values,
    // at the full rate); saveLength as for ApplyGainKernelDb.
    void ApplyNeighbourLinks(int32_t channel, int32_t n, int32_t saveLength);
    // Clips band `band`'s signal x of `channel` (n samples) at its clip level
    // x amplification_out and adds back the clip residual weighted by the
    // band's bin shape; updates the band's clip meters. Returns the largest
    // residual magnitude R.
    float ClipBand(int32_t band, int32_t channel, float* x, int32_t n);
    // Gain meters of band `band` from its gain g (n values) of `channel`:
    // reduction meter and the dithered 256-bin gain histogram (a mono block
    // mirrors channel 0 into channel 1).
    void UpdateGainMeters(int32_t band, int32_t channel, int32_t channels, const float* g, int32_t n);
    // Multiplies every channel's spectrum by outputCurve (n samples each).
    void ApplyOutputCurve(float* samples, int32_t channels, int32_t n);
    // Expansion path of the gain types with couplingOff: every participating
    // band's gain of each channel is merged, clamped between its floor and
    // its expansion gain and written to coupled_gain_set (in use flag set).
    // newSamples / blockWord / overlap as in the block descriptor.
    void ExpansionPath(ScratchPool* pool, int32_t channels, int32_t newSamples, int32_t blockWord,
                       int32_t overlap);
    // Its steps: the bands' expansion states and gains of the block (with
    // each band's threshold T and floor M); per channel the merge and clamp
    // of the bands' gains into the coupled-gain sets (P, Q: two work sets of
    // nc control values; u: the save point), the sudden-jump follower, and
    // the band meter and upsampling of each band's coupled gains.
    void UpdateExpansionGains(float dt, float* T, float* M);
    // savePointOnly: the merged gains are read at u alone (see ExpansionPath);
    // only position u is merged (MergeExpansionGainsAt, the same values there).
    void MergeExpansionGains(int32_t channel, const float* T, const float* M, float* P, float* Q, int32_t nc,
                             int32_t u, double* clipSum, bool savePointOnly = false);
    void MergeExpansionGainsAt(int32_t channel, const float* T, const float* M, int32_t u, double* clipSum);
    // Band b's level of `channel` against its threshold T over nc detector
    // values (-1, and its expansion state cleared, with the silence values off).
    void NoteExpansionLevel(int32_t b, int32_t channel, float T, int32_t nc);
    void FollowExpansionJumps(int32_t channel, const float* T, const float* P, float* Q, int32_t nc, int32_t u,
                              double rate);
    void FinishExpansionBands(int32_t channel, int32_t nc);
    // What `low = init; low = std::min(low, g[i])` over g[0 .. n) leaves, bit
    // for bit, with the positions taken in lanes.
    static float FoldMin(float init, const float* g, int32_t n);
    // With streamGains: each band's coupled gains of `channel` (n samples at
    // the full rate) replaced by the line from the band's gain at the last
    // block's save point to its gain at this block's (`hop`), carried on past
    // it, within the band's floor M and expansion gain.
    void StreamBandGains(int32_t channel, int32_t n, int32_t hop, const float* M);

    // The band engines build their look-ahead-aligned gain envelopes this
    // block: asked for by the record, or read by the sudden-jump follower of
    // the expansion path, which would otherwise scale and read an envelope
    // no step of the block wrote.
    bool AlignedEnvelopeOn() const { return params_.compressor.lookahead_align || JumpFollowerOn(); }
    // The expansion path's sudden-jump follower runs this block.
    bool JumpFollowerOn() const { return suddenJump && params_.compressor.couplingOff; }
    // Band b is summed into the block (no band monitored, or b monitored).
    bool Heard(int32_t b) const { return !monitorActive || params_.compressor.monitor_band[b]; }
    // Type 1: the coupled path runs this block.
    bool CoupledEnvelopePathOn() const { return anyCoupled || couplingActive || params_.compressor.couplingOff; }
    // Nonzero when band b's envelope engine leaves its gains to the coupled
    // path (type 1: matrix on, or the band takes part in a neighbour link).
    uint8_t StagingRequest(int32_t b) const;
    // Display matrix back to the identity once when the matrix goes off.
    void UpdateDisplayMatrix(bool active);
    // Type-1 coupled path of one channel: matrix on the look-ahead gains
    // into stagedGain, the neighbour links (ApplyGainKernel), the slew limit
    // and the application to the band signals. hop: the block's save point.
    void CoupleEnvelopeBands(int32_t channel, int32_t hop);

    // The owner skipped blocks (the stage was off or not heard): the linear
    // split must not join the next block to the stream it kept.
    void ForgetStream() {
        if (linearSplit) linearSplit->Reset();
        for (auto& seen : streamGainSeen) seen[0] = seen[1] = 0;
    }
    // The Bass EQ's close band set, once while the module is built: the split
    // under the framing weight, the band gains on the stream and the linear
    // split (see below). False when the linear split could not be made (the
    // per-block split stays).
    bool UseStreamSplit();
    // The gate side chain over one block.
    void FormGateSideChain(int32_t channels, int32_t offset);

    // Readings of the module's make-up and of its last block.
    int32_t JobBase() const { return jobBase; }
    // The rate of the last block's framing (-1 before the first).
    float SampleRate() const { return sampleRate; }
    // Band b's engine (null: none for that band, or b outside 0 .. 8).
    const BandGainEngine* GainEngine(int32_t b) const { return b >= 0 && b < kMbMaxBands ? gainEngine[b] : nullptr; }
    const BandEnvelopeEngine* EnvelopeEngine(int32_t b) const {
        return b >= 0 && b < kMbMaxBands ? envEngine[b] : nullptr;
    }
    // The band-gain record band b runs on (see firstGainRecord).
    int32_t GainRecordIndex(int32_t b) const { return b == 0 ? firstGainRecord : b; }
    // Bands in use in the last block, and whether band b was one of them.
    int32_t ActiveBands() const { return activeBands; }
    bool BandActive(int32_t b) const { return b >= 0 && b < kMbMaxBands && bandActive[b] != 0; }
    // Split-table publications so far.
    uint64_t SplitPublications() const { return publishCount; }

private:
    // What the module's own checks look inside at (tests/support).
    friend class MultibandCompressorTestView;

    // Filled from the settings record by every block.
    MultibandOutputValues outputValues;
    // Coupling matrix on for this block, and some band monitored (listen to
    // the monitored bands only).
    uint8_t couplingActive = 0, monitorActive = 0;
    // Type-1 coupled path: the gain of each coupled band at the block's save
    // point, and the factor its gain row is applied with.
    float linkedGainMeter[kMbMaxBands][2] = {};
    float applyScale[kMbMaxBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t bandCoupled[kMbMaxBands] = {}, bandCoupledCopy[kMbMaxBands] = {};
    uint8_t anyCoupled = 0, directCoupling = 0;
    float linkState[kMbMaxBands][2] = {}, secondLinkState[kMbMaxBands][2] = {};
    float* clipResidual = nullptr;       // one block (N + 2 floats) of clip residual
    float* clipSpectrum = nullptr;       // its transform
    float bandClipMeter[kMbMaxBands][2] = {};
    uint8_t clipMeterReset[kMbMaxBands] = {};
    uint64_t clipTransforms = 0;         // residual transforms run so far
    float meterReduction[kMbMaxBands][2] = {};
    // The level meters' view of the bands (gain types): per channel the
    // smallest gain in the block's middle (main) and the gain at its centre
    // (second), which also enters the band's histogram for the median mark.
    mutable MeterBlock bandMeters[kMbMaxBands];
    MeterBlock displayGains[kMbMaxBands];
    float* displayCurves = nullptr;      // per band its two curves, kSplitTableFloats each
    void UpdateDisplay();
    mutable BandHistogram bandHistograms[kMbMaxBands][2];
    uint64_t gainHistogram[2][256] = {};
    uint64_t gainHistogramCount[2] = {};
    uint32_t ditherState = 0;
    float outputCurve[(1 << kMbMaxLog2) / 2 + 1] = {};
    // Expansion state.
    float expansionLevel[kMbMaxBands][2] = {};
    float expansionState[kMbMaxBands] = {};
    float expansionFollower[kMbMaxBands] = {};
    float expansionFollowerSaved[kMbMaxBands] = {};
    float expansionDepth[kMbMaxBands] = {};
    float expansionMeter[kMbMaxBands][2] = {};
    float expansionGain[kMbMaxBands] = {};      // G_b of the last block
    float expansionBandGain[kMbMaxBands] = {};  // lowest gain in use over the last block (channel 0)
    float* expansionRatio = nullptr;            // [9][4,224]
    float jumpScale[2] = {1.0f, 1.0f};
    float expansionClipMeter = 0.0f;

    // ----- split under the framing weight (set by the owner once) -----
    // With framedSplit the split and the flat-tops recombination run under
    // the block's framing weight (see UpdateFramingWeight). Meant for a set
    // whose bands lie closer together than the window's main lobe (the Bass
    // EQ's 20 Hz steps): there the band gains differ across a held note, and
    // the plain per-block split of the windowed block does not overlap-add
    // back to a steady note (it beats with the block rate).
    uint8_t framedSplit = 0;
    // The framing weight c of the last framing it was built for, and
    // 1 / (N c): a block filtered as F(c x) / c overlap-adds back without the
    // first-order error that a filter which is not flat across a note makes
    // under the framing's input window b and output window s = H1 / b: the
    // derivative of ln c cancels sum(s b') over the copies laid at the hop.
    // All 1 for a framing it does not know (overlap above half the block).
    float* framingWeight = nullptr;
    float* framingInverse = nullptr;
    int32_t framingLength = -1, framingOverlap = -1;
    uint8_t framingOn = 0;
    // Builds the weight for a block of n samples sharing `overlap` with the
    // previous one (no-op when it is the cached framing).
    void UpdateFramingWeight(int32_t n, int32_t overlap);

    // ----- band gains on the stream (set by the owner once) -----
    // With streamGains the expansion path's band gains move along the stream
    // from save point to save point (see StreamBandGains) instead of as the
    // band engines' followers read each windowed block. Meant for the same
    // close band sets as the linear split: under their unequal band gains a
    // gain that swells and fades with each block makes a held note beat with
    // the block rate.
    uint8_t streamGains = 0;
    // Each band's gain at the last save point, per channel, and whether the
    // band had one there (cleared when the stream restarts).
    float streamGainSaved[kMbMaxBands][2] = {};
    uint8_t streamGainSeen[kMbMaxBands][2] = {};

    // ----- band split on the stream (set by the owner once) -----
    // With a linear split the bands filter the stream that the overlapped
    // blocks carry, not each windowed block on its own (see
    // linear_band_split.h): a held note then comes out steady even where the
    // band gains differ across it. Meant for the same close band sets as the
    // framing weight; mid/side bands and framings it does not know keep the
    // per-block split.
    LinearBandSplit* linearSplit = nullptr;
    uint8_t blockWindowed = 0;  // the block came with the framing's window table
    // Allocates the linear split; false when that failed (the per-block split
    // stays). Called while the module is built, never per block.
    bool EnableLinearSplit();
    bool LinearSplitRuns(int32_t n) const;

    // ----- owner's values, stored by the chain stage before each block -----
    uint8_t useChannelThreads = 1;   // band work may go to the channel thread
    float voiceAmount = 0.0f;        // speech amount of the block, 0 .. 1 (from the record)
    int32_t controlShiftRequest = 0; // every band gain engine's control shift request
    uint8_t externalGateOff = 0;     // gate treated as off, no gate side chain
    uint8_t extraBand = 0;           // adds one band (AGC2 instance)
    // Per-instance modes (from jobBase: 20, 80/90, 110; fixed at construction).
    uint8_t naturalDynamics = 0, ncmeMode = 0, agcMode = 0;
    // Both channels' band work in one pass on the processing thread also
    // where the channel thread could take channel 1's (fixed at construction;
    // a block whose channel jobs run on the processing thread takes the one
    // pass without it).
    uint8_t pairChannelBandWork = 0;
    // Band-gain record of band 0 (per block): the AGC's compressor in one band
    // runs on its main band's records (index 1); with one band its pages show
    // only the main band, the bass band (index 0) exists with two or more.
    // Every other case: 0. Gain engine 0 is pointed at that record.
    int32_t firstGainRecord = 0;

    // Per-block derived values of the block process (the links and the
    // threshold ratios go to the output stage through outputValues).
    uint8_t spectralBalance = 0;
    uint8_t suddenJump = 0;
    uint8_t bandMidSide[kMbMaxBands] = {};
    uint8_t anyMidSide = 0;
    uint8_t msConverted = 0;         // the AGC2 block was converted to mid/side in place
    uint8_t gateSideChain = 0;
    const float* bandInputSamples = nullptr;
    float* gateControl = nullptr;    // gate side chain control, channel c at c x 4,224 (scratch)
    // Gate side chain state carried from block to block.
    float gateEnvelope[2] = {0.0f, 0.0f};
    float gateTail[2][kMbChannelStride] = {};
    // Per-block window tables of the gate side chain (null: all 1.0).
    const float* overlapWindow = nullptr;
    const float* levelWindow = nullptr;
    const float* gateWindow = nullptr;
    uint8_t blockFlag = 0;           // overlap-added framing
    // Spectral-balance coupling factors of the last block: per band and
    // channel, the factor of each 64-sample chunk and the band gain it came
    // from (for meters and tests).
    static constexpr int32_t kBalanceChunks = 64;
    float balanceFactor[kMbMaxBands][2][kBalanceChunks] = {};
    float balanceGain[kMbMaxBands][2][kBalanceChunks] = {};
    int32_t balanceChunkCount = 0;

    // Frequency weights of the bands (the record's shape terms at each band's
    // centre): the factor of each band's density drive and of its output level.
    float bandDriveWeight[kMbMaxBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float bandOutputWeight[kMbMaxBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

    // ----- make-up -----
    uint8_t engineFlag;
    uint8_t splitBandWork, wideGainBlocks, midGainBlocks;
    int32_t jobBase;
    int32_t engineKinds;
    int32_t compressorType;

    BandGainEngine* gainEngine[kMbMaxBands] = {};
    BandEnvelopeEngine* envEngine[kMbMaxBands] = {};
    // Band signals of the envelope bands: band b, channel c at
    // (2 b + c) x 4,224.
    float* bandSignal = nullptr;

    // Live split tables (read by the band work) and the designer.
    BandSplitDesigner* designer = nullptr;
    BandSplitTables* live = nullptr;
    uint8_t shapesReady = 0;
    int32_t centreBin[kMbMaxBands] = {};
    uint64_t publishCount = 0;   // live-table publications so far

    // Cached split inputs.
    struct Cache {
        int32_t blockSize = -1, shift = -1, bands = -1;
        float drive = -1.0f, rate = -1.0f, flat = -1.0f;
        int32_t skipFlat = -1, flatTops = -1, protect = -1, compensate = 1, allBands = -1;
        float flatTopValue[kMbMaxBands], left[kMbMaxBands], right[kMbMaxBands], centre[kMbMaxBands];
        uint8_t active[kMbMaxBands] = {};
    } cache;
    uint8_t forceCheck = 1;
    int32_t reconfigureDepth = 0;
    std::recursive_mutex mutex;

    // Per-block state.
    int32_t channelCount = 0;
    int32_t activeBands = 0;
    int32_t rawBands = 0;            // band count before the clamp to 9
    uint8_t bandActive[kMbMaxBands] = {};
    int32_t blockN = 0;
    float sampleRate = -1.0f;
    const float* inputSamples = nullptr;
    float* blockSpectrum = nullptr;  // scratch set: channel c at c x 4,224
    RealFftSetup* fftSetup[kMbMaxLog2 + 1] = {};
    float* fftWork[2] = {};          // per-channel transform work areas (N floats)
    float* stepWork[2] = {};         // per-channel spectral-step work (N + 2 floats)
    float* couplingWork = nullptr;   // one channel of gains for the coupling
    int32_t bandShareStart = 0;      // WorkBandShares: the channel thread's first band

    // Coupling matrix and its cache.
    float couplingWeight[kMbMaxBands][kMbMaxBands] = {};
    int32_t couplingFirst[kMbMaxBands] = {}, couplingLast[kMbMaxBands] = {};
    struct CouplingCache {
        float coupling = -1.0f, loosenHigh = -1.0f, loosenLow = -1.0f;
        int32_t bands = -1;
        uint8_t autoRow[kMbMaxBands] = {}, normalize[kMbMaxBands] = {};
        float manual[kMbMaxBands][kMbMaxBands] = {};
    } couplingCache;
    uint8_t couplingWasActive = 0;
    uint64_t couplingBuilds = 0;

    // Requests from the settings side, taken at the next block boundary.
    std::atomic<uint8_t> resetPending{0};
    std::atomic<int32_t> bandCountRequest{-1};
    std::atomic<uint8_t> bandWorkInFlight{0};
    uint64_t resetsDone = 0;

    // The band graph's record: per band the split shape (first curve) and
    // the band's lowest gain since the last fill (second curve, the same
    // value at every point). Refilled by UpdateDisplay only after the graph
    // took the last one.
    MbBandsDisplay display_;
    // The coupling matrix as the band pages show it: the weights of the rows
    // the module computes (the record gives the others), the identity once
    // the matrix went off. displayColumns_[r]: how many of row r's weights
    // were written since the last PublishCouplingMatrix (0: none);
    // displayMatrixChanged_ is set with every rebuild. PublishCouplingMatrix
    // clears both.
    float displayMatrix_[kMbMaxBands][kMbMaxBands] = {};
    uint8_t displayColumns_[kMbMaxBands] = {};
    uint8_t displayMatrixChanged_ = 0;
    // The record's values the meter pass reads while blocks run.
    std::atomic<int32_t> meterBands_{0}, meterType_{0};
    const char* meterName_ = "section";
    int32_t meterIndex_ = 0;
    BlockFormat format_;  // the framing of the last Prepare
    Params params_;
    bool paramsGiven_ = false;  // SetParams ran

    // The steps of SetParams: the block's derived values from the record
    // (links, band counts, coupling and monitor flags, band weights, the
    // bands in use).
    MultibandCompressor(uint8_t engineFlag, int32_t engineKinds, int32_t type, int32_t bands, int32_t jobBase,
                        uint8_t splitBandWork, uint8_t wideGainBlocks, uint8_t midGainBlocks);
    // engineKinds of `record` when it has the band records they need.
    static int32_t CheckedKinds(const MultibandSettings& record);
    // The framing's and the record's set-up of the next block: block size,
    // rate, the derived values and the split tables.
    void SetUpBlock();
    void DeriveBlockValues();
    void DeriveOutputValues();
    void DeriveBandWeights();
    // The steps of Process.
    void ProcessBlock(const BlockFormat& block, ChannelJobs* jobs, float* samples, int32_t channels);
    void FreeParts();
    void TakeRequests();
    float* FinalGain(int32_t band, int32_t channel) const;
    int32_t EffectiveBands() const;
    void ReleaseBlockSets(int32_t bands, bool shared);
    bool Processed(int32_t b) const { return bandActive[b] || params_.compressor.all_bands != 0; }
    // The band-gain settings band b runs on (see GainRecordIndex), null when
    // the record had none.
    const BandGainSettings* GainRecord(int32_t b) const {
        const int32_t i = GainRecordIndex(b);
        return params_.has_gain[i] ? &params_.gain[i].gain : nullptr;
    }
    // The level values of band record `index` (the band-gain record's, else
    // the band-envelope record's; null: neither has any).
    const LevelControlValues* BandLevel(int32_t index) const;
    static void ChannelJob(void* user, int32_t channel);
    static void ChannelJobWork(void* user, int32_t channel);
    static void ChannelJobBoth(void* user, int32_t channel);
    float* BandSignal(int32_t band, int32_t channel) const;
    void ProcessEnvelopeBands(const BlockFormat& block, ChannelJobs* jobs, float* samples, int32_t channels);
    // The steps of ProcessEnvelopeBands: every band engine's record and
    // set-up (false: one failed), the band work of the channels (channel 1
    // on the channel thread where there is one), the look-ahead gains onto
    // the bands the coupled path does not take, and the band meters.
    bool SetUpEnvelopeBands(const BlockFormat& block, int32_t channels);
    void RunEnvelopeBandWork(ChannelJobs* jobs, int32_t channels);
    void ApplyLookaheadGains(int32_t channels);
    void NoteEnvelopeBandMeters(int32_t channels);
    void ProcessGainBands(const BlockFormat& block, ChannelJobs* jobs, float* samples, int32_t channels,
                          float* bandOutput);
    // The steps of ProcessGainBands: every band engine's set-up and the
    // block's band buffers (false: a claim failed; *setUp engines were set
    // up), the mid/side and gate choices of the block, the mid/side split,
    // the band work of the channels, the coupling of the bands' gains (true:
    // the expansion path ran, whose engines' flags come back at the end),
    // the coupling matrix on one channel's gains (m values), the gains onto
    // the band signals, and the band meters.
    bool SetUpGainBands(const BlockFormat& block, int32_t nb, int32_t* setUp);
    void ChooseGainBandPaths(int32_t nb, int32_t channels);
    void SplitMidSide(float* samples, int32_t nb);
    void RunGainBandWork(ChannelJobs* jobs, int32_t channels);
    bool CoupleGainBands(const BlockFormat& block, int32_t channels, int32_t nb, const uint8_t (*mixBefore)[2]);
    void CoupleByMatrix(int32_t channel, int32_t nb, int32_t m);
    void ApplyGainBands(int32_t channels, int32_t nb);
    void NoteGainBandMeters(int32_t channels, int32_t nb);
    void WriteBandParameters(int32_t bands);
    void ProcessBandWorkChunked(int32_t channel);
    void MidSidePath(int32_t channels);
    // Before the band work: each band engine's sudden-drop coupling (one
    // value over both channels with acrossChannels).
    void CoupleSuddenDrops(int32_t channels, bool acrossChannels);
    // Sums the heard bands into `samples` at the output level (inactive bands
    // of the noise-controlled instances at a quarter of it); with bandOutput,
    // each heard band's contribution is stored there and an unheard band's
    // area is cleared.
    void SumBands(float* samples, int32_t channels, int32_t bands, float* bandOutput);

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
