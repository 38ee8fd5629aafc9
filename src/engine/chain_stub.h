// The processing chain as it stands before its stages exist.
//
// ChainContext here is the least record the block body needs: the stage
// hand-off of the processing threads, the channel count of the block in hand
// and the byte that says whether the intermediate format's second overlap
// differs from the processing format's. The chain-context issue replaces it by
// the full context with its module set, switch record and per-thread chains.
//
// Chain_HQ_Front and Chain_HQ have their final signatures and leave the block
// as it is: every stage is absent, so the block passes unchanged and neither
// output buffer is filled (both ready flags stay clear, and the block body takes
// the block buffer itself as both output streams).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/stage_handoff.h"

class ChainContext {
public:
    ChainContext() = default;
    ChainContext(const ChainContext&) = delete;
    ChainContext& operator=(const ChainContext&) = delete;

    uint8_t overlap_differs = 0;   // the context's first byte (set by the block body)
    int32_t channel_count = 2;     // written by the block body for every block
    // Stand-ins of the switch record's composite-output switches (multiplex
    // output, second output), copied into each block.
    uint8_t mpx_output = 0;
    uint8_t second_output = 0;
    StageHandOff hand_off;
};

// Checkpoint texts stored into the thread's current-activity slot.
extern const char kChainFrontText[];  // "Chain_HQ_Front"
extern const char kChainMainText[];   // "Chain_HQ"

// The front repair chain: block channels 4,224 floats apart, processed in place.
void Chain_HQ_Front(ChainContext* context, int32_t slot, float* block, std::atomic<const char*>* stage_slot);

// The main chain. `output_ready` is left as it is and `output2_ready` is cleared
// at entry; each is set once its buffer holds the block.
void Chain_HQ(ChainContext* context, int32_t slot, float* block, float* output, uint8_t* output_ready,
              float* output2, uint8_t* output2_ready, std::atomic<const char*>* stage_slot);
