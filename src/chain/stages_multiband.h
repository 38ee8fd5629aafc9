// Bodies and switches of the multiband, LP ETC, SB1, SB2, ICN2, 412-1 and bass protection stages.
//
// MB2      the ten-band limiter (Multiband) on the block.
// MB3      the first multiband compressor of the main chain, optionally between
//          a pre-emphasis and a de-emphasis pass; in parallel mode the second
//          compressor beside it on the stage's input, blended with the first.
//          MB3 makes the hand-off 22 itself (between the two compressors).
// LP ETC   the bandpass filters and the bass clipper in its early position;
//          passes hand-off 29 itself (between the filters and the clipper).
// SB1      the single-band AGC: the inline gain computer below, or the
//          block-FFT dynamics engine of the final AGC.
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

constexpr int32_t kSinglebandHistoryFloats = 2 * 4224;  // N interleaved frames of the largest block

// State of the inline single-band AGC, kept from block to block (one per
// chain context; SB1 of consecutive blocks runs in block order).
class SinglebandAgc {
public:
    SinglebandAgc() { Reset(); }
    // Gains at 1, holds at 0, the ring index before entry 0, history cleared.
    void Reset();

    float gain[2];          // G per ring entry
    float hold[2];          // H per ring entry
    float saved_gain[2];    // G and H at the hop boundary of the previous block
    float saved_hold[2];
    int32_t ring_length = 2;   // 1: both channels share one gain; 2: one gain per channel
    int32_t ring_index = 1;    // e: the entry updated last
    int32_t overlap = 0;       // the overlap of the last block
    float history[kSinglebandHistoryFloats];  // interleaved detector history
    // The level meters' view of SB1, either form: the inline form's gain
    // (both channels, main), or per channel the block-FFT engine's fast gain
    // with its gate factor.
    MeterBlock meter;
    // Under `name`: the inline form's and the block-FFT form's readings
    // differ in what the gate value means.
    void ReportMeters(MeterSink& sink, const char* name) { sink.Holds(name, 0, &meter); }
};

// The settings of the inline gain computer of SB1 (DspSettings::singleband_agc).
struct SinglebandAgcSettings;

// One block of the inline gain computer on `frames` (N interleaved stereo
// frames, in place). `overlap` is the block's overlap O, `half_overlapped`
// the framing flag; w5, w8 and w22 are the analysis windows of those numbers
// (null: 1.0 for every frame).
void singleband_agc_block(SinglebandAgc& agc, const SinglebandAgcSettings& settings, float* frames, int32_t n,
                          int32_t overlap, bool half_overlapped, const float* w5, const float* w8,
                          const float* w22);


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

// ILDP runs under the module contract (chain/module_stage.h); its body is
// instantiated in stages_multiband.cpp.
class BassProtection;
extern template uint8_t module_gate<BassProtection>(const ChainCall&);
extern template void module_stage<BassProtection>(ChainCall&);

// MB2, the ten-band limiter, runs under the module contract; its body is
// instantiated in stages_multiband.cpp.
class Multiband;
extern template uint8_t module_gate<Multiband>(const ChainCall&);
extern template void module_stage<Multiband>(ChainCall&);
extern template void module_meters<Multiband>(const ChainContext&, MeterSink&);

// ---- Derivations of the rows' switches (chain/derive.h) ----

struct DeriveEntry;
extern const DeriveEntry kDeriveMultibandLimiter;
extern const DeriveEntry kDeriveMultibandCompressors;
extern const DeriveEntry kDeriveBandpass;
extern const DeriveEntry kDeriveSingleband;
extern const DeriveEntry kDeriveSingleband2;
extern const DeriveEntry kDeriveBs412First;
extern const DeriveEntry kDeriveBassProtection;
