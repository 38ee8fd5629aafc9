// Settings of the voice detection, which tells voice from music and decides
// the stereo width (mono on voice) and the sibilance handling from it.
#pragma once

#include <cstdint>

struct VoiceDetectionSettings {
    uint8_t PARAM_VoiceDetection_On = 0;
    uint8_t PARAM_VoiceDetection_VoiceSibilanceOn = 0;
    uint8_t PARAM_VoiceDetection_VoiceMonoOn = 0;
    float level_reference = 0.0f;
    float PARAM_VoiceDetection_mono_adjust_time_seconds = 0.0f;
    float PARAM_VoiceDetection_stereo_voice_below = 0.0f;
    float PARAM_VoiceDetection_stereo_music_above = 0.0f;
    float PARAM_VoiceDetection_VoiceVowelsStart = 0.0f;
    float PARAM_VoiceDetection_VoiceVowelsStop = 0.0f;
    float PARAM_VoiceDetection_VoiceSiliblesStart = 0.0f;
    float PARAM_VoiceDetection_VoiceSiliblesStop = 0.0f;
    float PARAM_VoiceDetection_threshold_vocals = 0.0f;
    float PARAM_VoiceDetection_threshold_sillables = 0.0f;
    float PARAM_VoiceDetection_sil_multiplier = 0.0f;
    float PARAM_VoiceDetection_time_to_move_top_sliders_seconds = 0.0f;
    float PARAM_VoiceDetection_voice_threshold = 0.0f;
    float PARAM_VoiceDetection_music_threshold = 0.0f;
    float PARAM_VoiceDetection_voice_decided_speed_seconds = 0.0f;

    void SetDefaults();
};
