/*
 * Copies a block into a borrowed scratch set and later replaces the block by the scaled copy minus
 * the block. Capture fills the set and MixInAndRelease uses it up, so kept_set being non-null is
 * the state that links the two. The destructor returns whatever is still held.
 */
#include "dsp/analysis/signal_snapshot.h"

#include <cmath>
#include <cstring>

#include "runtime/simd4.h"

SignalSnapshot::SignalSnapshot() = default;

SignalSnapshot::~SignalSnapshot() {
    if (pool == nullptr) return;
    if (kept_set != nullptr) release_ss(pool, kept_set);
    if (spare_set != nullptr) release_ss(pool, spare_set);
    kept_set = nullptr;
    spare_set = nullptr;
}

void SignalSnapshot::Capture(SignalSnapshot* tap, const float* block, uint8_t capture) {
    if (!(capture & 1) || !(tap->enabled & 1)) return;
    // A set still held from an earlier capture is reused, and its copy is overwritten.
    if (tap->kept_set == nullptr) {
        // An exhausted pool is reported by the claim; the tap then stays empty
        // and the following mix-in does nothing.
        tap->kept_set = claim_ss(tap->pool, "SignalSnapshot");
        if (tap->kept_set == nullptr) return;
    }
    const size_t bytes = static_cast<size_t>(tap->samples > 0 ? tap->samples : 0) * sizeof(float);
    for (int32_t c = 0; c < tap->channels; c++) {
        std::memmove(tap->kept_set + c * kChannelStride, block + c * kChannelStride, bytes);
    }
}

void SignalSnapshot::MixInAndRelease(SignalSnapshot* tap, float* block, float gain) {
    // Only the held set is tested, not `enabled`: a tap switched off after its capture still mixes
    // once and returns the set.
    if (tap->kept_set == nullptr) return;
    const bool vec = optimised_path();
    for (int32_t c = 0; c < tap->channels; c++) {
        float* dst = block + c * kChannelStride;
        const float* kept = tap->kept_set + c * kChannelStride;
        if (vec) {
            snapshot_mix_vec(dst, kept, tap->samples, gain);
        } else {
            snapshot_mix(dst, kept, tap->samples, gain);
        }
    }
    release_ss(tap->pool, tap->kept_set);
    // Cleared so that neither a second mix-in nor the destructor releases the set again.
    tap->kept_set = nullptr;
}

void snapshot_mix(float* dst, const float* kept, int32_t count, float gain) {
    for (int32_t i = 0; i < count; i++) dst[i] = std::fma(gain, kept[i], -dst[i]);
}

void snapshot_mix_vec(float* dst, const float* kept, int32_t count, float gain) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        float k[4];
        float d[4];
        std::memcpy(k, kept + i, sizeof k);
        std::memcpy(d, dst + i, sizeof d);
        d[0] = std::fma(gain, k[0], -d[0]);
        d[1] = std::fma(gain, k[1], -d[1]);
        d[2] = std::fma(gain, k[2], -d[2]);
        d[3] = std::fma(gain, k[3], -d[3]);
        std::memcpy(dst + i, d, sizeof d);
    }
    // The remaining zero to three samples: with a count of 10 the lanes handle 0 to 7 and this
    // loop 8 and 9.
    for (; i < count; i++) dst[i] = std::fma(gain, kept[i], -dst[i]);
}
