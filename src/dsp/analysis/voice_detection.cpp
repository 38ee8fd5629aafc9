#include "dsp/analysis/voice_detection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

VoiceDetection::VoiceDetection(const VoiceDetectionSettings* settings_) : settings(settings_) {
    std::fill(std::begin(block_copy), std::end(block_copy), 0.0f);
    std::fill(std::begin(work), std::end(work), 0.0f);
    // In double: in single precision 1 - cos(x) of the first points is lost to
    // rounding. The second half mirrors the first so that the window is
    // exactly symmetric.
    constexpr double kPi = 3.14159265358979323846;
    for (int32_t i = 0; i < kVoiceWindowLength / 2; i++) {
        const float w = static_cast<float>((1.0 - std::cos(kPi * (i + 0.5) / 1024.0)) * 0.5);
        window[i] = w;
        window[kVoiceWindowLength - 1 - i] = w;
    }
    VoiceDetection::Reset();
}

VoiceDetection::~VoiceDetection() = default;

void VoiceDetection::Reset() {
    DspModule::Reset();
    std::fill(std::begin(gains), std::end(gains), 1.0f);
    std::fill(std::begin(accumulators), std::end(accumulators), 0.0f);
    for (int32_t i = 0; i < kVoiceControlValues; i++) control[i] = i < kVoiceControlOnes ? 1.0f : 0.0f;
    std::memset(records, 0, sizeof(records));
    counters[0] = 0;
    counters[1] = 0;
    std::memset(ring, 0, sizeof(ring));
    ring_write = 0;
    ring_read = 0;
    stereo_value = 0.0f;
    stereo_complement = 1.0f;
    std::memset(tracking, 0, sizeof(tracking));
    std::memset(display, 0, sizeof(display));
    voice_value = 0.0f;
}
