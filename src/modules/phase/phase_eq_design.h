// Tap design of the phase equalizer: from a delay curve (milliseconds per bin
// of a 16,384-point transform) to the FIR taps of its core.
//
// The design spreads a unit impulse at position 8,192 over a 16,384-point
// buffer by a phase that grows with the accumulated delay, which leaves the
// time-reversed response of an all-pass whose group delay is the curve (a
// frequency delayed by D samples sits at 8,192 - D). It then keeps the span
// between the two delay extremes with margins and linear fades; the core
// applies the span time-reversed, so a frequency drawn at D ms leaves the
// equalizer D ms (in samples, rate x D / 1000) later than the least delayed
// one. The constant part of the delay is the design's latency plus the span
// end beyond the smallest delay.
#pragma once

#include <cstdint>

class PhaseEqualizer;

struct PhaseEqTapDesign {
    int32_t taps = 0;      // taps written (at most 12,288)
    int32_t latency = 0;   // look-ahead kept beyond the smallest delay: int(margin x lookahead + 0.5)
    int32_t first = 0;     // buffer position of the first kept tap
    int32_t tMin = 8192;   // buffer position of the smallest delay
    int32_t tMax = 8192;   // buffer position of the largest delay
    int32_t margin = 16;   // (tMin - tMax) / 4 + 16
    // Delay of the applied FIR (in samples) for a frequency drawn at 0 ms:
    // the group delay at bin j is delay_curve[j] x rate x 1.2203853e-07 x 8,192
    // plus this.
    int32_t baseDelay = 0;
};

// The design proper. `delay_curve` holds 8,193 values (bins 0 .. 8,192, ms;
// non-finite values count as 0); `buffer` 16,386 floats; `work` an FFT work
// area of 16,384 floats (null: taken from the heap for the call). Writes
// taps[0 .. result.taps - 1], taps[k] being the tap of the sample
// result.taps - k places back (the core's convention with lookAhead 0 and
// lookBack = result.taps). Needs the shared FFT set-up of 16,384 points.
PhaseEqTapDesign phase_eq_design_taps(const float* delay_curve, float rate, float lookahead,
                                      float lookahead_slope, float* buffer, float* work, float* taps);

// The equalizer's redesign: when the sample rate, the curve's version (after
// the curve checked its parameters), the record's `lookahead` or
// `lookahead_slope` differ from the equalizer's cache, or no design was made
// yet, it stores them, fills the delay curve from the equalizer's curve,
// designs, writes the taps into
// the core (lookAhead 0, lookBack = taps, tapsChanged 1) and the look-ahead into
// `latency`. True when it redesigned.
bool phase_eq_update_design(PhaseEqualizer& equalizer, float rate);
