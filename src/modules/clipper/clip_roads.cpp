// The two roads of the final clipper. Until the per-channel and the
// two-channel roads are built they pass the block through unchanged.
#include <cstring>

#include "modules/clipper/clip_objects.h"

int32_t ChannelClipper::ProcessChannel(float* spectrum, const float* in, const float* level,
                                       float* out, bool reduced_ceiling) {
    (void)spectrum;
    (void)level;
    (void)reduced_ceiling;
    if (in != out) std::memmove(out, in, static_cast<size_t>(size) * sizeof(float));
    return 0;
}

void Clip2Ch::ProcessStereo(float* spectrum, const float* in, const float* level, float* out,
                            bool reduced_ceiling, NimbrelFeedModule* feed) {
    (void)spectrum;
    (void)level;
    (void)reduced_ceiling;
    feed_module = feed;
    if (in == out) return;
    for (int32_t c = 0; c < 2; c++) {
        std::memmove(out + c * kClipChannelStride, in + c * kClipChannelStride,
                     static_cast<size_t>(size) * sizeof(float));
    }
}
