// Settings of the multiband, LP ETC, SB1 and 412-1/ILDP stages that live in
// the processing settings record (DspSettings) beside the modules' own records.
#pragma once

#include <cstdint>

#include "modules/dynamics/final_agc_settings.h"
#include "modules/dynamics/singleband_agc_settings.h"

// One compressor of MB3: a positive emphasis value wraps the compressor in its
// pre-emphasis and de-emphasis passes (the value is the emphasis time constant
// in microseconds, the second value the frequency above which the emphasis
// gains are held; 0 or below: not held). `blend` is read from the second
// compressor only: the share of its output in the parallel mix.
struct MultibandStageSettings {
    float emphasis = 0.0f;
    float emphasis_second = 0.0f;
    float blend = 0.5f;
};

// The stage settings of the multiband group.
struct MultibandGroupSettings {
    SinglebandAgcSettings singleband_agc;
    MultibandStageSettings compressors[2];   // MB3's first and second compressor
    SinglebandFinalAgcSettings final_agc;    // SB1's block-FFT form (the final AGC's engine)
};
