// Bodies and switches of the multiband, LP ETC, SB1, SB2, ICN2, 412-1 and bass protection stages.
//
// MB2      the ten-band limiter (Multiband) on the block.
// MB3      the first multiband compressor of the main chain, optionally between
//          a pre-emphasis and a de-emphasis pass; in parallel mode the second
//          compressor beside it on the stage's input, blended with the first.
//          MB3 makes the hand-off 22 itself (between the two compressors).
// LP ETC   the bandpass filters and the bass clipper in its early position;
//          passes hand-off 29 itself (between the filters and the clipper).
// SB1      the single-band AGC: its inline gain computer (SinglebandAgc), or
//          the block-FFT dynamics engine of the final AGC.
// SB2      the look-ahead envelope engine.
// ICN2     the clean-up clip against the reference set of ICN1, and a band-gain
//          engine.
// 412-1    the first pass of the multiplex-power controller (no hear rule, no
//          bypass test).
// ILDP     the bass protection.
//
// Stages that work on interleaved stereo frames copy the block into the chain
// scratch set first (one channel: each sample written twice) and copy it back
// afterwards (one channel: (left + right) x 0.5). Every module pointer is
// tested: an absent module skips its step.
#pragma once

#include <cstdint>

#include "chain/module_stage.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"

struct BlockFormat;
struct ChainCall;

// SB1's inline gain computer's record as its derivation builds it from the
// settings record: the stage settings' fixed values with the page's maximum
// volume, speeds and detector offset ("Above Top Limiter").
struct Bs412Params;
struct Bs412Settings;
struct DspSettings;
struct SinglebandAgcParams;
SinglebandAgcParams singleband_agc_params(const DspSettings& settings);

// ---- switches ----
uint8_t singleband_switch(const ChainCall& call);          // SB1
uint8_t singleband2_switch(const ChainCall& call);         // SB2

// ---- bodies ----
void multiband_compressor_stage(ChainCall& call); // MB3 (passes hand-off 22)
void serial_multiband_2_stage(ChainCall& call);  // in EQ 3, between hand-offs 25 and 26
void bandpass_stage(ChainCall& call);            // LP ETC (passes hand-off 29)
void singleband_stage(ChainCall& call);          // SB1
void singleband2_stage(ChainCall& call);         // SB2
void cleanup_stage(ChainCall& call);             // ICN2
void bs412_first_stage(ChainCall& call);         // 412-1
// The BS.412 controller's record from the settings record: BS.412's, with
// the derived levels of `levels`, and the hot compressor's.
Bs412Params bs412_params(const DspSettings& settings, const Bs412Settings& levels);

// The wideband compressor's records (SB2's and ICN2's engines), each published
// in its mailbox as the derivation's commit publishes them; for a caller that
// sets the chain's blocks up without the derivation (publish_block_records,
// chain/derive.h, publishes them with the others).
struct ModuleParamsBoxes;
void publish_wideband_records(const DspSettings& settings, ModuleParamsBoxes& boxes);

// ILDP (the bass protection) and MB2 (the ten-band limiter) run under the
// module contract: their rows in chain/contract_modules.def.

// ---- Derivations of the rows' switches (chain/derive.h) ----

struct DeriveEntry;
extern const DeriveEntry kDeriveMultibandLimiter;
extern const DeriveEntry kDeriveMultibandCompressors;
extern const DeriveEntry kDeriveBandpass;
extern const DeriveEntry kDeriveSingleband;
extern const DeriveEntry kDeriveSingleband2;
extern const DeriveEntry kDeriveBs412First;
extern const DeriveEntry kDeriveBassProtection;
extern const DeriveEntry kDeriveLoudnessController;
