// Mono downmix before the final clippers ("AM mono output").
//
// Both channels of a two-channel block become their mean, so that the
// clippers and the limiter work on the mono programme the AM transmitter
// sends. A one-channel block is left as it is. No state between blocks.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/limiting/mono_downmix_settings.h"

class MonoDownmix final : public Module<MonoDownmixSettings> {
public:
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    void Process(StereoBlock& block) override;
    void Reset() override {}

private:
    Params params_;
    int32_t length_ = 0;
};
