// Start values of the low-level boost's records: DspSettings::gain_2 (the
// band-gain record both engines of the boost run on) and its level record
// gain_2_level. The Low Level Boost page is bound to them, so they start from
// the values the page shows; `BandGainSettings::SetDefaults` and the level
// record's defaults have run before.
//
// The boost's own law is fixed here: the engines run without the gain
// post-processing (`skip_post_limit`), which puts their level scale at the
// stop threshold and the largest boost (`threshold_stop`,
// `threshold_max_boost`). Each engine's gain then falls to 1 / max boost where
// the programme reaches the stop threshold, and the stage lifts the block by
// max boost x gain, never below 1: quiet programme is raised by up to the
// largest boost, programme at or above the threshold is left alone.
#pragma once

#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/level_control_settings.h"

inline void SetLowLevelBoostStart(BandGainSettings& g, LevelControlSettings& l) {
    g.skip_post_limit = 1;
    g.attack_carry_on = 1;                  // carried attack: processing_fields_band_gain.h
    g.threshold_stop = 4096.0f;             // -18 dB (32,768 = 0 dB)
    g.threshold_max_boost = 4.0f;           // +12 dB
    g.jump_protection_threshold = 2.0f;     // +6 dB
    g.no_symmetry = 1;                      // legacy mode
    g.symmetric_release_threshold_autopow2 = 0;
    g.attackSpeedThreshold = 50.0f;         // dB/s; 49 and above: unlimited
    g.releaseSpeedThreshold = 50.0f;
    g.nonlinearRelease = 0.0f;
    g.max_gate_speed = 0;
    g.gate_threshold_hard = 0.0f;           // off
    g.gate_speed = 1.0f;
    g.lookahead = 0.0f;                     // ms
    g.rms_size = 0;                         // ms
    g.max_release_speedup = 0.0f;
    g.covfefe = 0.0f;
    g.rms_allow_fast_s_db_band0 = 0.0f;     // dB
    g.channel_linking = 32.0f;              // dB: no link
    g.lowpass_filter_start = 24000.0f;      // Hz
    l.downspeed = 100.0f;                   // attack, ms
    l.upspeed = 1000.0f;                    // release, ms
    l.gate = 0.0f;                          // off
    l.itu1770_bass = 0;
    l.itu1770_head = 0;
    l.ratio = 2.0f;
    l.window = 0.0f;                        // dB: off
    l.peq_on = 0;
    l.DetectionType = 9;                    // symmetrical RMS; "Legacy mode" drops its symmetric rules
}
