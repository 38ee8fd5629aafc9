// Block dynamics engine: a two-channel level controller that measures a block
// in 256-sample segments and scales a pair buffer toward a target level.
//
// All buffers are interleaved pairs (element i = channel 0, channel 1 of
// sample i), full scale +-32768, at most 4,096 samples per call. The owner
// writes the setting fields before a block and calls Process once per block
// (or per band signal). The signal that drives the gain (`detect`) may differ
// from the one that is scaled (`in`), so an owner can detect on a side chain.
//
// Gain law: each block's segment energies give segment and block targets; four
// trackers (fast and slow, per channel) follow the block target with attack
// and release laws; the combined gain is applied per sample with a look-ahead
// slope inside the block, then mixed with unity by the caller's inverse ratio
// x (the reciprocal of the compression ratio):
//   ComputeGainsA   g = 1 / ((1 - x)/X + x)   ("dB style" ratio)
//   ComputeGainsB   g = (1 - x) X + x         (linear mix)
//   UpdateFilterState  g = X                  (used for x < 0.0010015023)
//
// Process never allocates: every table lives inside the object.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"

class FftDynamics : public DspModule {
public:
    static constexpr int32_t kRows = 16;
    static constexpr int32_t kSegments = 16;
    static constexpr int32_t kSegmentLength = 256;
    static constexpr int32_t kMaxCount = 4096;
    static constexpr int32_t kHistoryPairs = 4224;
    static constexpr int32_t kFadeTableSize = 2080;
    static constexpr int32_t kLevelWindowMin = 2048;
    // Below this inverse ratio the direct (unmixed) gain computer runs.
    static constexpr float kMinInverseRatio = 0.0010015023f;

    FftDynamics();
    ~FftDynamics() override;

    // Every setting and state field back to its default; peakInverseTarget,
    // levelRing, levelHistory, maxAppliedGain, appliedRatio and heldGain keep
    // their values.
    void Reset() override;

    // One block: measures `detect` (count pairs), computes the gains and
    // writes in x gain into `out` (out may equal in; null out computes gains
    // only). ctx is the thread's FFT work pair (attached, not used). `info`
    // supplies overlap (cross-fade X), hop, rate, the overlap-add flag
    // (half_overlapped) and the window table (analyzer, a BlockAnalyzer*;
    // without one the windows are taken as 1). inverseRatio in [0, 1];
    // variant set = harmonic mix (A), clear = linear mix (B).
    void Process(const FftBufferPair* ctx, const BlockFormat& info, const float* detect,
                 const float* in, float* out, int32_t count, float inverseRatio,
                 uint8_t variant);
    // Process in two steps. Measure takes the detection of `detect` (the
    // segment energies and the detection history); it reads no setting
    // but the detection switches (mpxPower, mpxPowerHalfGain,
    // linkedDetection, crossWeight, crossMax, smoothLevel), so an owner may
    // measure before it knows the targets. ProcessMeasured then computes and
    // applies the gains of the measured block (same info and count).
    void Measure(const BlockFormat& info, const float* detect, int32_t count);
    void ProcessMeasured(const FftBufferPair* ctx, const BlockFormat& info, const float* in, float* out,
                         int32_t count, float inverseRatio, uint8_t variant);

    // The gain computer for one row (sub-frame index, 0 for a whole block):
    // `energies` holds the N = max(1, count/256) segment energy pairs and is
    // overwritten with the time distribution of the gain change.
    void ComputeGainsA(int32_t row, const float* in, float* out, int32_t count, float* energies,
                       float inverseRatio);
    void ComputeGainsB(int32_t row, const float* in, float* out, int32_t count, float* energies,
                       float inverseRatio);
    // Direct variant: the computed gain unmixed.
    void UpdateFilterState(int32_t row, const float* in, float* out, int32_t count,
                           float* energies);
    void AnalyseBinsDirect(int32_t row, const float* in, float* out, int32_t count,
                           float* energies) {
        UpdateFilterState(row, in, out, count, energies);
    }

    // ---- settings (written by the owner) ----
    float targetLevel[2];
    float upSpeed;
    float downSpeed;
    float toleranceDb;
    float peakAllowance[2];

    // ---- state and per-call fields ----
    float fastGain[2];
    float slowGain[2];
    float combinedGain[2];
    float rowFastGain[kRows][2];
    float rowSlowGain[kRows][2];
    float rowCombinedGain[kRows][2];
    float fastFloor[kRows][2];
    float slowFloor[kRows][2];
    float ratioReference[kRows][2];
    float rowFastPeak[kRows][2];
    float rowSlowPeak[kRows][2];
    float rowCombinedPeak[kRows][2];
    float fastCeiling[kRows][2];
    float slowCeiling[kRows][2];
    uint8_t floorsEnabled;
    uint8_t ceilingsEnabled;
    uint8_t ratioEnabled;
    float ratio;
    float ratioThreshold;
    float minRelTarget[2];
    float minRelTargetLong[2];
    float appliedRatio[2];
    float heldGain[2];
    float gateLevel;
    float upSpeedScale;
    float gateFactor;
    uint8_t slowEnabled;
    float slowJumpRatio;
    float slowJumpRange;
    float segmentTarget[kRows][kSegments][2];
    float blockTarget[kRows][2];
    // Per row: kSegments gain pairs (interleaved) owned by another engine.
    const float* externalLimit[kRows];
    float externalBlockLimit[kRows][2];
    float externalLimitScale;
    float maxAppliedGain[2];
    float channelCoupling;
    uint8_t externalLimitEnabled;
    uint8_t softKnee;
    uint8_t segmentLimiting;
    float minSegmentGain[2];
    int32_t callCounter;
    float peakInverseTarget[2];
    uint8_t percentUnits;
    float upGrowth;
    uint8_t stereoLink;
    uint8_t mpxPowerHalfGain;
    uint8_t mpxPower;
    uint8_t riseLimitEnabled;
    uint8_t recoverTowardTarget;
    int32_t frameSize;
    // Measures the trackers' level of each row with a raised-cosine window of
    // the row's length, at least kLevelWindowMin samples (at most the block),
    // instead of the row's plain sum: a steady low tone then reads the same
    // level wherever the row falls on its period, so the gain does not beat
    // with it. The block target, gate and level history keep the row's own
    // level. 0 keeps the plain sum.
    uint8_t smoothLevel;
    uint8_t linkedDetection;
    float crossWeight;
    uint8_t crossMax;
    float segmentEnergy[kSegments][2];
    float frameEnergy[kSegments][2];
    float peakRiseShare[kSegments][2];
    float segmentSlope[kSegments][2];
    float levelRing[8][2];
    float history[kHistoryPairs * 2];
    float fadeTable[kFadeTableSize];
    int32_t levelRingIndex;
    float rampState[4];     // fast ch0, fast ch1, slow ch0, slow ch1
    int32_t fadeTableSize;
    float lastLevel[2];
    float releaseBoost[4];  // fast ch0, fast ch1, slow ch0, slow ch1
    float levelHistory[5][2];
    int32_t transientCounter[2];
    float slowMix[2];
    float slowDecay[2];
    float riseLimitGain[2];
    int32_t hop;
    // The samples one tracker step stands for: the block's hop, or its share
    // per advancing sub-frame when the block is cut into sub-frames.
    float stepHop;
    float sampleRate;
    uint8_t restartMinRelTarget;
    uint8_t restartMinSegmentGain[2];
    uint8_t restartPeakInverseTarget;
    float unitScale;
    float unitCap;
    float effectiveTarget[2];
    float effectiveUpSpeed;
    float effectiveDownSpeed;
    int32_t cachedCount;
    int32_t cachedOverlap;
    float segmentNorm[kSegments];
    float holdFactor;
    // Set by the owner at a cold start to a count of blocks: each of the
    // first that many blocks whose level reaches seedFloor (the trackers'
    // units) sets every tracker to the gain that block asks for (its tracker
    // target, within the gain cap), so that steady programme is levelled
    // from its first blocks instead of being reached at the rise speed
    // (after the first, each takes the tracker no higher than it asks: the
    // least of them decides, as the fast fall on steady programme would
    // follow it). Reset clears it.
    uint8_t seedPending;
    uint8_t seedStarted;  // the seed's first block has passed
    float seedFloor;

private:
    // Reset without the clear of `history` (the constructor leaves it
    // cleared by other means).
    void ResetFields();

    // Copy of the input for in-place calls in sub-frame mode: overlapping
    // sub-frames read input that an earlier sub-frame has already scaled.
    float inputCopy_[kMaxCount * 2];

    // Per-sample detection power of the current block (pairs), kept for the
    // windowed level of smoothLevel, and the window table of that level.
    float samplePower_[kMaxCount * 2];
    float levelWindow_[kMaxCount * 2];  // each weight twice, one per channel
    float levelWindowScale_ = 1.0f;     // 1 / the sum of the weights
    int32_t levelWindowLength_ = -1;
    // The energy sum that replaces the row's own in the block level while
    // levelOverride_ is set (only inside Process).
    float levelEnergy_[2] = {0.0f, 0.0f};
    bool levelOverride_ = false;

    // The windowed energy of the row [start, start + length): a raised-cosine
    // window of max(length, kLevelWindowMin) samples (at most `count`) that
    // ends with the row (or starts with the block), scaled to the energy sum
    // of a steady signal over `length` samples; with `normalised` each
    // sample's power takes its segment's segmentNorm.
    void WindowedLevel(int32_t start, int32_t length, int32_t count, int32_t n, bool normalised);

    // The framing of a block's measurement and its three forms.
    struct MeasureFrame {
        int32_t count = 0, overlap = 0, hop = 0;
        int32_t n = 0;         // samples per segment
        int32_t segments = 0;
        bool mpx = false;      // multiplex-power detection
        const float* w5 = nullptr;  // the block's windows 5, 7 and 23 (null: 1.0)
        const float* w7 = nullptr;
        const float* w23 = nullptr;
    };
    void MeasureOverlapAdded(const MeasureFrame& frame, const float* detect);
    void MeasureCrossFadedLanes(const MeasureFrame& frame, const float* detect);
    void MeasureCrossFaded(const MeasureFrame& frame, const float* detect);

    // The steps of ProcessMeasured after the block's framing.
    void BlockSettings(int32_t count, int32_t overlap, float rate);
    void ComputeRow(int32_t row, const float* in, float* out, int32_t count, float* energies, float inverseRatio,
                    uint8_t variant);
    void NormaliseSegments(const BlockFormat& info, int32_t count, int32_t overlap, int32_t n, int32_t segments);
    void SubFrames(const float* in, float* out, int32_t count, int32_t overlap, int32_t n, float rate,
                   float inverseRatio, uint8_t variant);

    template <int Mix>
    void ComputeGains(int32_t row, const float* in, float* out, int32_t count, float* energies,
                      float x);
    // The steps of ComputeGains, in order, on the locals of one call that
    // they hand on.
    struct GainPass {
        int32_t row = 0, count = 0;
        int32_t n = 0;  // samples per segment
        int32_t N = 0;  // segments
        float (*E)[2] = nullptr;       // the segments' energies in, their shares of the gain change out
        float (*target)[2] = nullptr;  // the row's segment targets
        float Se[2] = {1.0f, 1.0f}, Sa[2] = {1.0f, 1.0f}, amp[kSegments][2] = {};
        float B[2] = {}, R[2] = {}, Bt[2] = {};  // block level, its ring mean, the trackers' level
        float Pt[2] = {}, startTarget[2] = {}, cfac = 0.0f;
        bool ratioOn = false, flatRatio = false;
        float kappa = 0.0f;
        float T[2] = {};                         // tracker targets
        float v = 0.0f;                          // rise speed
        float f[2] = {1.0f, 1.0f};               // ratio factors
        float prevCombined[2] = {};
        float A[2] = {}, S[2] = {}, segStart[2] = {};
        int32_t fadeLength = 0;
        double sumH[2] = {0.0, 0.0}, sumG[2] = {0.0, 0.0};
        float Hd[2] = {};                        // held gains
    };
    void SegmentTargets(GainPass& pass);
    void BlockLevel(GainPass& pass);
    void BlockTargets(GainPass& pass);
    void TrackerTargets(GainPass& pass);
    void RiseSpeedAndTransients(GainPass& pass);
    void RunTrackers(GainPass& pass);
    // The steps of RunTrackers: tracker t (channel ch) rising or falling, or
    // the two channels' trackers rising together.
    bool RiseChannelPair(GainPass& pass, int tracker, bool fast);
    void RiseTracker(GainPass& pass, int tracker, int channel, bool fast);
    void FallTracker(GainPass& pass, int tracker, int channel, bool fast, float fall_rate, float theta);
    void CombineGains(GainPass& pass);
    void SegmentSlopes(GainPass& pass);
    template <int Mix>
    void ApplyGains(GainPass& pass, const float* in, float* out, float x);
    // The steps of ApplyGains: the per-sample steps of the segments' gains,
    // then the application two samples at a time (channel pairs in lanes) or
    // one at a time.
    void GainSteps(const GainPass& pass, float (&step)[kSegments][2], float (&cg)[2]) const;
    template <int Mix>
    void ApplyGainsPaired(GainPass& pass, const float* in, float* out, float x, const float (&step)[kSegments][2],
                          const float (&cg)[2]);
    template <int Mix>
    void ApplyGainsScalar(GainPass& pass, const float* in, float* out, float x, const float (&step)[kSegments][2],
                          const float (&cg)[2]);
    void GainStatistics(GainPass& pass);
    void BuildFadeTable(int32_t count);
};
