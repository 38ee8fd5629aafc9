#include "dsp/analysis/voice_detection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "runtime/aligned_alloc.h"

VoiceDetection::VoiceDetection(const VoiceDetectionSettings* settings_) : settings(settings_) {
    // The large tables read zero without being written (clear_untouched);
    // Reset clears the records and the ring only on a later call.
    clear_untouched_tables(block_copy, work, records, ring);
    // In double: in single precision 1 - cos(x) of the first points is lost to
    // rounding. The second half mirrors the first so that the window is
    // exactly symmetric.
    constexpr double kPi = 3.14159265358979323846;
    for (int32_t i = 0; i < kVoiceWindowLength / 2; i++) {
        const float w = static_cast<float>((1.0 - std::cos(kPi * (i + 0.5) / 1024.0)) * 0.5);
        window[i] = w;
        window[kVoiceWindowLength - 1 - i] = w;
    }
    ResetKeepingTables();
}

VoiceDetection::~VoiceDetection() = default;

void VoiceDetection::Reset() {
    std::memset(records, 0, sizeof(records));
    std::memset(ring, 0, sizeof(ring));
    ResetKeepingTables();
}

void VoiceDetection::ResetKeepingTables() {
    DspModule::Reset();
    std::fill(std::begin(gains), std::end(gains), 1.0f);
    std::fill(std::begin(accumulators), std::end(accumulators), 0.0f);
    for (int32_t i = 0; i < kVoiceControlValues; i++) control[i] = i < kVoiceControlOnes ? 1.0f : 0.0f;
    counters[0] = 0;
    counters[1] = 0;
    ring_write = 0;
    ring_read = 0;
    stereo_value = 0.0f;
    stereo_complement = 1.0f;
    std::memset(tracking, 0, sizeof(tracking));
    std::memset(display, 0, sizeof(display));
    voice_value = 0.0f;
}
