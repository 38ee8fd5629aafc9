// The sample histories of a parameter set and the taps through which the
// audio entry and the collect routine write into them.
//
// The bank is made by the instance build and owned by the parameter set; the
// chain context keeps a pointer to it. The display side attaches its history
// rings (OldSamples) to the taps; until then every tap is null and skipped.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

class OldSamples;
struct DspSettings;

// Block numbers of the block sequence (0 .. 7) for which a history keeps the
// write position as a mark.
constexpr int32_t kHistoryBlockMarks = 8;

// The sample histories that the engine writes. The audio entry writes the
// first eight, the collect routine the rest.
enum HistoryId : int32_t {
    kHistInputLeft = 0,
    kHistInputRight,
    kHistProcessedALeft,
    kHistProcessedARight,
    kHistProcessedBLeft,
    kHistProcessedBRight,
    kHistTiltInput,         // channel 0 around the input tilt filter
    kHistTiltOutput,
    kHistRing1Left,
    kHistRing1Right,
    kHistRing1Mono,
    kHistOutputLeft,
    kHistOutputRight,
    kHistOutputMono,
    kHistRing3Left,
    kHistRing3Right,
    kHistCollectTiltInput,
    kHistCollectTiltOutput,
    kHistoryCount
};
constexpr int32_t kEntryHistoryCount = 8;  // ids 0 .. 7, written per sample by the audio entry

struct HistoryTaps {
    OldSamples* history[kHistoryCount] = {};
    // Write position of each history when block number k (of 8) passed.
    int32_t block_marks[kHistoryCount][kHistoryBlockMarks] = {};
};

// The set of sample histories of a parameter set. The histories that the
// engine writes are reached through `taps` (null entries until the display
// side attaches its rings).
class OldSamplesBank {
public:
    static constexpr int32_t kHistoryCount = 51;

    // `am`: the six allocation records of the parameter set; `settings`: the
    // history settings of the settings record (may be null).
    OldSamplesBank(const FftBufferPair* am, const DspSettings* settings);
    ~OldSamplesBank();
    OldSamplesBank(const OldSamplesBank&) = delete;
    OldSamplesBank& operator=(const OldSamplesBank&) = delete;

    // Records the duration of the frames that a collected block completed for
    // block number 0 .. 7 (other numbers are ignored).
    void PushSample(int32_t block_number, double seconds);
    // Control tick of a display position (nothing to refresh yet).
    void Update(int32_t position);

    const FftBufferPair* am;
    const DspSettings* settings;
    HistoryTaps taps;
    double block_seconds[kHistoryBlockMarks] = {};
    float analyser_rate = 44100.0f;  // set by the rate set-up
};
