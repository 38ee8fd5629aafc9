// Bass boost ("Phat Bass"): takes the bass band of the block, saturates it with
// a sine curve against a peak level, lets the harmonics of the saturation through
// up to a second frequency and mixes the saturated band back in place of the band
// it took.
//
// It works on the block's two channels interleaved (left, right per frame). Two BandFilter objects serve only for their spectral
// band steps: the boost filter selects the band, the harmonics filter limits
// what the saturation may add.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/bass/bass_boost_settings.h"

class BandFilter;
class BlockAnalyzer;
struct ScratchPool;

// The peak level L the chain hands the module with each block:
// clip_level x R, R = 32,768 unless the level is relative and the multiband
// stage is active; then R = m1 + m2 + m3 / 2 from the multiband stage's
// "Maximum volume" of its second, third and fourth bands.
float bass_boost_peak_level(const BassBoostSettings& settings, bool multiband_active, float m1,
                            float m2, float m3);

class BassBoost final : public Module<BassBoostParams> {
public:
    static constexpr float kFullScale = 32768.0f;
    // Meter scale numerator (close to, but not, sqrt 2).
    static constexpr float kMeterScale = 1.4144272f;
    // Largest block the scratch set holds: 2N + 2 floats of the band.
    static constexpr int32_t kMaxLog2 = 12;

    // Builds both filters (each with an owned default record). When a filter
    // cannot be built the module stays not Ready() and refuses every framing.
    BassBoost();
    ~BassBoost() override;
    BassBoost(const BassBoost&) = delete;
    BassBoost& operator=(const BassBoost&) = delete;

    // Takes the block size 2^n and the rate and sizes both filters 2^(n + 1)
    // below 2^10 (the mirrored path works on twice the block), else 2^n.
    // False for blocks above 2^12 or below 2^3, no rate, or a module that is
    // not Ready().
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // The record and the block's peak level; the filters take their edges.
    void SetParams(const Params& params) override;
    // The block's channels as interleaved pairs in a scratch set of the
    // block's pool (a mono block is written twice and averaged back), through
    // ProcessPairs with the block's FFT buffers and block analysis. Without a
    // pool or a free set the block is left as it is.
    void Process(StereoBlock& block) override;
    // Re-arm 1, meters and updated flags 0. The filters keep their sizes.
    void Reset() override;
    // "bass_boost": the peak hold block of the input and output levels.
    void ReportMeters(MeterSink& sink) const override;

    bool Ready() const;

    // One block of N = 2^n prepared frames in `stereo` (2N floats,
    // interleaved), in place. The weights come from `analyzer` (windows 1, 2
    // and 3: input, output and peak weight per interleaved sample); without
    // one, or one built for a shorter block, every weight is 1. A missing
    // scratch set leaves the block unchanged.
    void ProcessPairs(const FftBufferPair* fft_buffers, ScratchPool* pool, const BlockAnalyzer* analyzer,
                      float* stereo);

    // Clamps each of the 2n interleaved values to +-x * reference[i]. A
    // reference of 0 forces 0; a negative reference r gives -x r. Every entry is
    // clamped, also the last pair of an odd n. The four-lane and the scalar form
    // give identical results; optimised_path() chooses.
    static void HoldPeaks(float* values, const float* reference, int32_t n, float x);
    static void HoldPeaksScalar(float* values, const float* reference, int32_t n, float x);
    // Clamps the first a and the last b frames against the reference like
    // HoldPeaks and the frames between to the constant band -x .. x.
    static void TrackPeaks(float* values, const float* reference, int32_t n, int32_t a, int32_t b,
                           float x);

    const Params& params() const { return params_; }

private:
    friend class BassBoostTestView;  // tests/support/bass_boost_view.h
    float input_max[2] = {};         // since reset
    float input_read[2] = {};        // since the last read
    float output_max[2] = {};
    float output_read[2] = {};
    uint8_t updated[2] = {};
    BandFilter* boost_filter = nullptr;
    BandFilter* harmonics_filter = nullptr;
    uint8_t rearm = 1;               // set by the meter side after it read
    mutable PeakMeterBlock meter;    // input and output level held for the level meters

private:
    void UpdateFilters();
    void UpdateMeters(const double in_energy[2], const double out_energy[2], int32_t frames,
                      float s);

    Params params_;
    bool prepared_ = false;
    float* ones_ = nullptr;          // unit weights for blocks without an analyzer

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
