/*
 * Counts a new version only when the stored lower limit really changes.
 */
#include "modules/clipper/distortion_control.h"

bool DistortionControl::SetLowerLimit(float value) {
    if (value == clamp_floor) return false;
    clamp_floor = value;
    version++;
    return true;
}
