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
// All blocks are interleaved pairs on the +-32768 scale, N = 2^log2_size frames
// with N at most 4,096; buffers that a crossover works in need 2N + 2 floats (a
// scratch set). Process and ProcessBands allocate nothing: the engines, filters
// and highs curves are made by the constructor, the band signals are scratch
// sets of the block's pool.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/meter_block.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_filter.h"
#include "dsp/filters/response_curve.h"
#include "modules/dynamics/dualband_agc_settings.h"
#include "modules/dynamics/fft_dynamics.h"
#include "modules/dynamics/level_control_settings.h"
#include "dsp/core/module.h"

class DualbandAgc : public DspModule {
public:
    static constexpr int32_t kMaxLog2Size = 12;
    static constexpr int32_t kMaxBins = (1 << kMaxLog2Size) / 2 + 2;

    enum Engine { kBand1 = 0, kBand1Lock, kBand2, kBand3, kWide, kBass, kHighs, kEngines };
    enum Filter { kDetect250 = 0, kCross400, kDetect5300, kCross5300, kFilters };

    explicit DualbandAgc(DualbandAgcSettings* settings);
    ~DualbandAgc() override;

    // Base reset; weighting filter in table mode without de-emphasis;
    // pre-amplifier gain 1, maximum gain 0, boost gains 1. Engines keep their gains.
    void Reset() override;

    // Block framing of the module, the four filters and the weighting filter.
    void SetFftSize(int32_t log2n);

    // Seeds the four tracker gains of all seven engines with g (percent units)
    // and the boost gains with 1.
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

    // One block of info.length pairs from `in` into `out` (a scratch set; in is
    // left unchanged). `work` is unused spare room kept for the chain's call;
    // `spectrum` holds (N/2 + 2) x 4 floats; curve: equalizer curve of the
    // weighting filter (null: its own). Returns false when the block could not
    // be processed (no pool, no sets, unsupported size); `out` is then a copy
    // of `in`.
    bool Process(const FftBufferPair* ctx, float* work, const BlockFormat& info, float* spectrum,
                 const float* in, float* out, ResponseCurve* curve);

    // The bass and highs boost pass from `in` into `out` (in2 is the chain's
    // second view of the block, the same buffer). `out` is a separate scratch
    // set (2N + 4 floats); it doubles as spectrum room before the boost is
    // written. Same return convention.
    bool ProcessBands(const FftBufferPair* ctx, const BlockFormat& info, float* spectrum,
                      const float* in, const float* in2, float* out);

    // Rebuilds the highs curves for corner bin t and slope factor s when
    // their per-bin factors changed; returns true when it rebuilt.
    bool UpdateHighsCurves(int32_t t, float s, int32_t half);

    float maxGain[2];
    float boostMeters[8];
    // The level meters' view of the band stages (band 1, 2 and 3): per
    // channel the fast gain (main), the slow gain (second) and the gate
    // factor (1: above the gating level), as fractions.
    static constexpr int32_t kStages = 3;
    MeterBlock stageMeters[kStages];
    // The bass and highs boosts of the pre-pass (ProcessBands): per channel
    // the block's largest boost (main and second; 1: no boost).
    MeterBlock boostBlocks[2];
    // The band stages' meters (as many as the settings' bands), and the
    // bass and highs boosts of the pre-pass.
    void ReportMeters(MeterSink& sink);
    void ReportBoostMeters(MeterSink& sink);
    uint8_t multiplexPrep;
    float preampGain;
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
    DualbandAgcSettings* settings;  // not owned

private:
    void NoteStageMeters(int32_t stage, const FftDynamics* e);
    void CommonEngineSettings(FftDynamics* e, float rate, float gate);
    void CopyThrough(const float* in, float* out, int32_t count);
};
