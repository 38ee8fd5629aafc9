#include "modules/restoration/delossifier.h"

#include <cmath>
#include <cstring>

Delossifier::Delossifier(const DelossifierSettings* settings_in) : settings(settings_in) {
    level = -1.0f;
    rate = 0.0f;
    SetFftSize(12);
    DspModule::Reset();
    std::memset(history, 0, sizeof history);
    std::memset(work_rows, 0, sizeof work_rows);
    std::memset(output_ring, 0, sizeof output_ring);
    work_values[0] = work_values[1] = 0.0f;
    started = false;
    const float step = 0.012271847f;  // pi / 256 in single precision
    for (int32_t i = 0; i < kWindow; i++) window[i] = std::sin(static_cast<float>(i) * step);
}

void Delossifier::SetFftSize(int32_t log2n) {
    log2_size = log2n;
    size = 1 << log2n;
    mask = size - 1;
    half = size / 2;
    half_mask = half - 1;
}

void Delossifier::ClearHistories() {
    started = true;
    std::memset(history, 0, sizeof history);
    work_values[0] = work_values[1] = 0.0f;
}
