// The R128 loudness mode of the file processor (-1, --r128).
//
// The run processes the input once into a temporary file while the loudness
// meter measures the output, works out the gain that brings the output to the
// target loudness, and runs further passes over the temporary file, in place,
// applying the gain through the instance and measuring again, until the
// loudness is within the precision of the target. A last pass writes the
// temporary file, times the found gain, to the real output.
//
//   pass     reads        writes            R128 mode  input gain  processing  factor   meter
//   first    the input    temporary file    1          applied     yes         128 t    fed
//   further  temp. file   temp. file        2          -           yes         t        fed
//   final    temp. file   the output        2          -           no (delay 0) g        -
//
// t = 10^((-TP - 1) / 20) with TP the --r128-true-peak value (default 1 dB),
// a fixed reduction that leaves room for true peaks. In R128 mode 2 the
// instance applies the ParSet's R128 gain (g / t after each evaluation).
//
// The temporary file and its sample layout are in temporary_file.h; each pass
// is a conversion pass (conversion_pass.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "cli/run_options.h"

class Instance;
class R128Meter;

// Level of the first pass's output relative to the processing's own output
// (before the true-peak factor t): room for any later gain in the float file.
constexpr float kR128FirstPassScale = 128.0f;
constexpr int32_t kR128MaxMeasuringPasses = 32;

// ---- Pass control --------------------------------------------------------------

// t = 10^((-TP - 1) / 20); `true_peak_negated` is the stored (negated) option value.
float R128TruePeakFactor(float true_peak_negated);

enum class R128Next { kFurther, kFinal };

struct R128Decision {
    R128Next next = R128Next::kFinal;
    float gain = 1.0f;     // the found gain g (the final pass's factor when next is kFinal)
    bool silent = false;   // no block passed the gates: the level is left as processed
    bool aborted = false;  // the measuring-pass limit was reached
};

// True when a block of the meter's histogram passes the absolute gate
// (-70 LUFS) at the programme's own level: the measured block values divided
// by `scale` (the first pass measures its output kR128FirstPassScale x t
// louder than the processing made it).
bool R128HasGatedLoudness(const R128Meter& meter, float scale);

// The evaluation after measuring pass `pass` (1-based) run in R128 mode `mode`
// (1 or 2). `found_gain` is the meter's gain search result for the target,
// `has_loudness` whether any block passed the gates. Prints the evaluation
// lines ("R128 ..." and the pass-limit message, also with `quiet`) and, unless
// `quiet`, the heading of the next pass ("R128 pass %d\n" or
// "R128 final pass: "). `true_peak_factor` is t.
//
// Rules: with P = 10^(precision / 20), 1/P < g < P reaches the target; g < 1
// is too loud (after the first pass one more measuring pass follows, after a
// later one the final pass applies g); g > 1 is too soft (another measuring
// pass). With P <= 1 the target band is empty and the passes go on until the
// limit. An output without gated loudness (silence, or nothing above
// -70 LUFS) ends the measuring at once with the level left as the processing
// made it.
R128Decision R128Evaluate(float found_gain, bool has_loudness, int32_t pass, int32_t mode, float precision,
                          float true_peak_factor, bool quiet, std::FILE* console);

// The whole R128 run: meter, temporary file, measuring passes, final pass.
// Returns the exit status.
int RunR128Passes(Instance& instance, const RunOptions& options, std::FILE* console);
