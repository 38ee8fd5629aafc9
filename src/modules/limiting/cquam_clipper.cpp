#include "modules/limiting/cquam_clipper.h"

#include <algorithm>
#include <cmath>

bool CquamClipper::Prepare(const BlockSpec& spec, const ModuleServices&) {
    length_ = spec.length;
    window_ = spec.window;
    return length_ >= 1;
}

void CquamClipper::Process(StereoBlock& block) {
    if (!(params_.on & 1) || block.channels() != 2) return;
    // A factor below 1 (or not a number) counts as 1: the asymmetry only ever
    // allows more than full scale, never less.
    const float up = std::isfinite(params_.upper) ? std::max(params_.upper, 1.0f) : 1.0f;
    const float down = std::isfinite(params_.lower) ? std::max(params_.lower, 1.0f) : 1.0f;
    // The side with the larger allowance is the envelope's crest; the other
    // side is the one where the carrier is cut off.
    const float sign = down > up ? -1.0f : 1.0f;
    const float m_high = kFullScale * (sign > 0.0f ? up : 1.0f);
    const float m_low = -kFullScale * (sign > 0.0f ? 1.0f : down);
    const int32_t length = std::min(block.length(), length_);
    float* left = block.channel(0);
    float* right = block.channel(1);
    // The block holds the programme under the input window; the region, which
    // holds 0 and is convex, is scaled by the window as well, so that the
    // blocks' overlap-add stays inside it.
    const float* window = window_;
    for (int32_t i = 0; i < length; i++) {
        const float w = window ? window[i] : 1.0f;
        const float l = left[i], r = right[i];
        const float m0 = 0.5f * (l + r);
        const float s0 = 0.5f * (l - r);
        const float m = std::clamp(m0, w * m_low, w * m_high);
        const float room = std::min(w * kFullScale, std::max(0.0f, w * kFullScale + sign * m));
        const float s = std::clamp(s0, -room, room);
        // Only a sample outside the region is written, so that programme
        // inside passes bit for bit.
        if (m != m0 || s != s0) {
            left[i] = m + s;
            right[i] = m - s;
        }
    }
}
