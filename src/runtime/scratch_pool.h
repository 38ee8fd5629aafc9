// Per-thread pool of scratch sample sets.
//
// Every processing thread owns one ScratchPool, made together with the thread
// and never resized. The stages of a block borrow a set with claim_ss and give it
// back with release_ss within the same block, on the owning thread; the block
// analysis borrows six consecutive sets at once as one big buffer with claimbigf
// and releasebigf. Nothing is allocated after creation and the pool has no lock.
// A set's samples are set to -1.0 when it is first claimed, not at creation, so
// that the sets a thread never uses are never written (nor paged in).
// Misuse goes to the assertion handler and processing carries on.
#pragma once

#include <cstdint>

#include "runtime/assert_handler.h"

constexpr int32_t max_ss = 94;                   // number of sets in a pool
constexpr int32_t kScratchSetSamples = 8768;     // two channels of 4,224 samples and 320 to spare
constexpr int32_t kBigBufferSets = 6;            // sets per big buffer
constexpr int32_t kBigBufferSamples = kBigBufferSets * kScratchSetSamples;  // 52,608
constexpr float kBigBufferGuard = 17185.0f;      // 0x4321, kept in the last sample of a held big buffer

struct ScratchSet {
    float samples[kScratchSetSamples];
};
static_assert(sizeof(ScratchSet) == kScratchSetSamples * sizeof(float),
              "sets must lie back to back so that six of them form one big buffer");
static_assert(sizeof(ScratchSet) % 64 == 0, "every set starts on a 64-byte boundary");

struct ScratchPool {
    ScratchSet ss[max_ss];
    int32_t ss_freed[max_ss];      // stack of given-back indices not yet claimed again
    uint8_t ss_inuse[max_ss];      // set while a set is claimed (alone or in a big buffer)
    int32_t ss_last_freed_index;   // top of ss_freed; -1 when the stack is empty
    uint8_t ss_filled[max_ss];     // set once a set's samples were filled with -1.0
};

// A pool from the 64-byte aligned allocator with every stack entry at -1, every
// flag clear and an empty stack; null when the allocation fails. The samples are
// not written here: a set reads -1.0 throughout when it is first handed out.
ScratchPool* create_scratch_pool();
void destroy_scratch_pool(ScratchPool* pool);

// Marks set `index` claimed and returns its samples, filling them with -1.0 the
// first time the set is handed out.
inline float* hand_out_ss(ScratchPool* pool, int32_t index) {
    pool->ss_inuse[index] = 1;
    if (!pool->ss_filled[index]) {
        float* samples = pool->ss[index].samples;
        for (int32_t k = 0; k < kScratchSetSamples; k++) samples[k] = -1.0f;
        pool->ss_filled[index] = 1;
    }
    return pool->ss[index].samples;
}

// Claims one set and returns its samples, or null when all sets are in use. The
// most recently given-back set is reused first; before any set was given back the
// lowest free index is used. The contents are whatever the last user left (-1.0
// throughout for a set never handed out before).
//
// An index on the stack whose flag is set belongs to a held big buffer (a big
// claim only looks at the flags); such an index is dropped from the stack rather
// than handed out a second time. Its set is found again by the flag search once
// the big buffer is released.
inline float* claim_ss(ScratchPool* pool) {
    while (pool->ss_last_freed_index >= 0) {
        const int32_t index = pool->ss_freed[pool->ss_last_freed_index];
        pool->ss_last_freed_index--;
        if (!pool->ss_inuse[index]) return hand_out_ss(pool, index);
    }
    for (int32_t index = 0; index < max_ss; index++) {
        if (!pool->ss_inuse[index]) return hand_out_ss(pool, index);
    }
    assert_check(false, "claim_ss: result != NULL");
    return nullptr;
}

// The label names the caller's use ("incoming_normal", "limited_preemp", ...);
// the pool does not read it.
inline float* claim_ss(ScratchPool* pool, const char* label) {
    (void)label;
    return claim_ss(pool);
}

// Gives a set back. A pointer that is not the start of one of the pool's sets, a
// set that is not claimed and an overfull stack are reported and leave the pool
// as it was.
inline void release_ss(ScratchPool* pool, float* s) {
    // Distance in whole sets, truncated toward zero; computed on addresses so that
    // a foreign pointer is judged without pointer arithmetic outside the pool.
    const intptr_t distance =
        reinterpret_cast<intptr_t>(s) - reinterpret_cast<intptr_t>(pool->ss);
    const intptr_t index = distance / static_cast<intptr_t>(sizeof(ScratchSet));
    if (index < 0 || index >= max_ss || pool->ss[index].samples != s) {
        assert_check(false, "release_ss: index >= 0 && ss[index] == s");
        return;
    }
    if (!pool->ss_inuse[index]) {
        assert_check(false, "release_ss: ss_inuse[index]");
        return;
    }
    pool->ss_inuse[index] = 0;
    pool->ss_last_freed_index++;
    if (pool->ss_last_freed_index >= max_ss) {
        assert_check(false, "release_ss: ss_last_freed_index < max_ss");
        pool->ss_last_freed_index--;
        return;
    }
    pool->ss_freed[pool->ss_last_freed_index] = static_cast<int32_t>(index);
}

// Claims the six sets of group g (sets 6g to 6g+5) as one buffer of 52,608
// samples and puts the guard value into its last sample (sets of the group never
// handed out before read -1.0 elsewhere). A set of the group that
// is already claimed is reported and the group is claimed all the same. Returns
// null (after the report) when the group does not lie inside the pool.
float* claimbigf(ScratchPool* pool, int32_t group);

// Gives group g back. A guard value that was overwritten and sets that were not
// claimed are reported; the sets are not put on the stack.
void releasebigf(ScratchPool* pool, int32_t group);
