// Plain kernel records the adaptive kernel tests share: a flat gain curve
// (entry j = j / 2048, so the output shows the window position), decimation
// 1, a 3 kHz control rate, unit attack weights and a given commit point.
#pragma once

#include <memory>
#include <vector>

#include "modules/dynamics/kernels/adaptive_band_gain_kernel.h"

struct AdaptiveKernelRecords {
    std::vector<float> level, instant, weight, curve, aw, out;
    AdaptiveKernelParams p;
    std::unique_ptr<AdaptiveKernelState> st = std::make_unique<AdaptiveKernelState>();

    explicit AdaptiveKernelRecords(int commit_point)
        : level(2 * kBandStride, 0.0f), instant(2 * kBandStride, 0.0f), weight(kBandStride, 1.0f), curve(2050),
          aw(kBandStride, 1.0f), out(2 * kBandStride, -1.0f) {
        for (int j = 0; j < 2050; j++) curve[j] = static_cast<float>(j) / 2048.0f;
        p.sample_rate = 3000.0f;
        p.decimation = 1;
        p.decimation_log2 = 0;
        p.decimation_step = 1.5625e-6f;
        p.commit_point = commit_point;
        p.level_threshold = 1000.0f;
        p.window_ratio = 1.0f;
        p.curve_scale = 2048.0f;
        p.gain_curve = curve.data();
        p.attack_weight = aw.data();
        p.attack_coef = 0.05f;
        p.release_coef = 0.01f;
        p.green_line_gate = 1.0f;
        for (int j = 0; j < 4; j++) p.variance_coef[j] = 0.01f;
        p.gain_out = out.data();
        p.peak_level = instant.data();
    }
};
