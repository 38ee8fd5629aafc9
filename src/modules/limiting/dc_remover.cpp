#include "modules/limiting/dc_remover.h"

#include <algorithm>

void DcRemover::Process(float* channels, int32_t channel_count, int32_t length, const float* window) {
    if (!channels || length < 1) return;
    channel_count = std::clamp(channel_count, 1, 2);
    double weight = 0.0;
    for (int32_t i = 0; i < length; i++) weight += window ? window[i] : 1.0f;
    if (!(weight > 0.0)) return;
    for (int32_t c = 0; c < channel_count; c++) {
        float* x = channels + c * kChannelStride;
        double sum = 0.0;
        for (int32_t i = 0; i < length; i++) sum += x[i];
        const float offset = static_cast<float>(sum / weight);
        if (offset == 0.0f || offset != offset) continue;
        for (int32_t i = 0; i < length; i++) x[i] -= offset * (window ? window[i] : 1.0f);
    }
}
