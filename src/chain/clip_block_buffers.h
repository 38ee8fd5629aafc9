// The per-sample arrays that the final clipper's stages read from a block's
// buffer record (ClipBufferRecord): the clip envelope, the overlap, chunk,
// auxiliary and ring-group output weights, the difference limiter's level gain
// and the two-channel clipper's own envelope.
//
// One set per processing chain (two blocks in flight never share it), built
// once with the chain at the largest block size, so no block allocates. The
// chain clips against a flat envelope: every envelope value is 1.0, the
// ceiling itself (the clipper scales it by its own clip level), every weight is
// 1.0 and the level gain is 1.0: the difference limiter reads value / 8,192 on
// samples at four times the rate, which carry a quarter of the level, so the
// pair is measured in units of full scale (32,768), as its ceilings are
// written. FC and the output stages hand `record` to every
// Clip2ChStage::Process call through ClipBlock::buffers.
#pragma once

#include <cstdint>

#include "modules/clipper/clip_objects.h"

class ClipBlockBuffers {
public:
    static constexpr float kUnityLevelGain = 1.0f;

    ClipBlockBuffers();
    ClipBlockBuffers(const ClipBlockBuffers&) = delete;
    ClipBlockBuffers& operator=(const ClipBlockBuffers&) = delete;

    // The record for a block (any length up to kClipMaxBlock).
    ClipBufferRecord* Record() { return &record; }

    ClipBufferRecord record;
    alignas(64) float envelope[kClipMaxBlock];
    alignas(64) float own_envelope[kClipMaxBlock];
    alignas(64) float unit_weight[kClipMaxBlock];
    alignas(64) float level_gain[kClipMaxBlock];
};

inline ClipBlockBuffers::ClipBlockBuffers() {
    for (int32_t i = 0; i < kClipMaxBlock; i++) {
        envelope[i] = 1.0f;
        own_envelope[i] = 1.0f;
        unit_weight[i] = 1.0f;
        level_gain[i] = kUnityLevelGain;
    }
    record.env_buf = envelope;
    record.overlap_weight = unit_weight;
    record.level_gain = level_gain;
    record.chunk_weight = unit_weight;
    record.env_own = own_envelope;
    record.aux_weight = unit_weight;
    record.group_out_weight = unit_weight;
}
