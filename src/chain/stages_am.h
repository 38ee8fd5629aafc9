// The AM transmitter's steps around the final clippers (and the flags of the
// transmitter outputs, chain/derive.h), under the module
// contract (chain/module_stage.h), on the block and, in variant 2, on
// `output`:
//   AM pre-emphasis   the NRSC curve, after the AM downmix and before the
//                     Simple Clipper and the output stages
//   C-QUAM bound      the AM stereo modulation limits, after the Advanced
//                     Clipper, the hard limiter and the offset removal
//   AM de-emphasis    back to flat, unless the output stays pre-emphasised
// Their rows are in chain/contract_modules.def.
#pragma once

#include <cstdint>

#include "chain/module_stage.h"

struct DeriveEntry;
extern const DeriveEntry kDeriveAmPreemphasis;
extern const DeriveEntry kDeriveAmDeemphasis;
extern const DeriveEntry kDeriveCquamClipper;
