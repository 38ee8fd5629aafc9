// The per-call values the kernel test rigs share: a moderate band with every
// speed limit, peak and gate term active, so that each member's branches run.
#pragma once

#include "modules/dynamics/kernels/band_gain_kernel_args.h"

inline void set_band_gain_rig_values(BandGainKernelParams& prm) {
    prm.new_samples = 1800;
    prm.feedback = 0.3f;
    prm.peak_attack_speedup = 0.2f;
    prm.peak_slope = 0.1f;
    prm.peak_complement = 0.2f;
    prm.peak_factor = 2.0f;
    prm.clip_level = 9000.0f;
    prm.gate_hard_level = 50.0f;
    prm.gate_slope = 0.01f;
    prm.rate2_limit = 0.001f;
    prm.rate2_speed = 0.01f;
    prm.rate2_ramp = 0.01f;
    prm.attack_speed_limit = 0.01f;
    prm.attack_let_through = 0.5f;
    prm.attack_rise = 0.1f;
    prm.release_speed_limit = 0.01f;
    prm.release_let_through = 0.5f;
    prm.release_rise = 0.1f;
    prm.nonlinear_keep = 0.5f;
    prm.rise_per_sample = 1.001f;
    prm.fall_per_sample = 0.99f;
    prm.max_release_speedup = 0.2f;
    prm.attack_slowdown_level = 1.5f;
    prm.release_acceleration = 1.0f;
}
