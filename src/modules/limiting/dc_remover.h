// DC remover after the Advanced Clipper.
//
// Clipping an asymmetric waveform leaves an offset: the clipper takes more off
// one polarity than off the other. With the switch on, each block's offset is
// taken off each channel, after the clipper and the output limiter. A block
// holds the programme times the block body's input window b, so the block's
// offset is D = sum(x) / sum(b), and what comes off is D b: the part of the
// block that a constant D would have been. The blocks overlap and reach the
// output through overlap-add windows whose products with b sum to one, so the
// output loses a moving average of itself over about one block: the offset and
// the lowest frequencies (a few hertz at the usual block sizes). Taking the
// offset off may move a clipped peak past the ceiling by as much as the offset
// was - the reason the page says it reduces quality. No state between blocks.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/limiting/dc_remover_settings.h"

class DcRemover final : public Module<DcRemoverSettings> {
public:
    // Takes the window b of the framing (null: a flat window); false for a
    // framing without samples.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // Takes the offset off each channel of the block (as long as the framing).
    // Nothing for a window that sums to zero.
    void Process(StereoBlock& block) override;
    void Reset() override {}

private:
    Params params_;
    const float* window_ = nullptr;
    int32_t length_ = 0;
};
