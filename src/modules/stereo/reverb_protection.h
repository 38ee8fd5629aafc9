// Five-band stereo boost with excessive-reverb protection.
//
// ReverbProtectionCore splits both channels of a block into five fixed bands
// in the FFT domain (raised-cosine crossovers that add up to 1), turns every
// band back into a stereo time signal and raises the side signal of bands 2 to
// 5 sample by sample by a factor that follows the band's mid and side levels:
// a band whose side is weak against its mid level is widened, up to the
// maximum increase. Band 1 passes unchanged. The bands are summed back over
// the block.
//
// ExcessiveReverbProtection owns the core, its parameter record and a
// StereoImageCore. With the protection on it keeps a copy of the block raised
// by kReverbProtectionDryGain and lets the StereoImageCore hold the widened
// block below the spectral envelope of that copy, so that the widening cannot
// bring up reverb (or anything else) above what the input had.
//
// Channel buffers hold the left channel at [0] and the right channel
// kBlockChannelStride floats later.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "dsp/filters/band_engine_state.h"
#include "modules/stereo/reverb_protection_settings.h"

class StereoImageCore;

constexpr int32_t kReverbProtectionSlots = 6;             // slot 0 holds no band
constexpr int32_t kReverbProtectionBands = 5;              // bands 1 .. 5
constexpr int32_t kReverbProtectionLog2 = 11;              // framing after construction
constexpr int32_t kReverbProtectionMinLog2 = 5;
constexpr int32_t kReverbProtectionMaxLog2 = 12;           // band buffers hold 4,096 sample pairs
constexpr int32_t kReverbProtectionMaxBlock = 1 << kReverbProtectionMaxLog2;
constexpr int32_t kReverbProtectionWeightBins = 2560;      // bins 0 .. N/2 + 7 for N <= 4,096
constexpr float kReverbProtectionDryGain = 1.175f;         // headroom of the protection's copy
constexpr float kReverbProtectionConstructionGain = 10000.0f;

// The boost's parameters share the layout of the band-engine record: the
// ceilings, upspeeds and downspeeds of bands 1 .. 5 come from the multiband
// limiter's band pairs, the stereo fields from the stereo boost settings.
using ReverbProtectionParameters = BandLimiterRecord<kReverbProtectionSlots>;

// The record's defaults: ceilings 8,192, upspeeds 0.00005, downspeeds 0.03,
// clip positions 1.5, limiter share 1.0, final clip 2.5, final limit 1.0,
// final decay 0.0007, lowpass frequency 24,000, strength 1.0, maximum
// increase 3.0, multiply 1.0, not below incoming on, steepness on with 0.3,
// centre frequencies 0, equaliser positions 1.0, voice protection 1.0 over
// bands 4 .. 7; every flag not named is 0 (stereo boost active too).
void reverb_protection_defaults(ReverbProtectionParameters* parameters);

// Running state of the five bands; slot 0 is not used.
struct ReverbProtectionBandState {
    float mid_gain[kReverbProtectionSlots];    // g_m, 1.0 neutral
    float side_gain[kReverbProtectionSlots];   // g_s, 1.0 neutral
    float mid_ramp[kReverbProtectionSlots];    // h_m, recovery ramp 0 .. 1
    float side_ramp[kReverbProtectionSlots];   // h_s
    float mid_level[kReverbProtectionSlots];   // P_k, running mid level
};

// ReverbProtectionStatistics (the display's level sums): dsp/core/meter_block.h

class ReverbProtectionCore : public DspModule {
public:
    // Framing for 2,048-point blocks (overlap shift 0, hop 1,024); every gain
    // at kReverbProtectionConstructionGain (the reset caps them at 1.0); the
    // band-scale cache at -1.0 so that the first block builds the layout.
    explicit ReverbProtectionCore(const ReverbProtectionParameters* parameters);
    ~ReverbProtectionCore() override;

    // Base reset; statistics cleared with both flags raised; band buffers
    // cleared; each live gain capped at 1.0 and saved; ramps 1.0; saved mid
    // levels 0; the layout cache invalid.
    void Reset() override;

    // Re-frames the core for blocks of 2^log2n samples and invalidates the
    // cached rate. Orders outside 5 .. 12 are kept as given; Process then
    // leaves such blocks unchanged.
    void SetBlockOrder(int32_t log2n);

    // Processes the first `size` samples of both channels in place. Reads
    // `rate`, `lead_overlap`, `crossfade_weights` (W5) and `detector_weights`
    // (W6), which the owner writes before the call, and the parameter record.
    void Process(float* channels);

    // Rebuilds the band edges and weight rows when a band scale, a centre
    // frequency, the rate or the flat-response byte differ from the cache.
    // Returns true when it rebuilt.
    bool UpdateLayout();

    // bin(f) = (int)(f * N / fs), at most N/2 + 1.
    int32_t FrequencyBin(double frequency) const;

    const ReverbProtectionParameters* parameters;   // not owned

    // Block inputs, written by the owner before every Process.
    int32_t lead_overlap = 0;                       // M: next block starts at sample N - M
    const float* crossfade_weights = nullptr;       // W5, N values; null: 1.0
    const float* detector_weights = nullptr;        // W6, N values; null: 1.0

    // Layout cache.
    float cached_scale[kReverbProtectionSlots];
    float cached_frequency[kReverbProtectionSlots];
    float cached_rate;
    uint8_t cached_flat;

    // Band layout: per band the bin indices a <= b <= c <= d (rise over a..b,
    // flat b..c, fall c..d) and the same moved outward to multiples of 8.
    int32_t edges[kReverbProtectionSlots][4];
    int32_t aligned_edges[kReverbProtectionSlots][4];
    float scale[kReverbProtectionSlots];            // band scale q used by the rows

    ReverbProtectionBandState live;
    ReverbProtectionBandState saved;                // taken at the hop point
    ReverbProtectionStatistics statistics;

    alignas(64) float weights[kReverbProtectionSlots][kReverbProtectionWeightBins];
    // Per band: the raw band signal and its overlap-added form, interleaved pairs.
    alignas(64) float raw[kReverbProtectionSlots][2 * kReverbProtectionMaxBlock];
    alignas(64) float overlapped[kReverbProtectionSlots][2 * kReverbProtectionMaxBlock];
    alignas(64) float output[2 * kReverbProtectionMaxBlock];
    alignas(64) float channel_spectrum[2][kReverbProtectionMaxBlock + 16];
    alignas(64) float band_spectrum[2][kReverbProtectionMaxBlock + 16];

private:
    // The level sums of a block for the display.
    struct BoostSums {
        float mid = 0.0f;
        float side_in = 0.0f;
        float side_out = 0.0f;
        int32_t count = 0;
    };
    void SplitBand(int32_t band, int32_t n, int32_t m);
    // The saved band state as the block starts from it (bad values neutral).
    void LoadSavedState();
    // Bands 1 .. 5 summed back sample by sample into `output`, the side of
    // bands 2 .. 5 raised by its gain law; the state is saved at the hop
    // point of a block of n samples with m shared.
    BoostSums BoostBands(int32_t n, int32_t m);
    // The block's sums into the display's statistics (a raised flag restarts
    // its sums).
    void StoreStatistics(const BoostSums& sums);
    // Reset less the clearing of the band buffers (the constructor clears
    // those without writing their pages).
    void ResetKeepingBuffers();
};

class ExcessiveReverbProtection final : public Module<ExcessiveReverbProtectionParams> {
public:
    // Builds the StereoImageCore (limit on), the parameter record (defaults)
    // and the core (then its reset), then puts the parameter record in its
    // reset state. When an allocation fails the pointer stays null and
    // Prepare refuses every framing.
    ExcessiveReverbProtection();
    ~ExcessiveReverbProtection() override;
    ExcessiveReverbProtection(const ExcessiveReverbProtection&) = delete;
    ExcessiveReverbProtection& operator=(const ExcessiveReverbProtection&) = delete;

    // Frames the core for blocks of 2^log2_size samples at the framing's rate
    // and overlap; false for a framing it cannot take (order outside 5 .. 12,
    // length not 2^order) or when a part could not be built.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // A copy of the record, written into the boost's parameter record: the
    // stereo values and the bands.
    void SetParams(const Params& params) override;
    // The boost on both channels of the block and, with the protection on,
    // the result limited against the raised copy. W5 and W6 of the block's
    // tables are the cross-fade and detector weights. A mono block, and with
    // the protection on one without a scratch set to spare, passes unchanged.
    void Process(StereoBlock& block) override;
    // Base reset; the parameter record back to its defaults with the module's
    // own values (enable and difference 0, final limit 1.0, final decay 0,
    // equaliser flags 0, stereo boost active 1) and the record's values on
    // top; the boost's bands as a fresh module has them.
    void Reset() override;
    // "stereo_boost": the level sums the display reads and restarts.
    void ReportMeters(MeterSink& sink) const override;
    // Its cores were made.
    bool Ready() const { return core && image_core; }

private:
    friend class ExcessiveReverbProtectionTestView;  // tests/support/reverb_protection_view.h
    ReverbProtectionCore* core = nullptr;               // owned
    ReverbProtectionParameters* parameters = nullptr;   // owned
    StereoImageCore* image_core = nullptr;              // owned

private:
    // The parameter record's reset state, with the record's values on top.
    void ResetParameters();

    Params params_;
    int32_t overlap_ = 0;  // samples shared with the previous block

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
