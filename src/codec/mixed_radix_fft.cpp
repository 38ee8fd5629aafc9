/*
 * Computes discrete Fourier transforms by splitting the length into small radices, with one pass
 * of butterflies for each. Init builds the radix list, the twiddles and the work arrays, and must
 * succeed before a transform runs. Transform then reads the twiddles in the order Init stored
 * them. The real transforms widen their input into a second buffer and run the complex one there.
 * Both buffers belong to the object, so one instance cannot serve two threads at once.
 */
#include "codec/mixed_radix_fft.h"

#include <cmath>

namespace nimbrel {

namespace {
std::complex<double> unit_root(uint64_t k, uint64_t n) {
    const double angle = -2.0 * M_PI * double(k % n) / double(n);
    return {std::cos(angle), std::sin(angle)};
}
}  // namespace

bool MixedRadixFft::Init(uint32_t n) {
    n_ = 0;
    radices_.clear();
    twiddles_.clear();
    if (n == 0) return false;
    uint32_t rest = n;
    // Four comes before two, so pairs of twos become one radix-4 stage: 2352 gives 4, 4, 3, 7, 7.
    for (uint32_t p : {4u, 2u, 3u, 5u, 7u})
        while (rest % p == 0) {
            radices_.push_back(p);
            rest /= p;
        }
    if (rest != 1) return false;
    n_ = n;
    uint32_t length = n;
    for (uint32_t p : radices_) {
        const uint32_t m = length / p;
        for (uint32_t q = 0; q < m; ++q)
            for (uint32_t t = 0; t < p; ++t) twiddles_.push_back(unit_root(uint64_t(q) * t, length));
        length = m;
    }
    work_.assign(n, {});
    real_work_.assign(n, {});
    return true;
}

// Self-sorting (Stockham) decimation in frequency: stage by stage from the
// full length down, alternating between the data and the work array.
void MixedRadixFft::Transform(std::complex<double>* data, bool inverse) {
    std::complex<double>* x = data;
    std::complex<double>* y = work_.data();
    uint32_t length = n_;
    uint32_t stride = 1;
    const std::complex<double>* twiddle = twiddles_.data();
    // At the start of each stage length * stride equals n_: one shrinks by p as the other grows by
    // p.
    for (uint32_t p : radices_) {
        const uint32_t m = length / p;
        std::complex<double> root[7][7];
        for (uint32_t r = 0; r < p; ++r)
            for (uint32_t t = 0; t < p; ++t) {
                const std::complex<double> w = unit_root(uint64_t(r) * t, p);
                root[r][t] = inverse ? std::conj(w) : w;
            }
        for (uint32_t q = 0; q < m; ++q) {
            for (uint32_t k = 0; k < stride; ++k) {
                std::complex<double> a[7];
                for (uint32_t r = 0; r < p; ++r) a[r] = x[k + stride * (q + r * m)];
                for (uint32_t t = 0; t < p; ++t) {
                    std::complex<double> sum = a[0];
                    for (uint32_t r = 1; r < p; ++r) sum += a[r] * root[r][t];
                    const std::complex<double> w = inverse ? std::conj(twiddle[q * p + t]) : twiddle[q * p + t];
                    y[k + stride * (p * q + t)] = sum * w;
                }
            }
        }
        twiddle += size_t(m) * p;
        std::swap(x, y);
        length = m;
        stride *= p;
    }
    // An odd number of stages leaves the result in the work array, as with the five of 2352.
    if (x != data)
        for (uint32_t i = 0; i < n_; ++i) data[i] = x[i];
}

void MixedRadixFft::ForwardReal(const float* in, float* packed) {
    std::complex<double>* z = real_work_.data();
    for (uint32_t i = 0; i < n_; ++i) z[i] = {double(in[i]), 0.0};
    Forward(z);
    const uint32_t half = n_ / 2;
    packed[0] = float(z[0].real());
    packed[1] = float(z[half].real());
    for (uint32_t k = 1; k < half; ++k) {
        packed[2 * k] = float(z[k].real());
        packed[2 * k + 1] = float(z[k].imag());
    }
}

void MixedRadixFft::InverseReal(const float* packed, float* out) {
    std::complex<double>* z = real_work_.data();
    const uint32_t half = n_ / 2;
    z[0] = {double(packed[0]), 0.0};
    z[half] = {double(packed[1]), 0.0};
    for (uint32_t k = 1; k < half; ++k) {
        z[k] = {double(packed[2 * k]), double(packed[2 * k + 1])};
        // The mirrored conjugates give the spectrum of a real signal, so dropping the imaginary
        // parts below loses only rounding error. After a ForwardReal the output is n_ times the
        // original input.
        z[n_ - k] = std::conj(z[k]);
    }
    Inverse(z);
    for (uint32_t i = 0; i < n_; ++i) out[i] = float(z[i].real());
}

}  // namespace nimbrel
