// Overshoot rings of the final clipper's spectral shaping.
//
// Two steps of the spectral shaping keep a released peak envelope from block
// to block: the bass clip (its clip corrections) and the overshoot watch (how
// far the sub-bass still exceeds the clip envelope). Each writes one value per
// group of eight samples through four peak-hold curves into a ring of 19,200
// samples and reads it back a set delay later.
//
// The ring objects of a channel are shared by the stages that process that
// channel (the chain allocates them zeroed, kClipBufferBytes each), so they are
// plain data: an all-zero object is a cleared one. They are only touched inside
// the block-ordered section of the stage hand-off.
//
// Ring writes are circular: a segment that meets the end of the ring goes on
// at position 0. (Writing the segment a second time from position 0 would put
// values where the circular delayed read does not expect them.)
#pragma once

#include <cstdint>

struct ClipBufferRecord;

constexpr int32_t kRingLength = 19200;       // samples in one ring
constexpr int32_t kRingGroupValues = 560;    // room for N/8 group values (N <= 4,096 uses 512)
constexpr int32_t kRingClearedGroups = 528;  // group values and partials cleared by a reset
constexpr int32_t kRingHistory = 32;         // sub-bass RMS values of the rise test
constexpr int32_t kRingGroup = 8;            // samples per group value

struct OvershootRing {
    float group_values[kRingGroupValues];  // one value per group of 8 samples of the current block
    float partials[kRingGroupValues];      // accumulated group values for the next block (accumulate mode)
    float ring[kRingLength];               // released envelope per sample, circular
    int32_t write_pos;                     // next write position, 0 .. 19,199; reset 0
    float hold[4];                         // the four peak-hold states after the hop of the last block; reset 0
};

struct OvershootRings {
    OvershootRing watch_ring;       // ring of the overshoot watch
    OvershootRing bass_ring;        // ring of the bass clip
    float history[kRingHistory];    // sub-bass RMS of the last 32 blocks that ran the watch; reset 0
    int32_t history_pos;            // entry of `history` written next, 0 .. 31; reset 0
};

// The chain hands zeroed blocks of this many bytes to the stages as ring objects.
constexpr int32_t kOvershootRingsBytes = 162880;
static_assert(sizeof(OvershootRings) <= kOvershootRingsBytes, "ring objects must fit the chain's blocks");

// Clears what a reset of the owning channel clears: per ring the write
// position, the four hold states, the first 528 group values and partials and
// the whole ring; then the history and its position. Null is ignored.
void clear_overshoot_rings(OvershootRings* rings);

// Per-block geometry and settings the ring steps need.
struct RingBlock {
    int32_t n = 0;              // block length N (<= 4,096, a multiple of 8)
    int32_t hop = 0;            // new samples of this block (<= N)
    int32_t ring_rewind = 0;    // samples each ring's write position steps back at block start
    bool accumulate = false;    // group values of the overlap accumulate from block to block
    float sample_rate = 0.0f;   // Hz
    float response_speed = 5.0f;  // bass_clipping_delay_response_speed (Hz)
    float delay_seconds = 0.04f;  // bass_clipping_delay
};

// Delay of the ring read in samples: int(rate x delay). The rings take part
// only when it is above 1.
int32_t ring_delay_samples(const RingBlock& block);

// Fills ring.group_values (and ring.partials in accumulate mode) from one
// magnitude per sample `m` (N floats) and the block's weights.
// overlap_weight, chunk_weight, env_buf and group_out_weight are N floats each.
void ring_group_values(OvershootRing& ring, const RingBlock& block, const float* m,
                       const float* overlap_weight, const float* chunk_weight, const float* env_buf,
                       const float* group_out_weight);

// The release writer: steps write_pos back by ring_rewind, then writes the hop
// groups (storing the hold states after them) and, when hop < N, the overlap
// groups, each group value through the four peak-hold curves into eight ring
// entries. Writes wrap circularly.
void ring_release_write(OvershootRing& ring, const RingBlock& block);

// Envelope value that sample i of the block reads after the block's write:
// ring[(write_pos - N - min(delay, 19,199) + i) mod 19,200].
float ring_delayed_read(const OvershootRing& ring, const RingBlock& block, int32_t delay, int32_t i);

// Stores the sub-bass RMS `hv` in history[history_pos], runs the rise test and
// moves history_pos on. n = 4,096 / N entries per window (at most 15 each, so
// that both windows and the skipped entry fit the 32 entries for N <= 256);
// cur = 1 + the n newest entries, prev = 1 + the n entries after one skipped
// entry. True when cur > 1.125 x prev.
bool ring_rise_test(OvershootRings& rings, int32_t n_block, float hv);
