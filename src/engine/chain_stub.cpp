// The processing chain before its stages exist: the block passes unchanged.
#include "engine/chain_stub.h"

const char kChainFrontText[] = "Chain_HQ_Front";
const char kChainMainText[] = "Chain_HQ";

void Chain_HQ_Front(ChainContext* /*context*/, int32_t /*slot*/, float* /*block*/,
                    std::atomic<const char*>* stage_slot) {
    if (stage_slot) stage_slot->store(kChainFrontText, std::memory_order_release);
}

void Chain_HQ(ChainContext* /*context*/, int32_t /*slot*/, float* /*block*/, float* /*output*/,
              uint8_t* /*output_ready*/, float* /*output2*/, uint8_t* output2_ready,
              std::atomic<const char*>* stage_slot) {
    if (output2_ready) *output2_ready = 0;
    if (stage_slot) stage_slot->store(kChainMainText, std::memory_order_release);
}
