/*
 * Runs a sample-by-sample gain computer over interleaved pairs, with a detector that overlap-adds
 * windowed input across blocks. Prepare sizes the buffers and must succeed first, since
 * max_frames_ of 0 makes Process return at once. Overlapped frames come round again in the next
 * block, so ProcessPairs saves gain and hold at frame n - o and starts the next block from there,
 * not from the block's end.
 */
#include "modules/dynamics/singleband_agc.h"

#include <algorithm>
#include <cmath>

namespace {

inline float window_weight(const float* w, int32_t i) { return w ? w[i] : 1.0f; }

}  // namespace

bool SinglebandAgc::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (spec.length < 1 || spec.length > kBlockChannelStride) return false;
    max_frames_ = spec.length;
    overlap_ = std::clamp(spec.overlap, 0, spec.length);
    // Strictly more than half: with a length of 1024, an overlap of 512 is false and 600 is true.
    half_overlapped_ = 2 * spec.overlap > spec.length;
    history_.assign(2 * static_cast<size_t>(max_frames_), 0.0f);
    pairs_.assign(2 * static_cast<size_t>(max_frames_), 0.0f);
    return true;
}

void SinglebandAgc::Reset() {
    for (int32_t e = 0; e < 2; e++) {
        gain_[e] = saved_gain_[e] = 1.0f;
        hold_[e] = saved_hold_[e] = 0.0f;
    }
    // The index is advanced before use, so starting at the last entry makes the first sample
    // update entry 0.
    ring_index_ = params_.ring_length - 1;
    std::fill(history_.begin(), history_.end(), 0.0f);
}

void SinglebandAgc::Process(StereoBlock& block) {
    const int32_t n = std::min(block.length(), max_frames_);
    if (n < 1) return;
    const float* const* windows = block.services().windows;
    block.ToPairs(pairs_.data(), n);
    ProcessPairs(pairs_.data(), n, windows ? windows[5] : nullptr, windows ? windows[8] : nullptr,
                 windows ? windows[22] : nullptr);
    block.FromPairs(pairs_.data(), n);
    const float gain = Gain();
    for (int32_t ch = 0; ch < 2; ch++) meter_.Note(ch, gain, -1.0f, 1.0f);
}

void SinglebandAgc::ProcessPairs(float* x, int32_t n, const float* w5, const float* w8, const float* w22) {
    n = std::clamp(n, 0, max_frames_);
    const SinglebandAgcSettings& st = params_.gain;
    const int32_t o = std::min(overlap_, n);
    const int32_t ring = params_.ring_length == 1 ? 1 : 2;
    const int32_t e1 = ring == 2 ? 1 : 0;
    for (int32_t e = 0; e < 2; e++) {
        gain_[e] = saved_gain_[e];
        hold_[e] = saved_hold_[e];
    }
    // Brings the index back in range when the ring has shrunk between blocks, as from 2 entries to
    // 1.
    if (ring_index_ >= ring || ring_index_ < 0) ring_index_ = ring - 1;

    const float lmax = static_cast<float>(st.ceiling);
    const float s = std::sqrt(std::max(st.detector_offset + 1.0f, 0.0f));
    const float cterm = st.detector_offset * lmax;
    const float a = st.attack_speed;
    const float u = st.release_speed;
    const float two_u = 2.0f * u;
    float* h = history_.data();
    float* g = gain_;
    float* hd = hold_;
    int32_t e = ring_index_;
    const int32_t in_place_end = std::max(o, n - o);
    const int32_t fade_end = std::min(n, o);

    // One gain step. Above the ceiling the gain moves by the fraction a toward lmax / mag: gain
    // 1.5 at level 32767 with no offset becomes about 1.49973. An attack also clears the hold,
    // which then climbs by 2u per update and scales the release, so at u = 0.004095 full release
    // speed returns after about 122 updates. An attack stopped by min_gain leaves the hold alone.
    auto update = [&](int32_t entry, float level) {
        float gv = g[entry];
        float hv = hd[entry];
        const float mag = level + cterm;
        if (gv * mag > lmax) {
            gv = a * lmax / mag + (1.0f - a) * gv;
            if (gv < st.min_gain)
                gv = st.min_gain;
            else
                hv = 0.0f;
        }
        hv = std::min(hv + two_u, 1.0f);
        const float uh = u * hv;
        gv = (1.0f - uh) * gv + uh * st.max_volume;
        g[entry] = gv;
        hd[entry] = hv;
    };

    for (int32_t i = 0; i < n; i++) {
        float v[2];
        for (int32_t ch = 0; ch < 2; ch++) {
            const float xi = x[2 * i + ch];
            if (half_overlapped_) {
                float hv = window_weight(w5, i) * xi;
                // The read index n - o + i is never behind the write index i, so it still finds
                // the previous block's value. The sum is stored again, which carries a frame's
                // share over more than one block.
                if (i < in_place_end && n - o + i < n) hv += h[2 * (n - o + i) + ch];
                h[2 * i + ch] = hv;
                v[ch] = window_weight(w22, i) * hv;
            } else if (i < fade_end) {
                v[ch] = window_weight(w5, i) * xi + h[2 * (n - o + i) + ch];
            } else {
                v[ch] = window_weight(w8, i) * xi;
                h[2 * i + ch] = window_weight(w5, i) * xi;
            }
        }
        // From index 1, a ring of 2 gives left entry 0 and right entry 1. In a ring of 1 both
        // samples drive entry 0 in turn, and the left is scaled before the right is measured.
        e = (e + 1) % ring;
        update(e, std::fabs(v[0]));
        x[2 * i] *= s * g[0];
        e = (e + 1) % ring;
        update(e, std::fabs(v[1]));
        x[2 * i + 1] *= s * g[e1];
        if (i == n - o) {
            for (int32_t k = 0; k < 2; k++) {
                saved_gain_[k] = g[k];
                saved_hold_[k] = hd[k];
            }
        }
    }
    // A block without a hop boundary inside (no overlap) continues from its end.
    if (o == 0) {
        for (int32_t k = 0; k < 2; k++) {
            saved_gain_[k] = g[k];
            saved_hold_[k] = hd[k];
        }
    }
    // Taken from the block's end, unlike gain and hold: each frame advances it twice, which lands
    // on the same entry for either ring size.
    ring_index_ = e;
}
