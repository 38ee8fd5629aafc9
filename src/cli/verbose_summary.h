// Where the -v / -V summary takes its values from.
//
// Each line of the summary reads the setting that drives its processing
// block: the processing settings record (`DspSettings`) where the block has
// one, the parameter set's own fields (input gain, output gain, emphasis,
// band-pass edges of the chain) next, and the settings model's widget of the
// setting only for blocks whose values have no record yet.
#pragma once

#include <cstdio>

#include "cli/progress.h"

struct DspSettings;
struct BandpassSettings;
class Model;

// The values the summary reads besides the settings record. Every pointer may
// be null; the line then shows the value of a default instance.
struct SummarySources {
    const DspSettings* record = nullptr;
    const Model* model = nullptr;
    const BandpassSettings* bandpass = nullptr;  // the chain's band edges
    bool bandpass_on = false;                    // the upper edge applies
    float input_gain[2] = {1.0f, 1.0f};          // left, right: the host's input trim (not shown)
    float pre_amp = 1.0f;                        // the chain's pre-amplifier gain (DL scales the block by it)
    float output_gain = 1.0f;
    bool emphasis_on = false;                    // the chain works on the pre-emphasised programme
    bool deemphasis_on = false;                  // the written output is de-emphasised again
    const int32_t* emphasis = nullptr;           // 0: 50 us, 1: 75 us, else none
};

SummarySettings CollectSummarySettings(const SummarySources& sources);

// The line after the summary that names the sample rate the run processes at.
void print_summary_rate(std::FILE* out, float sample_rate);
