// The records that hand-written stage bodies take from their mailboxes
// (chain/module_params.h) where a module's Params alone is not what the body
// works with: the settings part of a value the body completes with what only
// the block knows (a band limit, a detected level), or a module's Params with
// the few settings of the body around it. Each is filled by its stage's
// derivation and taken at the block edge like a module's Params.
#pragma once

#include <cstdint>

#include "dsp/filters/response_curve.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/eq/curve_equalizer.h"
#include "modules/limiting/output_delay.h"
#include "modules/phase/impulse_history_settings.h"
#include "modules/restoration/dehummer_settings.h"
#include "modules/restoration/input_highpass.h"
#include "modules/restoration/spectral_hole_settings.h"

// True Bass's filters of its generated bass: the IIR highpass's cutoff as a
// factor of the block's input band limit (the body multiplies), its order,
// and how the generated bass goes into the block with a reference set.
struct TrueBassFilterParams {
    float relative_cutoff = 1.0f;
    int32_t highpass_order = 2;
    uint8_t legacy_incoming_copy = 0;
};

// The Sub Bass Boost of a True Bass slot: its equaliser's curve, its band-gain
// engine's record (the body sets the full set-up at a slot change), and the
// values of the blend between the boosted bass and the block. `drawn`,
// `record_version` and `follows_parametric` are where the drawn curve comes
// from; the derivation builds the next record from them.
struct SubBassParams {
    CurveEqualizerParams curve;
    BandGainParams gain;
    float reduction = 0.0f;
    float quick = 1.0f;
    float effect_strength = 1.0f;
    float voice_effect = 0.0f;
    uint8_t difference = 0;
    // The drawn curve: the record's points, taken again whenever the page
    // stores a new curve into the record; back from the parametric curve,
    // the page's points until then.
    float drawn[kCurvePoints] = {};
    uint32_t record_version = 0;      // version of the record's curve last taken
    uint8_t follows_parametric = 0;   // the last record took the parametric point
};

// The Absolute Highs of the HIYF stages: the highs module's record, its noise
// gate's level and the chain's highs switch.
struct AbsoluteHighsParams {
    SpectralHoleSettings record{};
    float gate_level = 0.0f;
    uint8_t highs_on = 0;
};

// The dehummer's record with the stage's "Difference" listen.
struct DehumStageParams {
    DehummerParams tuning;
    uint8_t difference = 0;
};
