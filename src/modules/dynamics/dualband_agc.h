// Dual-band AGC: the automatic gain control at the head of the main chain.
//
// Drives the programme toward a target level on one, two or three bands. Each
// band's gain comes from a block dynamics engine (FftDynamics) that listens to
// an emphasis-weighted copy of the block; the bands are re-assembled through
// FFT crossovers. Band 2 never falls below band 1 and rises above it only up
// to the highs maximum relative volume; band 3 is capped by band 2; with a lock
// strength above 0 band 1 is pulled toward band 2.
//
// ProcessBands is the optional first pass ("Power Bass", "Power Highs"): it
// compares the gains that a wideband, a bass-weighted and a highs-weighted
// engine would apply and adds the difference to the block's bass and highs.
//
// The module takes a block of interleaved pairs on the +-32768 scale (N =
// 2^log2_size frames, N at most 4,096) and leaves it as the AGC's input after
// the drive and the pre-pass, writing the levelled block into the output set:
// the stage after reads both. Process allocates nothing: the engines, filters,
// highs curves and spectrum room are made by the constructor, the framing set
// in Prepare, the band signals are scratch sets of the block's pool.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "dsp/core/paired_block.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_filter.h"
#include "dsp/filters/response_curve.h"
#include "modules/dynamics/dualband_agc_settings.h"
#include "modules/dynamics/fft_dynamics.h"

// (l, r) -> ((l + r) / 2, (l - r) / 2) for n interleaved frames.
void agc_to_mid_side(float* w, int32_t n);
// (m, s) -> (m + k s, m - k s) for n interleaved frames.
void agc_from_mid_side(float* w, int32_t n, float side_factor);

// What the stage after the AGC reads of its last block: the largest gain
// each channel got, and the pre-pass's largest bass and highs boosts
// (bass left, bass right twice, then highs likewise; 0 with both boosts off).
struct DualbandAgcReadout {
    float max_gain[2] = {0.0f, 0.0f};
    float boosts[8] = {1, 1, 1, 1, 1, 1, 1, 1};
};

class DualbandAgc final : public Module<DualbandAgcParams, PairedBlock> {
public:
    static constexpr int32_t kMaxLog2Size = 12;
    static constexpr int32_t kMaxBins = (1 << kMaxLog2Size) / 2 + 2;

    enum Engine { kBand1 = 0, kBand1Lock, kBand2, kBand3, kWide, kBass, kHighs, kEngines };
    enum Filter { kDetect250 = 0, kCross400, kDetect5300, kCross5300, kFilters };

    DualbandAgc();
    ~DualbandAgc() override;
    DualbandAgc(const DualbandAgc&) = delete;
    DualbandAgc& operator=(const DualbandAgc&) = delete;

    // The framing of the module, the four filters and the weighting filter;
    // false for a size outside 2^5 .. 2^12, a length above it or parts that
    // could not be built.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const DualbandAgcParams& params) override;
    // The drive, the pre-pass (when on), the mid/side form (matrix mode),
    // the AGC into the output set, and back to left and right (the output's
    // side reduced by the stereo reduction).
    void Process(PairedBlock& block) override;
    // Engines as built (seeded with the start gain PresetGain last gave),
    // weighting filter in table mode without de-emphasis, pre-amplifier gain
    // 1, maximum gain 0, boost gains 1, highs curves to be made afresh.
    void Reset() override;
    // The band stages' meters (as many as the record's bands) and the bass
    // and highs boosts of the pre-pass.
    void ReportMeters(MeterSink& sink) const override;

    // Seeds the four tracker gains of all seven engines with g (percent
    // units) and the boost gains with 1; a Reset seeds g again.
    void PresetGain(float g);

    // The start gain for PresetGain: min(max(threshold x 0.01 / L, 0), 0.01),
    // L = 32768 x startupLevel x levelFactor, or 1 when startupLevel x
    // levelFactor is below 1/32768.
    static float StartGain(float threshold, float startupLevel, float levelFactor);

    // The target level as the AGC works with it (sample units, full scale
    // 32768): a setting below -24 dBFS or above +24 dBFS, or not a number, is
    // held at the nearer end. A settings file or the remote channel may store
    // any number, down to 0 (a level typed as -1e9 dB): the gain would fall
    // as far as such a target asks (to 0, from which it never rose again)
    // and then take many seconds at the AGC's speeds to come back.
    static float UsableTarget(float threshold);

    // The AGC's step: one block of the framing's length in pairs from `in`
    // into `out` (a scratch set; in is left unchanged). False when the block
    // could not be processed (not prepared, no pool, no sets); `out` is then
    // a copy of `in`.
    bool LevelPairs(const ModuleServices& services, const float* in, float* out);
    // The bass and highs boost pass from `in` into `out`, a separate scratch
    // set (2N + 4 floats) that doubles as spectrum room before the boost is
    // written. Same return convention.
    bool BoostPairs(const ModuleServices& services, const float* in, float* out);

    // Rebuilds the highs curves for corner bin t and slope factor s when
    // their per-bin factors changed; returns true when it rebuilt.
    bool UpdateHighsCurves(int32_t t, float s, int32_t half);

    const DualbandAgcReadout& Readout() const { return readout_; }

    // The level meters' view of the band stages (band 1, 2 and 3): per
    // channel the fast gain (main), the slow gain (second) and the gate
    // factor (1: above the gating level), as fractions.
    static constexpr int32_t kStages = 3;
private:
    friend class DualbandAgcTestView;  // tests/support/dualband_agc_view.h
    mutable MeterBlock stageMeters[kStages];
    // The bass and highs boosts of the pre-pass (BoostPairs): per channel
    // the block's largest boost (main and second; 1: no boost).
    mutable MeterBlock boostBlocks[2];
    BandFilter* filters[kFilters];
    EmphasisFilter* weighting;
    FftDynamics* engines[kEngines];
    float boostGain[2][2];          // [bass, highs][channel], carried between blocks
    float* highsHalf;               // c1, kMaxBins floats
    float* highsFull;               // c2, kMaxBins floats
    int32_t curveCorner;            // cache key: t (-1: none)
    float curveFactorHalf;          // cache key: s^(1 / (2 max(t, 1)))
    float curveFactorFull;          // cache key: s^(1 / max(t, 1))
    int32_t curveBins;              // bins the curves were filled for

private:
    void NoteStageMeters(int32_t stage, const FftDynamics* e);
    void CommonEngineSettings(FftDynamics* e, float rate, float gate);
    void CopyThrough(const float* in, float* out, int32_t count);
    // Not prepared, or no pool: `out` a copy of `in` (when framed), true.
    bool Unready(const ModuleServices& services, const float* in, float* out);
    // The engines' gate: the gating level at the drive (and the
    // pre-amplifier's gain, where the gate follows the level before it).
    float GateLevel() const;
    // The block's format for the engines: the framing with the block's pool
    // and analysis.
    BlockFormat BlockInfo(const ModuleServices& services) const;
    // The steps of LevelPairs.
    void LevelOneBand(const FftBufferPair* ctx, const BlockFormat& info, const float* detect, const float* in,
                      float* out);
    void LevelTwoBands(const FftBufferPair* ctx, const BlockFormat& info, const float* detect, float* detect2,
                       const float* in, float* out);
    void LevelThirdBand(const FftBufferPair* ctx, const BlockFormat& info, float* detect3, const float* in);
    void JoinBands(float* out, float* band2, float* band3, int32_t count);
    // The steps of BoostPairs.
    void SetBoostEngines(float rate);
    void PassUnboosted(const float* in, float* out, int32_t count);
    void RunBoosts(float* out, const float* in, const float* wide, const float* bass_detect,
                   const float* highs_detect, const float* bass_band, const float* highs_band, int32_t count,
                   int32_t overlap, float rate, bool bass, bool highs);
    void TakeMax(const FftDynamics* e);

    DualbandAgcParams params_;
    BlockFormat format_;
    bool framed_ = false;
    float* spectrumRoom_ = nullptr;   // (N/2 + 2) x 4 floats at the largest N
    float startGain_ = -1.0f;         // the last PresetGain (below 0: none)
    float inverseRatio_ = 1.0f;       // of the block being levelled
    float target_ = 0.0f;
    DualbandAgcReadout readout_;
    // What the meters show: the band count and whether the pre-pass runs.
    std::atomic<int32_t> shownBands_{1};
    std::atomic<uint8_t> shownPrepass_{0};

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
