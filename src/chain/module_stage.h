// One stage body for every module under the module contract
// (dsp/core/module.h) that runs alone in its stage.
//
// Such a module states its place once, in its row of
// chain/contract_modules.def (type, record, owner, member, mailbox, hooks),
// and its place in the order once, in its stage row in chain/stage_table.cpp:
//
//     module_row<DcRemover>(kEvery, 66, &kDeriveDcRemover)
//     module_row<FmHiss>("Chain_HQ PC FH", kFull, 7, &kDeriveFmHiss)  // with its checkpoint text
//
// The body does the same for every such module: it makes the block's framing
// (BlockSpec) and the module's services from the chain call, prepares the
// module again when the framing changed, hands it the Params record and switch
// the row's derivation published (chain/module_params.h), and runs Process on
// the block view. chain/module_stage_rows.cpp expands every row into its
// traits (ChainModule<M>) and the body's instantiation. A body written by hand
// stays only where a stage does more than run one module.
#pragma once

#include <cstdint>

#include "chain/stage_table.h"

struct ChainCall;
struct DeriveEntry;

// A row's traits (chain/module_stage_body.h, KV_CHAIN_MODULE_ROW).
template <class M>
struct ChainModule;

// What a row's module needs besides the generic body (the hooks column of
// chain/contract_modules.def).
constexpr uint32_t kRowPlain = 0;
constexpr uint32_t kRowEachCopy = 1u << 0;      // also on the second output copy of mode variant 2
constexpr uint32_t kRowBlockOptions = 1u << 1;  // row_block_options(call, params) before SetParams
constexpr uint32_t kRowDifference = 1u << 2;    // the "Difference" listen when row_difference(params)
constexpr uint32_t kRowMeters = 1u << 3;        // ReportMeters in the meter step while switched on

// Bit 0: the module's switch, as its derivation published it.
template <class M>
uint8_t module_gate(const ChainCall& call);

template <class M>
void module_stage(ChainCall& call);

class ChainContext;
class MeterSink;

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

// Every row's body is instantiated in chain/module_stage_rows.cpp.
#define KV_ROW_MODULE(Type, Params, owner, member, box, hooks) \
    class Type;                                                 \
    extern template uint8_t module_gate<Type>(const ChainCall&); \
    extern template void module_stage<Type>(ChainCall&);
#include "chain/contract_modules.def"
