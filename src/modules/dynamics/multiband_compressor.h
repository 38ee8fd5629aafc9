// Multiband compressor: splits each channel of a block into up to nine bands
// in the FFT domain, runs one band-gain engine per band, couples the bands'
// gains and sums the bands back into the block.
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
// tables are rebuilt and published only at the start of a block, before any
// job is posted; Reconfigure refuses to rebuild while band work is in flight.
//
// Nothing per block allocates: the band engines, the split tables, the FFT
// set-ups and the FFT work areas are made at construction, the per-block
// buffers come from the processing thread's scratch pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/channel_jobs.h"
#include "dsp/core/dsp_module.h"
#include "dsp/fft/real_fft.h"
#include "modules/dynamics/band_envelope_engine.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/band_split.h"
#include "modules/dynamics/multiband_settings.h"

constexpr int32_t kMbMaxBands = kMultibandBands;   // 9
constexpr int32_t kMbChannelStride = 4224;          // one channel buffer
constexpr int32_t kMbMinLog2 = 5;                   // 32-sample blocks
constexpr int32_t kMbMaxLog2 = 12;                  // 4,096-sample blocks

class MultibandCompressor : public DspModule {
public:
    // settings: not owned, read every block. jobBase: 20, 30, 60, 80, 90 or
    // 110 (selects the job numbers and activity texts). An envelope engine is
    // made per band when bit 0 of settings->engineKinds is set (used when
    // Type12 is 1), a gain engine when bit 1 is set (any other type); the block cap of
    // the engines is 4,096 with wideGainBlocks, 128 with midGainBlocks, else
    // 64. Throws std::bad_alloc when an engine or a table cannot be made.
    MultibandCompressor(uint8_t engineFlag, MultibandSettings* settings, int32_t jobBase, uint8_t splitBandWork,
                        uint8_t wideGainBlocks, uint8_t midGainBlocks);
    ~MultibandCompressor() override;

    // Base reset and the block process's run state (coupling state, meters);
    // the band engines and the split tables are not touched.
    void Reset() override;

    void SetBlockSizeLog2(int32_t n);
    void SetContextValue(uint8_t value) { monitorAllowed.store(value, std::memory_order_relaxed); }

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

    // One block in place on `samples` (channel c at c x 4,224), 1 or 2
    // channels. jobs: the chain's channel jobs (null: all work inline).
    void Process(const BlockFormat& block, ChannelJobs* jobs, float* samples, int32_t channels);

    // Band work of one channel: ProcessBandsB splits the channel into its band
    // signals (and with runBandWork also analyses and works every processed
    // band); ProcessBandsA runs the band work after a split-only pass (the
    // chunked spectral-balance coupling when it is on).
    void ProcessBandsB(int32_t channel, bool runBandWork);
    void ProcessBandsA(int32_t channel);
    // Detector analysis of every processed band for one channel (uses the
    // engines' shared transform buffer: processing thread only).
    void AnalyseBands(int32_t channel);

    // Filters band `band` of `channel` through its synthesis weights.
    void SpectralStep(int32_t channel, int32_t band);
    // Multiply complex bins 0 .. half (slots 2d, 2d + 1) by weights[d]: four
    // lanes at a time, and plain; bit-identical.
    static void ComplexMultiply(int32_t half, const float* weights, float* spectrum);
    static void ScaleBinsPlain(int32_t half, const float* weights, float* spectrum);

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

    // ----- fields (public for the owner and the tests) -----
    MultibandSettings* settings;
    uint8_t engineFlag;
    uint8_t splitBandWork, wideGainBlocks, midGainBlocks;
    int32_t jobBase;
    int32_t engineKinds;
    int32_t compressorType;
    std::atomic<uint8_t> monitorAllowed{1};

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
    uint8_t bandActive[kMbMaxBands] = {};
    int32_t blockN = 0;
    float sampleRate = -1.0f;
    const float* inputSamples = nullptr;
    float* blockSpectrum = nullptr;  // scratch set: channel c at c x 4,224
    RealFftSetup* fftSetup[kMbMaxLog2 + 1] = {};
    float* fftWork[2] = {};          // per-channel transform work areas (N floats)
    float* stepWork[2] = {};         // per-channel spectral-step work (N + 2 floats)
    float* couplingWork = nullptr;   // one channel of gains for the coupling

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

private:
    void FreeParts();
    void TakeRequests();
    float* FinalGain(int32_t band, int32_t channel) const;
    int32_t EffectiveBands() const;
    void ReleaseBlockSets(int32_t bands, bool shared);
    bool Processed(int32_t b) const { return bandActive[b] || settings->all_bands != 0; }
    static void ChannelJob(void* user, int32_t channel);
    static void ChannelJobWork(void* user, int32_t channel);
    static void ChannelJobBoth(void* user, int32_t channel);
    float* BandSignal(int32_t band, int32_t channel) const;
    void ProcessEnvelopeBands(const BlockFormat& block, ChannelJobs* jobs, float* samples, int32_t channels);
    void ProcessGainBands(const BlockFormat& block, ChannelJobs* jobs, float* samples, int32_t channels);
    void SumBands(float* samples, int32_t channels, int32_t bands);
};
