#include "modules/dynamics/dualband_agc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

namespace {

struct FilterEdges {
    float high;
    float taper;
};
constexpr FilterEdges kEdges[DualbandAgc::kFilters] = {
    {250.0f, 150.0f}, {400.0f, 250.0f}, {5300.0f, 1000.0f}, {5300.0f, 1000.0f}};

// Scratch sets claimed during one call, given back in reverse order on every
// way out.
class SetClaims {
public:
    explicit SetClaims(ScratchPool* pool) : pool_(pool) {}
    ~SetClaims() {
        for (int32_t i = count_ - 1; i >= 0; i--) release_ss(pool_, sets_[i]);
    }
    float* Claim() {
        if (pool_ == nullptr || count_ == kMax) return nullptr;
        float* s = claim_ss(pool_);
        if (s != nullptr) sets_[count_++] = s;
        return s;
    }

private:
    static constexpr int32_t kMax = 8;
    ScratchPool* pool_;
    float* sets_[kMax] = {};
    int32_t count_ = 0;
};

float GuardGain(float g) {
    if (!(g > -4e27f && g < 4e27f)) return 1.0f;
    return std::max(g, -3.9e27f);
}

// Per-bin multiply of a stereo spectrum (four floats a bin) by a real curve
// below `limit`; bins from `limit` on stay.
void ScaleBins(float* spectrum, const float* curve, int32_t limit) {
    for (int32_t k = 0; k < limit; k++) {
        const float c = curve[k];
        spectrum[4 * k] *= c;
        spectrum[4 * k + 1] *= c;
        spectrum[4 * k + 2] *= c;
        spectrum[4 * k + 3] *= c;
    }
}

// Bins above b0 up to N/2 times q^((phi + j) x expScale / beta), j = 0, 1, ...
void BassSlope(float* spectrum, int32_t b0, int32_t half, double q, double phi, double beta,
               double expScale) {
    if (q >= 1.0) return;
    const double step = std::pow(q, expScale / beta);
    double f = std::pow(q, phi * expScale / beta);
    for (int32_t k = std::max(b0 + 1, 0); k <= half; k++) {
        const float g = static_cast<float>(f);
        spectrum[4 * k] *= g;
        spectrum[4 * k + 1] *= g;
        spectrum[4 * k + 2] *= g;
        spectrum[4 * k + 3] *= g;
        f *= step;
    }
}

void CopyRows(float (*dst)[2], const float (*src)[2], float scale) {
    for (int32_t r = 0; r < FftDynamics::kRows; r++) {
        dst[r][0] = src[r][0] * scale;
        dst[r][1] = src[r][1] * scale;
    }
}

}  // namespace

DualbandAgc::DualbandAgc(DualbandAgcSettings* s)
    : maxGain{0.0f, 0.0f},
      boostMeters{1, 1, 1, 1, 1, 1, 1, 1},
      multiplexPrep(0),
      preampGain(1.0f),
      filters{},
      weighting(nullptr),
      engines{},
      boostGain{{1, 1}, {1, 1}},
      highsHalf(nullptr),
      highsFull(nullptr),
      curveCorner(-1),
      curveFactorHalf(-1.0f),
      curveFactorFull(-1.0f),
      curveBins(-1),
      settings(s) {
    for (int32_t i = 0; i < kFilters; i++) {
        filters[i] = new BandFilter(0, 0, 0);
        if (filters[i] != nullptr && filters[i]->params != nullptr) {
            filters[i]->params->high_freq = kEdges[i].high;
            filters[i]->params->taper_start = kEdges[i].taper;
            filters[i]->params->low_enable = 0;
        }
    }
    weighting = new EmphasisFilter(1, settings != nullptr ? settings->emphasis : nullptr);
    for (int32_t i = 0; i < kEngines; i++) engines[i] = new FftDynamics();
    highsHalf = static_cast<float*>(aligned_malloc(sizeof(float) * kMaxBins, 64, "CLASS"));
    highsFull = static_cast<float*>(aligned_malloc(sizeof(float) * kMaxBins, 64, "CLASS"));
    DualbandAgc::Reset();
}

DualbandAgc::~DualbandAgc() {
    for (BandFilter* f : filters) delete f;
    delete weighting;
    for (FftDynamics* e : engines) delete e;
    aligned_free(highsHalf);
    aligned_free(highsFull);
}

void DualbandAgc::Reset() {
    DspModule::Reset();
    if (weighting != nullptr) {
        weighting->table_mode = 1;
        weighting->deemphasis_on_table = 0;
    }
    preampGain = 1.0f;
    maxGain[0] = maxGain[1] = 0.0f;
    for (auto& band : boostGain) band[0] = band[1] = 1.0f;
}

void DualbandAgc::SetFftSize(int32_t log2n) {
    SetSizeFields(log2n);
    for (BandFilter* f : filters) {
        if (f != nullptr) f->SetBlockSize(log2n, 0, 8);
    }
    if (weighting != nullptr) weighting->SetFftSize(log2n);
}

void DualbandAgc::PresetGain(float g) {
    for (FftDynamics* e : engines) {
        if (e == nullptr) continue;
        e->fastGain[0] = e->fastGain[1] = g;
        e->slowGain[0] = e->slowGain[1] = g;
    }
    for (auto& band : boostGain) band[0] = band[1] = 1.0f;
}

float DualbandAgc::UsableTarget(float threshold) {
    constexpr float kLowest = 2048.0f;     // -24 dBFS
    constexpr float kHighest = 524288.0f;  // +24 dBFS
    if (!(threshold >= kLowest)) return kLowest;
    return std::min(threshold, kHighest);
}

float DualbandAgc::StartGain(float threshold, float startupLevel, float levelFactor) {
    const float p = startupLevel * levelFactor;
    const float level = (p < 1.0f / 32768.0f || !(p == p)) ? 1.0f : 32768.0f * p;
    return std::min(std::max(threshold * 0.01f / level, 0.0f), 0.01f);
}

bool DualbandAgc::UpdateHighsCurves(int32_t t, float s, int32_t half) {
    t = std::max(t, 0);
    const float tm = static_cast<float>(std::max(t, 1));
    const float fh = std::pow(s, 1.0f / (2.0f * tm));
    const float ff = std::pow(s, 1.0f / tm);
    if (t == curveCorner && fh == curveFactorHalf && ff == curveFactorFull && half == curveBins)
        return false;
    const int32_t top = std::min(t, half);
    // h(k) = (1/(t+1) + ... + 1/(k+1)) x t / max(t, 1), accumulated from the top.
    double harmonic = 0.0;
    for (int32_t k = t; k >= 0; k--) {
        harmonic += 1.0 / static_cast<double>(k + 1);
        if (k > top) continue;
        const double h = harmonic * static_cast<double>(t) / static_cast<double>(tm);
        highsHalf[k] = static_cast<float>(std::pow(static_cast<double>(s), h / 2.0));
        highsFull[k] = static_cast<float>(std::pow(static_cast<double>(s), h));
    }
    for (int32_t k = top + 1; k <= half && k < kMaxBins; k++) highsHalf[k] = highsFull[k] = 1.0f;
    curveCorner = t;
    curveFactorHalf = fh;
    curveFactorFull = ff;
    curveBins = half;
    return true;
}

void DualbandAgc::CopyThrough(const float* in, float* out, int32_t count) {
    if (out != in && out != nullptr && in != nullptr)
        std::memmove(out, in, sizeof(float) * 2 * static_cast<size_t>(count));
}

void DualbandAgc::CommonEngineSettings(FftDynamics* e, float fs, float gate) {
    const DualbandAgcSettings& s = *settings;
    e->rate = fs;
    e->sampleRate = fs;
    e->recoverTowardTarget = s.improvedRelease;
    e->frameSize = s.blockSize;
    // The level of a steady tone must not beat with the block grid: a riding
    // gain would follow the beat.
    e->smoothLevel = 1;
    e->linkedDetection = s.matrix;
    e->crossWeight = std::max(s.matrixChannelMix, 0.0f);
    e->crossMax = s.matrixChannelMax;
    e->percentUnits = 1;
    e->slowEnabled = 1;
    e->slowJumpRatio = s.jumpThreshold;
    e->slowJumpRange = s.jumpWidth;
    e->upGrowth = s.upPush;
    e->toleranceDb = s.level->window;
    e->channelCoupling = s.matrix ? 1.0f : s.channelSeparation;
    e->stereoLink = s.matrix ? 0 : s.peaksMono;
    e->mpxPower = multiplexPrep ? s.bs412Prepare : 0;
    e->upSpeed = s.attackSpeed12;
    e->downSpeed = s.decaySpeed12;
    e->peakAllowance[0] = e->peakAllowance[1] = s.peaks1;
    e->gateLevel = gate;
    e->upSpeedScale = 1.0f;
}

bool DualbandAgc::Process(const FftBufferPair* ctx, float* work, const BlockFormat& info,
                          float* spectrum, const float* in, float* out, ResponseCurve* curve) {
    (void)work;
    const int32_t count = info.length;
    if (settings == nullptr || settings->level == nullptr || info.pool == nullptr ||
        info.log2_size < 5 || info.log2_size > kMaxLog2Size || count <= 0 ||
        count > (1 << info.log2_size) || weighting == nullptr) {
        CopyThrough(in, out, std::max(count, 0));
        return false;
    }
    for (int32_t i = 0; i < kEngines; i++) {
        if (engines[i] == nullptr) {
            CopyThrough(in, out, count);
            return false;
        }
    }
    const DualbandAgcSettings& s = *settings;
    const LevelControlSettings& lv = *s.level;
    AttachFftBuffers(ctx);
    if (info.log2_size != log2_size) SetFftSize(info.log2_size);
    const float fs = info.rate;
    rate = fs;
    for (BandFilter* f : filters) {
        if (f != nullptr) {
            f->rate = fs;
            f->AttachFftBuffers(ctx);
        }
    }
    weighting->rate = fs;
    maxGain[0] = maxGain[1] = 0.0f;

    const float gate =
        s.gatingLevel * (s.gatingNoPreamp ? preampGain : 1.0f) * lv.amplification;
    for (int32_t i = kBand1; i <= kBand3; i++) CommonEngineSettings(engines[i], fs, gate);
    const float target = UsableTarget(lv.threshold) * 1.2f;
    const float inverseRatio = 1.0f / std::max(lv.ratio, 1.0f);
    const uint8_t variant = s.ratioDbStyle;

    SetClaims claims(info.pool);
    float* d = claims.Claim();
    if (d == nullptr) {
        CopyThrough(in, out, count);
        return false;
    }
    weighting->presence_table = lv.itu1770_head;
    weighting->low_table = lv.itu1770_bass;
    weighting->peak_reduction = s.reduceLoudFreqs;
    weighting->SetFftSize(info.log2_size);
    ForwardFft(spectrum, info.log2_size, in);
    weighting->ProcessInto(spectrum, curve);
    InverseFft(spectrum, info.log2_size, d);

    FftDynamics* b1 = engines[kBand1];
    FftDynamics* b1lock = engines[kBand1Lock];
    for (FftDynamics* e : {b1, b1lock}) {
        e->targetLevel[0] = e->targetLevel[1] = target;
        e->ratioEnabled = 0;
        e->ceilingsEnabled = 0;
        e->floorsEnabled = 0;
        e->externalLimitEnabled = 0;
    }

    const int32_t bands = std::min(std::max(s.bands, 1), 3);
    if (bands == 1) {
        b1->Process(ctx, info, d, in, out, count, inverseRatio, variant);
        maxGain[0] = b1->maxAppliedGain[0];
        maxGain[1] = b1->maxAppliedGain[1];
        NoteStageMeters(0, b1);
        return true;
    }

    float* d2 = claims.Claim();
    float* d3 = bands == 3 ? claims.Claim() : nullptr;
    if (d2 == nullptr || (bands == 3 && d3 == nullptr)) {
        // Too few sets for the split: level on band 1 alone rather than stop.
        b1->Process(ctx, info, d, in, out, count, inverseRatio, variant);
        maxGain[0] = b1->maxAppliedGain[0];
        maxGain[1] = b1->maxAppliedGain[1];
        NoteStageMeters(0, b1);
        return true;
    }
    const size_t block_bytes = sizeof(float) * 2 * static_cast<size_t>(count);
    std::memcpy(d2, d, block_bytes);
    SpectralGainStep::ApplySmoothed(filters[kDetect250], d2);
    if (d3 != nullptr) {
        std::memcpy(d3, d, block_bytes);
        SpectralGainStep::ApplySmoothed(filters[kDetect5300], d3);
    }

    const bool locked = s.lockStrength > 0.0f;
    FftDynamics* first = locked ? b1lock : b1;
    FftDynamics* b2 = engines[kBand2];
    const float highsRel = s.highsRelVolume > 0.0f ? s.highsRelVolume : 1.0f;
    b2->targetLevel[0] = b2->targetLevel[1] = highsRel * target;
    b2->peakAllowance[0] = b2->peakAllowance[1] = s.peaks23 / highsRel;
    b2->gateLevel = 0.0f;
    b2->upSpeedScale = first->gateFactor;
    b2->ratioEnabled = 0;
    b2->externalLimitEnabled = 0;

    auto take_max = [this](const FftDynamics* e) {
        maxGain[0] = std::max(maxGain[0], e->maxAppliedGain[0]);
        maxGain[1] = std::max(maxGain[1], e->maxAppliedGain[1]);
    };
    auto limits_from = [&](const FftDynamics* src) {
        CopyRows(b2->fastFloor, src->rowFastGain, 1.0f);
        CopyRows(b2->slowFloor, src->rowSlowGain, 1.0f);
        CopyRows(b2->ratioReference, src->rowCombinedGain, 1.0f);
        CopyRows(b2->fastCeiling, src->rowFastPeak, s.highsMaxRelVolume);
        CopyRows(b2->slowCeiling, src->rowSlowPeak, s.highsMaxRelVolume);
        b2->floorsEnabled = 1;
        b2->ceilingsEnabled = 1;
    };

    if (!locked) {
        b1->Process(ctx, info, d, in, out, count, inverseRatio, variant);
        take_max(b1);
        limits_from(b1);
        b2->Process(ctx, info, d2, in, d2, count, inverseRatio, variant);
        take_max(b2);
    } else {
        b1lock->Process(ctx, info, d, nullptr, nullptr, count, inverseRatio, variant);
        take_max(b1lock);
        limits_from(b1lock);
        b2->Process(ctx, info, d2, in, d2, count, inverseRatio, variant);
        take_max(b2);
        b1->ratioEnabled = 1;
        b1->ratioThreshold = s.highsMaxRelVolume;
        b1->ratio = s.lockStrength + 1.0f;
        CopyRows(b1->ratioReference, b2->rowCombinedGain, 1.0f);
        CopyRows(b1->fastCeiling, b2->rowFastPeak, 1.0f);
        CopyRows(b1->slowCeiling, b2->rowSlowPeak, 1.0f);
        b1->ceilingsEnabled = 1;
        b1->Process(ctx, info, d, in, out, count, inverseRatio, variant);
        take_max(b1);
    }
    NoteStageMeters(0, b1);
    NoteStageMeters(1, b2);

    if (d3 != nullptr) {
        FftDynamics* b3 = engines[kBand3];
        const float veryRel = s.veryHighsMaxRelVolume > 0.0f ? s.veryHighsMaxRelVolume : 1.0f;
        b3->targetLevel[0] = b3->targetLevel[1] = veryRel * target;
        b3->upSpeed = s.attackSpeed3;
        b3->downSpeed = s.decaySpeed3;
        b3->peakAllowance[0] = b3->peakAllowance[1] = s.peaks23 / veryRel;
        b3->gateLevel = 0.0f;
        b3->upSpeedScale = 1.0f;
        b3->ratioEnabled = 0;
        b3->floorsEnabled = 0;
        b3->externalLimitEnabled = 1;
        b3->externalLimitScale = 1.0f;
        for (int32_t r = 0; r < FftDynamics::kRows; r++) {
            b3->externalLimit[r] = &b2->segmentTarget[r][0][0];
            b3->externalBlockLimit[r][0] = b2->blockTarget[r][0];
            b3->externalBlockLimit[r][1] = b2->blockTarget[r][1];
        }
        CopyRows(b3->fastCeiling, b2->rowFastPeak, 1.0f);
        CopyRows(b3->slowCeiling, b2->rowSlowPeak, 1.0f);
        b3->ceilingsEnabled = 1;
        b3->Process(ctx, info, d3, in, d3, count, inverseRatio, variant);
        take_max(b3);
        NoteStageMeters(2, b3);
    }

    // Crossovers: band 1 below 400 Hz, band 2 above it (and below 5.3 kHz with
    // three bands), band 3 above 5.3 kHz.
    SpectralGainStep::ApplySmoothed(filters[kCross400], d2);
    SpectralGainStep::Apply(filters[kCross400], out);
    if (d3 != nullptr) {
        SpectralGainStep::ApplySmoothed(filters[kCross5300], d3);
        SpectralGainStep::Apply(filters[kCross5300], d2);
        for (int32_t i = 0; i < 2 * count; i++) out[i] += d2[i] + d3[i];
    } else {
        for (int32_t i = 0; i < 2 * count; i++) out[i] += d2[i];
    }
    return true;
}

void DualbandAgc::NoteStageMeters(int32_t stage, const FftDynamics* e) {
    if (stage < 0 || stage >= kStages || e == nullptr) return;
    // The engines work in percent units: 0.01 is a gain of 1.
    for (int32_t c = 0; c < 2; c++)
        stageMeters[stage].Note(c, e->fastGain[c] * 100.0f, e->slowGain[c] * 100.0f, e->gateFactor);
}

bool DualbandAgc::ProcessBands(const FftBufferPair* ctx, const BlockFormat& info,
                               float* spectrum, const float* in, const float* in2, float* out) {
    (void)in2;
    const int32_t count = info.length;
    if (settings == nullptr || settings->level == nullptr || info.pool == nullptr ||
        info.log2_size < 5 || info.log2_size > kMaxLog2Size || count <= 0 ||
        count > (1 << info.log2_size) || highsHalf == nullptr || highsFull == nullptr) {
        CopyThrough(in, out, std::max(count, 0));
        return false;
    }
    const DualbandAgcSettings& s = *settings;
    const LevelControlSettings& lv = *s.level;
    const bool bass = s.powerBass != 0 && engines[kBass] != nullptr && engines[kWide] != nullptr;
    const bool highs = s.powerHighs != 0 && engines[kHighs] != nullptr && engines[kWide] != nullptr;

    AttachFftBuffers(ctx);
    if (info.log2_size != log2_size) SetFftSize(info.log2_size);
    const float fs = info.rate;
    rate = fs;
    const int32_t n = 1 << info.log2_size;
    const int32_t half = n / 2;
    const float safe_fs = std::max(fs, 1.0f);

    if (!bass && !highs) {
        CopyThrough(in, out, count);
        boostMeters[0] = boostMeters[1] = boostMeters[2] = boostMeters[3] = 0.0f;
        boostMeters[4] = boostMeters[5] = boostMeters[6] = boostMeters[7] = 0.0f;
        if (s.bassDifference) std::memset(out, 0, sizeof(float) * 2 * count);
        return true;
    }

    const double b = static_cast<double>(n) * s.bassFreq / safe_fs;
    const int32_t b0 = static_cast<int32_t>(b);
    const double beta = std::max(b, 0.1);
    const double phi = b - b0;
    const double q = 1.0 / std::max(std::pow(10.0, s.bassSlope / 20.0), 1.0);
    const int32_t t = std::max(static_cast<int32_t>(n * s.highsFreq / safe_fs + 0.5f), 0);
    const float hs = static_cast<float>(1.0 / std::max(std::pow(10.0, s.highsSlope / 20.0), 1.0));
    UpdateHighsCurves(t, hs, half);
    const int32_t limit = std::min(half, ((t + 7) / 8) * 8);

    SetClaims claims(info.pool);
    ForwardFft(spectrum, info.log2_size, in);
    float* h = nullptr;
    float* bb = nullptr;
    if (highs) {
        h = claims.Claim();
        if (h == nullptr) {
            CopyThrough(in, out, count);
            return false;
        }
        // Scale a copy: the bass detection below still needs the plain spectrum.
        float* hs_spec = out;  // out is free until the boost; it holds 2N + 2 floats
        std::memcpy(hs_spec, spectrum, sizeof(float) * 4 * (half + 1));
        ScaleBins(hs_spec, highsHalf, limit);
        InverseFft(hs_spec, info.log2_size, h);
    }
    if (bass) {
        BassSlope(spectrum, b0, half, q, phi, beta, 0.5);
        bb = claims.Claim();
        if (bb == nullptr) {
            CopyThrough(in, out, count);
            return false;
        }
        InverseFft(spectrum, info.log2_size, bb);
    }

    const float gate =
        s.gatingLevel * (s.gatingNoPreamp ? preampGain : 1.0f) * lv.amplification;
    for (int32_t i = kWide; i <= kHighs; i++) {
        FftDynamics* e = engines[i];
        CommonEngineSettings(e, fs, gate);
        e->toleranceDb = lv.window;
        e->targetLevel[0] = e->targetLevel[1] = UsableTarget(lv.threshold);
        e->ratioEnabled = 0;
        e->floorsEnabled = 0;
        e->ceilingsEnabled = 0;
        e->externalLimitEnabled = 0;
        e->externalLimitScale = 1.0f;
    }
    float* w = claims.Claim();
    if (w == nullptr) {
        CopyThrough(in, out, count);
        return false;
    }
    engines[kWide]->Process(ctx, info, in, in, w, count, 0.0f, 0);
    if (bass) engines[kBass]->Process(ctx, info, bb, in, bb, count, 0.0f, 0);
    if (highs) engines[kHighs]->Process(ctx, info, h, in, h, count, 0.0f, 0);

    // The block's highs and bass bands.
    float* hb = nullptr;
    float* bband = nullptr;
    ForwardFft(spectrum, info.log2_size, in);
    if (highs) {
        hb = claims.Claim();
        if (hb == nullptr) {
            CopyThrough(in, out, count);
            return false;
        }
        std::memcpy(out, spectrum, sizeof(float) * 4 * (half + 1));
        ScaleBins(out, highsFull, limit);
        InverseFft(out, info.log2_size, hb);
    }
    if (bass) {
        bband = claims.Claim();
        if (bband == nullptr) {
            CopyThrough(in, out, count);
            return false;
        }
        BassSlope(spectrum, b0, half, q, phi, beta, 1.0);
        InverseFft(spectrum, info.log2_size, bband);
    }

    const float u = (44100.0f / safe_fs) * s.attackSpeed12;
    const float rise_b = 1.0f + u * s.bassBoostRelease;
    const float rise_h = 1.0f + u * s.highsBoostRelease;
    const int32_t keep_at = count - std::max(info.overlap, 0);
    float peak_b[2] = {0.0f, 0.0f};
    float peak_h[2] = {0.0f, 0.0f};
    for (int32_t c = 0; c < 2; c++) {
        float gb = GuardGain(boostGain[0][c]);
        float gh = GuardGain(boostGain[1][c]);
        for (int32_t i = 0; i < count; i++) {
            if (i == keep_at) {
                boostGain[0][c] = gb;
                boostGain[1][c] = gh;
            }
            const int32_t j = 2 * i + c;
            const float aw = std::fabs(w[j]);
            if (aw > 1.0f) {
                if (bass) {
                    const float want = std::min((std::fabs(bb[j]) + gb) / aw - s.bassThreshold,
                                                s.bassMaxBoost);
                    gb = std::min(std::max(want, 1.0f), gb * rise_b);
                }
                if (highs) {
                    const float want = std::min((std::fabs(h[j]) + gh) / aw - s.highsThreshold,
                                                s.highsMaxBoost);
                    gh = std::min(std::max(want, 1.0f), gh * rise_h);
                }
            }
            float y = in[j];
            if (highs) y += hb[j] * (gh - 1.0f);
            if (bass) y += bband[j] * (gb - 1.0f);
            out[j] = y;
            if (bass) peak_b[c] = std::max(peak_b[c], gb);
            if (highs) peak_h[c] = std::max(peak_h[c], gh);
        }
        if (keep_at >= count) {
            boostGain[0][c] = gb;
            boostGain[1][c] = gh;
        }
    }
    boostMeters[0] = boostMeters[2] = peak_b[0];
    boostMeters[1] = boostMeters[3] = peak_b[1];
    boostMeters[4] = boostMeters[6] = peak_h[0];
    boostMeters[5] = boostMeters[7] = peak_h[1];
    for (int32_t c = 0; c < 2; c++) {
        if (bass) boostBlocks[0].Note(c, peak_b[c], peak_b[c], 1.0f);
        if (highs) boostBlocks[1].Note(c, peak_h[c], peak_h[c], 1.0f);
    }

    if (s.bassDifference) {
        for (int32_t i = 0; i < 2 * count; i++) out[i] -= in[i];
    }
    return true;
}

void DualbandAgc::ReportMeters(MeterSink& sink) {
    // The settings side may write the count meanwhile: one word, read as such.
    const int32_t set = settings ? std::atomic_ref<int32_t>(settings->bands).load(std::memory_order_relaxed) : 1;
    const int32_t bands = std::clamp(set, 1, kStages);
    for (int32_t k = 0; k < bands; ++k) sink.Holds("agc_stage", k, &stageMeters[k]);
}

void DualbandAgc::ReportBoostMeters(MeterSink& sink) {
    for (int32_t k = 0; k < 2; ++k) sink.Holds("agc_boost", k, &boostBlocks[k]);
}
