/*
 * Gives every field of the voice detection settings its working start value, in place of the zeros
 * from the member initialisers.
 */
#include "dsp/analysis/voice_detection_settings.h"

void VoiceDetectionSettings::SetDefaults() {
    PARAM_VoiceDetection_On = 0;
    // Both of these start at 1 while the On field starts at 0.
    PARAM_VoiceDetection_VoiceSibilanceOn = 1;
    PARAM_VoiceDetection_VoiceMonoOn = 1;
    level_reference = 0.05f;
    PARAM_VoiceDetection_mono_adjust_time_seconds = 3.0f;
    PARAM_VoiceDetection_stereo_voice_below = -25.0f;
    PARAM_VoiceDetection_stereo_music_above = 8.0f;
    PARAM_VoiceDetection_VoiceVowelsStart = 100.0f;
    PARAM_VoiceDetection_VoiceVowelsStop = 1500.0f;
    // This band starts well above the 1,500 at which the vowel band stops, so the two do not
    // overlap.
    PARAM_VoiceDetection_VoiceSiliblesStart = 5000.0f;
    PARAM_VoiceDetection_VoiceSiliblesStop = 10000.0f;
    PARAM_VoiceDetection_threshold_vocals = 0.8f;
    PARAM_VoiceDetection_threshold_sillables = 0.8f;
    PARAM_VoiceDetection_sil_multiplier = 1.5f;
    PARAM_VoiceDetection_time_to_move_top_sliders_seconds = 0.3f;
    PARAM_VoiceDetection_voice_threshold = 0.6f;
    PARAM_VoiceDetection_music_threshold = 0.8f;
    PARAM_VoiceDetection_voice_decided_speed_seconds = 1.0f;
}
