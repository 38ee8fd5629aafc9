/*
 * Fills the limiter's settings with defaults, first resetting the whole band-engine record so that
 * slot 0 and fields not named below take that record's initial values.
 */
#include "modules/dynamics/multiband_limiter_settings.h"

void MultibandLimiterSettings::SetDefaults() {
    *static_cast<BandLimiterRecord<kMultibandLimiterSlots>*>(this) = BandLimiterRecord<kMultibandLimiterSlots>();
    const float ceilings[10] = {6270, 7290, 7290, 7120, 7120, 6780, 5420, 3560, 2200, 1190};
    const float clips[10] = {3.0f, 3.0f, 2.5f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
    const float frequencies[10] = {43.06640625f, 86.1328125f, 172.265625f, 344.53125f, 689.0625f,
                                   1378.125f,    2756.25f,    5512.5f,     10000.0f,   15000.0f};
    for (int32_t k = 1; k < kMultibandLimiterSlots; k++) {
        ceiling[k] = ceilings[k - 1];
        upspeed[k] = 0.00005f;
        downspeed[k] = 0.0004f;
        // A multiple of the band's ceiling: 3.0 x 6270 = 18810 for band 1.
        clip[k] = clips[k - 1];
        frequency[k] = frequencies[k - 1];
        equalize[k] = 1.0f;
    }
    limiter_share = 0.0f;
    // The final limiter runs only below 0.991, so 1.0 leaves it off.
    final_limit_value = 1.0f;
    final_clip_value = 2.5f;
    final_decay_speed = 0.0007f;
    clipping_on = 1;
    post_filter = 0;
    flat_response = 1;
    steepness_on = 1;
    steepness = 0.3f;
    lock_bands_1_2 = 0.0f;
    stereo_strength = 1.0f;
    stereo_max_increase = 3.0f;
    stereo_multiply = 1.0f;
    not_below_original = 1;
    // The band loops apply this only above 1.05, so 1.0 leaves bands 4 to 7 unprotected.
    voice_protection = 1.0f;
    voice_first_band = 4;
    voice_last_band = 7;
}
