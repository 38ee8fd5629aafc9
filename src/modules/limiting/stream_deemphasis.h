// De-emphasis of the streaming outputs ("Reduce brightness").
//
// Each of its two steps is a first-order de-emphasis with the step's time
// constant tau: gain 1 / sqrt(1 + (2 pi f tau)^2), -3 dB at 1 / (2 pi tau)
// (6.4 kHz at 25 us), zero phase. A step runs while it is on and its time is
// above zero. The responses are designed per FFT bin by the emphasis filters
// of dsp/filters (a custom time constant, de-emphasis direction) when the
// framing or a time changes, and applied inside the block's FFT, one channel
// after the other, the spectrum and FFT work areas taken from the processing
// thread's scratch pool. One module per processing thread.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "dsp/filters/emphasis_filter.h"
#include "dsp/filters/emphasis_settings.h"
#include "modules/limiting/stream_deemphasis_settings.h"

class StreamDeemphasis final : public Module<StreamDeemphasisSettings> {
public:
    static constexpr int32_t kSteps = 2;

    StreamDeemphasis();
    ~StreamDeemphasis() override;
    StreamDeemphasis(const StreamDeemphasis&) = delete;
    StreamDeemphasis& operator=(const StreamDeemphasis&) = delete;

    bool ok() const { return filters_[0] && filters_[1]; }

    // Takes the framing and the FFT buffers, and designs the steps that are
    // on; false for an incomplete module or no FFT buffers. The scratch pool
    // comes with each block.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // Takes the steps' switches and times; a step whose time changed is
    // designed again.
    void SetParams(const Params& params) override;
    // Each step that runs, on each channel of the block.
    void Process(StereoBlock& block) override;
    void Reset() override {}

    // Whether step k runs with the current settings.
    bool StepOn(int32_t k) const;
    // Step k's filter as designed for the framing (null when the step does
    // not run or its design was refused).
    const EmphasisFilter* Step(int32_t k) const;

private:
    void Design();

    Params params_;
    float rate_ = 0.0f;
    int32_t log2_size_ = 0;
    bool prepared_ = false;
    bool designed_[kSteps] = {false, false};
    EmphasisSettings* emphasis_ = nullptr;  // no FM emphasis: only the custom time acts
    EmphasisFilter* filters_[kSteps] = {nullptr, nullptr};
};
