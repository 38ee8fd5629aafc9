#include "modules/limiting/dc_remover.h"

bool DcRemover::Prepare(const BlockSpec& spec, const ModuleServices&) {
    window_ = spec.window;
    length_ = spec.length;
    return length_ >= 1;
}

void DcRemover::Process(StereoBlock& block) {
    const int32_t length = block.length() < length_ ? block.length() : length_;
    // A local copy: the stores into the block could otherwise alias the member.
    const float* const window = window_;
    if (length < 1) return;
    // The window's values may be rebuilt under the same framing (the block
    // analysis's variant), so its sum is taken with each block.
    double weight = 0.0;
    for (int32_t i = 0; i < length; i++) weight += window ? window[i] : 1.0f;
    if (!(weight > 0.0)) return;
    for (int32_t c = 0; c < block.channels(); c++) {
        float* x = block.channel(c);
        double sum = 0.0;
        for (int32_t i = 0; i < length; i++) sum += x[i];
        const float offset = static_cast<float>(sum / weight);
        if (offset == 0.0f || offset != offset) continue;
        for (int32_t i = 0; i < length; i++) x[i] -= offset * (window ? window[i] : 1.0f);
    }
}
