// Delossifier: the state object of the pre-ringing killer of the pre-cleanup
// chain. The chain's "DL" stage does the block work on it; this object holds
// the running sample histories, the analysis window and the work rows.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

// The delossifier section of the settings record.
struct DelossifierSettings {
    uint8_t enabled = 0;                    // "Delossifier"
    uint8_t preringing_killer_enabled = 0;  // "Kill pre-ringing (adds latency)"
    uint8_t preringing_killer_diff = 0;
    uint8_t preringing_killer_hear = 0;
};

class Delossifier : public DspModule {
public:
    static constexpr int32_t kWindow = 256;
    static constexpr int32_t kHistory = 13056;
    static constexpr int32_t kWorkRow = 4224;

    // Level -1, rate 0, block size 4,096, base reset, histories, work rows and
    // work values cleared, window filled.
    explicit Delossifier(const DelossifierSettings* settings);
    ~Delossifier() override = default;

    // Sets log2, N, mask, half and half mask.
    void SetFftSize(int32_t log2n);

    // The stage's first-block step: sets started and clears both histories and
    // the two work values.
    void ClearHistories();

    const DelossifierSettings* settings;  // not owned
    alignas(64) float window[kWindow];    // sin(i pi / 256)
    alignas(64) float history[2][kHistory];
    alignas(64) float work_rows[2][kWorkRow];
    bool started;
    float level;
    float work_values[2];
};
