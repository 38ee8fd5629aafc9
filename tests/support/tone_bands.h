// Test helper: the gain a block-processing stage gives each of five steady
// tones, measured with FFTW from input to output in the last block.
#pragma once

#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kvtest {

// Gain in dB of each of the five tones, and whether every output sample of
// every block was finite.
struct ToneBandGains {
    double db[5];
    bool finite = true;
};

// Magnitude of bin `bin` of the Hann-windowed n-point block x.
inline double fftw_tone(const float* x, int32_t n, int32_t bin) {
    constexpr double kPi = 3.14159265358979323846;
    std::vector<float> in(n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    for (int32_t i = 0; i < n; i++) in[i] = x[i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * i / n));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    return std::hypot(double(out[bin][0]), double(out[bin][1]));
}

// Five tones on exact bins of an n-point block (amplitudes amp), played as
// `blocks` blocks `hop` samples apart: each block is written to both channels
// of `block` (channel 1 at `stride`), run_block() processes it in place, and
// channel 0 of the result is checked for finite values. The gains are those
// of the last block. With `window` (n weights) each block is written weighted
// by it, as the chain's framing hands blocks to its stages, and the gains are
// measured against the weighted block.
template <class RunBlock>
ToneBandGains tone_band_gains(int32_t n, int32_t hop, int32_t blocks, const int32_t bins[5], const double amp[5],
                              float* block, int32_t stride, RunBlock&& run_block, const float* window = nullptr) {
    constexpr double kPi = 3.14159265358979323846;
    std::vector<float> in(n);
    ToneBandGains g;
    for (int32_t k = 0; k < blocks; k++) {
        const int64_t t0 = int64_t(k) * hop;
        for (int32_t i = 0; i < n; i++) {
            double v = 0.0;
            for (int32_t b = 0; b < 5; b++) v += amp[b] * std::sin(2.0 * kPi * bins[b] * double(t0 + i) / n);
            in[i] = static_cast<float>(window ? v * window[i] : v);
            block[i] = block[stride + i] = in[i];
        }
        run_block();
        for (int32_t i = 0; i < n; i++) g.finite = g.finite && std::isfinite(block[i]);
    }
    for (int32_t b = 0; b < 5; b++)
        g.db[b] = 20.0 * std::log10(fftw_tone(block, n, bins[b]) / fftw_tone(in.data(), n, bins[b]));
    return g;
}

}  // namespace kvtest
