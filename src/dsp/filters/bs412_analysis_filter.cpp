// State holder of the multiplex-power analysis filter (see bs412_analysis_filter.h).
#include "dsp/filters/bs412_analysis_filter.h"

Bs412AnalysisFilter::Bs412AnalysisFilter(const FftBufferPair* buffers, const Bs412Settings* settings_)
    : settings(settings_) {
    if (buffers != nullptr) AttachFftBuffers(buffers);
    overlap_shift = 0;
    SetFftSize(kDefaultLog2Size);
    value_a = 0.0f;
    value_b = 1.0f;
    value_c = 1.0f;
    value_d = 1.0f;
    // The qualified name fixes the call to this class's version; it leaves values A to D alone, so
    // they are set separately above.
    Bs412AnalysisFilter::Reset();
}

void Bs412AnalysisFilter::SetFftSize(int32_t log2_size_) {
    // Both bounds are accepted: 1 gives N = 2 with a half mask of 0, and 16 gives N = 65,536.
    if (log2_size_ < 1 || log2_size_ > 16) return;
    SetSizeFields(log2_size_);
}

void Bs412AnalysisFilter::Reset() {
    DspModule::Reset();
    analysis_pointer = nullptr;
    analysis_counter = 0;
    reference_level = kResetReferenceLevel;
    reference_gain = kResetReferenceGain;
}
