// The body of chain/module_stage.h, for the file that places a module in the
// chain (its ChainModule specialisation) and instantiates the body:
//
//     template uint8_t module_gate<DcRemover>(const ChainCall&);
//     template void module_stage<DcRemover>(ChainCall&);
#pragma once

#include "chain/chain_hq.h"
#include "chain/module_params.h"
#include "chain/module_stage.h"
#include "chain/processing_chain.h"
#include "dsp/analysis/signal_snapshot.h"
#include "dsp/core/module.h"

// The block's framing as the modules under the contract see it; false when
// the block cannot be processed here (no framing, or one outside the chain's
// block sizes).
bool chain_block_spec(const ChainCall& call, BlockSpec* spec);
// The processing thread's services for a module of its chain.
ModuleServices chain_services(const ChainCall& call);

template <class M>
uint8_t module_gate(const ChainCall& c) {
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    return boxes ? (boxes->*ChainModule<M>::kParams).On() : 0;
}

template <class M>
void module_stage(ChainCall& c) {
    using Row = ChainModule<M>;
    ProcessingChain* p = c.chain;
    M* module = p->*Row::kMember;
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    BlockSpec spec;
    if (!module || !boxes || !chain_block_spec(c, &spec)) return;
    if (!module->PrepareFor(spec, chain_services(c))) return;
    const typename M::Params params = (boxes->*Row::kParams).Take();
    module->SetParams(params);
    auto run = [&](float* x) {
        StereoBlock block(x, c.channels, c.length, c.order);
        if constexpr (requires { Row::Difference(params); }) {
            SignalSnapshot::Capture(p->snapshot, x, Row::Difference(params));
            module->M::Process(block);
            SignalSnapshot::MixInAndRelease(p->snapshot, x, 1.0f);
        } else {
            module->M::Process(block);
        }
        c.order = block.order();
    };
    run(c.block);
    if (Row::kEachOutputCopy && c.plan.variant == 2 && c.output) run(c.output);
}
