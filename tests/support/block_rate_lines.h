// Block-rate lines of a held note in a test's output stream.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kvtest {

// The strongest line at f0 +- k x rate / 2048 (k = 1 .. 3, from 5 Hz up) of the stream's
// last second before `end` against the note, dB: each line sums the power of
// the bins within 1 Hz of it (one Blackman-windowed FFTW transform of that
// second).
inline double strongest_block_line_db(const std::vector<float>& stream, int32_t end, int32_t rate, double f0) {
    constexpr double kTwoPi = 6.283185307179586;
    std::vector<float> in(stream.begin() + (end - rate), stream.begin() + end);
    for (int32_t i = 0; i < rate; i++) {
        const double x = kTwoPi * i / (rate - 1);
        in[i] = static_cast<float>(in[i] * (0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x)));
    }
    std::vector<fftwf_complex> out(rate / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(rate, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    // Bins are 1 Hz apart.
    const auto power = [&](double f) {
        double p = 0.0;
        for (int32_t k = static_cast<int32_t>(std::ceil(f - 1.0)); k <= static_cast<int32_t>(std::floor(f + 1.0)); k++)
            p += double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
        return p;
    };
    const double note = power(f0);
    double worst = -300.0;
    // A line below 5 Hz (the lower ones of a low note at the higher rates)
    // has no bins of its own to sum.
    for (int32_t k = -3; k <= 3; k++) {
        const double f = f0 + k * rate / 2048.0;
        if (k != 0 && f >= 5.0 && f + 1.0 <= rate / 2)
            worst = std::max(worst, 10.0 * std::log10(std::max(power(f) / note, 1e-30)));
    }
    return worst;
}

}  // namespace kvtest
