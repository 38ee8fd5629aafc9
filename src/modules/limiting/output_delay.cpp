/*
 * Overlap-adds each block into a ring per channel and, in the same loop, replaces it with what the
 * ring held a whole number of samples earlier. Prepare must succeed first, since it fixes the
 * length, overlap and delay. Both channels share one write position that carries over between
 * blocks, so they must arrive in order.
 */
#include "modules/limiting/output_delay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The ring size is a power of two, so the mask also wraps negative indices: 10 - 100 = -90 becomes
// 1,048,486.
constexpr int32_t kRingMask = kOutputDelayRing - 1;
static_assert(sizeof(DelayLine4M::delay_buffer) == sizeof(float) * kOutputDelayRing, "one ring per line");
static_assert(sizeof(DelayLine4M::work_buffer) >= sizeof(float) * kBlockChannelStride, "a tail per line");

inline float at(const float* w, int32_t i) { return w ? w[i] : 1.0f; }

}  // namespace

// The range is checked before the cast, because converting an oversized double is undefined. At
// 44,100 Hz, -0.5 s gives 22,050 samples and 30 s is capped; a NaN product gives 0.
int32_t output_delay_samples(float seconds, float rate) {
    const double d = std::fabs(static_cast<double>(seconds)) * static_cast<double>(rate);
    if (!(d >= 0.0)) return 0;
    if (d >= kOutputDelayMax) return kOutputDelayMax;
    return static_cast<int32_t>(d);
}

OutputDelay::OutputDelay() {
    lines_[0] = new DelayLine4M();  // null on a failed allocation (ok() says so)
    lines_[1] = new DelayLine4M();
}

OutputDelay::~OutputDelay() {
    delete lines_[0];
    delete lines_[1];
}

bool OutputDelay::Prepare(const BlockSpec& spec, const ModuleServices&) {
    rate_ = spec.rate;
    length_ = spec.length;
    overlap_ = spec.overlap;
    // Parameters set before the rate was known gave a delay of 0, so it is worked out again.
    delay_ = output_delay_samples(params_.seconds, rate_);
    return ok() && length_ >= 1 && length_ <= kBlockChannelStride && overlap_ >= 0 && overlap_ <= length_;
}

void OutputDelay::SetParams(const Params& params) {
    params_ = params;
    delay_ = output_delay_samples(params_.seconds, rate_);
}

void OutputDelay::Reset() {
    for (DelayLine4M* line : lines_) {
        if (!line) continue;
        if (used_) {
            line->Reset();
        } else {
            // Never written since the last clear: the buffers are zero already
            // (and the pages of a fresh line stay untouched).
            line->counter = 0;
            line->read_position = -1;
            line->write_position = -1;
        }
    }
    used_ = false;
}

void OutputDelay::Process(StereoBlock& block) {
    const int32_t length = length_;
    const int32_t overlap = overlap_;
    if (block.length() != length) return;
    const int32_t channels = std::clamp(block.channels(), 1, 2);
    const int32_t delay = delay_;
    const int32_t h = length - overlap;
    const bool high_overlap = 2 * overlap > length;
    const float* const* windows = block.services().windows;
    const float* w_in = windows ? windows[kWindowIn] : nullptr;
    const float* w_out = windows ? windows[kWindowOut] : nullptr;
    const float* w_ring = windows ? windows[kWindowRing] : nullptr;
    const float* w_tail = windows ? windows[kWindowTail] : nullptr;
    used_ = true;
    DelayLine4M* first = lines_[0];
    first->read_position = h;
    first->write_position = h;
    const int32_t start = first->counter & kRingMask;
    for (int32_t c = 0; c < channels; c++) {
        float* ring = lines_[c]->delay_buffer;
        float* tail = lines_[c]->work_buffer;
        float* x = block.channel(c);
        int32_t p = start;
        if (high_overlap) {
            // With length 8 and overlap 6 the hop is 2: samples 0 to 5 add tail[2..7], while 6 and
            // 7 start from zero. The tail keeps the sum without the ring window, since the next
            // block adds to it.
            const int32_t m = std::min(std::max(overlap, h), length);
            for (int32_t i = 0; i < length; i++) {
                // tail[h + i] is read before tail[i] is written: h + i >= i.
                const float a = (i < m && h + i < length ? tail[h + i] : 0.0f) + at(w_in, i) * x[i];
                tail[i] = a;
                ring[p] = at(w_ring, i) * a;
                // Reading after the write lets a delay of 0 return the sample just stored.
                x[i] = ring[(p - delay) & kRingMask] * at(w_out, i);
                p = (p + 1) & kRingMask;
            }
        } else {
            // The overlap is at most the hop here, so old tail values are read before being
            // overwritten: length 8 and overlap 2 read tail[6..7], then refill tail[2..7].
            for (int32_t i = 0; i < length; i++) {
                if (i < overlap) {
                    ring[p] = tail[h + i] + at(w_in, i) * x[i];
                } else {
                    tail[i] = at(w_in, i) * x[i];
                    ring[p] = at(w_tail, i) * x[i];
                }
                x[i] = ring[(p - delay) & kRingMask] * at(w_out, i);
                p = (p + 1) & kRingMask;
            }
        }
    }
    // Advancing by the hop makes the next block rewrite the last overlap positions with the
    // completed sum.
    first->counter = (start + h) & kRingMask;
}
