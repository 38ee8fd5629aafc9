// Bodies and switches of the equaliser stages and the bass and highs effect slots (EQ to EQ 4, BIYF0-2, HIYF0-2).
//
// Every body here is ungated in the stage table: its steps have their own
// switches, locations and hear levels and test them inline (a ring feed of
// the equaliser runs even when the equaliser itself does not). A step whose
// module is absent (null member) or whose settings record is missing is
// skipped.
#pragma once

#include <cstdint>

#include "modules/bass/bass_boost_settings.h"

struct ChainCall;
struct DspSettings;
struct ModuleParamsBoxes;

// ---- hear levels and places ----

// The place (0: EQ, 1: EQ 2, 2: EQ 3, 3: EQ 4) where the main equaliser runs
// for a location value; -1 for none.
int32_t equalizer_place(int32_t location);
// The hear level of each place: 27, 43, 51, 63.
int32_t equalizer_hear_level(int32_t place);
// The bass compressor's hear level for its location: 29, 44, else 28.
int32_t bass_eq_hear_level(int32_t location);
// True Bass slot levels by the location: {32, 46, 54}, 31 outside 0 .. 2;
// Sub Bass Boost: {34, 47, 55}, 33 outside.
int32_t biyf_hear_level(int32_t location);
int32_t sub_bass_hear_level(int32_t location);
// Bass Boost: 50 at location 1, 57 at 2, else 49.
int32_t bass_boost_hear_level(int32_t location);
// Immersive Bass: {17, 21, 30, 40, 45, 53}[location], 16 above 5 (and below 0).
int32_t immersive_bass_hear_level(int32_t location);
// The Immersive Bass instance that runs on the block at a place:
// {0, 1, 1, 2, 2, 4}[place]; -1 outside 0 .. 5.
int32_t immersive_bass_block(int32_t place);

// ---- Sub Bass Boost blend ----

// The blend factor a = (r' + q (s - 1)) x (1 - voice_effect x voice) with
// r' = min(r, 0.99).
float sub_bass_blend_factor(float reduction, float quick, float strength, float voice_effect, float voice);
// One sample of the blend: y = min(a x, k) for x < 0, else max(a x, k); the
// result is dry - k + y.
inline float sub_bass_blend(float dry, float kept, float compressed, float a) {
    const float ax = a * compressed;
    const float y = compressed < 0.0f ? (ax < kept ? ax : kept) : (ax > kept ? ax : kept);
    return dry - kept + y;
}

// ---- bodies ----

// The Immersive Bass step at `position` (0 .. 5): runs when its switch is set,
// its location equals the position, the instances exist, the hear rule allows
// the position's level and the block is not bypassed. Positions 0 and 1 lie
// in ND and after hand-off 17; 2, 4 and 5 in EQ, EQ 2, EQ 3; 3 in HIYF0.
void immersive_bass_step(ChainCall& call, int32_t position);

// EQ (equaliser at locations 0 and 1, bass compressor at 0, Immersive Bass 2).
void eq_stage(ChainCall& call);
// EQ 2 (equaliser at location 2, bass compressor at 1, Immersive Bass 4).
void eq2_stage(ChainCall& call);
// EQ 3 (equaliser at location 3); after hand-off 25 the serial second
// multiband compressor runs (stages_multiband.h), after 26 the Immersive Bass
// at position 5.
void eq3_stage(ChainCall& call);
void eq3_after_hand_off(ChainCall& call);
// EQ 4 (equaliser at location 4).
void eq4_stage(ChainCall& call);
// The True Bass slots with their Sub Bass Boost.
void biyf0_stage(ChainCall& call);
void biyf1_stage(ChainCall& call);
void biyf2_stage(ChainCall& call);
// The highs and bass effect slots: Absolute Highs and the Highs Exciter at
// their positions in all three; Brilliance, AM Brilliance and Immersive Bass
// position 3 in HIYF0; the Bass Boost (legacy and new mode) in HIYF1 and HIYF2.
void hiyf0_stage(ChainCall& call);
void hiyf1_stage(ChainCall& call);
// HIYF2 also passes hand-off 27 (on every path) and then runs the Bass Exciter.
void hiyf2_stage(ChainCall& call);

// ---- Derivations of the rows' switches (chain/derive.h) ----

// The legacy Bass Boost's record as the HIYF derivation publishes it, its
// peak level under the multiband limiter's ceilings.
BassBoostParams legacy_bass_boost_params(const DspSettings& s);
// The records the EQ, BIYF and HIYF derivations publish for the bodies (the
// main equaliser's curve, True Bass's filters, the Sub Bass Boost's, the
// legacy Bass Boost's, the Absolute Highs' and the Bass Exciter's),
// published with their switches as the derivation publishes them, with the
// highpass order the last derivation wrote into the record (for a block run
// without the control side: tests, benchmarks).
void publish_eq_effects_records(const DspSettings& s, ModuleParamsBoxes& boxes);

struct DeriveEntry;
extern const DeriveEntry kDeriveEqualizer;
extern const DeriveEntry kDeriveTrueBass;
extern const DeriveEntry kDeriveHighsEffects;
