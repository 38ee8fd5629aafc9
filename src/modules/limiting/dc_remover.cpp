#include "modules/limiting/dc_remover.h"

namespace {

// Takes the offset off each of `channel_count` channel buffers of `length`
// samples, kBlockChannelStride apart. The window's values may be rebuilt under
// the same framing (the block analysis's variant), so its sum is taken with
// each block.
void remove_offset(float* channels, int32_t channel_count, int32_t length, const float* window) {
    double weight = 0.0;
    for (int32_t i = 0; i < length; i++) weight += window ? window[i] : 1.0f;
    if (!(weight > 0.0)) return;
    for (int32_t c = 0; c < channel_count; c++) {
        float* x = channels + c * kBlockChannelStride;
        double sum = 0.0;
        for (int32_t i = 0; i < length; i++) sum += x[i];
        const float offset = static_cast<float>(sum / weight);
        if (offset == 0.0f || offset != offset) continue;
        for (int32_t i = 0; i < length; i++) x[i] -= offset * (window ? window[i] : 1.0f);
    }
}

}  // namespace

bool DcRemover::Prepare(const BlockSpec& spec, const ModuleServices&) {
    window_ = spec.window;
    length_ = spec.length;
    return length_ >= 1;
}

void DcRemover::Process(StereoBlock& block) {
    const int32_t length = block.length() < length_ ? block.length() : length_;
    if (length < 1) return;
    remove_offset(block.channel(0), block.channels(), length, window_);
}
