// Wideband delayed stereo enhancer.
//
// Adds to the side signal a delayed, band-limited copy of itself and limits
// the result: a per-sample gain keeps the enhanced width below a threshold,
// switches the effect off for programme that is already very wide or nearly
// mono, and lets punchy passages through with less enhancement. Works in
// place on the block's two channel buffers (the right one 4,224 floats after
// the left), once per block; the state lives across blocks.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "modules/stereo/sd_block_framing.h"
#include "modules/stereo/stereo_delay_settings.h"

struct BlockFormat;

// Detector state of the stereo delay (reset values in the initialisers).
struct StereoDelayDetector {
    float mid_peak = 1.0f;
    float side_peak = 1.0f;
    float fast_mid_peak = 1.0f;
    float fast_side_peak = 1.0f;
    float attenuation = 1.0f;
    float wide_switch = 1.0f;
    float narrow_ratio = 2.0f;
    float speedup_accumulator = 0.0f;
    float punch_detection = 1.0f;
    float mid_peak_detector = 1.0f;
    float side_volume = 1.0f;
    float mid_volume = 1.0f;
    float previous_mid_volume = 1.0f;
    float previous_side_volume = 1.0f;
    float mid_contrast = 1.0f;
    float side_contrast = 1.0f;
    float punch_factor = 1.0f;
};

class StereoDelay : public DspModule {
public:
    static constexpr int32_t kChannelStride = 4224;
    static constexpr int32_t kRingLength = 16384;
    static constexpr int32_t kMaxDelay = kRingLength - 1;
    static constexpr int32_t kMaxCount = 4096;
    static constexpr int32_t kRateSteps = 201;

    // Clears the side tail, the ring and both overlap buffers, ring position
    // 0, table key -1.0, then Reset.
    explicit StereoDelay(StereoDelaySettings* settings_record);
    ~StereoDelay() override;

    // Base reset, detector state and displays to their reset values. The
    // ring, tails, overlap buffers, ring position and table key stay.
    void Reset() override;

    // The block process: `channels` is the left buffer, the right one follows
    // kChannelStride floats later. A block the module cannot frame, or a
    // missing scratch set, leaves the channels unchanged.
    static void Process(StereoDelay* module, const FftBufferPair* buffers, const BlockFormat& block,
                        float* channels);
    // The same with an explicit framing.
    void ProcessFramed(const SdBlockFraming& framing, float* channels);

    // D in samples for `rate`: |delay| x rate / 1000 truncated, at most 16,383.
    static int32_t DelaySamples(float delay_ms, float rate);
    // Look-ahead in samples: rounded, then up to a multiple of 8.
    static int32_t LookaheadSamples(float lookahead_ms, float rate);

    float reduction_display;
    float width_in_display;
    float width_out_display;
    // The level meters' view of the three display values (input width,
    // output width, reduction), written with them.
    std::atomic<float> meter_values[3] = {1.0f, 1.0f, 1.0f};
    float side_tail[kChannelStride];
    float ring_buffer[kRingLength];
    float mid_overlap[kMaxCount];
    float side_overlap[kMaxCount];
    int32_t ring_position;
    StereoDelayDetector detector;
    float release_table[kRateSteps];
    float attack_table[kRateSteps];
    float switch_table[kRateSteps];
    float table_key[3];
    StereoDelaySettings* settings;

private:
    void BandLimit(float* x, int32_t count, int32_t log2, float rate, float* work) const;
    void UpdateRateTables();
};
