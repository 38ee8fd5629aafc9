// Settings records of the L-R stereo reverb and of its equaliser, apart from
// the module class (stereo_reverb.h).
#pragma once

#include <cstdint>

#include "dsp/filters/response_curve.h"

struct StereoReverbSettings {
    uint8_t on = 0;                    // read by the chain
    uint8_t difference = 0;            // read by the chain
    uint8_t collect_immediately = 0;   // build the whole response in one call
    uint8_t core_mode = 0;             // passed on to the core; no page sets it
    float microphone_distance = 0.5f;  // m
    int32_t type = 0;                  // 1: plate, otherwise room
    float room_x = 15.0f;              // m
    float room_y = 10.0f;
    float room_z = 2.5f;
    float source_x = 0.75f;            // fractions of the room
    float source_y = 0.5f;
    float source_z = 0.5f;
    float microphone_x = 0.5f;
    float microphone_y = 0.5f;
    float microphone_z = 0.5f;
    float wall_reflectiveness = 0.7f;  // gain per reflection
    float wall_roughness = 0.0001f;    // m, random path-length spread
    float wet = 1.0f;                  // strength of the reverberated side
};

// The reverb equaliser's record: on switch and the curve.
struct ReverbEqualizerSettings {
    uint8_t on = 0;
    ResponseCurve curve;
};

// The curve the reverb's equaliser follows, as the page gives it: a drawn
// curve (dB at each curve point) or the bands of the parametric equaliser.
struct ReverbEqualizerCurve {
    uint8_t on = 0;
    uint8_t parametric = 0;      // 1: `bands`; 0: `drawn`
    CurveParams bands;
    float drawn[kCurvePoints] = {};
};

// Everything the reverb reads, copied at a block edge: its record and its
// equaliser's curve.
struct StereoReverbParams {
    StereoReverbSettings record;
    ReverbEqualizerCurve equalizer;
};
