// Bass synthesis ("True Bass"): from the lowest frequencies of each channel a
// band generates harmonics by a signed square of the band signal, shapes them
// with a low-pass ramp above its peak frequency, keeps them within a limit that
// follows the bass envelope and the rumble already present below the voice
// range, masks them against the input's own spectrum and writes the generated
// signal into an output set; the chain mixes it in.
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

class BiyfBand : public DspModule {
public:
    static constexpr int32_t kMaxLog2 = 12;  // N + 2 floats must fit a channel row

    explicit BiyfBand(BiyfBandSettings* settings);
    ~BiyfBand() override = default;

    // Base reset, tails cleared, envelopes 1.0, levels, restart flags and the
    // voice fields 0.
    void Reset() override;

    // Generates this band's bass for each channel of `channels` into `output`
    // (N = 2^block.log2_size samples per row). The channel order follows bit 0
    // of *order_toggle, which is flipped; the result does not depend on it.
    // Weights come from the block's BlockAnalyzer (windows 4, 5, 6 and 24);
    // without one, or one built for a shorter block, they are 1. The rows are
    // cleared (nothing generated) when the block is larger than 2^12, has no
    // rate or FFT set-up, or a scratch set cannot be had.
    void Process(const FftBufferPair* fft_buffers, const BlockFormat& block, const float* channels,
                 float* output, int32_t channel_count, uint8_t* order_toggle);

    BiyfBandSettings* settings = nullptr;
    float voice_effect = 0.0f;     // written by the chain before each call
    float voice_presence = 0.0f;   // the block's voice-detection value
    float level[2] = {};           // peak generated level since the last restart
    uint8_t level_restart[2] = {};
    PeakMeterBlock meter;          // the generated level held for the level meters
    // "true_bass" `band` (0 or 1): the peak hold block above.
    void ReportMeters(MeterSink& sink, int32_t band);
    float bass_envelope[2] = {1.0f, 1.0f};    // a_w
    float voice_envelope[2] = {1.0f, 1.0f};   // a_v
    // These three start cleared (by the constructor, without writing their
    // pages: a band that never runs costs no page faults).
    float band_tail[2][kBlockChannelStride];   // windowed band signal of the last block
    float voice_tail[2][kBlockChannelStride];  // windowed voice-band signal of the last block
    float limit[kBlockChannelStride];          // limit E, then the spectral mask

private:
    // Reset without the clear of the tails.
    void ResetFields();

    void ProcessChannel(int32_t c, const float* x, float* out, float* a, float* b,
                        const BlockFormat& block, const float* const w[4], float w4_energy);
};

class Biyf : public DspModule {
public:
    // Builds both bands with block size 2^12. A band that cannot be allocated
    // is reported ("Memory allocation of size %d failed.\n") and left null;
    // the module is then not Ready() and the chain skips it.
    explicit Biyf(BiyfSettings* settings);
    ~Biyf() override;

    void Reset() override;
    bool Ready() const { return band1 != nullptr && band2 != nullptr; }

    BiyfSettings* settings = nullptr;
    BiyfBand* band1 = nullptr;
    BiyfBand* band2 = nullptr;
};
