// One conversion pass of the file processor: the sample loop that takes a file
// through the instance's processing into another file.
//
// The ordinary run is one pass from the input to the output with the defaults
// below; the R128 mode (r128_passes.h) runs several through its temporary file
// (temporary_file.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/run_options.h"

class Instance;
class R128Meter;
class TruePeakMeter;
struct TemporaryLayout;

struct ConversionPass {
    int32_t r128_mode = 3;          // the ParSet's R128 mode during the pass
    bool from_temporary = false;    // read the temporary file (else the input)
    bool to_temporary = false;      // write the temporary file (else the output)
    int temporary_fd = -1;
    std::string temporary_path;     // for messages
    // Written by the pass from the input into the temporary file; read by the
    // passes from the temporary file (which then count exactly its samples).
    TemporaryLayout* layout = nullptr;
    bool apply_input_gain = true;   // the ParSet's input gain of each channel
    bool process = true;            // through the audio entry, its delay taken out
    float output_factor = 1.0f;
    R128Meter* meter = nullptr;     // fed with every written sample
    TruePeakMeter* peak_meter = nullptr;  // likewise
    // Above 0: the delay line adds "; level reduced to %.1f%% for TruePeak".
    float true_peak_factor = 0.0f;
    // Print "Writing output to %s\n" once the output is open.
    bool announce_output = false;
};

// Runs one pass: opens the ends, walks the header, measures the delay, runs
// the frame loop and the tail, copies what follows the audio. Prints
// "Done.\n" (without -q) after a pass that wrote the real output. Returns the
// exit status.
int RunConversionPass(Instance& instance, const RunOptions& options, const ConversionPass& pass,
                      std::FILE* console);
