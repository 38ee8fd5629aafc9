// Output hard limiter: removes the peaks that remain after the final clippers.
//
// For one block it computes a per-sample gain curve that brings every sample
// inside a positive and a negative ceiling, lets the gain rise again no faster
// than a rate-dependent ramp (in both directions of time, so every dip also
// covers its neighbours), and multiplies the channels by that curve. The gain
// curve does not carry over between blocks.
//
// Two modes, chosen per call by the chain:
//   normal     each channel gets its own curve from its own samples, measured
//              at the block rate or (oversampled_detection) at 4x the rate;
//   composite  both channels are turned into the multiplex composite by the
//              codec feed (HardLimitFeed), measured at 16x the rate, and one
//              common curve, at most b < 1, goes on both channels and on the
//              feed's 4x-rate block buffer.
//
// Levels are in sample units: full scale is 32,768. Samples are measured
// weighted by the block's output window (window 12 of the block analysis) so
// that the ceiling holds for what the block contributes to the output; the
// ramp is scaled by window 12 / window 5.
//
// Everything the process touches lives in the module (the oversampling area
// and the ramp table) or in one scratch set of the block's pool; a block
// allocates nothing.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "modules/limiting/hard_limit_settings.h"

class BandFilter;
struct BlockFormat;

// What the composite mode needs of the codec feed module. The chain links the
// limiter to the feed through an object of this shape.
class HardLimitFeed {
public:
    // Set by the feed when block_4x holds the current block's composite at 4x
    // the rate; the normal mode clears it.
    uint8_t composite_ready = 0;
    // The feed module's own keep byte, passed on to HalfSpectrumForward when
    // the limiter's keep_composite flag is set.
    uint8_t keep = 0;
    // The feed module's 4x-rate block buffer: 4 L values for a block of L.
    float* block_4x = nullptr;

    // Turns channel 0 and channel 1 at 4x the rate (4 L values each, a quarter
    // of their amplitude) into the composite signal at 4x the rate, written over
    // `first`. May set composite_ready.
    virtual void HalfSpectrumForward(int32_t type, float* first, float* second, int32_t length,
                                     uint8_t keep_byte) = 0;

protected:
    ~HardLimitFeed() = default;
};

class HardLimit : public DspModule {
public:
    static constexpr int32_t kMaxLength = 4096;          // samples per block at most
    static constexpr int32_t kAreaFloats = 65568;        // oversampling area
    static constexpr int32_t kSecondChannelArea = 16896; // channel 1 at 4x: 4 x 4,224
    static constexpr int32_t kRampFloats = 4128;
    static constexpr float kFullScale = 32768.0f;
    static constexpr float kCeilingFloor = 0.5f;         // ceilings below this act as this
    static constexpr float kRampRate = 17.64f;           // full rise from 0 to 1 in 1/17.64 s
    static constexpr int32_t kCompositeType = 3;

    // Framing as a fresh DspModule, settings pointer stored (not owned), Reset,
    // then the ramp keys, marks and the oversampling area at -1.0.
    explicit HardLimit(const HardLimitSettings* settings);
    ~HardLimit() override;

    // Base reset, then chain_level 0, oversampled_detection 0, both ceilings
    // 1.0, state_word 0 and gain 1.0. The ramp table, its keys and the
    // oversampling area stay.
    void Reset() override;

    // Limits one block in place.
    //   fft_buffers    the processing thread's {block memory, FFT work} pair
    //   format         length L (1 .. 4,096), log2_size, rate, the block
    //                  analysis (windows 5 and 12; unit weights without it) and
    //                  the thread's scratch pool
    //   channels       channel_count (1 or 2) buffers, kBlockChannelStride apart
    //   resampler      the chain's module for band-limited resampling; its
    //                  band_count gates every resampling step (null: none)
    //   composite_mode bit 0 selects the composite mode
    //   feed           the codec feed link; may be null in normal mode
    //   order_toggle   the chain's channel-order byte (null: a local one); each
    //                  pass over the channels starts at channel 0 when bit 0 is
    //                  clear, at the last channel when set, and flips it. The
    //                  order does not change the result.
    // Without a scratch set (a failed claim, reported, or no pool) the block is
    // clipped to the ceilings sample by sample instead.
    void Process(const FftBufferPair* fft_buffers, const BlockFormat& format, float* channels,
                 BandFilter* resampler, int32_t channel_count, uint8_t composite_mode,
                 HardLimitFeed* feed, uint8_t* order_toggle);

    // b of the composite mode for blocks of 2^log2n: 0.9993^sqrt(max(13 - log2n, 1)).
    static float CompositeHeadroom(int32_t log2n);

    // Per-call inputs that the chain writes before each call.
    uint8_t first_chain_flag = 0;
    uint8_t second_chain_flag = 0;
    float chain_level = 0.0f;
    uint8_t oversampled_detection = 0;  // normal mode: measure peaks at 4x the rate
    float positive_ceiling = 1.0f;      // fraction of full scale for positive values
    float negative_ceiling = 1.0f;      // the same for negative values
    uint8_t keep_composite = 0;         // composite mode: pass the feed's keep byte on

    // Process state.
    int32_t state_word = 0;
    float gain = 1.0f;
    // R, W5[0], W5[1], W12[0] of the last ramp build; -1.0 before the first.
    float ramp_keys[4];
    // The rest of the ramp table's key: block length, overlap, tail, log2 size
    // and where the weights came from (the analysis windows change only with
    // the geometry).
    int32_t ramp_length = -1;
    int32_t ramp_overlap = -1;
    int32_t ramp_tail = -1;
    int32_t ramp_log2 = -1;
    const float* ramp_weights = nullptr;  // window 5 of the build (or unit_weights)
    // Channel 0 at 4x the rate from float 0, channel 1 from kSecondChannelArea;
    // in composite mode the composite (4x, then 16x) from float 0.
    float oversampled[kAreaFloats];
    float marks[3];
    // Largest rise of the gain allowed at each block sample.
    float ramp[kRampFloats];
    // Weights used when the block has no analysis windows.
    float unit_weights[kRampFloats];

    const HardLimitSettings* settings;

private:
    bool ComposeGains(const FftBufferPair* fft_buffers, const BlockFormat& format,
                      const float* channels, BandFilter* resampler, int32_t channel_count,
                      HardLimitFeed* feed, const float* w12, float a_pos, float a_neg,
                      float* rows, float* rate_step, bool* ready);
    void ChannelGains(const FftBufferPair* fft_buffers, const float* x, int32_t c, int32_t n,
                      int32_t log2n, BandFilter* resampler, bool oversample, const float* w12,
                      float a_pos, float a_neg, float* g);
    void BuildRamp(float rate_step, const float* w5, const float* w12, const BlockFormat& format);
};

// The smoothing of one gain row of n values (the forward pass from 1, then the
// backward pass from the forward pass's last value): afterwards the row never
// rises faster than ramp[j] per sample in either direction of time and is
// nowhere above its value before. A ramp value that is infinite or not a number
// puts no limit on the rise at that sample.
void hard_limit_smooth(float* g, const float* ramp, int32_t n);
// The same smoothing of two separate rows at once (the two recursions
// interleaved, each with the operations of hard_limit_smooth).
void hard_limit_smooth_pair(float* g0, float* g1, const float* ramp, int32_t n);

// Raw gains of one channel at the block rate: g[j] = 32,768 / (max(P, 32,768) +
// max(0, -32,768 - M)) with P = a_pos W12[j] x[j], M = a_neg W12[j] x[j].
// Four-lane and lane-by-lane forms, bit-identical.
void hard_limit_gains(const float* x, const float* w12, float a_pos, float a_neg, float* g,
                      int32_t n);
void hard_limit_gains_vec(const float* x, const float* w12, float a_pos, float a_neg, float* g,
                          int32_t n);
