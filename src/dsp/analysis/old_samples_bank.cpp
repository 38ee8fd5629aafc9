// The sample-history bank of a parameter set (see old_samples_bank.h).
#include "dsp/analysis/old_samples_bank.h"

OldSamplesBank::OldSamplesBank(const FftBufferPair* am_, const DspSettings* settings_)
    : am(am_), settings(settings_) {}

OldSamplesBank::~OldSamplesBank() = default;

void OldSamplesBank::PushSample(int32_t block_number, double seconds) {
    if (block_number < 0 || block_number >= kHistoryBlockMarks) return;
    block_seconds[block_number] = seconds;
}

void OldSamplesBank::Update(int32_t /*position*/) {}
