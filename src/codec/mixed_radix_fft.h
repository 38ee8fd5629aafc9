// A complex FFT for lengths made of the factors 2, 3, 4, 5 and 7, and real
// transforms on top of it, for the codec's resampler (whose 2,352-point block
// is 16 x 3 x 49). Unnormalised; computed in double precision. Set-up
// allocates once; the transforms allocate nothing.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace nimbrel {

class MixedRadixFft {
public:
    // False when n is not a product of those factors.
    bool Init(uint32_t n);
    uint32_t size() const { return n_; }

    // In place: X[k] = sum x[j] e^(-2 pi i jk/n) (forward) or e^(+...) (inverse).
    void Forward(std::complex<double>* data) { Transform(data, false); }
    void Inverse(std::complex<double>* data) { Transform(data, true); }

    // Real transforms in the packed layout: slot 0 the real DC value, slot 1
    // the real Nyquist value, then the real and imaginary parts of bins 1 to
    // n/2 - 1. n must be even.
    void ForwardReal(const float* in, float* packed);
    void InverseReal(const float* packed, float* out);

private:
    void Transform(std::complex<double>* data, bool inverse);

    uint32_t n_ = 0;
    std::vector<uint32_t> radices_;
    std::vector<std::complex<double>> twiddles_;  // per stage: q * p + t for q < m, t < p
    std::vector<std::complex<double>> work_;
    std::vector<std::complex<double>> real_work_;
};

}  // namespace nimbrel
