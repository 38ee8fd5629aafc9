// Bass boost ("Phat Bass"): takes the bass band of the block, saturates it with
// a sine curve against a peak level, lets the harmonics of the saturation through
// up to a second frequency and mixes the saturated band back in place of the band
// it took.
//
// The chain calls it once per block on the block's two channels interleaved
// (left, right per frame). Two BandFilter objects serve only for their spectral
// band steps: the boost filter selects the band, the harmonics filter limits
// what the saturation may add.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/meter_block.h"
#include "modules/bass/bass_boost_settings.h"

class MeterSink;

class BandFilter;
struct ScratchPool;

// The peak level L the chain writes into the module before each call:
// clip_level x R, R = 32,768 unless the level is relative and the multiband
// stage is active; then R = m1 + m2 + m3 / 2 from the multiband stage's
// "Maximum volume" of its second, third and fourth bands.
float bass_boost_peak_level(const BassBoostSettings& settings, bool multiband_active, float m1,
                            float m2, float m3);

class BassBoost : public DspModule {
public:
    static constexpr float kFullScale = 32768.0f;
    // Meter scale numerator (close to, but not, sqrt 2).
    static constexpr float kMeterScale = 1.4144272f;
    // Largest block the scratch set holds: 2N + 2 floats of the band.
    static constexpr int32_t kMaxLog2 = 12;

    // Builds both filters (each with an owned default record). When a filter
    // cannot be built the module stays not Ready() and Process leaves blocks as
    // they are.
    explicit BassBoost(BassBoostSettings* settings);
    ~BassBoost() override;

    // Base reset, then re-arm 1, L 32,768, meters and updated flags 0. The
    // filters keep their sizes.
    void Reset() override;

    bool Ready() const;

    // Log2 block size n; both filters are sized 2^(n + 1) below 2^10 (the
    // mirrored path works on twice the block), else 2^n.
    void SetFftSize(int32_t n);
    void SetRequest(uint8_t flag) { request = flag; }

    // One block of `block.length` frames (N = 2^block.log2_size frames are
    // processed) in `stereo` (2N floats, interleaved), in place. The weights
    // come from the block's BlockAnalyzer (windows 1, 2 and 3: input, output
    // and peak weight per interleaved sample); without an analyzer, or one built
    // for a shorter block, every weight is 1. Blocks above 2^12 frames, a missing
    // scratch set or a module that is not Ready() leave the block unchanged.
    void Process(const FftBufferPair* fft_buffers, const BlockFormat& block, ScratchPool* pool,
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

    float peak_level = kFullScale;   // L, written by the chain before each call
    float input_max[2] = {};         // since reset
    float input_read[2] = {};        // since the last read
    float output_max[2] = {};
    float output_read[2] = {};
    uint8_t updated[2] = {};
    BandFilter* boost_filter = nullptr;
    BandFilter* harmonics_filter = nullptr;
    uint8_t rearm = 1;               // set by the meter side after it read
    PeakMeterBlock meter;            // input and output level held for the level meters
    // "bass_boost": the peak hold block above.
    void ReportMeters(MeterSink& sink);
    uint8_t request = 0;             // the block's request flag (not reset)
    BassBoostSettings* settings = nullptr;

private:
    void UpdateFilters(float rate);
    void UpdateMeters(const double in_energy[2], const double out_energy[2], int32_t frames,
                      float s);

    float* ones_ = nullptr;          // unit weights for blocks without an analyzer
};
