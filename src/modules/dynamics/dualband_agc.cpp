/*
 * Levels a block of interleaved stereo pairs with up to three frequency bands, after an optional
 * pre-pass that adds bass and highs. Process applies the drive, runs BoostPairs and mid/side
 * conversion where set, and hands the result to LevelPairs. There a weighted copy of the block
 * serves for detection only, and the gains found on it scale the unweighted input. Later bands
 * take floors and ceilings from the results of earlier ones, so the engines must run in the order
 * shown. Prepare has to succeed first, and both passes share spectrumRoom_, so its contents last
 * only until the next transform into it.
 */
#include "modules/dynamics/dualband_agc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "modules/dynamics/engine_block.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

namespace {

// A cold start levels from the first block whose level at the input (before
// the drive) reaches -50 dBFS: what is quieter (noise ahead of the programme,
// silence) is left to the ordinary rise, so that it is lifted no more than
// the same noise after programme.
constexpr float kSeedFloor = 32768.0f * 0.0031622777f;
// The steps of the trackers on programme that set the start gain (some 2 s
// at 48 kHz with the presets' framing; longer where each block is measured
// whole). The trackers fall at once to what a block asks for and rise slowly
// (below a raised gate more slowly still), so on steady programme they
// settle near the least gain its blocks ask for over a long stretch: the
// least over the first 2 s comes within a few tenths of a dB of where they
// are half a minute on, where the least over 0.7 s left them to fall another
// 2 dB.
constexpr uint8_t kSeedBlocks = 48;

struct FilterEdges {
    float high;
    float taper;
};
// Indexed like filters[], so the order of the entries must match the filter enumerators.
constexpr FilterEdges kEdges[DualbandAgc::kFilters] = {
    {250.0f, 150.0f}, {400.0f, 250.0f}, {5300.0f, 1000.0f}, {5300.0f, 1000.0f}};

// Scratch sets claimed during one call, given back in reverse order on every
// way out.
class SetClaims {
public:
    explicit SetClaims(ScratchPool* pool) : pool_(pool) {}
    ~SetClaims() {
        // Only claims that succeeded are recorded, so an early return after a failed claim still
        // gives back exactly the sets obtained.
        for (int32_t i = count_ - 1; i >= 0; i--) release_ss(pool_, sets_[i]);
    }
    // Returns null when there is no pool, when kMax sets are held or when the pool has none left;
    // callers test for null before use.
    float* Claim() {
        if (pool_ == nullptr || count_ == kMax) return nullptr;
        float* s = claim_ss(pool_);
        if (s != nullptr) sets_[count_++] = s;
        return s;
    }

private:
    // BoostPairs holds the most at once, five sets with both boosts on; LevelPairs takes up to
    // three.
    static constexpr int32_t kMax = 8;
    ScratchPool* pool_;
    float* sets_[kMax] = {};
    int32_t count_ = 0;
};

// Keeps a stored boost gain finite. NaN, infinities and magnitudes from 4e27 up restart at 1, so
// one bad block cannot persist through boostGain; a value such as -3.95e27 is raised to -3.9e27.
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
    // A q of 1 is a slope of 0 dB or less, for which every factor would be 1.
    if (q >= 1.0) return;
    // The exponent grows linearly with the bin number, reaching one more full q after beta bins
    // when expScale is 1. With expScale 0.5 the curve is the square root of that one. For q = 0.5
    // and beta = 10, ten bins further on means half the amplitude, or about 0.71 at half scale.
    const double step = std::pow(q, expScale / beta);
    double f = std::pow(q, phi * expScale / beta);
    // Bin b0 and those below it keep their level; a corner at or above N/2 leaves the whole
    // spectrum unchanged.
    for (int32_t k = std::max(b0 + 1, 0); k <= half; k++) {
        const float g = static_cast<float>(f);
        spectrum[4 * k] *= g;
        spectrum[4 * k + 1] *= g;
        spectrum[4 * k + 2] *= g;
        spectrum[4 * k + 3] *= g;
        f *= step;
    }
}

// Hands one engine's row results to another engine as limits. A scale other than 1 makes the limit
// relative: a peak gain of 0.008 with scale 1.5 gives a ceiling of 0.012.
void CopyRows(float (*dst)[2], const float (*src)[2], float scale) {
    for (int32_t r = 0; r < FftDynamics::kRows; r++) {
        dst[r][0] = src[r][0] * scale;
        dst[r][1] = src[r][1] * scale;
    }
}

}  // namespace

// In place. Halving here lets agc_from_mid_side with a side factor of 1 restore the pair: left 3
// and right 1 become mid 2 and side 1, then 3 and 1 again.
void agc_to_mid_side(float* w, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        const float l = w[2 * i], r = w[2 * i + 1];
        w[2 * i] = (l + r) * 0.5f;
        w[2 * i + 1] = (l - r) * 0.5f;
    }
}

void agc_from_mid_side(float* w, int32_t n, float side_factor) {
    for (int32_t i = 0; i < n; i++) {
        const float m = w[2 * i], s = w[2 * i + 1] * side_factor;
        w[2 * i] = m + s;
        w[2 * i + 1] = m - s;
    }
}

DualbandAgc::DualbandAgc()
    : filters{},
      weighting(nullptr),
      engines{},
      boostGain{{1, 1}, {1, 1}},
      highsHalf(nullptr),
      highsFull(nullptr),
      curveCorner(-1),
      curveFactorHalf(-1.0f),
      curveFactorFull(-1.0f),
      curveBins(-1) {
    for (int32_t i = 0; i < kFilters; i++) {
        filters[i] = new BandFilter(0, 0, 0);
        if (filters[i] != nullptr && filters[i]->params != nullptr) {
            filters[i]->params->high_freq = kEdges[i].high;
            filters[i]->params->taper_start = kEdges[i].taper;
            filters[i]->params->low_enable = 0;
        }
    }
    // The filter reads the record SetParams hands it.
    weighting = new EmphasisFilter(1, nullptr);
    for (int32_t i = 0; i < kEngines; i++) engines[i] = new FftDynamics();
    highsHalf = static_cast<float*>(aligned_malloc(sizeof(float) * kMaxBins, 64, "CLASS"));
    highsFull = static_cast<float*>(aligned_malloc(sizeof(float) * kMaxBins, 64, "CLASS"));
    // Four floats a bin: a complex value for each of the two channels.
    spectrumRoom_ = static_cast<float*>(aligned_malloc(sizeof(float) * 4 * kMaxBins, 64, "CLASS"));
    // Completes construction too: it sets the weighting filter's table modes and the unity boost
    // gains.
    DualbandAgc::Reset();
}

DualbandAgc::~DualbandAgc() {
    for (BandFilter* f : filters) delete f;
    delete weighting;
    for (FftDynamics* e : engines) delete e;
    aligned_free(highsHalf);
    aligned_free(highsFull);
    aligned_free(spectrumRoom_);
}

// Clears framed_ before checking, so a refused framing leaves the module in the state Unready
// detects instead of running on the earlier format_. The block length may be shorter than the
// transform but not longer.
bool DualbandAgc::Prepare(const BlockSpec& spec, const ModuleServices&) {
    framed_ = false;
    if (spec.log2_size < 5 || spec.log2_size > kMaxLog2Size || spec.length < 1 ||
        spec.length > (1 << spec.log2_size) || weighting == nullptr || highsHalf == nullptr ||
        highsFull == nullptr || spectrumRoom_ == nullptr)
        return false;
    for (const FftDynamics* e : engines)
        if (e == nullptr) return false;
    format_ = block_format_of(spec);
    fft_.SetSizeFields(spec.log2_size);
    fft_.rate = spec.rate;
    for (BandFilter* f : filters) {
        if (f == nullptr) continue;
        f->SetBlockSize(spec.log2_size, 0, 8);
        f->rate = spec.rate;
    }
    weighting->SetFftSize(spec.log2_size);
    weighting->rate = spec.rate;
    framed_ = true;
    return true;
}

void DualbandAgc::SetParams(const DualbandAgcParams& params) {
    params_ = params;
    if (weighting != nullptr) weighting->settings = params.weighting;
    // ReportMeters reads these two atomics instead of params_. Relaxed order is enough because
    // neither value announces other data.
    shownBands_.store(std::clamp(params.record.bands, 1, kStages), std::memory_order_relaxed);
    shownPrepass_.store(params.prepass & 1, std::memory_order_relaxed);
}

void DualbandAgc::Reset() {
    for (FftDynamics* e : engines) {
        if (e != nullptr) restart_engine(*e);
    }
    if (weighting != nullptr) {
        weighting->table_mode = 1;
        weighting->deemphasis_on_table = 0;
    }
    readout_ = DualbandAgcReadout{};
    for (auto& band : boostGain) band[0] = band[1] = 1.0f;
    // Corners are clamped to 0 or more, so -1 cannot match and the next UpdateHighsCurves call
    // rebuilds the curves.
    curveCorner = -1;
    curveFactorHalf = curveFactorFull = -1.0f;
    curveBins = -1;
    // Has to follow restart_engine, which would otherwise undo the preset. A negative startGain_
    // means that no start gain was given.
    if (startGain_ >= 0.0f) PresetGain(startGain_);
}

// Sets the fast and slow gains of all engines, pre-pass included, and arms their seeding. g is in
// percent units, so 0.01 is unity. It is stored so that a later Reset starts from the same gain.
void DualbandAgc::PresetGain(float g) {
    startGain_ = g;
    for (FftDynamics* e : engines) {
        if (e == nullptr) continue;
        e->fastGain[0] = e->fastGain[1] = g;
        e->slowGain[0] = e->slowGain[1] = g;
        e->seedPending = kSeedBlocks;
        e->seedStarted = 0;
    }
    for (auto& band : boostGain) band[0] = band[1] = 1.0f;
}

float DualbandAgc::UsableTarget(float threshold) {
    constexpr float kLowest = 2048.0f;     // -24 dBFS
    constexpr float kHighest = 524288.0f;  // +24 dBFS
    // Written as a negation so that NaN also lands on the lowest target. A threshold of 20000
    // passes unchanged, and 1000000 comes back as 524288.
    if (!(threshold >= kLowest)) return kLowest;
    return std::min(threshold, kHighest);
}

float DualbandAgc::StartGain(float threshold, float startupLevel, float levelFactor) {
    const float p = startupLevel * levelFactor;
    // A tiny, negative or NaN level is replaced by 1, which for usual thresholds runs into the
    // 0.01 cap.
    const float level = (p < 1.0f / 32768.0f || !(p == p)) ? 1.0f : 32768.0f * p;
    return std::min(std::max(threshold * 0.01f / level, 0.0f), 0.01f);
}

// Fills the curves that weaken the bins below corner t, highsHalf being the square root of
// highsFull. Returns false when the cached curves still fit. The factor s is compared through the
// two powers derived from it, which come out identical for identical input.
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
    // The sum grows roughly like the logarithm of t / k, so the attenuation in dB rises almost
    // evenly per octave below the corner. For t = 2 the exponents are 0.333 at bin 2, 0.833 at bin
    // 1 and 1.833 at bin 0; with s = 0.5 bin 0 is scaled by about 0.28. At t = 0 the exponent is 0
    // and the factor 1.
    for (int32_t k = t; k >= 0; k--) {
        harmonic += 1.0 / static_cast<double>(k + 1);
        // With a corner above N/2 the sum must still start at t, although only the bins up to N/2
        // are stored.
        if (k > top) continue;
        const double h = harmonic * static_cast<double>(t) / static_cast<double>(tm);
        highsHalf[k] = static_cast<float>(std::pow(static_cast<double>(s), h / 2.0));
        highsFull[k] = static_cast<float>(std::pow(static_cast<double>(s), h));
    }
    // ScaleBins can run past the corner because its limit is rounded up to a multiple of 8, so
    // these bins need a neutral factor.
    for (int32_t k = top + 1; k <= half && k < kMaxBins; k++) highsHalf[k] = highsFull[k] = 1.0f;
    curveCorner = t;
    curveFactorHalf = fh;
    curveFactorFull = ff;
    curveBins = half;
    return true;
}

// count is in pairs. memmove permits overlapping buffers, and identical or null buffers make this
// a no-op.
void DualbandAgc::CopyThrough(const float* in, float* out, int32_t count) {
    if (out != in && out != nullptr && in != nullptr)
        std::memmove(out, in, sizeof(float) * 2 * static_cast<size_t>(count));
}

// The pool and the analysis belong to the current block, so they are filled in on a copy and never
// stored in format_.
BlockFormat DualbandAgc::BlockInfo(const ModuleServices& services) const {
    BlockFormat info = format_;
    info.pool = services.pool;
    info.analyzer = const_cast<BlockAnalyzer*>(services.analysis);
    return info;
}

// The baseline for level and pre-pass engines, rewritten for each block so that new parameters
// take effect at the next one. Callers apply their band's own targets, gates and speeds
// afterwards; calling this later would overwrite them.
void DualbandAgc::CommonEngineSettings(FftDynamics* e, float fs, float gate) {
    const DualbandAgcSettings& s = params_.record;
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
    e->toleranceDb = params_.level.window;
    // In matrix mode the two channels carry mid and side, so the left/right coupling settings are
    // replaced by fixed values.
    e->channelCoupling = s.matrix ? 1.0f : s.channelSeparation;
    e->stereoLink = s.matrix ? 0 : s.peaksMono;
    e->mpxPower = params_.multiplex_prep ? s.bs412Prepare : 0;
    e->upSpeed = s.attackSpeed12;
    e->downSpeed = s.decaySpeed12;
    e->peakAllowance[0] = e->peakAllowance[1] = s.peaks1;
    e->gateLevel = gate;
    e->upSpeedScale = 1.0f;
    // The engines see the signal after the drive, so the floor is scaled along with it: a drive of
    // 2 raises it from about 104 to about 207 sample units.
    e->seedFloor = kSeedFloor * std::max(params_.level.amplification, 0.0f);
}

// Works destructively on the block's input set: the drive, the pre-pass result and the mid/side
// conversion are all written back into it. The levelled signal ends up in the output set.
void DualbandAgc::Process(PairedBlock& block) {
    const ModuleServices& services = block.services();
    float* w = block.input();
    float* v = block.output();
    const int32_t count = block.length();
    const float drive = params_.level.amplification;
    if (drive != 1.0f)
        for (int32_t j = 0; j < 2 * count; j++) w[j] *= drive;
    // The pre-pass works into the output set, which the AGC then fills.
    if (params_.prepass & 1) {
        BoostPairs(services, w, v);
        // The boosted block becomes the AGC's input, which also frees the output set for
        // LevelPairs.
        std::memcpy(w, v, sizeof(float) * 2 * static_cast<size_t>(count));
    }
    // Matrix mode: the AGC rides mid and side, and its output's side is
    // reduced by the stereo reduction (side factor 1 - reduction).
    const bool mid_side = params_.record.matrix & 1;
    const float side_factor = 1.0f - std::clamp(params_.record.matrixReduceStereo, 0.0f, 1.0f);
    if (mid_side) agc_to_mid_side(w, count);
    LevelPairs(services, w, v);
    if (mid_side) {
        // The input set returns to left and right at full width; the stereo reduction applies to
        // the output alone.
        agc_from_mid_side(w, count, 1.0f);
        agc_from_mid_side(v, count, side_factor);
    }
}

// Collects the largest gain over the engines of one block; LevelPairs zeroes the readout before
// the first of them runs.
void DualbandAgc::TakeMax(const FftDynamics* e) {
    readout_.max_gain[0] = std::max(readout_.max_gain[0], e->maxAppliedGain[0]);
    readout_.max_gain[1] = std::max(readout_.max_gain[1], e->maxAppliedGain[1]);
}

// True when the caller must stop. Without a framing format_.length cannot be relied on, so nothing
// is copied; with a framing but no pool the block passes through.
bool DualbandAgc::Unready(const ModuleServices& services, const float* in, float* out) {
    if (framed_ && services.pool != nullptr) return false;
    CopyThrough(in, out, framed_ ? format_.length : 0);
    return true;
}

float DualbandAgc::GateLevel() const {
    const DualbandAgcSettings& s = params_.record;
    // The threshold is compared with the driven signal, so it carries the drive as well: a gating
    // level of 300 at amplification 2 gates at 600, before any preamp gain.
    return s.gatingLevel * (s.gatingNoPreamp ? params_.preamp_gain : 1.0f) * params_.level.amplification;
}

// Returns false when the block could only be passed through. A shortage of sets for the band split
// is not such a case: it falls back to one band and returns true.
bool DualbandAgc::LevelPairs(const ModuleServices& services, const float* in, float* out) {
    if (Unready(services, in, out)) return false;
    const int32_t count = format_.length;
    const DualbandAgcSettings& s = params_.record;
    const DualbandAgcLevel& lv = params_.level;
    const FftBufferPair* ctx = services.fft;
    const BlockFormat info = BlockInfo(services);
    fft_.AttachFftBuffers(ctx);
    for (BandFilter* f : filters) {
        if (f != nullptr) f->AttachFftBuffers(ctx);
    }
    readout_.max_gain[0] = readout_.max_gain[1] = 0.0f;

    const float gate = GateLevel();
    for (int32_t i = kBand1; i <= kBand3; i++) CommonEngineSettings(engines[i], format_.rate, gate);
    target_ = UsableTarget(lv.threshold) * 1.2f;
    // The ratio is held at 1 or more, which keeps the inverse at 1 or less: a ratio of 4 gives
    // 0.25.
    inverseRatio_ = 1.0f / std::max(lv.ratio, 1.0f);

    SetClaims claims(services.pool);
    float* d = claims.Claim();
    if (d == nullptr) {
        CopyThrough(in, out, count);
        return false;
    }
    weighting->presence_table = lv.itu1770_head;
    weighting->low_table = lv.itu1770_bass;
    weighting->peak_reduction = s.reduceLoudFreqs;
    weighting->SetFftSize(info.log2_size);
    // The weighted signal goes to d and leaves the input untouched, because the engines still have
    // to scale the unweighted samples.
    fft_.ForwardFft(spectrumRoom_, info.log2_size, in);
    weighting->ProcessInto(spectrumRoom_, params_.side_chain_curve);
    fft_.InverseFft(spectrumRoom_, info.log2_size, d);

    // LevelTwoBands switches on a ratio and ceilings for band 1 when the lock is active. Clearing
    // them here keeps those limits from outliving the block if the lock or the split is turned
    // off.
    for (FftDynamics* e : {engines[kBand1], engines[kBand1Lock]}) {
        e->targetLevel[0] = e->targetLevel[1] = target_;
        e->ratioEnabled = 0;
        e->ceilingsEnabled = 0;
        e->floorsEnabled = 0;
        e->externalLimitEnabled = 0;
    }

    const int32_t bands = std::min(std::max(s.bands, 1), 3);
    float* d2 = bands > 1 ? claims.Claim() : nullptr;
    float* d3 = bands == 3 ? claims.Claim() : nullptr;
    // Too few sets for the split: level on band 1 alone rather than stop.
    if (d2 == nullptr || (bands == 3 && d3 == nullptr)) {
        // A setting of one band takes this path as well, since no second set is claimed for it.
        LevelOneBand(ctx, info, d, in, out);
        return true;
    }
    const size_t block_bytes = sizeof(float) * 2 * static_cast<size_t>(count);
    // The filter works in place, and band 1 still needs the full-range detection in d.
    std::memcpy(d2, d, block_bytes);
    SpectralGainStep::ApplySmoothed(filters[kDetect250], d2);
    if (d3 != nullptr) {
        std::memcpy(d3, d, block_bytes);
        SpectralGainStep::ApplySmoothed(filters[kDetect5300], d3);
    }
    // The order is fixed: band 3 reads the targets and peaks that band 2 has just computed, and
    // JoinBands needs all levelled bands.
    LevelTwoBands(ctx, info, d, d2, in, out);
    if (d3 != nullptr) LevelThirdBand(ctx, info, d3, in);
    JoinBands(out, d2, d3, count);
    return true;
}

void DualbandAgc::LevelOneBand(const FftBufferPair* ctx, const BlockFormat& info, const float* detect,
                               const float* in, float* out) {
    FftDynamics* b1 = engines[kBand1];
    b1->Process(ctx, info, detect, in, out, info.length, inverseRatio_, params_.record.ratioDbStyle);
    readout_.max_gain[0] = b1->maxAppliedGain[0];
    readout_.max_gain[1] = b1->maxAppliedGain[1];
    NoteStageMeters(0, b1);
}

// Band 2 (above 400 Hz) between band 1's gains and its ceiling at the highs
// maximum relative volume; with a lock strength above 0 band 1 is then pulled
// toward band 2.
void DualbandAgc::LevelTwoBands(const FftBufferPair* ctx, const BlockFormat& info, const float* detect,
                                float* detect2, const float* in, float* out) {
    const DualbandAgcSettings& s = params_.record;
    const int32_t count = info.length;
    const uint8_t variant = s.ratioDbStyle;
    FftDynamics* b1 = engines[kBand1];
    FftDynamics* b1lock = engines[kBand1Lock];
    const bool locked = s.lockStrength > 0.0f;
    FftDynamics* first = locked ? b1lock : b1;
    FftDynamics* b2 = engines[kBand2];
    // Zero, negative and NaN settings count as 1, since the value is a divisor below.
    const float highsRel = s.highsRelVolume > 0.0f ? s.highsRelVolume : 1.0f;
    b2->targetLevel[0] = b2->targetLevel[1] = highsRel * target_;
    // Dividing by the same factor keeps target times allowance constant. With target_ 12000,
    // peaks23 3 and highsRel 2, the target is 24000 and the allowance 1.5, again 36000.
    b2->peakAllowance[0] = b2->peakAllowance[1] = s.peaks23 / highsRel;
    b2->gateLevel = 0.0f;
    // Read before that engine processes the current block, so band 2's rise follows the gate
    // factor left by the preceding block. Band 2's own gate is off.
    b2->upSpeedScale = first->gateFactor;
    b2->ratioEnabled = 0;
    b2->externalLimitEnabled = 0;

    auto limits_from = [&](const FftDynamics* src) {
        // Valid only once src has processed this block, because the row values are its results.
        // Its gains become band 2's floors, and its peaks times the maximum relative volume become
        // the ceilings.
        CopyRows(b2->fastFloor, src->rowFastGain, 1.0f);
        CopyRows(b2->slowFloor, src->rowSlowGain, 1.0f);
        CopyRows(b2->ratioReference, src->rowCombinedGain, 1.0f);
        CopyRows(b2->fastCeiling, src->rowFastPeak, s.highsMaxRelVolume);
        CopyRows(b2->slowCeiling, src->rowSlowPeak, s.highsMaxRelVolume);
        b2->floorsEnabled = 1;
        b2->ceilingsEnabled = 1;
    };

    if (!locked) {
        b1->Process(ctx, info, detect, in, out, count, inverseRatio_, variant);
        TakeMax(b1);
        limits_from(b1);
        // detect2 is both detector and destination: after this call it holds the whole input
        // scaled by band 2's gains, no longer the detection signal.
        b2->Process(ctx, info, detect2, in, detect2, count, inverseRatio_, variant);
        TakeMax(b2);
    } else {
        // With the lock, a separate engine measures band 1 without audio input or output. Band 2
        // needs band 1's results and the audible band 1 needs band 2's, and this extra engine
        // breaks that circle.
        b1lock->Process(ctx, info, detect, nullptr, nullptr, count, inverseRatio_, variant);
        TakeMax(b1lock);
        limits_from(b1lock);
        b2->Process(ctx, info, detect2, in, detect2, count, inverseRatio_, variant);
        TakeMax(b2);
        b1->ratioEnabled = 1;
        b1->ratioThreshold = s.highsMaxRelVolume;
        // A lock strength of 1 gives a ratio of 2; strengths near 0 approach a ratio of 1.
        b1->ratio = s.lockStrength + 1.0f;
        CopyRows(b1->ratioReference, b2->rowCombinedGain, 1.0f);
        CopyRows(b1->fastCeiling, b2->rowFastPeak, 1.0f);
        CopyRows(b1->slowCeiling, b2->rowSlowPeak, 1.0f);
        b1->ceilingsEnabled = 1;
        b1->Process(ctx, info, detect, in, out, count, inverseRatio_, variant);
        TakeMax(b1);
    }
    // Stage 0 shows the engine that produced the audio, also in locked mode, where b1lock only
    // measures.
    NoteStageMeters(0, b1);
    NoteStageMeters(1, b2);
}

// Band 3 (above 5.3 kHz), capped by band 2's targets and peaks.
void DualbandAgc::LevelThirdBand(const FftBufferPair* ctx, const BlockFormat& info, float* detect3,
                                 const float* in) {
    const DualbandAgcSettings& s = params_.record;
    const FftDynamics* b2 = engines[kBand2];
    FftDynamics* b3 = engines[kBand3];
    const float veryRel = s.veryHighsMaxRelVolume > 0.0f ? s.veryHighsMaxRelVolume : 1.0f;
    b3->targetLevel[0] = b3->targetLevel[1] = veryRel * target_;
    // Replaces the band 1 and 2 speeds that CommonEngineSettings put here earlier in the block.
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
        // A pointer into band 2's own table, not a copy, so band 2 must stay alive and must not
        // process again until band 3 is done. The block limits next to it are copied.
        b3->externalLimit[r] = &b2->segmentTarget[r][0][0];
        b3->externalBlockLimit[r][0] = b2->blockTarget[r][0];
        b3->externalBlockLimit[r][1] = b2->blockTarget[r][1];
    }
    CopyRows(b3->fastCeiling, b2->rowFastPeak, 1.0f);
    CopyRows(b3->slowCeiling, b2->rowSlowPeak, 1.0f);
    b3->ceilingsEnabled = 1;
    b3->Process(ctx, info, detect3, in, detect3, info.length, inverseRatio_, s.ratioDbStyle);
    TakeMax(b3);
    NoteStageMeters(2, b3);
}

// Crossovers: band 1 below 400 Hz, band 2 above it (and below 5.3 kHz with
// three bands), band 3 above 5.3 kHz.
void DualbandAgc::JoinBands(float* out, float* band2, float* band3, int32_t count) {
    // The engines scaled the unfiltered input, so the bands arrive here at full range and overlap
    // completely. Each must be cut to its range in place before the sum, or the same content would
    // be added several times.
    SpectralGainStep::ApplySmoothed(filters[kCross400], band2);
    SpectralGainStep::Apply(filters[kCross400], out);
    if (band3 != nullptr) {
        SpectralGainStep::ApplySmoothed(filters[kCross5300], band3);
        SpectralGainStep::Apply(filters[kCross5300], band2);
        for (int32_t i = 0; i < 2 * count; i++) out[i] += band2[i] + band3[i];
    } else {
        for (int32_t i = 0; i < 2 * count; i++) out[i] += band2[i];
    }
}

void DualbandAgc::NoteStageMeters(int32_t stage, const FftDynamics* e) {
    if (stage < 0 || stage >= kStages || e == nullptr) return;
    // The engines work in percent units: 0.01 is a gain of 1.
    for (int32_t c = 0; c < 2; c++)
        stageMeters[stage].Note(c, e->fastGain[c] * 100.0f, e->slowGain[c] * 100.0f, e->gateFactor);
}

// The wideband, bass and highs engines of the pre-pass.
void DualbandAgc::SetBoostEngines(float rate) {
    const DualbandAgcLevel& lv = params_.level;
    const float gate = GateLevel();
    for (int32_t i = kWide; i <= kHighs; i++) {
        FftDynamics* e = engines[i];
        CommonEngineSettings(e, rate, gate);
        e->toleranceDb = lv.window;
        // The pre-pass aims at the clamped threshold itself, without the factor of 1.2 that
        // LevelPairs applies to its target. All three engines share one target so that their
        // outputs can be compared in RunBoosts.
        e->targetLevel[0] = e->targetLevel[1] = UsableTarget(lv.threshold);
        e->ratioEnabled = 0;
        e->floorsEnabled = 0;
        e->ceilingsEnabled = 0;
        e->externalLimitEnabled = 0;
        e->externalLimitScale = 1.0f;
    }
}

// Detects bass and highs with half-strength slopes, levels each against the wideband engine, then
// adds bands cut with the full slopes. When a claim fails, the input is copied to out, which may
// already hold intermediate data, and false is returned.
bool DualbandAgc::BoostPairs(const ModuleServices& services, const float* in, float* out) {
    if (Unready(services, in, out)) return false;
    const int32_t count = format_.length;
    const DualbandAgcSettings& s = params_.record;
    const bool bass = s.powerBass != 0;
    const bool highs = s.powerHighs != 0;
    const FftBufferPair* ctx = services.fft;
    const BlockFormat info = BlockInfo(services);
    fft_.AttachFftBuffers(ctx);
    const float fs = info.rate;
    const int32_t n = 1 << info.log2_size;
    const int32_t half = n / 2;
    const float safe_fs = std::max(fs, 1.0f);

    if (!bass && !highs) {
        PassUnboosted(in, out, count);
        return true;
    }

    // The bass corner as a fractional bin: 100 Hz at N = 4096 and 48 kHz is 8.53, so b0 is 8 and
    // phi 0.53. The minimum of 0.1 for beta keeps the exponent's divisor above zero when the
    // corner is at 0 Hz.
    const double b = static_cast<double>(n) * s.bassFreq / safe_fs;
    const int32_t b0 = static_cast<int32_t>(b);
    const double beta = std::max(b, 0.1);
    const double phi = b - b0;
    // Converts dB to an amplitude factor of at most 1: 6 dB gives about 0.5, and a negative slope
    // gives 1, which disables the shaping.
    const double q = 1.0 / std::max(std::pow(10.0, s.bassSlope / 20.0), 1.0);
    const int32_t t = std::max(static_cast<int32_t>(n * s.highsFreq / safe_fs + 0.5f), 0);
    const float hs = static_cast<float>(1.0 / std::max(std::pow(10.0, s.highsSlope / 20.0), 1.0));
    UpdateHighsCurves(t, hs, half);
    // Rounded up to a multiple of 8 and held to N/2: corner bin 257 gives 264. The extra bins have
    // a factor of 1.
    const int32_t limit = std::min(half, ((t + 7) / 8) * 8);

    float* spectrum = spectrumRoom_;
    SetClaims claims(services.pool);
    fft_.ForwardFft(spectrum, info.log2_size, in);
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
        fft_.InverseFft(hs_spec, info.log2_size, h);
    }
    if (bass) {
        // Overwrites the plain spectrum, which is why the highs copy had to be taken before this
        // step.
        BassSlope(spectrum, b0, half, q, phi, beta, 0.5);
        bb = claims.Claim();
        if (bb == nullptr) {
            CopyThrough(in, out, count);
            return false;
        }
        fft_.InverseFft(spectrum, info.log2_size, bb);
    }

    SetBoostEngines(fs);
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
    // The bass detection may have reshaped the spectrum, so the input is transformed again for the
    // full-slope bands.
    fft_.ForwardFft(spectrum, info.log2_size, in);
    if (highs) {
        hb = claims.Claim();
        if (hb == nullptr) {
            CopyThrough(in, out, count);
            return false;
        }
        std::memcpy(out, spectrum, sizeof(float) * 4 * (half + 1));
        ScaleBins(out, highsFull, limit);
        fft_.InverseFft(out, info.log2_size, hb);
    }
    if (bass) {
        bband = claims.Claim();
        if (bband == nullptr) {
            CopyThrough(in, out, count);
            return false;
        }
        BassSlope(spectrum, b0, half, q, phi, beta, 1.0);
        fft_.InverseFft(spectrum, info.log2_size, bband);
    }

    RunBoosts(out, in, w, bb, h, bband, hb, count, info.overlap, fs, bass, highs);
    if (s.bassDifference) {
        // Subtracting the input leaves just what the boosts added, so out must not be the same
        // buffer as in.
        for (int32_t i = 0; i < 2 * count; i++) out[i] -= in[i];
    }
    return true;
}

// Both boosts off: the block passes as it came (the bass difference, which
// is the boost alone, is silence).
void DualbandAgc::PassUnboosted(const float* in, float* out, int32_t count) {
    CopyThrough(in, out, count);
    // Zero marks a boost that did not run, whereas a running boost reports at least 1 for samples
    // it could measure.
    for (float& b : readout_.boosts) b = 0.0f;
    if (params_.record.bassDifference) std::memset(out, 0, sizeof(float) * 2 * count);
}

// The boost gains follow the detected bass and highs against the wideband
// detection, rising at most by the release factor a sample; the block gets
// its bands added at the gains above 1.
void DualbandAgc::RunBoosts(float* out, const float* in, const float* w, const float* bb, const float* h,
                            const float* bband, const float* hb, int32_t count, int32_t overlap, float fs,
                            bool bass, bool highs) {
    const DualbandAgcSettings& s = params_.record;
    const float safe_fs = std::max(fs, 1.0f);
    // Scales the per-sample rise to the rate: at 88.2 kHz u is half its 44.1 kHz value, so the
    // gain climbs about equally fast in time.
    const float u = (44100.0f / safe_fs) * s.attackSpeed12;
    const float rise_b = 1.0f + u * s.bassBoostRelease;
    const float rise_h = 1.0f + u * s.highsBoostRelease;
    // The gains are saved where the overlap begins, so the next call resumes from that point and
    // not from the block's end. With 4096 pairs and an overlap of 1024 that is sample 3072.
    const int32_t keep_at = count - std::max(overlap, 0);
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
            // At or below one sample unit the ratio would be meaningless or divide by zero, so
            // both gains hold their value.
            if (aw > 1.0f) {
                if (bass) {
                    // With a bass level of 3000, a gain of 1, a wideband level of 2000 and a
                    // threshold of 0.3, the wanted gain is 3001 / 2000 - 0.3, about 1.2. A fall is
                    // taken at once, but not below 1; a rise is limited to the factor rise_b.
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
            // The dry block already contains the band once, so only the excess over 1 is added: a
            // gain of 1.5 adds half the band.
            if (highs) y += hb[j] * (gh - 1.0f);
            if (bass) y += bband[j] * (gb - 1.0f);
            out[j] = y;
            if (bass) peak_b[c] = std::max(peak_b[c], gb);
            if (highs) peak_h[c] = std::max(peak_h[c], gh);
        }
        // Without an overlap the save point equals count and the loop never reaches it, so the
        // final gains are stored here.
        if (keep_at >= count) {
            boostGain[0][c] = gb;
            boostGain[1][c] = gh;
        }
    }
    float* boosts = readout_.boosts;
    // Bass peaks fill entries 0 to 3 and highs peaks 4 to 7, with channel 0 at the even places. A
    // boost that is off reports 0.
    boosts[0] = boosts[2] = peak_b[0];
    boosts[1] = boosts[3] = peak_b[1];
    boosts[4] = boosts[6] = peak_h[0];
    boosts[5] = boosts[7] = peak_h[1];
    for (int32_t c = 0; c < 2; c++) {
        if (bass) boostBlocks[0].Note(c, peak_b[c], peak_b[c], 1.0f);
        if (highs) boostBlocks[1].Note(c, peak_h[c], peak_h[c], 1.0f);
    }
}

void DualbandAgc::ReportMeters(MeterSink& sink) const {
    const int32_t bands = shownBands_.load(std::memory_order_relaxed);
    // Only the stages of the configured band count are reported, so a band that is switched off
    // does not show its last reading.
    for (int32_t k = 0; k < bands; ++k) sink.Holds("agc_stage", k, &stageMeters[k]);
    if (shownPrepass_.load(std::memory_order_relaxed))
        for (int32_t k = 0; k < 2; ++k) sink.Holds("agc_boost", k, &boostBlocks[k]);
}
