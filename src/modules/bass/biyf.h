// Bass synthesis ("True Bass"): from the lowest frequencies of each channel a
// band generates harmonics by a signed square of the band signal, shapes them
// with a low-pass ramp above its peak frequency, keeps them within a limit that
// follows the bass envelope and the rumble already present below the voice
// range, masks them against the input's own spectrum and writes the generated
// signal; the chain mixes it in.
//
// Channel layout: channel c of a channel buffer, of an output set and of a
// scratch set starts at c x kBlockChannelStride floats.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/bass/biyf_settings.h"

struct RealFftSetup;

class BiyfBand : public DspModule {
public:
    static constexpr int32_t kMaxLog2 = 12;  // N + 2 floats must fit a channel row
    // What the settings make of the band for the block size and rate.
    struct Plan;

    // The band reads its record through `settings`, which its owner keeps.
    explicit BiyfBand(const BiyfBandSettings* settings);
    ~BiyfBand() override = default;

    // Takes the FFT size N = 2^log2n and the rate; false (the band then
    // generates nothing) for sizes outside 2^kFftSetupFirstLog2 .. 2^12,
    // a size without an FFT set-up, or no rate.
    bool Prepare(int32_t log2n, float sample_rate);

    // Base reset, tails cleared, envelopes 1.0, levels, restart flags and the
    // voice fields 0.
    void Reset() override;

    // Generates this band's bass for each channel of `channels` into `output`
    // (N samples per row; `output` may be `channels` itself: a row is written
    // once the band has read its input). The block gives its length, overlap,
    // scratch pool and block analysis. The channel order follows bit 0 of
    // *order_toggle, which is flipped; the result does not depend on it.
    // Weights come from the block's BlockAnalyzer (windows 4, 5, 6 and 24);
    // without one, or one built for a shorter block, they are 1. The rows are
    // cleared (nothing generated) when the band is not prepared for a block
    // it can work on or a scratch set cannot be had.
    void Process(const FftBufferPair* fft_buffers, const BlockFormat& block, const float* channels,
                 float* output, int32_t channel_count, uint8_t* order_toggle);

    const BiyfBandSettings* settings = nullptr;
    float voice_effect = 0.0f;     // set by the owner before each call
    float voice_presence = 0.0f;   // the block's voice-detection value
    float level[2] = {};           // peak generated level since the last restart
    uint8_t level_restart[2] = {};
    PeakMeterBlock meter;          // the generated level held for the level meters
    float bass_envelope[2] = {1.0f, 1.0f};    // a_w
    float voice_envelope[2] = {1.0f, 1.0f};   // a_v
    // These three start cleared (by the constructor, without writing their
    // pages: a band that never runs costs no page faults).
    float band_tail[2][kBlockChannelStride];   // windowed band signal of the last block
    float voice_tail[2][kBlockChannelStride];  // windowed voice-band signal of the last block
    float limit[kBlockChannelStride];          // limit E, then the spectral mask

private:
    // The four weight tables: W4 envelope, W5 analysis, W6 overlap end, W24
    // continuation.
    struct Weights {
        const float* envelope;
        const float* analysis;
        const float* overlap_end;
        const float* continuation;
    };
    // Reset without the clear of the tails.
    void ResetFields();
    // Each row cleared over the block (the whole row when the band has no
    // valid size).
    void ClearRows(float* output, int32_t channel_count) const;

    void ProcessChannel(int32_t c, const float* x, float* out, float* band, float* voice,
                        const BlockFormat& block, const Weights& w, float envelope_energy);
    // The limit E of each sample from the band and voice-band signals and the
    // tails of the last block, which become this block's.
    void FollowLimit(int32_t c, const float* band, const float* voice, const BlockFormat& block,
                     const Weights& w, const Plan& plan);
    // The spectrum of `generated` scaled down under the mask of the input's
    // spectrum (the input transformed into `input_spectrum`).
    void MaskAgainstInput(const float* x, float* generated, float* input_spectrum, const Plan& plan,
                          const RealFftSetup* setup);

    bool prepared_ = false;
};

// True Bass of one slot: its two bands under the module contract. Process
// works on the block in place: its rows become the bass that the bands that
// are on generate from them (the sum of both when both are).
class Biyf final : public Module<BiyfParams> {
public:
    // Builds both bands. A band that cannot be allocated is reported
    // ("Memory allocation of size %d failed.\n") and left null; the module is
    // then not Ready() and the chain goes without it.
    Biyf();
    ~Biyf() override;
    Biyf(const Biyf&) = delete;
    Biyf& operator=(const Biyf&) = delete;

    // Both bands take the FFT size and rate; false when they cannot work
    // with them (see BiyfBand::Prepare) or a band is missing.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override;
    // The block's framing and the services it brings (FFT work buffers,
    // scratch pool, block analysis); a second band that runs takes a scratch
    // set for its rows. The block's channel order flips once for each band
    // that generated. Without FFT buffers nothing is generated.
    void Process(StereoBlock& block) override;
    void Reset() override;
    // "true_bass" 0 and 1: the peak hold block of each band that is on in the
    // record last handed over.
    void ReportMeters(MeterSink& sink) const override;

    bool Ready() const { return band1 != nullptr && band2 != nullptr; }
    const Params& params() const { return params_; }

private:
    friend class BiyfTestView;  // tests/support/biyf_view.h
    BiyfBand* band1 = nullptr;
    BiyfBand* band2 = nullptr;

private:
    Params params_;
    BlockFormat format_;  // the prepared framing; the pool and analysis come with each block
};
