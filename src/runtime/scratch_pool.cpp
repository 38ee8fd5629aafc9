#include "runtime/scratch_pool.h"

#include "runtime/aligned_alloc.h"

ScratchPool* create_scratch_pool() {
    auto* pool = static_cast<ScratchPool*>(
        aligned_malloc(static_cast<int32_t>(sizeof(ScratchPool)), 64, "ScratchPool"));
    if (pool == nullptr) return nullptr;
    for (int32_t i = 0; i < max_ss; i++) {
        pool->ss_freed[i] = -1;
        pool->ss_inuse[i] = 0;
        pool->ss_filled[i] = 0;
    }
    pool->ss_last_freed_index = -1;
    return pool;
}

void destroy_scratch_pool(ScratchPool* pool) { aligned_free(pool); }

// The group's six sets as one float buffer (taken from the address of the first
// set, not from its sample array, because the buffer spans six sets).
static float* group_buffer(ScratchPool* pool, int32_t first) {
    return reinterpret_cast<float*>(&pool->ss[first]);
}

static bool group_inside_pool(int32_t group) {
    // Only the three fixed groups (sets 0-5, 6-11, 12-17) form big buffers.
    return group >= 0 && group < 3;
}

float* claimbigf(ScratchPool* pool, int32_t group) {
    if (!group_inside_pool(group)) {
        assert_check(false, "claimbigf: hard claiming out of pool size.");
        return nullptr;
    }
    const int32_t first = group * kBigBufferSets;
    for (int32_t i = first; i < first + kBigBufferSets; i++) {
        assert_check(pool->ss_inuse[i] == 0, "claimbigf: in use!");
        hand_out_ss(pool, i);
    }
    float* buffer = group_buffer(pool, first);
    buffer[kBigBufferSamples - 1] = kBigBufferGuard;
    return buffer;
}

void releasebigf(ScratchPool* pool, int32_t group) {
    // The range is checked before the guard is read, so that a wrong group never
    // reads outside the pool.
    if (!group_inside_pool(group)) {
        assert_check(false, "releasebigf: hard releasing out of pool size.");
        return;
    }
    // A last set never handed out holds no guard (and its memory was never
    // written, so it is not read).
    const int32_t first = group * kBigBufferSets;
    const float* buffer = group_buffer(pool, first);
    const bool guard_kept =
        pool->ss_filled[first + kBigBufferSets - 1] && buffer[kBigBufferSamples - 1] == kBigBufferGuard;
    assert_check(guard_kept, "releasebigf: Data corrupted (0x4321)");
    for (int32_t i = first; i < first + kBigBufferSets; i++) {
        assert_check(pool->ss_inuse[i] != 0, "releasebigf: not in use!");
        pool->ss_inuse[i] = 0;
    }
}
