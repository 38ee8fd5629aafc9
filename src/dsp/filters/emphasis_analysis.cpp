// Emphasis settings and the multiplex analysis filters (see emphasis_analysis.h).
#include "dsp/filters/emphasis_analysis.h"

#include "runtime/aligned_alloc.h"

// Being noexcept, a null result here makes the new expression yield null and skip construction.
void* EmphasisSettings::operator new(size_t bytes) noexcept { return aligned_malloc(bytes, 64, "CLASS"); }
void EmphasisSettings::operator delete(void* block) noexcept { aligned_free(block); }

void EmphasisSettings::SetDefaults() {
    time_constant_us = 50.0f;
    on = 1;
}

Bs412AnalysisFilter::Bs412AnalysisFilter() = default;

void Bs412AnalysisFilter::SetFftSize(int32_t log2_size_) {
    log2_size = log2_size_;
    // The exponent must be 0 to 30 for this shift; 13 gives size 8,192, mask 8,191 and half 4,096.
    size = int32_t{1} << log2_size_;
    mask = size - 1;
    half = size / 2;
    half_mask = half - 1;
}

void Bs412AnalysisFilter::Reset() { DspModule::Reset(); }

// Keeps the caller's pointer without copying, so later edits to the record are visible here.
EmphasisFilterAnalysis::EmphasisFilterAnalysis(const EmphasisSettings* settings_) : settings(settings_) {}
