/*
 * Fills the equaliser band tables with their starting values. The ten and seven band tables get
 * fixed numbers, while the flag-driven record reads its two flags to choose factors and further
 * values, so the flags must be set before SetDefaults is called; it leaves them unchanged.
 */
#include "modules/eq/band_frequency_settings.h"

#include <algorithm>
#include <iterator>

void TenBandFrequencies::SetDefaults() {
    static constexpr float kFrequencies[10] = {43.07f,  86.13f,  172.27f, 344.53f,  689.06f,
                                               1378.1f, 2756.3f, 5512.5f, 10000.0f, 15000.0f};
    std::copy(std::begin(kFrequencies), std::end(kFrequencies), frequencies);
    limit = 24000.0f;
    std::fill(std::begin(gains), std::end(gains), 1.0f);
    std::fill(std::begin(widths), std::end(widths), 1.5f);
}

void SevenBandFrequencies::SetDefaults() {
    static constexpr float kFrequencies[7] = {175.0f, 350.0f, 700.0f, 1400.0f, 2750.0f, 5500.0f, 11000.0f};
    std::copy(std::begin(kFrequencies), std::end(kFrequencies), frequencies);
    limit = 24000.0f;
    std::fill(std::begin(gains), std::end(gains), 1.0f);
    std::fill(std::begin(widths), std::end(widths), 1.5f);
}

void NineFrequencySettings::SetDefaults() {
    counts[0] = 32;
    counts[1] = 1;
    counts[2] = 2;
    static constexpr float kFrequencies[10] = {200.0f,  150.0f, 400.0f,  250.0f, 4500.0f,
                                               300.0f, 5000.0f, 300.0f, 9000.0f, 6000.0f};
    std::copy(std::begin(kFrequencies), std::end(kFrequencies), frequencies);
    // Just the lowest bit counts, so a flag value of 2 reads as clear.
    const bool first = first_flag & 1;
    factors[0] = first ? 0.25f : 0.5f;
    factors[1] = first ? 1.41f : 1.0f;
    // The second flag overrides the first for these two values, while the factors above still
    // follow the first.
    if (second_flag & 1) {
        further[0] = 0.0f;
        further[1] = 0.0f;
    } else {
        further[0] = first ? 800.0f : 11025.0f;
        further[1] = first ? 600.0f : 9200.0f;
    }
}
