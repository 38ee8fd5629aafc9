// FFT-domain band filters and spectrum operations of the final clipper.
//
// The clipper splits whole blocks of N = 2^order samples (N <= 4,096) into
// bands in the frequency domain: transform, weigh every bin, transform back.
// Two rules hold for every function here:
//
//  - Bin of an edge in Hz: a negative edge is bin N/2; otherwise
//    trunc(float(N) * f / rate) in single precision, limited to 0 .. N/2.
//    (An edge above half the rate therefore also gives N/2.)
//  - Working layout of a spectrum (N + 2 floats): bin k = (re, im) at floats
//    2k, 2k + 1 for k = 0 .. N/2. Right after a forward transform the Nyquist
//    value moves from float 1 to float N (ToWorkingLayout); right before an
//    inverse transform it moves back (FromWorkingLayout).
//
// Transforms are unscaled; a function that ends in the time domain multiplies
// its N samples by 1/N itself. Nothing here allocates: the FFT set-ups are the
// shared table (dsp/fft/fft_setups.h, acquired by the owner) and every buffer is
// the caller's or the clipper's. A call uses the view's single fft_work (and
// scratch_spectrum), so two calls on one clipper must never overlap.
#pragma once

#include <cstdint>

class ChannelClipper;

namespace clip_spectral {

// The geometry fields of a per-channel clipper that the filters read.
struct SpectralView {
    float sample_rate = 48000.0f;       // Hz
    int32_t fft_order = 12;             // log2 N (5 .. 12)
    int32_t fft_size = 4096;            // N
    int32_t half_size = 2048;           // N/2
    float* fft_work = nullptr;          // N floats handed to every transform
    float* scratch_spectrum = nullptr;  // N + 2 floats (HighPassSpectrum, ShapeBand)
};

// The view of a per-channel clipper (rate, size fields, fft_work, scratch_spectrum).
SpectralView MakeSpectralView(const ChannelClipper& clipper);

// Bin of an edge in Hz for an n-point transform at `rate` (rule above).
int32_t BinOfHz(float hz, int32_t n, float rate);

void ToWorkingLayout(float* spectrum, int32_t n);
void FromWorkingLayout(float* spectrum, int32_t n);

// Forward transform of n samples (src may equal dst) into the working layout.
void ForwardWorking(const SpectralView& v, const float* src, float* dst);
// Working layout back to n samples in place, scaled by 1/n.
void InverseWorking(const SpectralView& v, float* spectrum);

// ---- Four-edge band profile ------------------------------------------------
// Bins b1 .. b4 of e1 .. e4 (use 0, 0 for no low edge and -1, -1 for no high
// edge): zero below b1, a linear rise over b1 .. b2 - 1 (gains k/(w + 1)),
// unchanged from b2, a linear fall over b3 .. b4 - 1 (gains 1 - k/(w + 1)), zero
// from b4 through N/2. In ZeroBandsHz the regions multiply in place; when
// b1 = 0 and b2 = 1 the rise is widened to two bins (gains 0 and 1/3).
// Returns the DC-only flag: b2 = 0 and b4 = 1 without the widening.
bool ZeroBandsHz(const SpectralView& v, float* spectrum, float e1, float e2, float e3, float e4);
// Out of place, without the widening: each destination bin takes the value of
// the last region covering it; then the destination goes back to the time
// domain (1/N scaled). The source is only read.
void ZeroBandsHzSpectrum(const SpectralView& v, const float* src, float* dst, float e1, float e2, float e3,
                         float e4);
// src (N samples) -> dst (N + 2 floats) band-limited by ZeroBandsHz; returns its flag.
bool BandLimit(const SpectralView& v, const float* src, float* dst, float e1, float e2, float e3, float e4);
void BandLimitInPlace(const SpectralView& v, float* block, float e1, float e2, float e3, float e4);

// Moves the band of x above the edge into r: H = x band-limited with
// (a, b, -1, -1) (or (0, 0, -1, -1) when the bin of b is below 2), x -= H,
// r += H. x keeps the band below the edge and its Nyquist component.
void HighPassSpectrum(const SpectralView& v, float* x, float* r, float a, float b);
// As HighPassSpectrum with the SpectralTilt ramp in place of the linear rise.
void ShapeBand(const SpectralView& v, float* x, float* r, float a, float b);
// src -> dst (N + 2 floats): bins from the bin of a fall as (1 - k/(L + 1))^2
// up to the bin of b, nothing from b up; bins below a unchanged.
void SpectralFadeBand(const SpectralView& v, const float* src, float* dst, float a, float b);

// Clamps the band of x below the fade end e in n passes and puts it back:
// y = the band (SpectralFadeBand with bit 0 of flags, else BandLimit(0, 0, d, e)),
// x -= y; per pass ClampResidualSpectrum on y at level f * 32,768 followed by
// the per-bin limit to the clipper's bin_limit (DC restored unless limit_dc);
// then ClampToEnvelopeSpectrum and x += y. y holds N + 2 floats.
void BandLimitAndClamp(ChannelClipper& clipper, float* x, float* y, int32_t n, uint32_t flags, float d, float e,
                       float f);

// ---- Peak-relative subtraction ---------------------------------------------
// For 0 < x < 0.9999 scales every bin k < N/2 of the spectrum of q (N + 2
// floats, in place) by max(s - t, 0) / s / (1 - x), s the magnitude summed
// over three neighbouring bins (powers + 1), t = x times the largest such sum
// over bins 1 .. N/2 - 1. The Nyquist bin keeps gain 1. p holds N/2 + 2 floats
// (the powers afterwards). Any other x leaves q untouched.
void PeakRelativeSubtract(const SpectralView& v, float* p, float* q, float x);

// ---- Band operations on spectra --------------------------------------------
// The four-edge profile (without widening) applied to two spectra at once into
// out[0], out[1] (N + 2 floats each), which then hold the time signals.
void ZeroBandsHzSet(const SpectralView& v, const float* spec_a, const float* spec_b, float* const out[2], float a,
                    float b, float c, float d);
// Zeroes bins below a, weighs the bins from a to b with a rising curve with a
// shallow dip (depth 0.1 per unit of b/a - 1, 15 % from b/a = 2.5 on), keeps
// the bins above b and zeroes the Nyquist bin. Widened to two bins for (0, 1).
void SpectralTilt(const SpectralView& v, float* spectrum, float a, float b);
// Edges rounded to the nearest multiple of 8 bins (at most N/2): bins below F
// copied from src, bins F .. E blended linearly from src to dst (bin E keeps
// dst), bins above E untouched.
void CopyCrossfade(const SpectralView& v, const float* src, float* dst, float a, float b);
// Limits every bin below count/2 to its limit (limits in the spectrum's packing);
// with keep_dc the DC value is exempt. reference does not change the result.
void SpectralFadeWindowedA(float* spectrum, const float* limits, const float* reference, int32_t count,
                           bool keep_dc);
// Four-lane limit with 8-bit estimates: x *= min(r * limit, 1), r ~ 1/|bin|,
// each float with its own limit entry. Touches floats [0, count) only (bins
// wholly inside count), never beyond.
void limit_bin_magnitudes_unit_fast(int32_t count, float* spectrum, const float* limits);

}  // namespace clip_spectral
