// Highs exciter: takes the band of a channel between half the start and half
// the end frequency, upsamples it, makes harmonics with a slew-limiting
// nonlinearity, keeps the harmonics from the start frequency up and adds them
// to the channel with a set strength.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "modules/highs/highs_exciter_settings.h"

// Bins and gain the exciter settles for a block (see Process).
struct HighsExciterPlan {
    int32_t start_bin = 0, end_bin = 0;                // of the start and end frequencies
    int32_t input_ramp_start = 0, input_ramp_end = 0;  // the input band's rise (half the frequencies)
    int32_t output_ramp_start = 0, output_ramp_end = 0;  // the kept harmonics' rise
    float gain = 0.0f;
    int32_t factor = 1;      // oversampling factor 2^r
};
HighsExciterPlan highs_exciter_plan(const HighsExciterSettings& s, int32_t n, float sample_rate);

class HighsExciter : public DspModule {
public:
    static constexpr int32_t kWorkFloats = 16386;  // an upsampled block of 16,384 points and its Nyquist pair

    explicit HighsExciter(const HighsExciterSettings* settings);
    ~HighsExciter() override = default;
    void Reset() override {}  // no state to clear

    // One block in place on `channel_count` channel buffers (4,224 floats
    // apart). The order flag picks the channel order and is toggled, except
    // with swapChannels, where it is left as it was. Orders outside 5 .. 12
    // (or a dry pool) leave the channels unchanged, so the upsampled block
    // never exceeds `work`.
    void Process(const FftBufferPair* buffers, const BlockFormat& info, float* channels, int32_t channel_count,
                 uint8_t* order_flag);

    float sampleRate = 0.0f;
    const HighsExciterSettings* settings;
    HighsExciterPlan plan;
    alignas(64) float work[kWorkFloats];
};
