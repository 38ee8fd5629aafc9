// The voice detection ("Speech detection") module object. The chain works the
// detection inline; the object holds its block copy, spectral work area,
// analysis window and running state.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/analysis/voice_detection_settings.h"
#include "dsp/core/dsp_module.h"

constexpr int32_t kVoiceBlockFloats = 4224;
constexpr int32_t kVoiceWorkFloats = 16384;
constexpr int32_t kVoiceWindowLength = 2048;
constexpr int32_t kVoiceControlValues = 16;
constexpr int32_t kVoiceControlOnes = 9;     // the first nine control values start at 1.0
constexpr int32_t kVoiceRecords = 2048;
constexpr int32_t kVoiceRecordFloats = 8;

class VoiceDetection : public DspModule {
public:
    // Block copy and work area zeroed; the analysis window
    // w[i] = (1 - cos(pi (i + 0.5) / 1024)) / 2, i = 0 .. 2047 (a periodic
    // Hann window sampled between the points, exactly symmetric about 1023.5);
    // then Reset.
    explicit VoiceDetection(const VoiceDetectionSettings* settings);
    ~VoiceDetection() override;

    // Base reset; gains 1.0, accumulators 0, control values (nine at 1.0, the
    // rest 0), both record tables and the trailing counters zeroed.
    void Reset() override;

    const VoiceDetectionSettings* settings;  // not owned
    float block_copy[kVoiceBlockFloats];
    float work[kVoiceWorkFloats];
    float window[kVoiceWindowLength];
    float gains[3];
    float accumulators[3];
    float control[kVoiceControlValues];
    float records[2][kVoiceRecords][kVoiceRecordFloats];
    int32_t counters[2];

    // The chain's detection state (cleared by Reset): the continuous input
    // rebuilt from the overlapping blocks, read in 2,048-sample frames every
    // 512 samples, the stereo test, the per-channel band tracking and the
    // results.
    static constexpr int32_t kRingFloats = 16384;
    float ring[2][kRingFloats];
    int32_t ring_write = 0;
    int32_t ring_read = 0;
    float stereo_value = 0.0f;
    float stereo_complement = 1.0f;
    // Per channel: vowel peak, sibilant peak, vowel floor, sibilant floor,
    // sibilant score, vowel score, voice score.
    float tracking[7][2];
    float display[4];   // means of sibilant score, vowel score, the per-channel maxima, voice score
    float voice_value = 0.0f;
    // The level meters' view after each block: the moving levels of vocals
    // and of syllables, the maximum level, the syllable follower (the voice
    // score), the stereo-is-music measure and the voice decision.
    std::atomic<float> meter_values[6] = {};

private:
    // Reset less the clearing of the records and the ring (the constructor
    // clears those without writing their pages).
    void ResetKeepingTables();
};
