/*
 * Keeps a multiband compressor's engines, working buffers, band-split tables, coupling weights and
 * meters in step with its settings record. SetParams copies the record, takes the requests left in
 * atomics and runs SetUpBlock, which derives the block's values and has Reconfigure redesign the
 * split if something it compares differs from its cache. That chain does nothing until Prepare has
 * stored a usable format. Process hands that format, with the block's length and scratch pool, to
 * ProcessBlock. Further down are the steps the band work draws on: spectral weighting, gain
 * linking and coupling between bands. Display and meter readers get their data through atomics and
 * publish calls rather than from the record.
 */
#include "modules/dynamics/multiband_compressor.h"

#include "dsp/filters/windows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "runtime/thread_tuning.h"

namespace {

// The caller owns the array and releases it with delete[]. A failed allocation throws
// std::bad_alloc, which the constructor relies on to reach its clean-up.
float* new_floats(int32_t n) {
    float* p = new float[static_cast<size_t>(n)];
    std::fill(p, p + n, 0.0f);
    return p;
}

// The meters' name and instance of each job base.
struct MeterName {
    int32_t jobBase;
    const char* name;
    int32_t index;
};
// Bases 30 and 60 share one name and are told apart by the index. A base missing from this table
// leaves the meter name and index at their declared defaults.
constexpr MeterName kMeterNames[] = {{20, "natural_dynamics", 0}, {30, "section", 0}, {60, "section", 1},
                                     {80, "auto_eq", 0},          {90, "bass_eq", 0}, {110, "agc_bands", 0}};

}  // namespace

MultibandCompressorParams MultibandCompressorParams::Of(const MultibandSettings& record) {
    MultibandCompressorParams p;
    Fill(record, p);
    return p;
}

// Rebuilds p in place and replaces the record's per-band pointers with embedded copies, so the
// result does not depend on how long the caller's band records live. The record must not be p's
// own compressor member: the placement new resets p before the copy is taken.
void MultibandCompressorParams::Fill(const MultibandSettings& record, MultibandCompressorParams& p) {
    ::new (static_cast<void*>(&p)) MultibandCompressorParams;
    p.compressor = record;
    for (int32_t b = 0; b < kMultibandBands; b++) {
        const BandGainSettings* gain = record.bandGainSettings[b];
        const BandEnvelopeSettings* envelope = record.bandEnvelopeSettings[b];
        // Byte for byte, padding included: the engine finds a changed record
        // by comparing its bytes.
        if (gain) {
            const BandGainParams copy = BandGainParams::Of(*gain);
            std::memcpy(static_cast<void*>(&p.gain[b]), &copy, sizeof copy);
        }
        if (envelope) p.envelope[b] = BandEnvelopeParams::Of(*envelope);
        p.has_gain[b] = gain ? 1 : 0;
        p.has_envelope[b] = envelope ? 1 : 0;
        // Has to be worked out while the pointers are still at hand, since the next two lines drop
        // them. Two bands' records count as sharing when both point at the same level record; two
        // null level pointers do not count.
        p.shared_level[b] = gain && envelope && gain->level && gain->level == envelope->level ? 1 : 0;
        // Cleared so that two copies of equal settings compare equal byte for byte wherever their
        // band records were stored, and so that no pointer to the caller's memory stays behind.
        p.compressor.bandGainSettings[b] = nullptr;
        p.compressor.bandEnvelopeSettings[b] = nullptr;
    }
}

// Bit 0 of engineKinds asks for envelope records and bit 1 for gain records, so a value of 3 asks
// for both. All kMbMaxBands entries are checked, not just the bands in use, because the
// constructor builds engines for all of them. It runs while the delegated constructor's arguments
// are evaluated, so a throw comes before anything is allocated.
int32_t MultibandCompressor::CheckedKinds(const MultibandSettings& s) {
    for (int32_t b = 0; b < kMbMaxBands; b++) {
        if ((s.engineKinds & 1) && !s.bandEnvelopeSettings[b])
            throw std::invalid_argument("MultibandCompressor: no band-envelope settings");
        if ((s.engineKinds & 2) && !s.bandGainSettings[b])
            throw std::invalid_argument("MultibandCompressor: no band-gain settings");
    }
    return s.engineKinds;
}

MultibandCompressor::MultibandCompressor(uint8_t flag, const MultibandSettings& s, int32_t base, uint8_t split,
                                         uint8_t wide, uint8_t mid)
    : MultibandCompressor(flag, CheckedKinds(s), s.Type12, s.Bands, base, split, wide, mid) {}

// Gain engines only (kinds 2), type 2, four bands and job base 30, which gives the meters the name
// "section" with index 0. With wide and mid both 0 the engines get the smallest capacity, 64.
MultibandCompressor::MultibandCompressor() : MultibandCompressor(0, 2, 2, 4, 30, 0, 0, 0) {}

// Allocates for the largest block size up front, so that a later change of framing picks among
// existing buffers and transform setups instead of allocating.
MultibandCompressor::MultibandCompressor(uint8_t flag, int32_t kinds, int32_t type, int32_t bands, int32_t base,
                                         uint8_t split, uint8_t wide, uint8_t mid)
    : engineFlag(flag), splitBandWork(split), wideGainBlocks(wide), midGainBlocks(mid), jobBase(base),
      engineKinds(kinds), compressorType(type) {
    for (const MeterName& m : kMeterNames)
        if (m.jobBase == base) {
            meterName_ = m.name;
            meterIndex_ = m.index;
        }
    naturalDynamics = base == 20;
    ncmeMode = base == 80 || base == 90;
    agcMode = base == 110;
    // With two processors or fewer the processing threads keep every
    // processor busy, so the channel thread's share of the band work buys no
    // time and the one-pass loop over both channels saves some; with more,
    // the channels' band work runs on two processors at once.
    pairChannelBandWork = allowed_cpu_count() <= 2 ? 1 : 0;
    meterBands_.store(bands, std::memory_order_relaxed);
    meterType_.store(type, std::memory_order_relaxed);
    // A starting size of 4096 samples, in force until Prepare brings the real one.
    SetBlockSizeLog2(12);
    sampleRate = -1.0f;
    try {
        designer = new BandSplitDesigner();
        live = new BandSplitTables();
        live->Clear();
        for (int32_t k = kMbMinLog2; k <= kMbMaxLog2; k++) {
            // Create reports failure by returning null; turning that into an exception sends it
            // down the same clean-up path as a failed new.
            fftSetup[k] = RealFftSetup::Create(1 << k);
            if (!fftSetup[k]) throw std::bad_alloc();
        }
        for (int32_t c = 0; c < 2; c++) {
            fftWork[c] = new_floats(1 << kMbMaxLog2);
            stepWork[c] = new_floats(kMbChannelStride);
        }
        couplingWork = new_floats(kMbMaxBands * kMbChannelStride);
        bandSignal = new_floats(2 * kMbMaxBands * kMbChannelStride);
        clipResidual = new_floats(kMbChannelStride);
        clipSpectrum = new_floats(kMbChannelStride);
        expansionRatio = new_floats(kMbMaxBands * kMbChannelStride);
        // Two curves per band, the split shape followed by the gain, in the layout UpdateDisplay
        // writes.
        displayCurves = new_floats(2 * kMbMaxBands * kSplitTableFloats);
        framingWeight = new_floats(1 << kMbMaxLog2);
        framingInverse = new_floats(1 << kMbMaxLog2);
        for (int32_t b = 0; b < 2 * kMbMaxBands; b++)
            std::fill(bandSignal + b * kMbChannelStride, bandSignal + b * kMbChannelStride + 4104, -1.0f);
        for (int32_t b = 0; b < kMbMaxBands; b++) {
            // The bit does not depend on b, so either all bands get an envelope engine or none
            // does. The gain engines below follow the same pattern, which is why SetUpBlock can
            // judge by band 0 alone.
            if (!(engineKinds & 1)) break;
            envEngine[b] = new BandEnvelopeEngine(flag);
            if (!envEngine[b]) throw std::bad_alloc();
            envEngine[b]->bandIndex = b;
        }
        // Wide wins over mid when both are set: 4096 for wide, otherwise 128 for mid, otherwise
        // 64.
        const int32_t cap = wide ? 4096 : (mid ? 128 : 64);
        for (int32_t b = 0; b < kMbMaxBands; b++) {
            if (!(engineKinds & 2)) break;
            gainEngine[b] = new BandGainEngine(flag, cap);
            if (!gainEngine[b]) throw std::bad_alloc();
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so whatever was
        // built up to this point has to be released here.
        FreeParts();
        throw;
    }
    for (int32_t b = 0; b < kMbMaxBands; b++) {
        cache.flatTopValue[b] = cache.left[b] = cache.right[b] = cache.centre[b] = -1.0f;
    }
    // Makes the first Reconfigure that is given a format design the tables, whatever the cache
    // happens to hold.
    forceCheck = 1;
    // Comes last because it walks the engine arrays filled above.
    Reset();
}

MultibandCompressor::~MultibandCompressor() { FreeParts(); }

// Serves both the destructor and a constructor that failed half way, so pointers are set to null
// once released. Destroy is also handed the entries below kMbMinLog2, for which no setup is ever
// created, and so has to accept null.
void MultibandCompressor::FreeParts() {
    for (auto*& e : gainEngine) {
        delete e;
        e = nullptr;
    }
    for (auto*& e : envEngine) {
        delete e;
        e = nullptr;
    }
    delete[] bandSignal;
    bandSignal = nullptr;
    for (int32_t k = 0; k <= kMbMaxLog2; k++) {
        RealFftSetup::Destroy(fftSetup[k]);
        fftSetup[k] = nullptr;
    }
    for (int32_t c = 0; c < 2; c++) {
        delete[] fftWork[c];
        delete[] stepWork[c];
        fftWork[c] = stepWork[c] = nullptr;
    }
    delete[] couplingWork;
    couplingWork = nullptr;
    delete[] clipResidual;
    delete[] clipSpectrum;
    delete[] expansionRatio;
    delete[] displayCurves;
    delete[] framingWeight;
    delete[] framingInverse;
    delete linearSplit;
    linearSplit = nullptr;
    clipResidual = clipSpectrum = expansionRatio = displayCurves = framingWeight = framingInverse = nullptr;
    delete live;
    live = nullptr;
    delete designer;
    designer = nullptr;
}

// Returns the running state to that of a fresh stream but leaves the settings and split tables
// alone, so no redesign follows. Gain factors go back to 1, which is no change, while levels and
// meters go back to 0. ResetAll is narrower: it asks for the band engines alone to be cleared, and
// later.
void MultibandCompressor::Reset() {
    ForgetStream();
    couplingWasActive = 0;
    for (int32_t b = 0; b < kMbMaxBands; b++) {
        clipMeterReset[b] = 1;
        expansionFollowerSaved[b] = 1.0f;
        for (int32_t c = 0; c < 2; c++) linkState[b][c] = secondLinkState[b][c] = 1.0f;
    }
    jumpScale[0] = jumpScale[1] = 1.0f;
    // The running state a block leaves for the next.
    for (int32_t c = 0; c < 2; c++) {
        gateEnvelope[c] = 0.0f;
        std::fill(gateTail[c], gateTail[c] + kMbChannelStride, 0.0f);
    }
    for (int32_t b = 0; b < kMbMaxBands; b++) {
        for (int32_t c = 0; c < 2; c++) {
            expansionLevel[b][c] = expansionMeter[b][c] = 0.0f;
            linkedGainMeter[b][c] = bandClipMeter[b][c] = meterReduction[b][c] = 0.0f;
        }
        expansionState[b] = expansionFollower[b] = expansionDepth[b] = 0.0f;
        expansionGain[b] = expansionBandGain[b] = 0.0f;
        applyScale[b] = 1.0f;
    }
    expansionClipMeter = 0.0f;
    ditherState = 0;
    for (BandGainEngine* e : gainEngine)
        if (e) e->Reset();
    for (BandEnvelopeEngine* e : envEngine)
        if (e) e->Reset();
}

bool MultibandCompressor::Prepare(const BlockSpec& spec, const ModuleServices&) {
    // A refused spec leaves the earlier format in place. Writing the rate test as a negation also
    // turns away NaN, which a plain "rate <= 0" would let through.
    if (spec.log2_size < kMbMinLog2 || spec.log2_size > kMbMaxLog2 || !(spec.rate > 0.0f)) return false;
    format_ = block_format_of(spec);
    SetBlockSizeLog2(spec.log2_size);
    // The split tables follow the new framing (now, for the record a module
    // already works with; else at the first SetParams).
    forceCheck = 1;
    if (paramsGiven_) SetUpBlock();
    return true;
}

void MultibandCompressor::SetParams(const Params& params) {
    // Byte for byte (see Of).
    std::memcpy(static_cast<void*>(&params_), &params, sizeof params_);
    paramsGiven_ = true;
    // ReportMeters reads these atomic copies, so it need not look into params_, which the copy
    // above overwrites.
    meterBands_.store(params_.compressor.Bands, std::memory_order_relaxed);
    meterType_.store(params_.compressor.Type12, std::memory_order_relaxed);
    voiceAmount = params_.voice_amount;
    // Requests of the settings side take effect here, between blocks.
    compressorType = params_.compressor.Type12;
    // compressorType must already hold the new type here, because it decides whether a pending
    // reset clears the envelope engines or the gain engines.
    TakeRequests();
    SetUpBlock();
}

void MultibandCompressor::SetUpBlock() {
    // A type whose engines the instance was not built with passes the block.
    if (format_.log2_size < kMbMinLog2 || (compressorType == 1 ? !envEngine[0] : !gainEngine[0])) return;
    // blockN and sampleRate are set before Reconfigure because it compares both with its cache to
    // decide on a redesign.
    blockN = 1 << format_.log2_size;
    sampleRate = format_.rate > 0.0f ? format_.rate : 48000.0f;
    DeriveBlockValues();
    // The result can be ignored: an attempt refused because band work is running or the mutex is
    // busy leaves the cache untouched, so a later call finds the same difference and tries again.
    Reconfigure(&format_);
}

void MultibandCompressor::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    // A local copy, since length and pool belong to this block while format_ has to stay as
    // Prepare set it.
    BlockFormat f = format_;
    f.length = block.length();
    f.pool = services.pool;
    // The block's samples carry the framing's window; the level window (its
    // inverse) lets the detectors and the gate side chain see the plain level.
    constexpr int32_t kLevelWindow = 6;
    levelWindow = params_.level_window && services.windows ? services.windows[kLevelWindow] : nullptr;
    // The split on the stream reads it from blocks that carry the framing's
    // window: only with the block's window table.
    constexpr int32_t kBlockWindow = 4;
    blockWindowed = services.windows && services.windows[kBlockWindow] ? 1 : 0;
    ProcessBlock(f, services.jobs, block.channel(0), block.channels());
    if (block.order() & 1) block.FlipOrder();
}

void MultibandCompressor::SetBlockSizeLog2(int32_t n) { fft_.SetSizeFields(n); }

// Both flags are set whether or not the allocation succeeds. After a failure linearSplit stays
// null and LinearSplitRuns answers false, so the return value is the caller's sign that the split
// is missing.
bool MultibandCompressor::UseStreamSplit() {
    framedSplit = 1;
    streamGains = 1;
    return EnableLinearSplit();
}

// May be called repeatedly, since an existing split is kept. Running out of memory is reported as
// false rather than thrown, and a split whose Allocate failed is deleted at once, so linearSplit
// is either null or fully allocated.
bool MultibandCompressor::EnableLinearSplit() {
    if (linearSplit) return true;
    linearSplit = new (std::nothrow) LinearBandSplit();
    if (linearSplit && linearSplit->Allocate()) return true;
    delete linearSplit;
    linearSplit = nullptr;
    return false;
}

bool MultibandCompressor::LinearSplitRuns(int32_t n) const {
    if (!linearSplit || !linearSplit->Ready(n) || !blockWindowed) return false;
    // For types other than 1, a single active band flagged in bandMidSide rules the stream split
    // out for the whole block; type 1 does not look at those flags.
    if (compressorType != 1)
        for (int32_t b = 0; b < activeBands; b++)
            if (bandMidSide[b]) return false;
    return true;
}

// Only raises a flag. TakeRequests acts on it at the next SetParams, so the engines are not
// cleared under a running block by the calling thread.
void MultibandCompressor::ResetAll() { resetPending.store(1, std::memory_order_release); }

void MultibandCompressor::SetBandCount(int32_t bands) {
    // Any negative count is stored as -1, which hands the choice back to the settings record. A
    // request of 0 is a real request for no bands, and one above kMbMaxBands is cut to that limit.
    bandCountRequest.store(bands < 0 ? -1 : std::min(bands, kMbMaxBands), std::memory_order_release);
}

// A pending request outranks the record's own count. The final clamp matters mostly for the
// record's value, which has not been limited before this point.
int32_t MultibandCompressor::EffectiveBands() const {
    const int32_t req = bandCountRequest.load(std::memory_order_acquire);
    const int32_t b = req >= 0 ? req : params_.compressor.Bands;
    return std::clamp(b, 0, kMbMaxBands);
}

void MultibandCompressor::TakeRequests() {
    // The exchange reads and clears the flag in one step, so a request raised while the engines
    // are being cleared survives until the next call. Several requests raised before one call lead
    // to a single clear.
    if (resetPending.exchange(0, std::memory_order_acq_rel)) {
        for (int32_t b = 0; b < kMbMaxBands; b++) {
            if (compressorType == 1) {
                if (envEngine[b]) envEngine[b]->ClearState();
            } else if (gainEngine[b]) {
                gainEngine[b]->ClearBuffers();
            }
        }
        resetsDone++;
    }
}

// Compares the settings the split depends on with the values of the last design. Without a format
// the forced check and the block size are left out. The comparisons are exact because the cache
// holds plain copies.
bool MultibandCompressor::SettingsChanged(const BlockFormat* info) const {
    if (info && forceCheck) return true;
    const MultibandSettings& s = params_.compressor;
    if (info && (blockN != cache.blockSize || info->log2_size != cache.shift)) return true;
    if (activeBands != cache.bands || s.Drive != cache.drive || sampleRate != cache.rate ||
        s.flat_frequency_response != cache.flat || s.compatibility_skip_flat_frequency != cache.skipFlat ||
        s.wavessquared != cache.flatTops)
        return true;
    // The loops cover all kMbMaxBands entries, so an edit to a band beyond the active count also
    // leads to a redesign.
    for (int32_t b = 0; b < kMbMaxBands; b++)
        if (s.wavessquaredvalue[b] != cache.flatTopValue[b]) return true;
    if (s.protect_weird_shapes != cache.protect || s.compensate_band_distance != cache.compensate) return true;
    for (int32_t b = 0; b < kMbMaxBands; b++)
        if (s.steepness_left[b] != cache.left[b] || s.steepness_right[b] != cache.right[b]) return true;
    for (int32_t b = 0; b < kMbMaxBands; b++)
        if (s.Freq_band[b] != cache.centre[b]) return true;
    for (int32_t b = 0; b < kMbMaxBands; b++)
        if (bandActive[b] != cache.active[b]) return true;
    return s.all_bands != cache.allBands;
}

// Returns true when the tables need no change or were redesigned, and false when the attempt was
// refused or the design failed. The checks run from cheap to costly: the comparison without the
// lock first, then the test for running band work, then the mutex.
bool MultibandCompressor::Reconfigure(const BlockFormat* info) {
    if (!SettingsChanged(info)) return true;
    // The live tables are read by the band work of both channels; they are
    // replaced only while no band work runs.
    if (bandWorkInFlight.load(std::memory_order_acquire)) return false;
    // The mutex guards only reconfiguration; wait at most 250 ms for it.
    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (!lock.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::yield();
        }
    }
    // Checked again under the lock, because whoever held the mutex during the wait may have done
    // this very redesign.
    if (!SettingsChanged(info)) return true;
    reconfigureDepth++;
    // A rebuild without a format keeps the force on, so the next call that does bring one
    // redesigns for its block size.
    forceCheck = info == nullptr;
    const MultibandSettings& s = params_.compressor;
    const int32_t bands = activeBands;  // already clamped to 0 .. 9
    // Has to be tested before cache.bands is overwritten below. In wide mode a change in the
    // number of bands restarts the gain engines of the bands now in use.
    if (bands != cache.bands && wideGainBlocks && compressorType != 1 && bands > 0) {
        for (int32_t b = 0; b < bands; b++)
            if (gainEngine[b]) gainEngine[b]->Reset();
    }
    cache.blockSize = blockN;
    cache.shift = info ? info->log2_size : cache.shift;
    cache.bands = bands;
    cache.drive = s.Drive;
    cache.rate = sampleRate;
    cache.flat = s.flat_frequency_response;
    cache.skipFlat = s.compatibility_skip_flat_frequency;
    cache.flatTops = s.wavessquared;
    cache.protect = s.protect_weird_shapes;
    cache.compensate = s.compensate_band_distance;
    cache.allBands = s.all_bands;
    BandSplitSettings in;
    // The designer is given at least one band, even when no band is active.
    in.bands = std::max(bands, 1);
    in.drive = s.Drive;
    in.compensate_distance = s.compensate_band_distance != 0;
    in.flat_response = s.flat_frequency_response;
    in.flat_tops = s.wavessquared != 0;
    in.protect_shapes = s.protect_weird_shapes != 0;
    for (int32_t b = 0; b < kMbMaxBands; b++) {
        cache.centre[b] = s.Freq_band[b];
        cache.left[b] = s.steepness_left[b];
        cache.right[b] = s.steepness_right[b];
        cache.flatTopValue[b] = s.wavessquaredvalue[b];
        cache.active[b] = bandActive[b];
        centreBin[b] = band_split_centre_bin(s.Freq_band[b], sampleRate);
        in.steepness_left[b] = s.steepness_left[b];
        in.steepness_right[b] = s.steepness_right[b];
        in.flat_top_value[b] = s.wavessquaredvalue[b];
    }
    // Centres must rise for the design; a later band never sits below an
    // earlier one.
    for (int32_t b = 1; b < kMbMaxBands; b++) centreBin[b] = std::max(centreBin[b], centreBin[b - 1]);
    // The pass above turns centre bins 10, 30, 20 into 10, 30, 30. If the design fails the live
    // tables are cleared rather than left describing the previous settings, and shapesReady tells
    // the two cases apart.
    const bool ok = blockN >= 4 && designer->Design(in, centreBin, blockN);
    if (ok) {
        std::memcpy(live, &designer->tables, sizeof(BandSplitTables));
        shapesReady = 1;
        publishCount++;
    } else {
        live->Clear();
        shapesReady = 0;
    }
    // The mutex is recursive, so the same thread can enter again. A nested call leaves a block
    // size no real block has in the cache, which makes the next check with a format redesign once
    // more.
    if (reconfigureDepth > 1) cache.blockSize = -1;
    reconfigureDepth--;
    return ok;
}

// Derives a smooth weight c over the block from the framing's windows, and stores c together with
// 1 / (n c), so that multiplying by both leaves just the factor 1 / n. The work is done once per
// pair of length and overlap.
void MultibandCompressor::UpdateFramingWeight(int32_t n, int32_t overlap) {
    if (n == framingLength && overlap == framingOverlap) return;
    framingLength = n;
    framingOverlap = overlap;
    // The flat pair, weight 1 and inverse 1 / n, is written first, so a framing turned away below
    // still leaves usable arrays, with framingOn at 0 to say that no shaping applies.
    framingOn = 0;
    const float inv = 1.0f / static_cast<float>(std::max(n, 1));
    for (int32_t i = 0; i < n; i++) {
        framingWeight[i] = 1.0f;
        framingInverse[i] = inv;
    }
    // Only the framings of up to half overlap: input window b (raised-cosine
    // edges over the overlap), output window H1 / b (H1 the complementary
    // cross-fade edges, normalised to sum to 1 at the hop).
    if (n < 8 || n > (1 << kMbMaxLog2) || overlap < 2 || overlap > n / 2) return;
    const int32_t hop = n - overlap;
    // Borrows the coupling scratch for three arrays one channel stride apart, so this must not run
    // while that buffer holds coupling data that is still needed.
    float* b = couplingWork;
    float* h1 = couplingWork + kMbChannelStride;
    float* phi = couplingWork + 2 * kMbChannelStride;
    window_hann_edge(b, n, overlap);
    make_overlap_window(h1, n, overlap);
    normalize_hop_sum(h1, n, hop);
    // E(t) = sum over the copies of s b' (b' by central differences); every
    // copy of ln c rises by -E, which cancels E because the H1 copies sum to 1.
    for (int32_t j = 0; j < hop; j++) {
        double e = 0.0;
        // Visits the places in the block that fall on the same output sample in overlapping
        // blocks. With n = 1024 and overlap = 256 the hop is 768: j = 100 visits t = 100 and 868,
        // while j = 300 visits 300 alone.
        for (int32_t t = j; t < n; t += hop) {
            // Central differences inside the block and one-sided ones at its two ends, where a
            // neighbour is missing. The floor of 1e-13 in the next statement keeps a window edge
            // that reaches zero from dividing by zero.
            const float d = t == 0 ? b[1] - b[0] : (t == n - 1 ? b[n - 1] - b[n - 2] : 0.5f * (b[t + 1] - b[t - 1]));
            e += static_cast<double>(h1[t]) / std::max(b[t], 1e-13f) * d;
        }
        for (int32_t t = j; t < n; t += hop) phi[t] = static_cast<float>(-e);
    }
    // The running sum turns the slopes into ln c. Taking the mean off then fixes the free constant
    // so that ln c averages 0 over the block, which keeps the weight centred on 1 in the geometric
    // sense.
    double acc = 0.0, mean = 0.0;
    for (int32_t t = 0; t < n; t++) {
        acc += phi[t];
        phi[t] = static_cast<float>(acc);
        mean += acc;
    }
    mean /= n;
    for (int32_t t = 0; t < n; t++) {
        const float c = std::exp(static_cast<float>(phi[t] - mean));
        framingWeight[t] = c;
        framingInverse[t] = inv / c;
    }
    framingOn = 1;
}

// Scales half + 1 complex bins in place by real weights, so phases stay as they are. The spectrum
// must hold 2 * half + 2 floats. With half = 4 the vector loop takes bins 0 to 3 and the scalar
// loop takes bin 4; for an even half the last bin falls to the scalar loop.
void MultibandCompressor::ComplexMultiply(int32_t half, const float* weights, float* spectrum) {
    using V = Simd4Native;
    int32_t d = 0;
    // Two bins per vector: (re d, im d, re d+1, im d+1) x (w d, w d, w d+1, w d+1).
    for (; d + 1 <= half; d += 2) {
        const V::V w = V::set(weights[d], weights[d], weights[d + 1], weights[d + 1]);
        V::storeu(spectrum + 2 * d, V::loadu(spectrum + 2 * d) * w);
    }
    for (; d <= half; d++) {
        spectrum[2 * d] *= weights[d];
        spectrum[2 * d + 1] *= weights[d];
    }
}

// The scalar counterpart of the vector version, chosen when optimised_path() is false. Both must
// cover the same bins, 0 to half inclusive.
void MultibandCompressor::ScaleBinsPlain(int32_t half, const float* weights, float* spectrum) {
    for (int32_t d = 0; d <= half; d++) {
        spectrum[2 * d] *= weights[d];
        spectrum[2 * d + 1] *= weights[d];
    }
}

// As the in-place version, but the result goes to a second buffer and the input spectrum is kept.
void MultibandCompressor::ComplexMultiply(int32_t half, const float* weights, const float* in, float* out) {
    using V = Simd4Native;
    int32_t d = 0;
    for (; d + 1 <= half; d += 2) {
        const V::V w = V::set(weights[d], weights[d], weights[d + 1], weights[d + 1]);
        V::storeu(out + 2 * d, V::loadu(in + 2 * d) * w);
    }
    for (; d <= half; d++) {
        out[2 * d] = in[2 * d] * weights[d];
        out[2 * d + 1] = in[2 * d + 1] * weights[d];
    }
}

void MultibandCompressor::ScaleBinsPlain(int32_t half, const float* weights, const float* in, float* out) {
    for (int32_t d = 0; d <= half; d++) {
        out[2 * d] = in[2 * d] * weights[d];
        out[2 * d + 1] = in[2 * d + 1] * weights[d];
    }
}

// Sends one band's signal through a forward transform, the band's synthesis weights and an inverse
// transform, writing back over the band signal. The scratch index selects the work buffers, so
// calls running at the same time need different ones.
void MultibandCompressor::SpectralStep(int32_t channel, int32_t band, int32_t scratch) {
    const MultibandSettings& s = params_.compressor;
    if (s.flat_frequency_response <= 0.0f || s.wavessquared) return;
    if (s.compatibility_skip_flat_frequency && compressorType != 1) return;
    float* x = BandSignal(band, channel);
    if (!x) return;
    const int32_t n = blockN;
    const int32_t log2n = fft_.log2_size;
    float* y = stepWork[scratch];
    float* work = fftWork[scratch];
    RealFftSetup::Forward(fftSetup[log2n], x, y, work);
    // The transform packs the real value of the top bin into y[1], beside bin 0. Moving it to y[n]
    // gives it a place of its own, so it is scaled by weight n / 2 and not by that of bin 0. For n
    // = 8 it becomes bin 4, at y[8] and y[9], so the buffer needs n + 2 floats.
    y[n] = y[1];
    y[1] = 0.0f;
    y[n + 1] = 0.0f;
    if (optimised_path())
        ComplexMultiply(n / 2, live->synthesisWeight[band], y);
    else
        ScaleBinsPlain(n / 2, live->synthesisWeight[band], y);
    // Back to the packed form the inverse transform expects.
    y[1] = y[n];
    RealFftSetup::Inverse(fftSetup[log2n], y, x, work);
    const float inv = 1.0f / static_cast<float>(n);
    for (int32_t i = 0; i < n; i++) x[i] *= inv;
}

// Pulls the gains g down towards a neighbour's gains m; with s between 0 and 1 no gain rises. Take
// g = 0.8, m = 0.5 and s = 0.5: the blend gives 0.4 + 0.25 = 0.65, while the link method limits g
// to 1 - 0.25 = 0.75. Above 0.995 the strength counts as full and both methods give the plain
// minimum, 0.5.
void MultibandCompressor::ApplyGainKernel(float* g, const float* m, int32_t n, float s, bool linkMethod) {
    if (s > 0.995f) {
        for (int32_t i = 0; i < n; i++) g[i] = std::min(g[i], m[i]);
    } else if (!linkMethod) {
        for (int32_t i = 0; i < n; i++) g[i] = (1.0f - s) * g[i] + s * std::min(g[i], m[i]);
    } else {
        for (int32_t i = 0; i < n; i++) g[i] = std::min(g[i], 1.0f + s * (m[i] - 1.0f));
    }
}

// Changes the target band's gains in place and leaves the neighbour's alone. The order of calls
// matters, because a band that has already been pulled down passes its lowered gains on when it
// later serves as the neighbour.
void MultibandCompressor::ApplyBandGain(int32_t channel, int32_t target, int32_t neighbour, float mix, int32_t n) {
    if (mix <= 0.0f || target == neighbour) return;
    BandGainEngine* t = gainEngine[target];
    BandGainEngine* m = gainEngine[neighbour];
    if (!t || !m) return;
    ApplyGainKernel(t->output_gain + channel * kBandStride, m->output_gain + channel * kBandStride, n, mix,
                    params_.compressor.link_method != 0);
}

void MultibandCompressor::UpdateCouplingMatrix(int32_t bands) {
    const MultibandSettings& s = params_.compressor;
    bool changed = s.band_coupling != couplingCache.coupling || bands != couplingCache.bands ||
                   s.loosen_highest != couplingCache.loosenHigh || s.loosen_lowest != couplingCache.loosenLow;
    for (int32_t r = 0; r < bands && !changed; r++) {
        if (s.couplingAuto[r] != couplingCache.autoRow[r] || s.couplingNormalize[r] != couplingCache.normalize[r])
            changed = true;
        // Manual entries are compared only in rows that use them. Switching a row from automatic
        // to manual is caught by the couplingAuto comparison above.
        if (!s.couplingAuto[r])
            for (int32_t c = 0; c < bands; c++)
                if (s.couplingMatrix[r][c] != couplingCache.manual[r][c]) changed = true;
    }
    if (!changed) return;
    couplingCache.coupling = s.band_coupling;
    couplingCache.bands = bands;
    couplingCache.loosenHigh = s.loosen_highest;
    couplingCache.loosenLow = s.loosen_lowest;
    for (int32_t r = 0; r < bands; r++) {
        couplingCache.autoRow[r] = s.couplingAuto[r];
        couplingCache.normalize[r] = s.couplingNormalize[r];
        for (int32_t c = 0; c < bands; c++) couplingCache.manual[r][c] = s.couplingMatrix[r][c];
    }
    const float h = s.loosen_highest, l = s.loosen_lowest;
    for (int32_t r = 0; r < bands; r++) {
        float* w = couplingWeight[r];
        if (!s.couplingAuto[r]) {
            for (int32_t c = 0; c < bands; c++) w[c] = s.couplingMatrix[r][c];
        } else {
            for (int32_t c = 0; c < bands; c++) {
                // The frequency ratio is folded to 1 or more, so the weight is the same in both
                // directions, and the floor of 1 avoids dividing by zero. The weight is the
                // coupling raised to the distance in octaves: for 100 and 400 Hz with a coupling
                // of 0.5, q = 4 and the weight is 0.5 squared, 0.25. Centres within 1% of each
                // other get 1.
                float q = std::max(s.Freq_band[r], 1.0f) / std::max(s.Freq_band[c], 1.0f);
                q = std::max(q, 1.0f / q);
                w[c] = q < 1.01f ? 1.0f : std::pow(std::max(s.band_coupling, 0.0001f), std::log2(q));
            }
            // Raises the weight given to the highest band, and in that band's own row shrinks the
            // weights of the others. A weight of 0.25 with h = 0.5 becomes 0.25 * 1.375, about
            // 0.34; a weight of 1 stays 1. At h = 1 the highest band's row keeps just its own
            // weight at this step.
            if (h > 0.0f && bands > 0) {
                w[bands - 1] *= 1.0f + (1.0f - w[bands - 1]) * h;
                if (r == bands - 1)
                    for (int32_t c = 0; c < bands - 1; c++) w[c] *= 1.0f - h;
            }
            // The mirror image for the lowest band. It starts from weights the step above may
            // already have changed, so swapping the two steps can change the result.
            if (l > 0.0f && bands > 0) {
                w[0] *= 1.0f + (1.0f - w[0]) * l;
                if (r == 0)
                    for (int32_t c = 1; c < bands; c++) w[c] *= 1.0f - l;
            }
            // The display receives the weights before normalisation, and only from automatic rows.
            for (int32_t c = 0; c < bands; c++) displayMatrix_[r][c] = w[c];
            displayColumns_[r] = static_cast<uint8_t>(std::max<int32_t>(displayColumns_[r], bands));
        }
        float sum = 0.0f;
        for (int32_t c = 0; c < bands; c++) sum += w[c];
        // A row that sums to 0 gets a small equal amount added to its weights, so it does not end
        // up without any weight. Such a row skips normalisation in this pass.
        if (sum == 0.0f) {
            for (int32_t c = 0; c < bands; c++) w[c] += 0.0001f;
        } else if (sum > 0.0f && s.couplingNormalize[r]) {
            const float inv = 1.0f / sum;
            for (int32_t c = 0; c < bands; c++) w[c] *= inv;
        }
        // Finds the span of bands worth visiting: from the first to the last weight of at least
        // 0.5% of the row's sum. Weights 1, 0.25 and 0.004 sum to 1.254, so the threshold is about
        // 0.0063 and the span is bands 0 to 1. A small weight between two large ones stays inside
        // the span.
        float t = 0.0f;
        for (int32_t c = 0; c < bands; c++) t += w[c];
        t *= 0.005f;
        couplingFirst[r] = couplingLast[r] = 0;
        bool found = false;
        for (int32_t c = 0; c < bands; c++) {
            if (w[c] >= t && bands > 1) {
                if (!found) couplingFirst[r] = c;
                couplingLast[r] = c;
                found = true;
            }
        }
        displayMatrixChanged_ = 1;
    }
    couplingBuilds++;
}

void MultibandCompressor::PublishCouplingMatrix(CouplingMatrixDisplay& display) {
    if (!displayMatrixChanged_) return;
    display.Publish(displayMatrix_, displayColumns_);
    // Zeroed after publishing, so a row that has since become manual is handed over with 0 columns
    // next time.
    for (uint8_t& columns : displayColumns_) columns = 0;
    displayMatrixChanged_ = 0;
}

// Works out which bands take part in linking, from the link strengths between neighbours at the
// low and high ends. Decisions use the raw count K, while indices use the clamped N.
void MultibandCompressor::UpdateCouplingFlags(int32_t rawBands) {
    const MultibandOutputValues& v = outputValues;
    const int32_t K = rawBands;
    const int32_t N = std::clamp(rawBands, 0, kMbMaxBands);
    // Types 3 and 7 express a link in dB, where 32 or more means off; the other types use a
    // strength, where anything above 0 means on. The two links further down from the top exist for
    // types 3 and 7 alone.
    const bool dyn = compressorType == 3 || compressorType == 7;
    const bool low = dyn ? v.dbLinkLow < 32.0f : v.linkLow > 0.0f;
    const bool second = dyn ? v.dbLinkSecond < 32.0f : v.linkSecond > 0.0f;
    const bool last = dyn ? v.dBlink_Nm1_N < 32.0f : v.link_Nm1_N > 0.0f;
    const bool nm2 = dyn ? v.dBlink_Nm2_Nm1 < 32.0f : v.link_Nm2_Nm1 > 0.0f;
    const bool nm3 = dyn && v.dBlink_Nm3_Nm2 < 32.0f;
    const bool nm4 = dyn && v.dBlink_Nm4_Nm3 < 32.0f;
    // Every write lands in the flag and in the display copy.
    auto put = [&](int32_t b, bool on) {
        // Writes outside the band range are dropped and get() reads them as false, so indices such
        // as N - 4 need no checks of their own when there are few bands.
        if (b < 0 || b >= N) return;
        bandCoupled[b] = on ? 1 : 0;
        bandCoupledCopy[b] = on ? 1 : 0;
    };
    auto get = [&](int32_t b) -> bool { return b >= 0 && b < N && bandCoupled[b] != 0; };

    // Direct coupling replaces the flags: once it is on, they are cleared and the method returns
    // with anyCoupled at 0.
    directCoupling = (!dyn && !v.agc_band_link_legacy_mode && K > 1 && v.dbLinkLow < 32.0f && compressorType != 1 &&
                      v.directLinks)
                         ? 1
                         : 0;
    anyCoupled = 0;
    if (K >= 1)
        for (int32_t b = 0; b < N; b++) bandCoupled[b] = 0;
    if (K < 2 || directCoupling) return;

    put(0, low);
    put(N - 1, last);
    bool e;
    if (v.linkLow > 0.0f || (second && K > 3)) {
        put(1, true);
        e = true;
    } else {
        put(1, false);
        // From here on e means that some band flagged so far is coupled, at either end.
        e = get(0) ? true : get(N - 1);
    }
    anyCoupled = e ? 1 : 0;
    if (K == 2) return;

    bool m = false, n = false;
    bool skipToSeven = false;
    if (last || get(N - 2)) {
        put(N - 2, true);
    } else if (nm2) {
        put(N - 2, K != 3);
    } else {
        // The live flag of this band is known to be 0, since get(N - 2) has just failed, so the
        // display copy is all that needs clearing.
        if (N - 2 >= 0) bandCoupledCopy[N - 2] = 0;
        if (get(2)) bandCoupledCopy[2] = 1;
        n = get(N - 3);
        skipToSeven = true;
    }
    if (!skipToSeven) {
        // Index 2 follows the second link except with three bands, where it is the last band and
        // has already been settled.
        m = get(2) || (K != 3 && second);
        put(2, m);
        if (get(N - 3)) {
            n = true;
        } else if (nm2) {
            // With three bands N - 3 is band 0, which the test above has just found uncoupled. It
            // stays so, and nothing is left to decide for the upper bands.
            if (K == 3) {
                put(0, false);
                anyCoupled = (m || e || get(1)) ? 1 : 0;
                return;
            }
            n = true;
        } else {
            n = false;
        }
    }
    put(N - 3, n);
    const bool a = get(N - 2) ? true : (e || n || get(2));
    anyCoupled = a ? 1 : 0;
    // Only from six bands on are N - 3 and N - 4 clear of the low-end bands 0 and 1. With six
    // bands and dBlink_Nm4_Nm3 the only link on, band 2 is flagged and anyCoupled becomes 1.
    if (K > 5) {
        put(N - 3, n ? true : nm3);
        const bool o = get(N - 4) || nm4;
        put(N - 4, o);
        anyCoupled = get(N - 3) ? 1 : ((a || o || get(3)) ? 1 : 0);
    }
}

void MultibandCompressor::UpdateDisplay() {
    // The updated flag is a hand-over: while it is set the curves may be in use by the reader, so
    // they are not touched.
    if (display_.updated.load(std::memory_order_acquire) || !live || !displayCurves) return;
    constexpr auto r = std::memory_order_relaxed;
    const int32_t bands = std::clamp(activeBands, 0, kMbMaxBands);
    // Bounded by the curve length, so a large block cannot write past a band's share of
    // displayCurves.
    const int32_t half = std::clamp(blockN / 2, 0, kSplitTableFloats - 1);
    for (int32_t b = 0; b < kMbMaxBands; b++) {
        float* shape = displayCurves + (2 * b) * kSplitTableFloats;
        float* gains = shape + kSplitTableFloats;
        // Bands beyond the active count get null curves, so the reader does not pick up what an
        // earlier, larger band count left there.
        if (b >= bands) {
            display_.first[b].store(nullptr, r);
            display_.second[b].store(nullptr, r);
            display_.emphasis[b].store(0, r);
            continue;
        }
        float gain = 1.0f;
        if (displayGains[b].Noted()) {
            const MeterBlock::Reading v = displayGains[b].Take();
            // Shows the lower of the two main readings. A band with nothing noted since last time
            // is drawn at 1.
            gain = std::min(v.main[0], v.main[1]);
            if (!(gain >= 0.0f) || gain > 1.0e6f) gain = 0.0f;  // a broken gain draws at the bottom
        }
        const float* from = live->analysisShape[b];
        for (int32_t l = 0; l <= half; l++) {
            band_display_store(shape, l, from[l]);
            band_display_store(gains, l, gain);
        }
        display_.first[b].store(shape, r);
        display_.second[b].store(gains, r);
        display_.emphasis[b].store(params_.compressor.monitor_band[b], r);
    }
    display_.rate.store(sampleRate, r);
    display_.points.store(blockN, r);
    display_.bands.store(bands, r);
    display_.reference.store(1.0f, r);
    display_.second_in_use.store(1.0f, r);
    // Written last and with release order, so a reader that sees the flag set with an acquiring
    // load also sees the curves and the relaxed stores above.
    display_.updated.store(1, std::memory_order_release);
}

void MultibandCompressor::ReportMeters(MeterSink& sink) const {
    const int32_t bands = meterBands_.load(std::memory_order_relaxed);
    sink.HoldRow(meterName_, meterIndex_, bandMeters, bands);
    sink.Histograms(meterName_, meterIndex_, bandHistograms);
    // The extra band of the AGC's compressor: its hold block after the bands.
    if (agcMode && extraBand) sink.Holds("agc_wideband", 0, &bandMeters[std::clamp(bands, 1, 4)]);
    // The adaptive types (3 and 7) keep the sudden-drop, gate and
    // intellilimit meters.
    const int32_t type = meterType_.load(std::memory_order_relaxed);
    // Masking out bit 2 maps 7 onto 3, so one comparison covers both types.
    if ((type & ~4) != 3) return;
    MeterTake takes[kMbMaxBands];
    // Bands without a gain engine keep a default take, so the sink still receives kMbMaxBands
    // entries in band order.
    for (int32_t i = 0; i < kMbMaxBands; ++i)
        if (gainEngine[i]) takes[i] = gainEngine[i]->AdaptiveMeters();
    sink.Takes(meterName_, meterIndex_, takes, kMbMaxBands);
}
