/*
 * Reduces a block to one value per eight samples, runs those through four decaying peak holds into
 * a circular ring, and reads that envelope back later. Within a block, ring_group_values comes
 * before ring_release_write, which consumes group_values and moves write_pos; ring_delayed_read
 * then counts back from the moved position. Group values, partials, hold states and write_pos
 * carry over, so blocks have to run in order. The rise test keeps a separate history.
 */
#include "modules/clipper/clip_rings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The remainder takes the sign of the dividend, so -696 stays -696 and needs one ring length added
// to become 18504.
inline int32_t wrap(int64_t pos) {
    int64_t p = pos % kRingLength;
    if (p < 0) p += kRingLength;
    return static_cast<int32_t>(p);
}

void clear_ring(OvershootRing& r) {
    r.write_pos = 0;
    for (float& h : r.hold) h = 0.0f;
    std::memset(r.group_values, 0, kRingClearedGroups * sizeof(float));
    std::memset(r.partials, 0, kRingClearedGroups * sizeof(float));
    std::memset(r.ring, 0, sizeof(r.ring));
}

// A stored hold state outside (-4e27, 4e27), NaN included, restarts from 0.
inline float sane_hold(float h) {
    if (!(h > -4e27f && h < 4e27f)) return 0.0f;
    return std::max(h, -3.9e27f);
}

}  // namespace

void clear_overshoot_rings(OvershootRings* rings) {
    if (!rings) return;
    clear_ring(rings->watch_ring);
    clear_ring(rings->bass_ring);
    std::memset(rings->history, 0, sizeof(rings->history));
    rings->history_pos = 0;
}

int32_t ring_delay_samples(const RingBlock& block) {
    // The product is rounded in float before widening: 48000 x 0.04f gives 1920, whereas a double
    // product would fall just below and truncate to 1919.
    const double d = static_cast<double>(block.sample_rate * block.delay_seconds);
    if (!(d > 0.0)) return 0;
    return static_cast<int32_t>(std::min(d, 1e9));
}

void ring_group_values(OvershootRing& ring, const RingBlock& block, const float* m,
                       const float* overlap_weight, const float* chunk_weight, const float* env_buf,
                       const float* group_out_weight) {
    const int32_t n = block.n;
    const int32_t groups = std::min(n / kRingGroup, kRingGroupValues);
    const int32_t hop_groups = std::min(block.hop / kRingGroup, groups);
    const int32_t shift = groups - hop_groups;  // the previous block's group g + shift overlaps group g
    if (block.accumulate) {
        const int32_t first_range = std::max(hop_groups, shift);
        for (int32_t g = 0; g < groups; g++) {
            // Sample 4 of the eight stands for the whole group; the other seven are not read.
            const int32_t s = kRingGroup * g + 4;
            float v = m[s] * overlap_weight[s];
            // Only groups the previous block left behind are carried over.
            if (g < first_range && g + shift < groups) v += ring.partials[g + shift];
            // Stored before the output weight, so the sum carried into the next block is not
            // weighted twice.
            ring.partials[g] = v;
            ring.group_values[g] = group_out_weight[s] * ring.partials[g];
        }
        return;
    }
    if (block.hop > 7) {
        const int32_t base = n - block.hop;
        // Entry g + shift still holds the previous block's value, because ascending g overwrites
        // it only later. With N 4096 and hop 2048, groups 0 to 255 read entries 256 to 511.
        for (int32_t g = 0; g < hop_groups; g++) {
            const int32_t s = kRingGroup * g + 4;
            ring.group_values[g] = m[s] * overlap_weight[s] +
                                   ring.group_values[g + shift] * env_buf[base + s] * overlap_weight[base + s];
        }
    }
    // Has to follow the loop above, which reads old values from these entries.
    for (int32_t g = hop_groups; g < groups; g++) {
        const int32_t s = kRingGroup * g + 4;
        ring.group_values[g] = m[s] * chunk_weight[s];
    }
}

void ring_release_write(OvershootRing& ring, const RingBlock& block) {
    const int32_t n = block.n;
    const int32_t groups = std::min(n / kRingGroup, kRingGroupValues);
    const int32_t hop = std::min(std::max(block.hop, 0), n);
    const int32_t hop_groups = hop / kRingGroup;
    const double p = 2.0 * block.response_speed / block.sample_rate;
    const float d1 = static_cast<float>(std::pow(std::pow(2.0, -16.0), p));
    const float d2 = static_cast<float>(std::pow(std::pow(2.0, -8.0), p));
    const float d3 = static_cast<float>(std::pow(1.0 / 16.0, p));
    const float d4 = static_cast<float>(std::pow(0.25, p));
    float h1 = sane_hold(ring.hold[0]);
    float h2 = sane_hold(ring.hold[1]);
    float h3 = sane_hold(ring.hold[2]);
    float h4 = sane_hold(ring.hold[3]);

    int32_t pos = wrap(static_cast<int64_t>(ring.write_pos) - block.ring_rewind);
    auto write_group = [&](int32_t g, int32_t at) {
        const float v = ring.group_values[g];
        h1 = std::max(v, d1 * h1);
        h2 = std::max(v, d2 * h2);
        h3 = std::max(v, d3 * h3);
        h4 = std::max(v, d4 * h4);
        // After a lone peak of 1 followed by silence the slowest curve rules first, starting at
        // 1.19. All four cross at 1 once p times the groups passed reaches 0.125, and from there
        // the fastest rules.
        const float e = std::min(std::min(4.0f * h1, 2.0f * h2), std::min(1.4142135f * h3, 1.1892071f * h4));
        for (int32_t j = 0; j < kRingGroup; j++) ring.ring[wrap(static_cast<int64_t>(at) + j)] = e;
    };
    for (int32_t g = 0; g < hop_groups; g++) write_group(g, wrap(static_cast<int64_t>(pos) + kRingGroup * g));
    pos = wrap(static_cast<int64_t>(pos) + hop);
    // Saved before the overlap groups, whose decay must not count when the next block resumes from
    // the end of the hop.
    ring.hold[0] = h1;
    ring.hold[1] = h2;
    ring.hold[2] = h3;
    ring.hold[3] = h4;
    if (hop < n) {
        for (int32_t g = hop_groups; g < groups; g++) {
            write_group(g, wrap(static_cast<int64_t>(pos) + kRingGroup * (g - hop_groups)));
        }
        pos = wrap(static_cast<int64_t>(pos) + (n - hop));
    }
    ring.write_pos = pos;
}

float ring_delayed_read(const OvershootRing& ring, const RingBlock& block, int32_t delay, int32_t i) {
    const int64_t d = std::min(delay, kRingLength - 1);
    return ring.ring[wrap(static_cast<int64_t>(ring.write_pos) - block.n - d + i)];
}

bool ring_rise_test(OvershootRings& rings, int32_t n_block, float hv) {
    const int32_t pos = ((rings.history_pos % kRingHistory) + kRingHistory) % kRingHistory;
    rings.history[pos] = hv;
    // Both windows and the skipped entry must fit the 32 entries: at most 15 each.
    const int32_t n = std::clamp(n_block > 0 ? 4096 / n_block : 1, 1, 15);
    // Starting both sums at 1 keeps near-silence from passing: over an all-zero past, the n newest
    // values must add up to more than 0.125.
    float cur = 1.0f;
    float prev = 1.0f;
    for (int32_t k = 0; k < n; k++) cur += rings.history[(pos - k + 2 * kRingHistory) % kRingHistory];
    for (int32_t k = n + 1; k <= 2 * n; k++) prev += rings.history[(pos - k + 2 * kRingHistory) % kRingHistory];
    rings.history_pos = (pos + 1) % kRingHistory;
    return cur > 1.125f * prev;
}
