// Signal snapshot tap.
//
// A tap keeps a copy of the channels of a block in a scratch set borrowed from
// the processing thread's ScratchPool, so that a later point of the chain can
// form gain x copy - block (with gain 1: the part that the steps in between
// removed or added, sign turned) and give the set back.
//
// Blocks and scratch sets hold their channels one after another with a stride
// of 4,224 floats. The block body sets pool, samples and channels every block.
// A tap and its pool belong to one processing thread; nothing is locked and
// nothing is allocated.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "runtime/scratch_pool.h"

class SignalSnapshot : public DspModule {
public:
    static constexpr int32_t kChannelStride = kBlockChannelStride;  // floats per channel in a block or a scratch set

    // No sets held, enabled.
    SignalSnapshot();
    // Gives back every set that the tap still holds.
    ~SignalSnapshot() override;

    // When bit 0 of `capture` and bit 0 of `enabled` are set: claims a set when
    // the tap holds none and copies `samples` floats of each of the first
    // `channels` channels of `block` into it. When the pool has no free set
    // left the claim is reported and nothing is copied.
    static void Capture(SignalSnapshot* tap, const float* block, uint8_t capture);

    // When the tap holds a set: block = gain x copy - block for every copied
    // sample, then the set goes back to the pool. Nothing when the tap is empty.
    static void MixInAndRelease(SignalSnapshot* tap, float* block, float gain);

    float* spare_set = nullptr;   // a second set slot, only released by the destructor
    float* kept_set = nullptr;    // the copy; null when the tap holds nothing
    ScratchPool* pool = nullptr;  // the processing thread's pool
    int32_t samples = 0;          // samples per channel
    int32_t channels = 0;         // channels to copy
    uint8_t enabled = 1;          // bit 0: the tap is in use
};

// The mix-in of one channel, dst[i] = gain x kept[i] - dst[i] as one fused
// multiply-subtract per sample: the generic form and the four-lane form give
// identical results.
void snapshot_mix(float* dst, const float* kept, int32_t count, float gain);
void snapshot_mix_vec(float* dst, const float* kept, int32_t count, float gain);
