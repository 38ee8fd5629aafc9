// Delossifier: the state object of the pre-ringing killer of the pre-cleanup
// chain. The chain's "DL" stage does the block work on it; this object holds
// the running sample histories, the analysis window and the work rows.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "modules/restoration/delossifier_settings.h"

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

    // State of the chain's spectral pass (the DL stage): input ring write
    // positions, the output ring, and the band and gain tables of one block's
    // sub-frames (rebuilt every block). The tables hold kMaxSubFrames rows,
    // enough for blocks of up to kMaxPassLength samples.
    static constexpr int32_t kMaxSubFrames = 64;
    static constexpr int32_t kMaxPassLength = 4224;
    static constexpr int32_t kBands = 10;
    int32_t write_pos[2] = {0, 0};
    alignas(64) float output_ring[kHistory];
    alignas(64) float band_level[kMaxSubFrames][16];
    alignas(64) float band_gain[kMaxSubFrames][16];
    alignas(64) float frame[kWindow + 16];
    // The spectrum of each sub-frame, kept from the level analysis for the
    // synthesis of the same block (129 bins, interleaved).
    alignas(64) float sub_spectra[kMaxSubFrames][kWindow + 16];
};
