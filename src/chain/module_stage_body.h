// The body of chain/module_stage.h, for the file that places a module in the
// chain (its ChainModule specialisation) and instantiates the body:
//
//     template uint8_t module_gate<DcRemover>(const ChainCall&);
//     template void module_stage<DcRemover>(ChainCall&);
#pragma once

#include <type_traits>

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

// The module of a row: the processing thread's own (a ProcessingChain member)
// or the one the threads share (a ChainContext member, kept in block order by
// the rows' hand-offs).
template <class M>
M* row_module(M* ProcessingChain::*member, const ChainCall& c) {
    return c.chain->*member;
}
template <class M>
M* row_module(M* ChainContext::*member, const ChainCall& c) {
    return c.context->*member;
}

// Whether the row's module is one the processing threads share.
template <class M>
constexpr bool row_module_is_shared(M* ProcessingChain::*) {
    return false;
}
template <class M>
constexpr bool row_module_is_shared(M* ChainContext::*) {
    return true;
}

// A module under the contract run by a stage body written by hand (one that
// runs more than this module): prepared for the block's framing (without the
// thread's window when the threads share it), handed `params` and run on the
// block in place (or on `samples`, a copy of the block the body keeps apart).
// False when the block cannot be processed here or the module refused the
// framing.
template <class M>
bool run_module_on_block(ChainCall& c, M& module, const typename M::Params& params, bool shared,
                         float* samples = nullptr) {
    BlockSpec spec;
    if (!chain_block_spec(c, &spec)) return false;
    if (shared) spec.window = nullptr;
    const ModuleServices services = chain_services(c);
    if (!module.PrepareFor(spec, services)) return false;
    module.SetParams(params);
    StereoBlock block(samples ? samples : c.block, c.channels, c.length, c.order, &services);
    module.M::Process(block);
    c.order = block.order();
    return true;
}

// A module of the wide planes (WideBlock) run by a stage body written by hand:
// prepared for `spec` (an oversampled framing, without a thread's window: the
// block brings it), handed `params` and run on `block` in place with the
// services the block brings. False when the module refused the framing.
template <class M>
bool run_module_on_wide_block(M& module, const BlockSpec& spec, const typename M::Params& params, WideBlock& block) {
    if (!module.PrepareFor(spec, block.services())) return false;
    module.SetParams(params);
    module.M::Process(block);
    return true;
}

template <class M>
uint8_t module_gate(const ChainCall& c) {
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    return boxes ? (boxes->*ChainModule<M>::kParams).On() : 0;
}

template <class M>
void module_stage(ChainCall& c) {
    using Row = ChainModule<M>;
    ProcessingChain* p = c.chain;
    M* module = row_module(Row::kMember, c);
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    BlockSpec spec;
    if (!module || !boxes || !chain_block_spec(c, &spec)) return;
    // Each processing thread's framing has a window of its own: a module the
    // threads share is prepared without one (so the framing it is prepared
    // for is the same whichever thread runs the block, and it never keeps a
    // pointer into another thread's memory) and takes the tables the block
    // brings in its services.
    if constexpr (row_module_is_shared(Row::kMember)) spec.window = nullptr;
    const ModuleServices services = chain_services(c);
    if (!module->PrepareFor(spec, services)) return;
    typename M::Params params = (boxes->*Row::kParams).Take();
    // Options that what the earlier stages did with this block decides.
    if constexpr (requires { Row::BlockOptions(c, params); }) Row::BlockOptions(c, params);
    module->SetParams(params);
    auto run = [&](float* x) {
        StereoBlock block(x, c.channels, c.length, c.order, &services);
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

template <class M>
void module_meters(const ChainContext& context, MeterSink& sink) {
    using Row = ChainModule<M>;
    static_assert(std::is_same_v<std::remove_cv_t<decltype(Row::kMember)>, M* ChainContext::*>,
                  "the meter step reads modules the processing threads share");
    const ModuleParamsBoxes* boxes = context.module_params.get();
    const M* module = context.*Row::kMember;
    if (module && boxes && ((boxes->*Row::kParams).On() & 1)) module->ReportMeters(sink);
}
