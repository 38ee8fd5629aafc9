// State holder of the multiplex-power analysis filter.
//
// The frame work's block body drives this object: it sets the FFT size and the
// sample rate, transforms blocks with the attached FFT buffers and keeps its
// running analysis in the fields below. The filter itself supplies only the
// fields, their start values, the size setter and the reset.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

struct Bs412Settings;  // the multiplex-power settings of the processing settings record

class Bs412AnalysisFilter : public DspModule {
public:
    // Block size used until the frame work sets its own: 2^13 = 8,192.
    static constexpr int32_t kDefaultLog2Size = 13;
    static constexpr float kResetReferenceLevel = 400.0f;
    static constexpr float kResetReferenceGain = 1.0f;

    // Attaches `buffers` (when given), overlap shift 0, keeps `settings`
    // (never owned), FFT size 2^13, values A..D = 0, 1, 1, 1, then Reset.
    explicit Bs412AnalysisFilter(const FftBufferPair* buffers = nullptr,
                                 const Bs412Settings* settings = nullptr);
    ~Bs412AnalysisFilter() override = default;

    // log2, N, N - 1, N/2, N/2 - 1. Exponents outside 1 .. 16 are ignored
    // (the block size stays as it was).
    void SetFftSize(int32_t log2_size_);

    // Base reset, then the analysis pointer cleared, the counter 0, reference
    // level 400 and reference gain 1. Values A..D keep what they hold.
    void Reset() override;

    float value_a = 0.0f;
    float value_b = 1.0f;
    float value_c = 1.0f;
    float value_d = 1.0f;
    int32_t analysis_counter = 0;
    float* analysis_pointer = nullptr;
    float reference_level = kResetReferenceLevel;
    float reference_gain = kResetReferenceGain;
    const Bs412Settings* settings = nullptr;
};
