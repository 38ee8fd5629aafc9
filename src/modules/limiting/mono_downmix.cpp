/*
 * Averages a two-channel block in place, up to the length taken in Prepare; until Prepare has run
 * that length is 0 and samples pass unchanged.
 */
#include "modules/limiting/mono_downmix.h"

bool MonoDownmix::Prepare(const BlockSpec& spec, const ModuleServices&) {
    length_ = spec.length;
    return length_ >= 1;
}

void MonoDownmix::Process(StereoBlock& block) {
    if (block.channels() != 2) return;
    const int32_t length = block.length() < length_ ? block.length() : length_;
    float* left = block.channel(0);
    float* right = block.channel(1);
    for (int32_t i = 0; i < length; i++) {
        const float m = 0.5f * (left[i] + right[i]);
        left[i] = m;
        right[i] = m;
    }
}
