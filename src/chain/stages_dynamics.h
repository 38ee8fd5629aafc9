// Bodies and switches of the natural dynamics, phase equaliser, AGC, ICN1, AG-C and AG-C2 stages.
//
// Signal path of the section: the block runs through the natural dynamics
// (ND), the phase and auto equalisers (PE), the Immersive Bass at positions 0
// and 1, the low-level boost and the pre-AGC on its channels; it is then
// interleaved into the chain scratch set W, the AGC writes its output into a
// second set V that ICN1 makes the chain set, the bass pre-compressor works
// on it in AG2, and AG2 de-interleaves it back into the block. AG-C and AG-C2
// work on the block again. Every step tests its module pointer, so a module
// that is not built is skipped; a failed scratch claim skips the steps that
// needed the set and leaves the block as it is.
#pragma once

#include <cstdint>

struct ChainCall;
struct CouplingMatrixDisplay;
template <class P>
class LargeParamsMailbox;
struct ModuleParamsBoxes;
struct MultibandCompressorParams;
struct DualbandAgcParams;
struct DspSettings;
class MultibandCompressor;
struct MultibandSettings;

// ---- switches ----
uint8_t agc_switch(const ChainCall& call);
uint8_t post_agc_switch(const ChainCall& call);
uint8_t post_agc_2_switch(const ChainCall& call);

// ---- bodies ----
// ND: the low-frequency value L, the natural dynamics (switch, hear 15) and
// its display ring.
void nd_stage(ChainCall& call);
// After hand-off 16: the Immersive Bass at position 0.
void nd_after_hand_off(ChainCall& call);
// PE: the phase equaliser (switch, hear 19; redesigned only when its inputs
// change) and the auto equaliser (switch, hear 20).
void pe_stage(ChainCall& call);
// After hand-off 17: the Immersive Bass at position 1, the low-level boost
// (hear 22), the pre-AGC (hear 24) and, on every path, the interleave of the
// block into the chain set W.
void agc_preparation(ChainCall& call);
// AG: input gain, optional pre-pass, optional mid/side form, the AGC into V.
void ag_stage(ChainCall& call);
// The AGC's record as the module takes it (its block options aside): the
// fields of the AGC's settings and level records it works with, its
// pre-pass switch and where its weighting and side-chain curve live.
DualbandAgcParams dualband_agc_params(DspSettings& settings);
// ICN1: the gain estimate and the reference set; V becomes the chain set when
// the AGC produced it.
void icn1_stage(ChainCall& call);
// AG2: the bass pre-compressor (hear 25) on W and, on every path, W back into
// the block.
void ag2_stage(ChainCall& call);
// AG-C and AG-C2: the post-AGC envelope and band-gain engines with the AGC's
// target level.
void post_agc_stage(ChainCall& call);
void post_agc_2_stage(ChainCall& call);

// ---- gains that later stages hand over to ICN1 ----
// Each stage publishes its value in ChainContext::later_gains after its work
// on a block.

// A multiband compressor of MB3: Drive x output level x the largest band value
// of its bands in use. A band value is the steady gain the band can give:
// level amplification x band weight (LC.a x LC.c) x the band's density drive
// factor (`level_drive`) and, for the first compressor, the make-up gain its
// engine derived from it (`level_compensation`). The first compressor in
// envelope mode (type 1) takes LC.a x LC.b x LC.c of its envelope engines
// instead. A band without its engine adds nothing; a compressor without any
// band leaves the block as it is (1.0).
float multiband_compressor_gain(const MultibandCompressor& mb, bool first);
// The bass compressor ("Bass EQ"): the largest band value, LC.c of the band's
// gain engine raised by its largest expansion (dB) while the band is worked
// on. 1.0 without any band.
float bass_eq_gain(const MultibandCompressor& mb);

// The mailbox of a multiband compressor's record (chain/module_params.h).
using CompressorBox = LargeParamsMailbox<MultibandCompressorParams> ModuleParamsBoxes::*;

// One block of a multiband compressor (a module the processing threads share)
// inside a stage that does more than run it: its record taken from its
// mailbox `box`, with the block's speech amount, the level-window choice and
// the band link (band_input / band_output, null: none), then the coupling
// matrix it built handed to the band pages' display (null: no page shows
// it). False when the compressor could not run the block.
bool run_multiband_compressor(ChainCall& c, MultibandCompressor& compressor, CompressorBox box, uint8_t level_window,
                              CouplingMatrixDisplay* display = nullptr, const float* band_input = nullptr,
                              float* band_output = nullptr);
// The records that the dynamics stages take from large mailboxes, each
// published in its mailbox as the derivation's commit publishes them; for a
// caller that sets the chain's blocks up without the derivation: the
// multiband compressors' (natural dynamics, Auto EQ, the AGC's, Bass EQ, sets
// 3 and 5; kDeriveCompressorRecords), the phase equaliser's, the band engines'
// of the low-level boost, the pre-AGC, AG-C and AG-C2 (their stages'
// derivations).
void publish_compressor_records(const DspSettings& s, ModuleParamsBoxes& boxes);

// ---- steps of the bodies ----

// L = max(0, lower_edge - c x s^2) with r = hop / length and s = 2r for
// r <= 0.5, else 1; 0 unless all four low cuts are set.
float nd_low_frequency_value(int32_t hop, int32_t length, bool low_cuts_set, float lower_edge, float c);


// The low-level boost on the block: x = x max(1, b min(g1, g2)) per sample,
// g1 and g2 the two engines' gain curves (channel c at c x `gain_stride`).
// Never attenuates. The channel order byte chooses which channel goes first
// and is toggled.
void low_level_boost_apply(float* block, int32_t channels, int32_t n, const float* gain1, const float* gain2,
                           int32_t gain_stride, float b, uint8_t* order);

// What ICN1's gain estimate reads: switches and the current values of the
// modules. A switch counts only when its module's value is given.
struct Icn1Inputs {
    int32_t true_bass_location = 0;
    // Factors of G (and of g where the location rule allows).
    bool agc = false;
    float agc_band_gains[2] = {1.0f, 1.0f};
    bool agc_prepass = false;
    uint8_t prepass_options[2] = {0, 0};
    float prepass_pairs[2][2] = {{1.0f, 1.0f}, {1.0f, 1.0f}};
    bool bass_boost_legacy = false;
    float bass_boost_b = 0.0f;
    int32_t bass_boost_location = 0;
    bool multiband = false;
    float multiband_gain = 1.0f;       // the largest of its ten band gains
    bool equalizer = false;
    float equalizer_gain = 1.0f;
    int32_t equalizer_location = 0;
    bool compressor_1 = false;
    float compressor_1_factor = 1.0f;  // p1 p2 m of multiband3
    bool compressor_2 = false;
    float compressor_2_factor = 1.0f;  // p1 p2 m of multiband5
    bool bass_compressor = false;
    float bass_compressor_factor = 1.0f;
    int32_t bass_compressor_location = 0;
    bool sub_bass = false;
    float sub_bass_gain = 1.0f;
    bool icn2_band_gain = false;
    float icn2_band_gain_value = 1.0f; // LC.a LC.b LC.c of band_gain_b
    // Factors of S only, then of S and g.
    bool post_agc = false;
    float post_agc_gain = 1.0f;        // LC.b LC.c of singleband1
    bool post_agc_2 = false;
    float post_agc_2_gain = 1.0f;      // LC.b LC.c of band_gain_a
    bool sb2 = false;
    float sb2_gain = 1.0f;             // LC.a LC.b LC.c of singleband2
    bool bs412_before_clipper = false; // BS.412 switch set with position 0
    float bs412_gain = 1.0f;
    bool sb1_inline = false;           // SB1 switch set, FFT-AGC switch clear
    float sb1_gain = 1.0f;
    bool bass_protection = false;      // de-esser and bass-protection switches set
    float bass_protection_a = 0.0f;
    float bass_protection_b = 0.0f;
    bool biyf_legacy = false;
};

struct Icn1Estimate {
    float G = 1.125f;  // post-AGC gain estimate
    float S = 1.125f;  // reference scale
    float g = 1.0f;    // reference gain
};

Icn1Estimate icn1_estimate(const Icn1Inputs& in);
// The bass-protection part f2 of the final estimate from its a and b.
float icn1_bass_protection_factor(float a, float b);

// ---- Derivations of the rows' switches (chain/derive.h) ----

struct DeriveEntry;
extern const DeriveEntry kDeriveNaturalDynamics;
extern const DeriveEntry kDeriveCompressorRecords;  // the multiband compressors' records
extern const DeriveEntry kDerivePhaseEq;
extern const DeriveEntry kDeriveAgcPreparation;
extern const DeriveEntry kDeriveAgc;
extern const DeriveEntry kDerivePrecompBass;
extern const DeriveEntry kDerivePostAgc;
extern const DeriveEntry kDerivePostAgc2;
