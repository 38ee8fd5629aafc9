// One stage body for every module under the module contract
// (dsp/core/module.h).
//
// A stage row that runs one module names the module type, its hear level and
// its derivation:
//
//     module_row<DcRemover>(kEvery, 66, &kDeriveDcRemover)
//     module_row<FmHiss>("Chain_HQ PC FH", kFull, 7, &kDeriveFmHiss)  // with its checkpoint text
//
// and the body does the same for every such module: it makes the block's
// framing (BlockSpec) and the module's services from the chain call, prepares
// the module again when the framing changed, hands it the Params record and
// switch the row's derivation published (chain/module_params.h), and runs
// Process on the block view. The module's place in the chain is a
// ChainModule<M> specialisation next to its derivation:
//
//     template <> struct ChainModule<DcRemover> {
//         static constexpr auto kMember = &ProcessingChain::dc_remover;  // the thread's module
//                                          // (a ChainContext member: one the threads share,
//                                          // prepared without the thread's window; the block
//                                          // brings the thread's tables in its services)
//         static constexpr auto kParams = &ModuleParamsBoxes::dc_remover; // its mailbox
//         static constexpr bool kEachOutputCopy = true;  // also `output` in mode variant 2
//     };
//
// (optionally `static uint8_t Difference(const Params&)`: the row's
// "Difference" listen, the block captured before and mixed back after; and
// `static void BlockOptions(const ChainCall&, Params&)`: the options of a
// module that follow what the earlier stages did with the block, set in the
// block's copy of the record before SetParams), and
// that file instantiates the body (chain/module_stage_body.h). A body written
// by hand stays only where a stage does more than run one module.
#pragma once

#include <cstdint>

#include "chain/stage_table.h"

struct ChainCall;
struct DeriveEntry;

template <class M>
struct ChainModule;

// Bit 0: the module's switch, as its derivation published it.
template <class M>
uint8_t module_gate(const ChainCall& call);

template <class M>
void module_stage(ChainCall& call);

class ChainContext;
class MeterSink;

// The meters of a row's module (one the processing threads share) while its
// switch is on.
template <class M>
void module_meters(const ChainContext& context, MeterSink& sink);

// The meters of every module under the contract that keeps meters and whose
// switch is on, into `sink` (the engine's meter step).
void report_module_meters(const ChainContext& context, MeterSink& sink);

template <class M>
constexpr StageRow module_row(const char* text, StagePass pass, int8_t hear_level, const DeriveEntry* derive) {
    return StageRow{text, pass, {}, &module_gate<M>, hear_level, &module_stage<M>, derive, {}};
}
// The same for a row without a checkpoint text of its own.
template <class M>
constexpr StageRow module_row(StagePass pass, int8_t hear_level, const DeriveEntry* derive) {
    return module_row<M>(nullptr, pass, hear_level, derive);
}
