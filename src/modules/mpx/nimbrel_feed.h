// The module that feeds the multiplex signal to the codec stream output, in
// its least form: its switches and the link to the output holder.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

class NimbrelOutput;

class NimbrelFeedModule : public DspModule {
public:
    // The module over the block-memory pair `am` (may be null).
    explicit NimbrelFeedModule(const FftBufferPair* am);

    uint8_t feed = 0;
    uint8_t mono_sum = 0;
    uint8_t mono_cancel = 0;
    NimbrelOutput* output = nullptr;  // linked by the build (not owned)
};
