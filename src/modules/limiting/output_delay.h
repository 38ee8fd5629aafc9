// The output delay of the first alternative-edge output: the processed block
// delayed by a whole number of samples (up to about 23.7 s at 44.1 kHz).
//
// Each channel has a delay line (DelayLine4M): a ring of kOutputDelayRing
// floats and a tail of the block's overlap in its work buffer; the first
// line's counter is where the next block starts writing, its positions the
// hop of the last block. A block is overlap-added into the ring (the previous block's tail
// over the overlap, the rest weighted as the block analysis says) and read
// back `delay` samples earlier under the output window. The weights are four
// windows of the block analysis that each block brings in its services
// (ModuleServices::windows): the overlap-add input weight (22), the output
// window (4), the fade window (5) and the tail weight (12); a block without
// them uses ones. One module, shared by the processing threads, which reach it
// in block order.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "dsp/core/module_resets.h"

constexpr int32_t kOutputDelayRing = 1 << 20;      // floats of one channel's ring
constexpr int32_t kOutputDelayMax = 1044480;       // longest delay in samples

// d = (int)(|seconds| x rate), clamped to 0 .. kOutputDelayMax.
int32_t output_delay_samples(float seconds, float rate);

struct OutputDelayParams {
    float seconds = 0.0f;   // |value| is used
};

class OutputDelay final : public Module<OutputDelayParams> {
public:
    // Numbers of the block analysis's windows that the delay weighs with.
    static constexpr int32_t kWindowIn = 22;
    static constexpr int32_t kWindowOut = 4;
    static constexpr int32_t kWindowRing = 5;
    static constexpr int32_t kWindowTail = 12;
    // Both delay lines, zeroed (pages are not touched until used).
    OutputDelay();
    ~OutputDelay() override;
    OutputDelay(const OutputDelay&) = delete;
    OutputDelay& operator=(const OutputDelay&) = delete;

    bool ok() const { return lines_[0] && lines_[1]; }

    // Takes the rate and the hop; false for an incomplete module or a framing
    // whose block does not fit a channel buffer.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // The delay in samples at the prepared rate.
    void SetParams(const Params& params) override;
    void Process(StereoBlock& block) override;
    // Both lines reset: empty rings and tails, counter 0, positions -1.
    void Reset() override;

    int32_t delay() const { return delay_; }
    const DelayLine4M* line(int32_t c) const { return lines_[c]; }

private:
    DelayLine4M* lines_[2] = {nullptr, nullptr};
    Params params_;
    float rate_ = 0.0f;
    int32_t length_ = 0;
    int32_t overlap_ = 0;
    int32_t delay_ = 0;
    bool used_ = false;   // the lines hold samples since the last Reset
};
