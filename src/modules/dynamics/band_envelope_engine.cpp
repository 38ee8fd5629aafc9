// Band-envelope engine: construction, reset, per-block update, band core,
// channel linking, look-ahead alignment, staging pass and the band driver.
// The look-ahead gain computer is in band_envelope_lookahead.cpp.
#include "modules/dynamics/band_envelope_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "modules/dynamics/kernels/band_envelope_setup.h"
#include "modules/dynamics/band_framing.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

struct Breakpoint {
    float f, w;
};

constexpr Breakpoint kBassWeighting[] = {{0, 0.02f},    {10, 0.063f}, {20, 0.224f}, {30, 0.4f},
                                         {40, 0.53f},   {50, 0.631f}, {60, 0.724f}, {80, 0.794f},
                                         {100, 0.861f}, {200, 0.966f}, {300, 1.0f}};
constexpr Breakpoint kHeadWeighting[] = {{400, 1.0f},   {500, 1.03f},  {750, 1.1f},   {1000, 1.23f},
                                         {1500, 1.35f}, {2000, 1.43f}, {3000, 1.51f}, {4000, 1.57f}};

template <size_t K>
float interpolate(const Breakpoint (&table)[K], float f) {
    if (f <= table[0].f) return table[0].w;
    for (size_t k = 1; k < K; k++) {
        if (f < table[k].f) {
            const float t = (f - table[k - 1].f) / (table[k].f - table[k - 1].f);
            return table[k - 1].w + t * (table[k].w - table[k - 1].w);
        }
    }
    return table[K - 1].w;
}

}  // namespace

BandEnvelopeEngine::BandEnvelopeEngine(uint8_t engineMode_) : engineMode(engineMode_) {
    fft_.SetSizeFields(13);
    kernelParams.staged_gain = &stagedGain[0][0];
    kernelParams.staged_limit = &lookaheadGain[0][0];
    for (EnvelopeRatioTables* t : {&mainRatio, &fastRatio}) {
        std::fill(std::begin(t->attack), std::end(t->attack), 1.0f);
        std::fill(std::begin(t->release), std::end(t->release), 0.0f);
        std::fill(std::begin(t->keys), std::end(t->keys), -1.0f);
    }
    cachedRate = -1.0f;
    std::fill(std::begin(gainLawTable), std::end(gainLawTable), 1.0f);
    std::fill(std::begin(kneeTable), std::end(kneeTable), 1.0f);
    std::fill(std::begin(binWeight), std::end(binWeight), 1.0f);
    std::fill(std::begin(peqResponse), std::end(peqResponse), 0.0f);
    BandEnvelopeEngine::Reset();
}

BandEnvelopeEngine::~BandEnvelopeEngine() = default;

void BandEnvelopeEngine::Reset() {
    for (int32_t c = 0; c < 2; c++) {
        gainMeterA[c] = gainMeterB[c] = 1.0f;
        std::fill(stagedGain[c], stagedGain[c] + kEnvelopeRow, 1.0f);
        std::fill(lookaheadGain[c], lookaheadGain[c] + kEnvelopeRow, 1.0f);
        std::fill(bandWork[c], bandWork[c] + kEnvelopeBandWork, 0.0f);
        std::fill(levelWork[c], levelWork[c] + kEnvelopeRow, 0.0f);
        for (float* row : {coreRowA[c], coreRowB[c], coreRowC[c], transientRow[c], prevPeakRow[c], peakRow[c],
                           envelopeRow[c], boostRow[c]})
            std::fill(row, row + kEnvelopeBlocks, 0.0f);
        meanLevel[c] = gatedBoost[c] = prevBoost[c] = 1.0f;
        floorTracker[c] = ceilingTracker[c] = 1.0f;
        lookaheadPeak[c] = 0.0f;
        transientHold[c] = transientStep[c] = envelopeHold[c] = envelopeStep[c] = releaseRampHold[c] = 0.0f;
        dynamicsMeasure[c] = 0.0f;
        std::fill(levelHistogram[c], levelHistogram[c] + kEnvelopeHistogramBins, 0);
        std::fill(detectorHistory[c], detectorHistory[c] + 256, 0.0f);
    }
    std::fill(std::begin(rampDelayed), std::end(rampDelayed), 0.0f);
    std::fill(std::begin(rampNew), std::end(rampNew), 0.0f);
    std::fill(std::begin(runningWords), std::end(runningWords), 0);
    kernelState.Reset();
    // Rebuilt at the next block (the ratio-table keys stay).
    cachedGainPower = cachedKneeFactor = cachedThreshold = -1.0f;
    cachedHead = cachedBass = cachedPeqOn = 0;
    cachedPeqVersion = 0;
    cachedBinBlock = -1;
    std::fill(std::begin(cachedLookahead), std::end(cachedLookahead), -1);
}

void BandEnvelopeEngine::ClearState() {
    for (int32_t c = 0; c < 2; c++) std::fill(detectorHistory[c], detectorHistory[c] + 256, 0.0f);
    std::fill(std::begin(runningWords), std::end(runningWords), 0);
    kernelState.ClearHistograms();
}

// ---------------------------------------------------------------------------
// Per-block update

void BandEnvelopeEngine::UpdateBinWeight() {
    LevelControlSettings* L = settings->level;
    const uint8_t head = L ? L->itu1770_head : 0;
    const uint8_t bass = L ? L->itu1770_bass : 0;
    const uint8_t peqOn = L ? L->peq_on : 0;
    const uint64_t version = (L && peqOn) ? static_cast<uint64_t>(L->peq.version) : 0;
    if (sampleRate == cachedRate && head == cachedHead && bass == cachedBass && peqOn == cachedPeqOn &&
        (!peqOn || version == cachedPeqVersion) && blockLength == cachedBinBlock)
        return;
    cachedRate = sampleRate;
    cachedHead = head;
    cachedBass = bass;
    cachedPeqOn = peqOn;
    cachedPeqVersion = version;
    cachedBinBlock = blockLength;
    const int32_t bins = blockLength / 2;
    if (peqOn) L->peq.Update(blockLength, peqResponse, (engineMode & 1) ? 7 : 0, 1, sampleRate);
    bool flat = true;
    for (int32_t i = 0; i <= bins; i++) {
        const float f = static_cast<float>(i) * sampleRate / static_cast<float>(blockLength);
        float w = 1.0f;
        if (bass) w *= interpolate(kBassWeighting, f);
        if (head) w *= interpolate(kHeadWeighting, f);
        if (peqOn) w *= std::pow(10.0f, 0.05f * peqResponse[i]);
        binWeight[i] = w;
        flat = flat && w == 1.0f;
    }
    weightFlat = flat ? 1 : 0;
}

void BandEnvelopeEngine::UpdateGainLaw() {
    const LevelControlSettings& L = *settings->level;
    const float K = thresholdScale * detectFactor * L.threshold;
    const float M = std::pow(10.0f, -0.05f * L.knee);
    const float N1 = 1.0f / std::max(L.ratio, 1.0f);
    const float p = 1.0f - N1;
    if (M == cachedKneeFactor && p == cachedGainPower && K == cachedThreshold) return;
    cachedKneeFactor = M;
    cachedGainPower = p;
    cachedThreshold = K;
    double O, P;
    if (M <= 0.0f) {
        O = K * 1000000.0;
        P = 0.0;
    } else {
        O = K / M;
        P = (M == 1.0f) ? -1000000.0 : 8.685889 / L.knee;
    }
    for (int32_t i = 0; i < kEnvelopeGainLaw; i++) {
        const double x = i / 128.0;
        gainLawTable[i] = static_cast<float>(std::pow(x, static_cast<double>(p)));  // 0^0 = 1
        const double ox = O * x;
        const double R = (ox == 0.0 || K == 0.0f) ? -1000000.0 : std::log(ox / K);
        const double S = std::clamp(1.0 - P * R, 0.0, 2.0) * 0.5;
        const double Sp = std::pow(S, 1.0 - 0.70710677 * S);
        const double B = Sp + (1.0 - Sp) * M;
        const double base = (x > 0.0) ? std::min(M / x, B) : std::min(B, 1.0);
        kneeTable[i] = static_cast<float>(std::pow(base, static_cast<double>(p)));
    }
}

void BandEnvelopeEngine::UpdateBandArgs() {
    const LevelControlSettings& L = *settings->level;
    const BandEnvelopeSettings& S = *settings;
    const float fs = sampleRate;
    EnvelopeRateInputs in;
    in.sample_rate = fs;
    in.upspeed = L.upspeed;
    in.release_time_factor = L.upspeed_scale;
    in.total_multiplier = L.TotalMultiplier;
    in.fast_release_faster = S.fast_release_faster;
    in.continuous_release = S.continuous_release;
    in.downspeed = L.downspeed;
    in.attack_time_factor = L.downspeed_scale;
    in.attack_time_scale = S.attackSpeedFactor;
    in.fast_attack_faster = S.fast_attack_faster;
    in.clip_release = S.clip_release;
    const EnvelopeRates r = ComputeEnvelopeRates(in);

    args.outGain = L.DensityDrive * L.amplification * densityComp * (L.amplification_out * L.amplification_out_extra);
    // Hold time through the same reciprocal of the total multiplier as the
    // release times.
    const float B = S.brake * S.brakeFactor * (1.0f / std::fmax(L.TotalMultiplier, 0.01f));
    args.brakeStep = (B == 0.0f) ? 1.0f : 1000.0f / (fs * B);
    args.gateRecip = (L.gate <= 0.0f) ? 1e12f : 1.0f / L.gate;
    const float T = thresholdScale * detectFactor * std::max(L.threshold, 0.01f);
    const float k = std::pow(10.0f, -0.05f * std::max(L.knee, 0.0f));
    args.threshold = T;
    args.kneeLow = T * k;
    args.kneeHigh = T / k;
    args.releaseStep = r.blend_release;
    args.releaseStepFast = r.fast_blend_release;
    args.attackCoef = r.attack_rate;
    args.attackCoefFast = r.fast_attack_rate;

    fixedRelease = r.fixed_release;
    fixedReleaseFast = r.fast_fixed_release;
    limiterRelease = r.limiter_release;
    blendWeight = S.dynamic_rise;
    blendPull = S.constant_to_1;
}

// A table is rebuilt only when its gamma or its rate differs from the pair
// it was built from (exact comparison).
void BandEnvelopeEngine::UpdateRatioTables() {
    const BandEnvelopeSettings& S = *settings;
    struct Job {
        EnvelopeRatioTables* t;
        float attack, release;
    } jobs[2] = {{&mainRatio, args.attackCoef, args.releaseStep}, {&fastRatio, args.attackCoefFast, args.releaseStepFast}};
    for (const Job& j : jobs) {
        if (j.t->keys[0] != S.attack_gamma || j.t->keys[1] != j.attack) {
            j.t->keys[0] = S.attack_gamma;
            j.t->keys[1] = j.attack;
            FillEnvelopeAttackTable(j.t->attack, j.attack, S.attack_gamma);
        }
        if (j.t->keys[2] != S.release_gamma || j.t->keys[3] != j.release) {
            j.t->keys[2] = S.release_gamma;
            j.t->keys[3] = j.release;
            FillEnvelopeReleaseTable(j.t->release, j.release, S.release_gamma);
        }
    }
}

void BandEnvelopeEngine::FillKernelParams() {
    const LevelControlSettings& L = *settings->level;
    const BandEnvelopeSettings& S = *settings;
    BandEnvelopeKernelParams& p = kernelParams;
    p.sample_rate = sampleRate;
    p.block_length = blockLength;
    p.overlap_length = static_cast<uint32_t>(overlap);
    p.band_signal = bandSignal;
    // The detector level is the band core's level row, the peak row its peak
    // envelope; the third set is the kernels' working row.
    p.level_buffer = gainWork;
    p.peak_buffer = envLevel;
    p.envelope_buffer = peakLevel;
    // Staging rows: gains before the ceiling limiter in stagedGain, the final
    // gains that a caller applies itself in lookaheadGain.
    p.staged_gain = &stagedGain[0][0];
    p.staged_limit = &lookaheadGain[0][0];
    p.gain_curve = gainLawTable;
    p.knee_curve = kneeTable;
    // Every table from its first entry: the 64 pad entries belong to it.
    p.attack_ratio_table = mainRatio.attack;
    p.release_ratio_table = mainRatio.release;
    p.fast_attack_ratio_table = fastRatio.attack;
    p.fast_release_ratio_table = fastRatio.release;
    p.ceiling_scale = densityComp;
    p.ceiling_recovery = limiterRelease;
    p.fixed_release_rate = fixedRelease;
    p.fast_fixed_release_rate = fixedReleaseFast;
    p.release_blend_weight = blendWeight;
    p.release_blend_pull = blendPull;
    p.clip = L.clip;
    p.limiter_attack_distortion = S.limiter_attack_distortion;
    p.up_travel_factor = S.up_travel_factor;
    p.feedback = L.feedback;
    p.fast_attack_ratio = S.fast_attack_ratio;
    p.fast_enable_minimum_drop = S.fast_enable_minimum_drop;
    p.continuous_release = S.continuous_release;
    p.fast_attack_on = S.fast_attack_on;
    p.limit_before_compress = L.limit_before_compress;
    p.lookahead = S.lookahead;
    p.force_staging = S.forceStaging;
    p.args.output_gain = args.outGain;
    p.args.ramp_step = args.brakeStep;
    p.args.gate_scale = args.gateRecip;
    p.args.knee_low = args.kneeLow;
    p.args.knee_high = args.kneeHigh;
    p.args.threshold_level = args.threshold;
    p.args.release_rate = args.releaseStep;
    p.args.fast_release_rate = args.releaseStepFast;
}

bool BandEnvelopeEngine::UpdateParameters(const FftBufferPair* fftBuffers, const BlockFormat& block,
                                          float* bandSignal_, int32_t channelCount_,
                                          const float* const* chainBuffers_) {
    blockUsable = 0;
    if (fftBuffers) fft_.AttachFftBuffers(fftBuffers);
    for (int32_t k = 0; k < kEnvelopeChainBuffers; k++) chainBuffers[k] = chainBuffers_ ? chainBuffers_[k] : nullptr;
    blockWord = block.length;
    blockFlag = block.half_overlapped;
    // Rows hold 4,224 floats: larger blocks cannot be processed here.
    const int32_t log2n = std::clamp(block.log2_size, 3, kEnvelopeMaxLog2);
    if (log2n != fft_.log2_size) fft_.SetSizeFields(log2n);
    blockLength = fft_.size;
    overlap = std::clamp(block.overlap, 0, blockLength);
    sampleRate = block.rate;
    fft_.rate = block.rate;
    if (!settings || !settings->level) return false;
    const bool sizeOk = block.log2_size == log2n;

    UpdateBinWeight();
    const int32_t t = settings->level->DetectionType;
    detectTypeZero = t == 0;
    detectClassFlag = t == 1 || t == 4 || t == 8 || t == 9;
    detectFactor = (t == 1) ? 1.3f : 1.0f;
    bandSignal = bandSignal_;
    channelCount = std::clamp(channelCount_, 0, 2);

    pool = block.pool;
    if (pool) {
        gainWork = claim_ss(pool, "gainWork");
        peakLevel = claim_ss(pool, "peakLevel");
        envLevel = claim_ss(pool, "envLevel");
    }

    UpdateGainLaw();
    const LevelControlSettings& L = *settings->level;
    const float r = L.ratio;
    const float N1 = 1.0f / std::max(r, 1.0f);
    float q;
    if (r < 2.0f)
        q = (r - 1.0f) / 6.0f;
    else if (r < 4.0f)
        q = (1.0f + (r - 2.0f) / 2.0f) / 6.0f;
    else if (r < 8.0f)
        q = 0.33333334f + 0.025f * (r - 4.0f);
    else
        q = 0.5f - 0.5f / r;
    densityComp = std::pow(std::max(L.DensityDrive, 0.01f), -(N1 + q * L.feedback * L.feedback));
    outputGain = std::max(L.DensityDrive * L.amplification * densityComp * L.amplification_out *
                              L.amplification_out_extra,
                          0.000001f);

    // Everything the two channels share is built here, before any channel
    // work can start on another thread.
    UpdateBandArgs();
    UpdateRatioTables();
    FillKernelParams();
    blockUsable = (gainWork && peakLevel && envLevel && bandSignal && sizeOk) ? 1 : 0;
    return blockUsable != 0;
}

void BandEnvelopeEngine::ReleaseScratch() {
    for (float** set : {&gainWork, &peakLevel, &envLevel}) {
        if (*set && pool) release_ss(pool, *set);
        *set = nullptr;
    }
    blockUsable = 0;
}

// ---------------------------------------------------------------------------
// Band core: level and peak envelopes of one channel.
//
// The detector input is the band signal, weighted in the spectrum by binWeight
// when any weight differs from 1. The level is the root of a zero-phase
// smoothed power (a one-pole forward pass carried from block to block, then
// a backward pass over the block), scaled so that a sine's level is its
// amplitude; detection type 3 uses a peak follower instead. The peak envelope
// is the rectified band signal with a backward decaying hold, so a peak is
// seen ahead of its sample. The level's smoothing time in milliseconds is the
// record's "Peak smoothing" for the peak detection (type 0) and its "RMS block
// size" for the other types; where that value is 0 (records no page sets), and
// for the peak envelope's decay, the level record's window, at least 0.1. In
// look-ahead mode the peak row is the detected level instead (see below).

void BandEnvelopeEngine::BandCore(int32_t channel) {
    if (!blockUsable || channel < 0 || channel >= channelCount) return;
    const int32_t N = blockLength;
    const int32_t n = N - overlap;
    const float* x = bandSignal + channel * kEnvelopeRow;
    float* y = bandWork[channel];
    float* level = gainWork + channel * kEnvelopeRow;
    float* peak = envLevel + channel * kEnvelopeRow;

    if (!bandCoreBypass) {
        std::memcpy(y, x, sizeof(float) * N);
        const RealFftSetup* setup = (fft_.log2_size >= kFftSetupFirstLog2) ? fft_setups[fft_.log2_size] : nullptr;
        if (!weightFlat && setup) {
            float* work = levelWork[channel];
            RealFftSetup::Forward(setup, y, y, work);
            y[0] *= binWeight[0];
            y[1] *= binWeight[N / 2];
            for (int32_t k = 1; k < N / 2; k++) {
                y[2 * k] *= binWeight[k];
                y[2 * k + 1] *= binWeight[k];
            }
            RealFftSetup::Inverse(setup, y, y, work);
            const float scale = 1.0f / static_cast<float>(N);
            for (int32_t i = 0; i < N; i++) y[i] *= scale;
        }
    }

    const int32_t type = settings->level->DetectionType;
    const float fs = std::max(sampleRate, 1.0f);
    const float base_window = std::max(settings->level->window, 0.1f);
    const float chosen = type == 0 ? settings->PEAK_base_value : settings->RMS_block_size;
    const float window = chosen > 0.0f ? std::max(chosen, 0.1f) : base_window;
    const float coef = 1.0f - std::exp(-1000.0f / (window * fs));
    const float keep = 1.0f - coef;
    // The peak envelope keeps the level record's time (formed as the level's
    // coefficient is, so that its values do not move).
    const float peak_keep = 1.0f - (1.0f - std::exp(-1000.0f / (base_window * fs)));
    float* hist = detectorHistory[channel];
    const bool peakMode = type == 3;
    // Guard the carried value against NaN or an out-of-range start.
    float v = hist[0];
    if (!(v >= 0.0f && v < 1e30f)) v = 0.0f;
    // A level weight row (the fourth chain buffer) takes the block's analysis
    // window out of the detector input, so that a steady programme reads one
    // level across the whole block: the gain computer then attacks toward the
    // programme's level and not toward a level that rises and falls with
    // every block.
    const float* lw = chainBuffers[3];
    if (peakMode) {
        for (int32_t i = 0; i < N; i++) {
            const float a = std::fabs(lw ? y[i] * lw[i] : y[i]);
            v = fmax_inline(a, v * keep);
            level[i] = v;
            if (i == n - 1) hist[0] = v;
        }
        float w = level[N - 1];
        for (int32_t i = N - 1; i >= 0; i--) {
            w = fmax_inline(level[i], w * keep);
            level[i] = w;
        }
    } else {
        for (int32_t i = 0; i < N; i++) {
            const float yw = lw ? y[i] * lw[i] : y[i];
            v += coef * (yw * yw - v);
            level[i] = v;
            if (i == n - 1) hist[0] = v;
        }
        float w = level[N - 1];
        for (int32_t i = N - 1; i >= 0; i--) {
            w += coef * (level[i] - w);
            level[i] = std::sqrt(2.0f * std::max(w, 0.0f));
        }
    }
    // Peak: rectified band signal, held backward with the same decay. With a
    // level weight row (the third chain buffer) the band signal's analysis
    // window is taken out first, so that a steady level reads steady across
    // the block.
    const float* weight = chainBuffers[2];
    // The look-ahead gain computer takes its band level from this row alone,
    // so there the row is the band's detected level: a peak detection (peak,
    // symmetrical peak) holds the peaks with the band's peak smoothing time,
    // the RMS detections give the smoothed level over the band's RMS block.
    const bool lookahead = (settings->lookaheadMode & 1) != 0;
    if (lookahead && type != 0 && type != 10 && !peakMode) {
        std::memcpy(peak, level, sizeof(float) * N);
        return;
    }
    float hold_keep = peak_keep;
    if (lookahead) {
        const float hold_ms = std::max(settings->PEAK_base_value > 0.0f ? settings->PEAK_base_value : base_window, 0.1f);
        hold_keep = 1.0f - (1.0f - std::exp(-1000.0f / (hold_ms * fs)));
    }
    float w = 0.0f;
    for (int32_t i = N - 1; i >= 0; i--) {
        w = fmax_inline(std::fabs(x[i]) * (weight ? weight[i] : 1.0f), w * hold_keep);
        peak[i] = w;
    }
}

// ---------------------------------------------------------------------------
// Channel linking and look-ahead alignment

void BandEnvelopeEngine::LinkChannels() {
    if (!blockUsable || channelCount < 2) return;
    const float a = settings->level->channel_separation;
    if (!(a < 1.0f)) return;
    const float b = 1.0f - a;
    const int32_t N = blockLength;
    for (float* buffer : {gainWork, envLevel}) {
        float* x0 = buffer;
        float* x1 = buffer + kEnvelopeRow;
        for (int32_t i = 0; i < N; i++) {
            const float r = linkByMaximum ? std::max(std::max(x0[i], 0.0f), std::max(x1[i], 0.0f))
                                          : std::sqrt((x0[i] * x0[i] + x1[i] * x1[i]) * 0.5f);
            x0[i] = b * r + a * x0[i];
            x1[i] = b * r + a * x1[i];
        }
    }
}

void BandEnvelopeEngine::AlignLookahead() {
    const int32_t N = blockLength;
    const int32_t D = static_cast<int32_t>(settings->lookahead * sampleRate * 0.001f + 0.5f);
    const int32_t H = (D + 4 >= 0) ? ((D + 4) & ~7) : ((D + 11) & ~7);
    if (H >= 8) {
        if (channelCount < 1) return;
        for (int32_t c = 0; c < channelCount; c++) {
            float* v = lookaheadGain[c];
            const int32_t stop = std::max(N - H, 0);
            for (int32_t i = 0; i < stop; i++) v[i] = fmax_inline(v[i], v[i + H]);
            for (int32_t i = stop; i < N; i++) v[i] = fmax_inline(v[i], v[N - 1]);
        }
    }
    if (channelCount == 2) {
        const float a = settings->level->channel_separation;
        if (a < 1.0f) {
            float* c0 = lookaheadGain[0];
            float* c1 = lookaheadGain[1];
            for (int32_t i = 0; i < N; i++) {
                const float m = std::min(c0[i], c1[i]) * (1.0f - a);
                c0[i] = a * c0[i] + m;
                c1[i] = a * c1[i] + m;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Staging pass

void BandEnvelopeEngine::LimitBandGain(int32_t channel, int32_t hold, float gain) {
    // The kernels' staging service: the staged members hand their gains to
    // the same routine when they apply them with a hold of at least 1.
    if (channel < 0 || channel >= 2 || !settings || !settings->level) return;
    // The block's records with the switches and ceiling read from the
    // settings as they stand now (a local copy: both channels may run here
    // at the same time).
    BandEnvelopeKernelParams p = kernelParams;
    p.force_staging = settings->forceStaging;
    p.clip = settings->level->clip;
    p.ceiling_scale = densityComp;
    p.ceiling_recovery = limiterRelease;
    BandEnvelopeLimitBandGain(p, kernelState, channel, hold, gain);
}

// ---------------------------------------------------------------------------
// Band driver

EnvelopeKernelChoice BandEnvelopeEngine::ChooseKernel(uint8_t stagingRequest) const {
    const LevelControlSettings& L = *settings->level;
    const BandEnvelopeSettings& S = *settings;
    EnvelopeKernelChoice c;
    c.detector = (L.feedback == 0.0f)   ? EnvelopeKernelChoice::Ff
                 : (L.feedback == 1.0f) ? EnvelopeKernelChoice::Fb
                                        : EnvelopeKernelChoice::FbMix;
    c.releaseLaw = (S.continuous_release == 0.0f)   ? EnvelopeKernelChoice::ProgRel
                   : (S.continuous_release == 1.0f) ? EnvelopeKernelChoice::FixedRel
                                                    : EnvelopeKernelChoice::MixRel;
    c.staged = stagingRequest != 0 || S.lookahead > 0.0f || (S.forceStaging & 1);
    c.dual = (S.fast_attack_on & 1) != 0;
    c.blendRel = !(S.constant_to_1 <= 0.02f && S.dynamic_rise >= 0.98f);
    c.clamp = (L.limit_before_compress & 1) != 0;
    return c;
}

void BandEnvelopeEngine::ProcessBand(int32_t channel, uint8_t stagingRequest) {
    if (!blockUsable || channel < 0 || channel >= channelCount) return;
    if (settings->lookaheadMode & 1) {
        LookaheadKernel(channel);
        return;
    }
    // The member runs as the last step. With a staging request (any non-zero
    // byte) it is a staged member that leaves the final gains in the
    // channel's row of lookaheadGain and the band signal untouched.
    BandEnvelopeDispatch(kernelParams, kernelState, channel, stagingRequest);
    if (stagingRequest == 0) return;
    // The caller takes the output gain out of the row and applies it with the
    // gains, so the row carries it like an applied gain would.
    const float o = kernelParams.args.output_gain;
    float* g = lookaheadGain[channel];
    for (int32_t i = 0; i < blockLength; i++) g[i] *= o;
}

// ---------------------------------------------------------------------------
// Stand-alone block

bool BandEnvelopeEngine::Prepare(const BlockSpec& spec, const ModuleServices&) {
    format_ = band_block_format(spec);
    return band_framing_fits(spec, 3);
}

void BandEnvelopeEngine::SetParams(const Params& params) {
    record_ = params.envelope;
    static_cast<LevelControlValues&>(level_) = params.level;
    params.side_chain.ApplyTo(level_.peq);
    record_.level = params.has_level ? &level_ : nullptr;
    thresholdScale = params.threshold_scale;
}

void BandEnvelopeEngine::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    BlockFormat f = format_;
    f.length = block.length();
    f.pool = services.pool;
    const float* chain[kEnvelopeChainBuffers] = {};
    // Window 12 is the reciprocal of the block's input window (window 4).
    constexpr int32_t kInverseInputWindow = 12;
    const float* inverse = services.windows ? services.windows[kInverseInputWindow] : nullptr;
    chain[2] = chain[3] = inverse;
    uint8_t order = block.order();
    ProcessBlock(services.fft, f, block.channel(0), block.channels(), &order, chain);
    if (order != block.order()) block.FlipOrder();
}

void BandEnvelopeEngine::ProcessBlock(const FftBufferPair* fftBuffers, const BlockFormat& block, float* bandSignal_,
                                      int32_t channelCount_, uint8_t* directionToggle,
                                      const float* const* chainBuffers_) {
    const bool ok = UpdateParameters(fftBuffers, block, bandSignal_, channelCount_, chainBuffers_);
    uint8_t localToggle = 0;
    uint8_t* toggle = directionToggle ? directionToggle : &localToggle;
    auto forChannels = [&](auto&& body) {
        const uint8_t read = *toggle;
        *toggle = static_cast<uint8_t>(read ^ 1);
        if (read & 1)
            for (int32_t c = channelCount - 1; c >= 0; c--) body(c);
        else
            for (int32_t c = 0; c < channelCount; c++) body(c);
    };
    if (ok) {
        const bool lookahead = (settings->lookaheadMode & 1) != 0;
        forChannels([&](int32_t c) { BandCore(c); });
        if (!lookahead) LinkChannels();
        forChannels([&](int32_t c) { ProcessBand(c, 0); });
        if (lookahead) {
            AlignLookahead();
            const int32_t N = blockLength;
            forChannels([&](int32_t c) {
                float* s = bandSignal + c * kEnvelopeRow;
                const float* g = lookaheadGain[c];
                int32_t i = 0;
                for (; i + 4 <= N; i += 4)
                    Simd4Native::storeu(s + i, Simd4Native::loadu(s + i) * Simd4Native::loadu(g + i));
                for (; i < N; i++) s[i] *= g[i];
            });
        }
        NoteMeter(meter, channelCount);
    }
    ReleaseScratch();
}

void BandEnvelopeEngine::NoteMeter(MeterBlock& block, int32_t channels) {
    channels = std::clamp(channels, 0, 2);
    const bool lookahead = settings && (settings->lookaheadMode & 1);
    const int32_t n = std::clamp(blockLength, 0, static_cast<int32_t>(kEnvelopeRow));
    for (int32_t c = 0; c < channels; c++) {
        BandEnvelopeChannelState& cs = kernelState.channel[c];
        float main = cs.applied_gain;
        if (lookahead && n > 0) {
            main = lookaheadGain[c][0];  // a boosting band's gains lie above 1
            for (int32_t i = 1; i < n; i++) main = std::min(main, lookaheadGain[c][i]);
        }
        const float second = cs.ceiling_meter;
        cs.ceiling_meter_restart = 1;
        block.Note(c, main, second, 1.0f);
        if (channels == 1) block.Note(1, main, second, 1.0f);
    }
}
