/*
 * Delays one channel of a stereo block by writing it to a ring and reading it back a fixed number
 * of samples behind the write point. A delayed block writes its whole length but moves the next
 * start by the hop only, so the following block overwrites the overlapped end with the cross-faded
 * sum. The tail buffer carries that faded end between calls. Prepare has to supply rate and
 * overlap before Process can work out a delay.
 */
#include "modules/stereo/fake_stereo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int32_t kRingMask = FakeStereo::kRingLength - 1;

// The block analysis's weight tables the ring uses.
constexpr int32_t kCrossFadeWeight = 5;   // overlapping ends add up to 1
constexpr int32_t kBlockWeight = 8;       // the block after the overlap
constexpr int32_t kOutputWeight = 4;      // the block body's input window
constexpr int32_t kHalfOverlapWeight = 22;  // the ring weight when the overlap exceeds half a block

}  // namespace

bool FakeStereo::Prepare(const BlockSpec& spec, const ModuleServices&) {
    rate_ = spec.rate;
    overlap_ = spec.overlap;
    return spec.length >= 1 && spec.length <= kBlockChannelStride;
}

void FakeStereo::Reset() {
    std::memset(ring_, 0, sizeof ring_);
    std::memset(tail_, 0, sizeof tail_);
    write_position_ = 0;
    tail_hop_ = -1;
}

// Truncates, so 0.005 s at 44,100 Hz (about 220.5) gives 220. The tests come before the cast
// because converting not a number or a too large double to an integer is undefined.
int32_t FakeStereo::DelaySamples(float delay_seconds, float rate) {
    const double samples = std::fabs(static_cast<double>(delay_seconds)) * static_cast<double>(rate);
    if (std::isnan(samples)) return 0;
    if (samples >= static_cast<double>(kMaxDelay)) return kMaxDelay;
    return static_cast<int32_t>(samples);  // 12,287 and below as they are
}

void FakeStereo::Process(StereoBlock& block) {
    if (block.channels() < 2) return;
    const float* const* windows = block.services().windows;
    if (!windows) return;
    const float* wx = windows[kCrossFadeWeight];
    const float* wb = windows[kBlockWeight];
    const float* wo = windows[kOutputWeight];
    const float* wr = windows[kHalfOverlapWeight];
    if (!wx || !wb || !wo || !wr) return;
    const int32_t d = DelaySamples(params_.delay, rate_);
    if (d == 0) return;
    const int32_t n = block.length();
    const int32_t o = std::clamp(overlap_, 0, n);
    const int32_t h = n - o;
    if (n <= 0 || n > kBlockChannelStride) return;
    // Tail samples are found by adding the hop to the index, so after a hop change the old ones
    // would be mixed in at the wrong places.
    if (h != tail_hop_) {
        tail_hop_ = h;
        std::memset(tail_, 0, sizeof(float) * n);
    }
    float* x = block.channel(params_.delay > 0.0f ? 1 : 0);
    const int32_t start = write_position_ & kRingMask;
    int32_t pos = start;
    if (2 * o <= n) {
        for (int32_t i = 0; i < n; i++) {
            if (i < o) {
                ring_[pos] = x[i] * wx[i] + tail_[h + i];
            } else {
                tail_[i] = x[i] * wx[i];
                ring_[pos] = x[i] * wb[i];
            }
            x[i] = ring_[(pos - d) & kRingMask] * wo[i];
            pos = (pos + 1) & kRingMask;
        }
    } else {
        const int32_t m = std::max(o, h);
        for (int32_t i = 0; i < n; i++) {
            float v = x[i] * wx[i];
            if (i < m && h + i < kBlockChannelStride) v += tail_[h + i];
            // h + i is never below i, so the old tail value is read before this store can replace
            // it.
            tail_[i] = v;
            ring_[pos] = wr[i] * v;
            x[i] = ring_[(pos - d) & kRingMask] * wo[i];
            pos = (pos + 1) & kRingMask;
        }
    }
    write_position_ = (start + h) & kRingMask;
}
