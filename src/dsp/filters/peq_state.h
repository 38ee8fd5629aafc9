// The curve state of a parametric equaliser, as the settings records hold it.
//
// Shared by the level-control records of the dynamics, the final clipper's
// distortion record and the equaliser curve record, so it sits with the
// response curve it extends.
#pragma once

#include "dsp/filters/response_curve.h"

// The curve state of a parametric equaliser (a ResponseCurve record).
struct PeqState : ResponseCurve {
    // Flat response, version 0, band count 9, 256 points in use, combine -2,
    // linked value 0, every table slot unset (size -1, rate -1.0), and the
    // band parameters at their defaults (bands 0..9 at 10 Hz, width 1; band 10
    // at 16 Hz and band 11 at 16,000 Hz, width 0.5; extra 6; disabled), read
    // from the record's own parameter block.
    void Init();
};
