// Every row of chain/contract_modules.def: its traits, its body's
// instantiation, and the meter step over the rows that keep meters.
#include "chain/module_stage_body.h"

#define KV_CONTRACT_CLASS_HEADERS
#include "chain/contract_modules.def"
#undef KV_CONTRACT_CLASS_HEADERS

#define KV_ROW_MODULE KV_CHAIN_MODULE_ROW
#include "chain/contract_modules.def"

void report_module_meters(const ChainContext& context, MeterSink& sink) {
#define KV_ROW_MODULE(Type, Params, owner, member, box, hooks) module_meters<Type>(context, sink);
#include "chain/contract_modules.def"
}
