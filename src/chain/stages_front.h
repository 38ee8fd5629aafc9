// Bodies and switches of the front repair chain (ANAL FM DE, PN, DC, DQ, PN2, DL, FH, NG ETC).
//
// Every body tests the module pointers it uses: a module that is absent skips
// its step and the block passes that step unchanged. Steps with their own
// switch or hear level inside a body test them with chain_step_runs.
#pragma once

#include <cstdint>

#include "chain/module_stage.h"

struct ChainCall;
struct BlockFormat;
class VoiceDetection;

// ---- Switches (bit 0 of the returned byte) ----

// The Dehummer's place: 1 (after the Declipper) when the block switches'
// dehummer-position flag or the repair page's place setting
// (`pnr_after_declipper`) says so, else 0 (before it).
uint8_t dehummer_after_declipper(const ChainCall& call);
// PN: the dehummer switch with the Dehummer before the Declipper.
uint8_t dehum_before_switch(const ChainCall& call);
// PN2: the dehummer switch with the Dehummer after the Declipper.
uint8_t dehum_after_switch(const ChainCall& call);

// ---- Bodies ----

// ANAL FM DE: de-emphasis of the input (FM analysis switch, emphasis type >= 0)
// and the voice detection (its enable setting); the block's voice value.
void front_analysis(ChainCall& call);
// PN and PN2: the dehummer, limited against the block as it came in when the
// context has its post-dehum clip stage.
void dehum_stage(ChainCall& call);
// DC (the declipper), DQ (the dequantizer), FH (the FM hiss removal) and NG
// ETC (the noise gate) run under the module contract: their rows in
// chain/contract_modules.def.
// DL: the delossifier's spectral pass and the spectral-hole filler. Passes
// hand-off stage 8 itself on every path (the hole filler passes 9).
void delossifier_stage(ChainCall& call);
// The options the declipper's and the dequantizer's rows hand their blocks.
struct DeclipperParams;
struct DequantizerParams;
void row_block_options(const ChainCall& call, DeclipperParams& params);
void row_block_options(const ChainCall& call, DequantizerParams& params);

// ---- The computations of the chain's own steps (exposed for the tests) ----

// The voice detection of one block: the continuous input rebuilt from the
// block (framing of `format`, window 5 of its analyzer; null: ones), then every
// complete 2,048-sample frame (hop 512). Returns the module's voice value after
// the last frame (the previous value when no frame was complete).
float voice_detection_block(VoiceDetection* vd, const BlockFormat& format, const float* block, int32_t channels,
                            uint8_t order);

// The smoothing constants of the band tracking at rate fs: 0.9^k, 0.99^k and
// 0.99875^k with k = 44,100 / fs.
struct VoiceSmoothing {
    float a, b, r;
};
VoiceSmoothing voice_smoothing(float fs);

// ---- Derivations of the rows' switches (chain/derive.h) ----

// The records PN and DL take from their mailboxes (the dehummer's with the
// stage's "Difference" listen, and the hole filler's), published with their
// switches as the derivation publishes them (for a block run without the
// control side: tests, benchmarks).
struct DspSettings;
struct ModuleParamsBoxes;
void publish_front_records(const DspSettings& s, ModuleParamsBoxes& boxes);

struct DeriveEntry;
extern const DeriveEntry kDeriveFmAnalysis;
extern const DeriveEntry kDeriveDehummer;
extern const DeriveEntry kDeriveDeclipper;
extern const DeriveEntry kDeriveDequantizer;
extern const DeriveEntry kDeriveDelossifier;
extern const DeriveEntry kDeriveFmHiss;
extern const DeriveEntry kDeriveNoiseGate;
