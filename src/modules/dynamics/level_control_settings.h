// Level-control record of a dynamics stage (one per band engine).
//
// Its defaults are written by SetDefaults; the owner of a record may set
// `type_default` and the side-chain curve's count of points in use first.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"

// Limit level from which on there is no limit.
constexpr float kClipOff = 2050000.0f;

// Every value of a level-control record but its side-chain curve: a plain
// record that a module's settings copy holds.
struct LevelControlValues {
    uint8_t on = 0;
    uint8_t diff = 0;
    uint8_t limit_before_compress = 0;
    uint8_t level_flag3 = 0;
    int32_t Type12 = 0;           // compressor type
    int32_t aux_mode = 0;
    float DensityDrive = 0.0f;
    float TotalMultiplier = 0.0f;
    float downspeed_scale = 0.0f;
    float upspeed_scale = 0.0f;
    float amplification = 0.0f;
    float amplification_out = 0.0f;
    float amplification_out_extra = 0.0f;
    float threshold = 0.0f;       // sample units, full scale 32,768
    float knee = 0.0f;
    float downspeed = 0.0f;       // attack, ms
    float upspeed = 0.0f;         // release, ms
    int32_t DetectionType = 0;
    float feedback = 0.0f;
    float ratio = 0.0f;
    float channel_separation = 0.0f;
    uint8_t itu1770 = 0;
    uint8_t itu1770_head = 0;
    uint8_t itu1770_bass = 0;
    uint8_t peq_on = 0;
    float clip = 0.0f;            // peak limit; kClipOff and above: no limit
    float gate = 0.0f;
    float gate_aux = 0.0f;
    float window = 0.0f;
    int32_t type_default = 0;     // copied into Type12 by SetDefaults
};

struct LevelControlSettings : LevelControlValues {
    PeqState peq;                 // side-chain curve

    // Writes the defaults of every field from `on` to `window` (Type12 takes
    // type_default), clears the first n points of the side-chain curve (n =
    // its count of points in use, at most 256; nothing when n <= 0) and counts
    // one change of the curve.
    void SetDefaults();
};

// A side-chain curve as a plain record, for a module's copy of its settings:
// the curve points, what its tables are built with, and its parameters with
// the record of the last computation, so that the copy recomputes the curve
// exactly when the record itself would. The copy keeps its own table slots.
struct SideChainCurve {
    float curve[kCurvePoints] = {};
    uint32_t version = 0;
    float extra_key = 0.0f;
    int32_t lookup_points = kCurvePoints;
    float clamp_floor = 0.0f;
    int32_t combine = -2;
    int32_t cached_enabled = 0;
    uint32_t cached_version = 0;
    float cached_params[kCurveParamFloats] = {};
    uint8_t cached_mode = 0;
    CurveParams params;

    static SideChainCurve Of(const ResponseCurve& curve);
    // Every field the same, bit for bit.
    bool Same(const SideChainCurve& other) const;
    // Into `curve` (which then reads its own parameter record); its table
    // slots stay as they are.
    void ApplyTo(ResponseCurve& curve) const;
};
