// The body of chain/module_stage.h, for chain/module_stage_rows.cpp (which
// expands every row of chain/contract_modules.def through
// KV_CHAIN_MODULE_ROW), and the calls with which a stage body written by hand
// runs a module under the contract.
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

// Where a row's module and mailbox live: the owner column of
// chain/contract_modules.def. A module the processing threads share is a
// ChainContext member, one per thread a ProcessingChain member (kept in block
// order by the rows' hand-offs); the mailboxes are the context's.
template <class Owner>
struct RowPlace;
template <>
struct RowPlace<ProcessingChain> {
    static constexpr bool kShared = false;
    static ProcessingChain* Of(const ChainCall& c) { return c.chain; }
    static const ModuleParamsBoxes* Boxes(const ChainContext& x) { return x.module_params.get(); }
};
template <>
struct RowPlace<ChainContext> {
    static constexpr bool kShared = true;
    static ChainContext* Of(const ChainCall& c) { return c.context; }
    static const ChainContext* Of(const ChainContext& x) { return &x; }
    static const ModuleParamsBoxes* Boxes(const ChainContext& x) { return x.module_params.get(); }
};

// A module under the contract run by a stage body written by hand (one that
// runs more than this module): prepared for the block's framing (without the
// thread's window when the threads share it), handed `params` and run on the
// block in place. False when the block cannot be processed here or the module
// refused the framing.
// With `services` of the body's choosing (other FFT buffers of the
// processing thread than the chain's first pair), on `x`: the block or a copy
// of it laid out as the block.
template <class M>
bool run_module_on_block(ChainCall& c, M& module, const typename M::Params& params, bool shared,
                         const ModuleServices& services, float* x) {
    BlockSpec spec;
    if (!chain_block_spec(c, &spec)) return false;
    if (shared) spec.window = nullptr;
    if (!module.PrepareFor(spec, services)) return false;
    module.SetParams(params);
    StereoBlock block(x, c.channels, c.length, c.order, &services);
    module.M::Process(block);
    c.order = block.order();
    return true;
}
template <class M>
bool run_module_on_block(ChainCall& c, M& module, const typename M::Params& params, bool shared) {
    return run_module_on_block(c, module, params, shared, chain_services(c), c.block);
}
// On `samples`, another buffer of the block's framing (an output copy); null:
// the block itself.
template <class M>
bool run_module_on_block(ChainCall& c, M& module, const typename M::Params& params, bool shared, float* samples) {
    return run_module_on_block(c, module, params, shared, chain_services(c), samples ? samples : c.block);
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
    const auto* box = ChainModule<M>::Box(*c.context);
    return box ? box->On() : 0;
}

template <class M>
void module_stage(ChainCall& c) {
    using Row = ChainModule<M>;
    ProcessingChain* p = c.chain;
    M* module = Row::Module(c);
    const auto* box = Row::Box(*c.context);
    BlockSpec spec;
    if (!module || !box || !chain_block_spec(c, &spec)) return;
    // Each processing thread's framing has a window of its own: a module the
    // threads share is prepared without one (so the framing it is prepared
    // for is the same whichever thread runs the block, and it never keeps a
    // pointer into another thread's memory) and takes the tables the block
    // brings in its services.
    if constexpr (Row::kShared) spec.window = nullptr;
    const ModuleServices services = chain_services(c);
    if (!module->PrepareFor(spec, services)) return;
    typename M::Params params = box->Take();
    // Options that what the earlier stages did with this block decides.
    if constexpr ((Row::kHooks & kRowBlockOptions) != 0) row_block_options(c, params);
    module->SetParams(params);
    auto run = [&](float* x) {
        StereoBlock block(x, c.channels, c.length, c.order, &services);
        if constexpr ((Row::kHooks & kRowDifference) != 0) {
            SignalSnapshot::Capture(p->snapshot, x, row_difference(params));
            module->M::Process(block);
            SignalSnapshot::MixInAndRelease(p->snapshot, x, 1.0f);
        } else {
            module->M::Process(block);
        }
        c.order = block.order();
    };
    run(c.block);
    if constexpr ((Row::kHooks & kRowEachCopy) != 0)
        if (c.plan.variant == 2 && c.output) run(c.output);
}

// The meters of a row's module (one the processing threads share) while its
// switch is on; nothing for a row without meters.
template <class M>
void module_meters(const ChainContext& context, MeterSink& sink) {
    using Row = ChainModule<M>;
    if constexpr ((Row::kHooks & kRowMeters) != 0) {
        static_assert(Row::kShared, "the meter step reads modules the processing threads share");
        const auto* box = Row::Box(context);
        const M* module = Row::SharedModule(context);
        if (module && box && (box->On() & 1)) module->ReportMeters(sink);
    }
}

// A row of chain/contract_modules.def: its traits and its body's
// instantiation. The hooks a row names are defined beside its derivation.
#define KV_CHAIN_MODULE_ROW(Type, ParamsType, owner, member, box, hooks)                                     \
    void row_block_options(const ChainCall&, ParamsType&);                                                    \
    uint8_t row_difference(const ParamsType&);                                                                \
    template <>                                                                                               \
    struct ChainModule<Type> {                                                                                \
        using Place = RowPlace<owner>;                                                                        \
        static constexpr bool kShared = Place::kShared;                                                       \
        static constexpr uint32_t kHooks = (hooks);                                                           \
        static_assert(std::is_same_v<Type::Params, ParamsType>, "the row's record is the module's Params");  \
        static Type* Module(const ChainCall& c) { return Place::Of(c)->member; }                              \
        template <class P = Place>                                                                            \
        static const Type* SharedModule(const ChainContext& x) {                                              \
            return P::Of(x)->member;                                                                          \
        }                                                                                                     \
        static const ParamsMailbox<ParamsType>* Box(const ChainContext& x) {                                  \
            const auto* boxes = Place::Boxes(x);                                                              \
            return boxes ? &boxes->box : nullptr;                                                             \
        }                                                                                                     \
    };                                                                                                        \
    template uint8_t module_gate<Type>(const ChainCall&);                                                     \
    template void module_stage<Type>(ChainCall&);
