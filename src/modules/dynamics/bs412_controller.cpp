#include "modules/dynamics/bs412_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "dsp/filters/emphasis_filter.h"
#include "dsp/analysis/block_analyzer.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/engine_block.h"
#include "modules/dynamics/fft_dynamics.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

float bs412_reference_level(float target_level_db) {
    // A target a settings file holds far outside -100..100 dB would make the
    // level infinite or zero (and the derived levels not a number).
    return std::pow(2.0f, std::clamp(target_level_db, -100.0f, 100.0f) / 6.0f) * kBs412ReferenceRms;
}

void Bs412Settings::DeriveLevels(float pilotDeviationKhz, float rdsDeviationKhz, bool hotCompressorOn) {
    referenceLevel = bs412_reference_level(targetLevel);
    // RMS sample amplitude of a carrier of d kHz on the full-scale deviation:
    // its power is (d / max deviation x 32768)^2 / 2.
    const float dev = maxDeviation > 0.0f ? maxDeviation : 75.0f;
    auto carrier_power = [&](float khz) {
        const float a = std::max(khz, 0.0f) / dev * 32768.0f;
        return 0.5f * a * a;
    };
    const float refPower = referenceLevel * referenceLevel;
    const float left = refPower - carrier_power(pilotDeviationKhz) - carrier_power(rdsDeviationKhz);
    // Never below a tenth of the reference power: a carrier set above the
    // limit would otherwise ask for silence.
    const float reduced = std::sqrt(std::max(left, 0.1f * refPower));
    // Headroom (0 .. 0.5 on its page) limited to what keeps the share real.
    const float share = std::sqrt(1.0f - 0.1f * std::clamp(headroom, 0.0f, 9.0f));
    // The allowed dynamics (-5 .. +5 dB on its page) within -40 .. +40 dB: a
    // file value far beyond it would make the levels infinite or zero.
    const float dyn = std::clamp(dynamics, -40.0f, 40.0f);
    dynamicsLevel = reduced * share * std::pow(2.0f, dyn / 6.0f);
    // The extra dynamics (a gain of 1 .. 2 on its page) within -40 .. +40 dB.
    if (hotCompressorOn) dynamicsLevel *= std::clamp(hotExtraDynamics, 0.01f, 100.0f);
    driveCorrection = 1.1218199f * (referenceLevel > 0.0f ? reduced / referenceLevel : 1.0f);
    limiterLevel = reduced * share;
    hfFactor = std::pow(2.0f, -dyn / 6.0f) * std::pow(2.0f, hfLimiterThreshold / 6.0f) * share;
    lfFactor = std::pow(2.0f, -dyn / 6.0f) * std::pow(2.0f, lfLimiterThreshold / 6.0f) * share;
}

namespace {
// The limiter engines' fixed modes: no gate, the channels measured together,
// no soft knee, gains in hundredths.
void StartLimiterEngine(FftDynamics& e) {
    restart_engine(e);
    e.gateLevel = 0.0f;
    e.channelCoupling = 1.0f;
    e.softKnee = 0;
    e.percentUnits = 1;
}

// Entries of 256 pairs in 60 s at the largest rate.
constexpr int32_t kMaxRingEntries =
    static_cast<int32_t>((Bs412Controller::kMaxRate * 60.0f + 128.0f) / 256.0f);
constexpr int32_t kMaxBlockEntries = static_cast<int32_t>(Bs412Controller::kMaxRate * 60.0f) /
                                     Bs412Controller::kMinHop;
}  // namespace

Bs412Controller::Bs412Controller() : Bs412Controller(nullptr) {}

Bs412Controller::Bs412Controller(const Bs412Settings* owner_record) : owner_(owner_record) {
    for (auto& w : windowEnergy) w.store(0, std::memory_order_relaxed);
    // The rings are made once, for the largest rate; a rate change only
    // changes the length in use, so a reader never sees them freed.
    // Zeroed blocks of their own (aligned_calloc): their pages are only
    // faulted in as the rings and the history are written.
    constexpr int32_t kRingBytes = kMaxRingEntries * int32_t{sizeof(int64_t)};
    rawEnergy = static_cast<int64_t*>(aligned_calloc(kRingBytes, "Bs412Controller"));
    unityEnergy = static_cast<int64_t*>(aligned_calloc(kRingBytes, "Bs412Controller"));
    if (rawEnergy && unityEnergy) ringCapacity = kMaxRingEntries;
    blockEnergy = static_cast<float*>(aligned_calloc(kMaxBlockEntries * int32_t{sizeof(float)}, "Bs412Controller"));
    if (blockEnergy) blockRingCapacity = kMaxBlockEntries;
    // The 24-hour meter history (about 13.8 MB) is made here, never on a block.
    bool ok = true;
    for (int32_t a = 0; a < kDayArrays; a++) {
        dayHistory[a] = static_cast<float*>(aligned_calloc(kDayEntries * int32_t{sizeof(float)}, "Bs412Controller"));
        ok = ok && dayHistory[a];
    }
    if (ok) {
        // Arrays 3, 5 and 7 read 100.0 throughout: zero words under their key.
        static_assert(std::bit_cast<uint32_t>(100.0f) == kDayKey100);
        dayReady = 1;
        dayHistoryReady = 1;
    }
    // An owner's hot compressor reads its record at every block; else the
    // record comes with SetParams.
    if (owner_ && owner_->hotEngineSettings)
        hotCompressor = new BandGainEngine(owner_->hotEngineSettings, 0, 64);
    else if (!owner_)
        hotCompressor = new BandGainEngine(0, 64);
    spectrumRoom_ = static_cast<float*>(
        aligned_calloc(int32_t{sizeof(float)} * 4 * (FftDynamics::kMaxCount / 2 + 2), "Bs412Controller"));
    for (FftDynamics** e : {&safetyLimiter, &hfLimiter, &hfPlainDetector, &hfEmphasisDetector,
                            &lfFullDetector, &lfWeightedDetector}) {
        *e = new FftDynamics();
        if (*e) StartLimiterEngine(**e);
    }
    // Loudness weighting of the LF limiter: the low shaping table, no
    // presence table, no time-constant curve.
    emphasisSettings = new EmphasisSettings();
    if (emphasisSettings) {
        emphasisSettings->SetDefaults();
        weightingFilter = new EmphasisFilter(0, emphasisSettings);
    }
    if (weightingFilter) {
        weightingFilter->table_mode = 1;
        weightingFilter->presence_table = 0;
        weightingFilter->low_table = 1;
        weightingFilter->custom_tau = 1;
        weightingFilter->custom_tau_us = 0.0f;
    }
    Reset();
    // No collect thread runs yet: carry the reset out now.
    ApplyResetRequest();
}

Bs412Controller::~Bs412Controller() {
    aligned_free(rawEnergy);
    aligned_free(unityEnergy);
    aligned_free(blockEnergy);
    aligned_free(spectrumRoom_);
    for (float* a : dayHistory) aligned_free(a);
    delete hotCompressor;
    for (FftDynamics* e : {safetyLimiter, hfLimiter, hfPlainDetector, hfEmphasisDetector,
                           lfFullDetector, lfWeightedDetector})
        delete e;
    delete weightingFilter;
    delete emphasisSettings;
}

bool Bs412Controller::Prepare(const BlockSpec& spec, const ModuleServices&) {
    format_ = block_format_of(spec);
    framed_ = spectrumRoom_ && spec.length >= 1 && spec.length <= FftDynamics::kMaxCount && spec.log2_size >= 5 &&
              (int32_t{1} << spec.log2_size) >= spec.length;
    return framed_;
}

void Bs412Controller::SetParams(const Bs412Params& params) {
    params_ = params;
    deEsserOn = params.hf_limiter & 1;
    if (hotCompressor && !owner_) hotCompressor->SetParams(params.hot_engine);
}

void Bs412Controller::TakeOwnerRecord(bool statistics) {
    if (!owner_) return;
    if (statistics) {
        statistics_record_ = *owner_;
        return;
    }
    params_.record = *owner_;
    params_.hot_compressor = owner_->hotLevelSettings && owner_->hotLevelSettings->on;
}

void Bs412Controller::SetStatisticsRecord(const Bs412Settings& record) {
    if (owner_)
        TakeOwnerRecord(true);
    else
        statistics_record_ = record;
}

float Bs412Controller::CollectedRate() const {
    // The rate the chain set; else an owner's, which its side may write at
    // any time (read as one word).
    const float rate = collectedRate_.load(std::memory_order_relaxed);
    if (rate >= 0.0f || !owner_) return rate;
    return std::atomic_ref<float>(const_cast<float&>(owner_->collectedRate)).load(std::memory_order_relaxed);
}

void Bs412Controller::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    if (!framed_ || !services.pool) return;
    float* pairs = claim_ss(services.pool, "bs412 pairs");
    if (!pairs) return;
    BlockFormat info = format_;
    info.pool = services.pool;
    info.analyzer = const_cast<BlockAnalyzer*>(services.analysis);
    block.ToPairs(pairs, info.length);
    LimitPairs(services.fft, nullptr, info, spectrumRoom_, pairs, params_.pre_emphasis, params_.de_emphasis);
    block.FromPairs(pairs, info.length);
    release_ss(services.pool, pairs);
}

void Bs412Controller::Reset() {
    for (FftDynamics* e : {safetyLimiter, hfLimiter, hfPlainDetector, hfEmphasisDetector, lfFullDetector,
                           lfWeightedDetector})
        if (e) StartLimiterEngine(*e);
    if (hotCompressor) hotCompressor->Reset();
    levelFactor = 1.0f;
    outputLevel60 = 0.0f;
    gain.store(1.0f, std::memory_order_relaxed);
    for (auto& g : gainAfterSlot) g.store(1.0f, std::memory_order_relaxed);
    ResetHistory();
    reference = 32768.0f;
    riseSpeed = 0.0f;
    lfTailHop = -1;  // the next block starts the LF limiter's joining afresh
    lfBlockRatio = 1.0f;
    clearPartial.store(1, std::memory_order_relaxed);
}

void Bs412Controller::ResetHistory() {
    for (float& w : windowLevel) w = 0.0f;
    weightedPeak = weightedPeakOut = predictedOutput = 0.0f;
    blockRingLength = -1;
    blockRingIndex = 0;
    startBlocks = -1;
    startPower = -1.0;
    levelFactor = allowedGain = riseGain = dropGain = 1.0f;
    cachedCollectedRate = CollectedRate();
    cachedBlockRate = blockRate;
    collectedSeen = collectedTotal.load(std::memory_order_acquire);
    // The collect side clears the rings, sums and the collected energy.
    resetRequest.fetch_add(1, std::memory_order_release);
}

// The weighting filter takes its size where it is used (the weighted copy,
// which may run while the statistics of the block before call this).
void Bs412Controller::SetBlockSizeLog2(int32_t n) { fft_.SetSizeFields(n); }

int64_t Bs412Controller::RawEnergySum() const {
    for (;;) {
        const uint32_t s1 = seq.load(std::memory_order_acquire);
        const int64_t a = rawEnergySum.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(s1 & 1u) && seq.load(std::memory_order_relaxed) == s1) return a;
    }
}

// Collect thread. Clears the history under the sequence counter.
void Bs412Controller::ApplyResetRequest() {
    const uint32_t want = resetRequest.load(std::memory_order_acquire);
    const uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    rawEnergySum.store(0, std::memory_order_relaxed);
    for (auto& w : windowEnergy) w.store(0, std::memory_order_relaxed);
    ringLength.store(-1, std::memory_order_relaxed);
    ringPosition.store(0, std::memory_order_relaxed);
    seq.store(s + 2, std::memory_order_release);
    if (clearPartial.exchange(0, std::memory_order_relaxed)) {
        pairCounter = 0;
        partialEnergy = 0.0f;
    }
    resetDone.store(want, std::memory_order_release);
}

void Bs412Controller::AccumulateInputPower(float L, float R) {
    if (resetRequest.load(std::memory_order_acquire) != resetDone.load(std::memory_order_relaxed))
        ApplyResetRequest();
    // Out-of-range (or non-number) left samples count as 0; the comparisons
    // are false for NaN. A NaN right sample ends at the lower bound.
    if (!(L > -4e8f && L < 4e8f)) L = 0.0f;
    L = std::min(std::max(L, -32768.0f), 32767.0f);
    R = (R >= -32768.0f) ? std::min(R, 32767.0f) : -32768.0f;
    const float m = (L + R) * 0.5f;
    const float d = (L - R) * 0.35355338f;
    const float p = m * m + d * d;
    AddPair(p, std::max(std::fabs(L), std::fabs(R)) / 32768.0f);
}

void Bs412Controller::AccumulateBlockPower(float power, int32_t pairs, float peak) {
    if (resetRequest.load(std::memory_order_acquire) != resetDone.load(std::memory_order_relaxed))
        ApplyResetRequest();
    if (!(power >= 0.0f) || !std::isfinite(power)) power = 0.0f;
    if (!(peak >= 0.0f) || !std::isfinite(peak)) peak = 0.0f;
    AddPairs(power, peak, pairs);
}

void Bs412Controller::AddPair(float p, float peak) { AddPairs(p, peak, 1); }

void Bs412Controller::AddPairs(float p, float peak, int32_t count) {
    // The writer is the only one that changes the total, the partial entry
    // and the pair count: they stay in registers over the run (the total is
    // still published after every pair).
    double total = collectedTotal.load(std::memory_order_relaxed);
    float partial = partialEnergy;
    int32_t counter = pairCounter;
    for (int32_t i = 0; i < count; i++) {
        total += static_cast<double>(p);
        collectedTotal.store(total, std::memory_order_release);
        partial += p;
        counter = (counter + 1) % kPairsPerEntry;
        if (counter == 0) {
            const float e = partial;
            partial = 0.0f;
            partialEnergy = partial;
            pairCounter = counter;
            CloseEntry(e);
        }
        // Peak of the quarter second; the processing side takes it and clears
        // it (a lost maximum between its load and our store is one pair's peak).
        float held = collectedPeak.load(std::memory_order_relaxed);
        while (peak > held && !collectedPeak.compare_exchange_weak(held, peak, std::memory_order_relaxed)) {
        }
    }
    partialEnergy = partial;
    pairCounter = counter;
}

// Collect thread: one closed entry of 256 pairs.
void Bs412Controller::CloseEntry(float e) {
    const float rate = CollectedRate();
    // Entries in 60 s, rounded. A rate that gives no entry (the rate is -1
    // before the rate set-up ran, or a non-number) or more entries than were
    // allocated drops the entry without touching the rings.
    const float nf = std::trunc((rate * 60.0f + 128.0f) / 256.0f);
    if (!(nf >= 1.0f) || nf > static_cast<float>(ringCapacity)) return;
    const int32_t n = static_cast<int32_t>(nf);
    // Integer energies; a non-finite gain or energy counts as 0.
    const float g = gain.load(std::memory_order_relaxed);
    const float g2 = g * g;
    const float div = (g2 > 0.001f) ? g2 : 0.001f;  // a NaN gain takes 0.001
    const double wf = static_cast<double>(e);
    const double vf = static_cast<double>(e) / static_cast<double>(div);
    const int64_t w = (wf >= 0.0 && wf < 9e15) ? static_cast<int64_t>(wf) : 0;
    const int64_t v = (vf >= 0.0 && vf < 9e15) ? static_cast<int64_t>(vf) : 0;

    const uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    int32_t q = ringPosition.load(std::memory_order_relaxed);
    if (n != ringLength.load(std::memory_order_relaxed)) {
        // New length: the rings start empty, and so do the sums that cover them.
        ringLength.store(n, std::memory_order_relaxed);
        for (int32_t i = 0; i < n; i++) {
            Store(rawEnergy[i], 0);
            Store(unityEnergy[i], 0);
        }
        rawEnergySum.store(0, std::memory_order_relaxed);
        for (auto& wk : windowEnergy) wk.store(0, std::memory_order_relaxed);
        q = 0;
    }
    for (int32_t k = 0; k < 8; k++) {
        const int32_t len = n >> k;
        int64_t sum = windowEnergy[k].load(std::memory_order_relaxed);
        if (len > 0) sum -= Load(unityEnergy[(q + n - len) % n]);
        else sum = 0;  // a window shorter than one entry holds nothing
        windowEnergy[k].store(sum, std::memory_order_relaxed);
    }
    Store(unityEnergy[q], v);
    for (int32_t k = 0; k < 8; k++) {
        if ((n >> k) > 0)
            windowEnergy[k].store(windowEnergy[k].load(std::memory_order_relaxed) + v,
                                  std::memory_order_relaxed);
    }
    rawEnergySum.store(rawEnergySum.load(std::memory_order_relaxed) -
                           Load(rawEnergy[q]) + w,
                       std::memory_order_relaxed);
    Store(rawEnergy[q], w);
    ringPosition.store((q + 1 >= n) ? 0 : q + 1, std::memory_order_relaxed);
    seq.store(s + 2, std::memory_order_release);
}

void Bs412Controller::ReportMeters(MeterSink& sink) const {
    sink.Reading("bs412_control", 0, Gain());
    sink.IntervalLevels("bs412", &meters);
    if (hotCompressor) hotCompressor->ReportMeters(sink, "hot_sound");
}
