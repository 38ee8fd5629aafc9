// The emphasis settings and the analysis filters of the multiplex side that
// several modules share: the pre-emphasis curve record, the multiplex power
// analysis filter and the analysis over an emphasis curve. Least forms: they
// keep the names and operations that the build and the chain call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/core/dsp_module.h"

struct EmphasisSettings {
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;
    // 50 us pre-emphasis, on.
    void SetDefaults();

    float time_constant_us = 50.0f;
    uint8_t on = 1;
};

class Bs412AnalysisFilter : public DspModule {
public:
    Bs412AnalysisFilter();
    void SetFftSize(int32_t log2_size_);
    void Reset() override;
};

class EmphasisFilterAnalysis : public DspModule {
public:
    explicit EmphasisFilterAnalysis(const EmphasisSettings* settings);
    const EmphasisSettings* settings;
    uint8_t active = 0;
};
