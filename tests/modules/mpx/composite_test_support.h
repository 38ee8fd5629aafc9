// Shared fixture of the composite tests: FFTW references, composite tables
// written from double-precision carriers, test signals.
#pragma once

#include <gtest/gtest.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "modules/mpx/nimbrel_feed.h"
#include "runtime/simd4.h"
#include "support/allocation_counter.h"

namespace feedtest {

constexpr double kPi = 3.14159265358979323846;

// FFTW spectrum of n real samples: n/2 + 1 bins (as double).
inline std::vector<std::complex<double>> spectrum_of(const float* x, int32_t n) {
    std::vector<float> in(x, x + n);
    std::vector<std::complex<float>> out(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftwf_complex*>(out.data()),
                                         FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    return std::vector<std::complex<double>>(out.begin(), out.end());
}

// Hilbert transform with FFTW: bins below Nyquist times -j, DC included (so it
// becomes 0), Nyquist kept.
inline std::vector<double> hilbert_of(const float* x, int32_t n) {
    const auto spec = spectrum_of(x, n);
    std::vector<std::complex<float>> h(n / 2 + 1);
    for (int32_t k = 0; k <= n / 2; k++)
        h[k] = std::complex<float>(k < n / 2 ? spec[k] * std::complex<double>(0.0, -1.0) : spec[k]);
    std::vector<float> out(n);
    fftwf_plan p = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(h.data()), out.data(),
                                         FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    std::vector<double> r(n);
    for (int32_t i = 0; i < n; i++) r[i] = static_cast<double>(out[i]) / n;
    return r;
}

// Composite tables at composite rate fs4: pilot = a sin(theta), subcarrier
// sin(2 theta), quadrature cos(2 theta), theta = 2 pi 19 kHz t. Half and whole
// tables get the same values (both indexed by the 4x sample of the block).
struct Carriers {
    double fs4;
    double pilot_amp;
    double theta(int32_t i) const { return 2.0 * kPi * 19000.0 * i / fs4; }
    double P(int32_t i) const { return pilot_amp * std::sin(theta(i)); }
    double S(int32_t i) const { return std::sin(2.0 * theta(i)); }
    double Q(int32_t i) const { return std::cos(2.0 * theta(i)); }
};

inline void write_tables(NimbrelFeedModule& m, const Carriers& c, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        m.pilotTableHalf[i] = m.pilotTableWhole[i] = static_cast<float>(c.P(i));
        m.subcarrierTableHalf[i] = m.subcarrierTableWhole[i] = static_cast<float>(c.S(i));
        m.quadratureTableHalf[i] = m.quadratureTableWhole[i] = static_cast<float>(c.Q(i));
    }
}

inline int32_t log2_of(int32_t v) {
    int32_t k = 0;
    while ((1 << k) < v) k++;
    return k;
}

// A sum of tones at whole cycles of `period` samples.
inline std::vector<float> tones(int32_t count, int32_t period, std::initializer_list<std::pair<int32_t, double>> bins,
                         double phase = 0.3) {
    std::vector<float> x(count);
    for (int32_t i = 0; i < count; i++) {
        double v = 0.0;
        for (auto [k, a] : bins) v += a * std::sin(2.0 * kPi * k * i / period + phase * k);
        x[i] = static_cast<float>(v);
    }
    return x;
}

inline double max_abs_diff(const float* a, const double* b, int32_t count) {
    double m = 0.0;
    for (int32_t i = 0; i < count; i++) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

inline double max_abs_diff(const float* a, const float* b, int32_t count) {
    double m = 0.0;
    for (int32_t i = 0; i < count; i++) m = std::max(m, std::fabs(static_cast<double>(a[i]) - b[i]));
    return m;
}

struct FeedDeleter {
    void operator()(NimbrelFeedModule* m) const { delete m; }
};

class FeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        fft_setups_acquire();
        set_optimised_path(true);
        feed.reset(new NimbrelFeedModule(nullptr));
        ASSERT_NE(feed, nullptr);
    }
    void TearDown() override {
        set_optimised_path(true);
        feed.reset();
        fft_setups_release();
    }
    // Module at block length n and block rate fs.
    void Configure(int32_t n, double fs, double pilot_amp = 800.0) {
        feed->SetFftSize(log2_of(4 * n));
        feed->rate = static_cast<float>(4.0 * fs);
        carriers = Carriers{static_cast<double>(feed->rate), pilot_amp};
        write_tables(*feed, carriers, 4 * n);
    }
    std::unique_ptr<NimbrelFeedModule, FeedDeleter> feed;
    Carriers carriers{192000.0, 800.0};
};

}  // namespace feedtest
