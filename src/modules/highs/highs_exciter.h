// Highs exciter: takes the band of a channel between half the start and half
// the end frequency, upsamples it, makes harmonics with a slew-limiting
// nonlinearity, keeps the harmonics from the start frequency up and adds them
// to the channel with a set strength.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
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

class HighsExciter final : public Module<HighsExciterSettings> {
public:
    static constexpr int32_t kWorkFloats = 16386;  // an upsampled block of 16,384 points and its Nyquist pair

    HighsExciter();

    // Takes the FFT size and the rate; false for sizes outside 2^5 .. 2^12,
    // so that the upsampled block never exceeds `work`.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override;
    // One block in place on its one or two channels, with the block's scratch
    // pool and FFT work area. The block's channel order picks which channel
    // goes first and is flipped, except with swapChannels, where it stays.
    // Without a scratch pool or an FFT set-up the block passes unchanged.
    void Process(StereoBlock& block) override;
    void Reset() override {}  // no state between blocks

    const HighsExciterPlan& plan() const { return plan_; }
    // The rate of the framing it is prepared for (0 before).
    float rate() const { return rate_; }

private:
    Params params_;
    int32_t order_ = 12;  // log2 of the FFT size N
    float rate_ = 0.0f;
    HighsExciterPlan plan_;
    alignas(64) float work_[kWorkFloats];
};
