// Values of the broadcasting pages (FM transmitter with pilot and RDS, BS.412
// target, Vardekmask, composite clipping, AM transmitter, HD signal) that the
// module records of the settings record do not hold, and the few values of the
// running instance those pages read. The store pass of the pages writes the
// settings (one relaxed store of the field's width each); the transmitter
// outputs, the codec encoder and the RDS encoder read them.
//
// Values start inside their page sliders' ranges (the nearest end where zero
// lies outside), so a saved file reads back as written.
#pragma once

#include <cstdint>

// Longest RDS2 logo file name (bytes, without the terminator).
constexpr int32_t kRds2LogoFileLength = 256;
// Length of the pre-emphasis line shown under the FM pre-emphasis settings.
constexpr int32_t kPreEmphasisTextLength = 64;

struct BroadcastPageFields {
    // ---- Set by the instance when the parameter set is built or while it runs
    // (not settings; the pages only read them).
    uint8_t transmitter_outputs_enabled = 1;  // the instance has transmitter outputs
    uint8_t high_rate_output_active = 0;      // a high sample rate (composite) output is running
    uint8_t codec_output_present = 0;         // the instance has a codec (stream) output

    // ---- RDS encoder hand-over: the quadrature flags the RDS thread applies.
    // `rds_quadrature` is the stored "quadrature requested" flag (the encoder's
    // mode as the pages read it back), `rds_carrier_quadrature` the flag the
    // carrier uses (off while the codec encoder is on).
    uint8_t rds_quadrature = 0;
    uint8_t rds_carrier_quadrature = 0;
    // The RDS2 logo file name as stored (relative to the settings folder; the
    // pages hand only a confined name to the encoder).
    char rds2_logo_file[kRds2LogoFileLength + 1] = {};
    int32_t rds2_logo_type = 0;               // 0..3, 255 random bits

    // ---- FM transmitter: FM signal, pilot and RDS
    uint8_t spike_preemphasis_fm_on = 0;
    float spike_preemphasis_fm_time = 0.0f;   // us, 0 .. 40
    uint8_t fm_enabled = 0;
    uint8_t fm_lowpass_enabled = 0;
    float fm_lowpass_frequency = 0.0f;        // Hz, 0 .. 16400
    uint8_t fm_preemphasis_enabled = 0;
    int32_t fm_preemphasis_time = 0;          // 0: 50 us, 1: 75 us
    uint8_t fm_preemphasize_output = 0;
    uint8_t fm_nonlinear_deemphasis = 0;
    uint8_t stereo_encoder = 0;
    uint8_t stereo_polar = 0;
    uint8_t rds_encoder = 0;
    float fm_overdrive_volume = 1.0f;         // linear factor 1 .. 1.2
    uint8_t always_encode_high_rate = 0;      // testing only, never in settings files

    // ---- BS412 switch, Vardekmask, composite clipping (the RF-mask and composite
    // values start at the final clipper record's defaults, which they are copied into)
    uint8_t bs412_on = 0;
    uint8_t vardekmask_on = 0;
    uint8_t vardekmask_forced = 0;
    float vardekmask_move_up = 0.0f;          // dB, -6 .. 6
    int32_t vardekmask_audio_quality = 3;     // 0 .. 3
    float vardekmask_use_area = 0.9f;         // 0.5 .. 1
    uint8_t vardekmask_legacy = 0;
    uint8_t vardekmask_strict_filter = 1;
    float vardekmask_sides_level = 40.0f;     // dB, 36 .. 40
    uint8_t vardekmask_improved_gaussian = 0;
    uint8_t composite_on = 0;
    float composite_drive = 1.0f;             // linear 1 .. 1.2
    uint8_t composite_drel = 1;
    int32_t composite_drel_strictness = 8;    // 0 .. 18
    int32_t composite_drel_upsampling = 3;    // 1 .. 12
    int32_t composite_strictness = 15;        // 0 .. 20
    uint8_t composite_clip_demodulated = 0;
    float composite_clip_demodulated_level = 1.3f;  // linear 1 .. 1.5
    uint8_t composite_low_frequencies = 0;
    uint8_t composite_high_frequencies = 1;
    uint8_t composite_preclip_oversampled = 0;
    uint8_t composite_ssb_on = 0;
    int32_t composite_ssb_type = 3;           // 1 .. 4
    uint8_t multipath_clipper_on = 0;
    float multipath_clipper_level = 1.0f;     // linear 1 .. 2
    uint8_t composite_quadrature = 0;         // L-R asymmetry
    int32_t composite_quadrature_steps = 3;   // 0 .. 6
    float composite_quadrature_level = 0.1f;  // fraction 0 .. 0.3

    // ---- AM transmitter (AM Brilliance lives in the highs effects record)
    uint8_t am_enabled = 0;
    uint8_t am_lowpass_enabled = 0;
    float am_lowpass_frequency = 0.0f;        // Hz, 0 .. 15000
    uint8_t am_preemphasis = 0;
    uint8_t am_preemphasize_output = 0;
    uint8_t am_downmix = 0;
    uint8_t am_stereo = 0;
    uint8_t am_asymmetry_on = 0;
    int32_t am_asymmetry_direction = 0;       // 0 top, 1 bottom
    float am_asymmetry_strength = 1.0f;       // linear 1 .. 2
    float am_asymmetry_headroom = 1.0f;       // linear gain 0.5 .. 1
    uint8_t am_asymmetry_also_fm = 0;         // experimental, never in settings files
    uint8_t am_brilliance_hear = 0;

    // ---- HD signal
    uint8_t hd_oversampling = 0;
    uint8_t spike_preemphasis_on = 0;
    float spike_preemphasis_time = 0.0f;      // us, 0 .. 30
    uint8_t hd_deemphasize_on = 0;
    float hd_deemphasize_time = 0.0f;         // us, 0 .. 25
};
