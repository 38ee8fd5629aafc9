// Per-sample tilt filter of up to four first-order sections.
//
// Every section is y = x + a s, then s = a s + g x (pole a, gain term g, one
// state s per channel), i.e. H(z) = (1 - a (1 - g) z^-1) / (1 - a z^-1). The
// first section is the tilt, set by the difference of the reciprocals of the
// two time values; the second is set by one time value alone. With
// section_weight above 0.99 each active section runs twice with its time
// doubled. States and products are double precision, the sums with the sample
// single precision. When only the second section is active and runs once, a
// single-precision copy of it is used instead (no input check on that path).
//
// The double-precision path guards its input: a sample outside [-4e9, 4e9]
// (a NaN included) gives 0, leaves the states alone and records
// "TILT: GOT NAN INPUT." as the last-error text.
//
// UpdateCoefficients must run once after construction (and after every change
// of the rate or the times) before samples are processed.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

class TiltFilter : public DspModule {
public:
    TiltFilter();
    ~TiltFilter() override;

    // Base reset, both times off (5.0), use_a set, section_weight 0.5, all
    // states 0 and the first section a pass-through (pole 1, gain 0).
    void Reset() override;

    // Derives tilt_time from time_a and time_b.
    void ComputeSlopes();

    // Clears states that are not finite within +-4e27, then derives tilt_time,
    // section_coef, fast_coef and fast from the times, section_weight and rate.
    void UpdateCoefficients();

    // Filters one sample of channel 0 or 1.
    float ProcessSample(int32_t channel, float x);

    float time_a;          // seconds; a magnitude of 4.5 or more switches it off
    float tilt_time;       // time of the tilt section; negative: its gain term inverted
    float time_b;          // seconds; same rule as time_a
    uint8_t use_a;         // bit 0: the second section and the tilt use time_a for time_b
    float section_weight;  // above 0.99 every section runs twice with its time doubled
    double section_state[8];  // section runs 1 to 4, two channels each: [2 * run + channel]
    double section_coef[4];   // pole and gain term of the first, then of the second section
    float fast_state[2];   // per-channel state of the single-precision path
    float fast_coef[2];    // pole and gain term of the single-precision path
    uint8_t fast;          // bit 0: use the single-precision path
};
