// Test helper: the cross-correlation of two signals over a range of lags, all
// lags at once through FFTW (single precision). Programs that include this
// header link FFTW (fftw3f).
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kvtest {

// r[max_lag + k] = sum over i of a[i] * b[i + k] for the lags k from -max_lag
// to max_lag, both signals zero outside their samples. The error is about
// 1e-6 of sqrt(sum a^2 * sum b^2): good for finding the lags near the best,
// which a caller that needs the exact figure then computes sample by sample.
inline std::vector<double> lagged_products(const std::vector<float>& a, const std::vector<float>& b,
                                           size_t max_lag) {
    // Samples of b past a's end and max_lag add to none of these lags.
    const size_t b_used = std::min(b.size(), a.size() + max_lag);
    size_t n = 1;
    while (n < std::max(a.size(), b_used) + max_lag + 1) n <<= 1;
    std::vector<float> x(n, 0.0f), y(n, 0.0f), r(n);
    std::copy(a.begin(), a.end(), x.begin());
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b_used), y.begin());
    const size_t bins = n / 2 + 1;
    fftwf_complex* fx = fftwf_alloc_complex(bins);
    fftwf_complex* fy = fftwf_alloc_complex(bins);
    fftwf_plan px = fftwf_plan_dft_r2c_1d(static_cast<int>(n), x.data(), fx, FFTW_ESTIMATE);
    fftwf_plan py = fftwf_plan_dft_r2c_1d(static_cast<int>(n), y.data(), fy, FFTW_ESTIMATE);
    fftwf_execute(px);
    fftwf_execute(py);
    // conj(X) * Y transforms back to sum x[i] * y[i + k], circularly; the zero
    // padding keeps the lags asked for clear of the wrap.
    for (size_t k = 0; k < bins; ++k) {
        const float re = fx[k][0] * fy[k][0] + fx[k][1] * fy[k][1];
        const float im = fx[k][0] * fy[k][1] - fx[k][1] * fy[k][0];
        fx[k][0] = re;
        fx[k][1] = im;
    }
    fftwf_plan pr = fftwf_plan_dft_c2r_1d(static_cast<int>(n), fx, r.data(), FFTW_ESTIMATE);
    fftwf_execute(pr);
    fftwf_destroy_plan(px);
    fftwf_destroy_plan(py);
    fftwf_destroy_plan(pr);
    fftwf_free(fx);
    fftwf_free(fy);
    std::vector<double> out(2 * max_lag + 1);
    for (size_t j = 0; j < out.size(); ++j)
        out[j] = static_cast<double>(r[(j + n - max_lag) % n]) / static_cast<double>(n);
    return out;
}

}  // namespace kvtest
