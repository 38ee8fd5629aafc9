// De-emphasis of the streaming outputs ("Reduce brightness").
//
// Each of its two steps is a first-order de-emphasis with the step's time
// constant tau: gain 1 / sqrt(1 + (2 pi f tau)^2), -3 dB at 1 / (2 pi tau)
// (6.4 kHz at 25 us), zero phase. A step runs while it is on and its time is
// above zero. The responses are designed per FFT bin by the emphasis filters
// of dsp/filters (a custom time constant, de-emphasis direction) and the chain
// applies them inside the block's FFT, as it does for its other emphasis
// passes. One module per processing thread: the designs are cached and redone
// only when the time, the rate or the block size changes.
#pragma once

#include <cstdint>

#include "dsp/filters/emphasis_filter.h"
#include "dsp/filters/emphasis_settings.h"
#include "modules/limiting/stream_deemphasis_settings.h"

class StreamDeemphasis {
public:
    StreamDeemphasis();
    ~StreamDeemphasis();
    StreamDeemphasis(const StreamDeemphasis&) = delete;
    StreamDeemphasis& operator=(const StreamDeemphasis&) = delete;

    bool ok() const { return filters_[0] && filters_[1]; }

    // Whether step k runs with the current settings.
    bool StepOn(int32_t k) const;

    // Step k's filter with its time constant written (null when the step is
    // off or the module is incomplete). The caller designs and applies it.
    EmphasisFilter* Step(int32_t k);

    StreamDeemphasisSettings settings;

private:
    EmphasisSettings* emphasis_ = nullptr;  // no FM emphasis: only the custom time acts
    EmphasisFilter* filters_[2] = {nullptr, nullptr};
};
