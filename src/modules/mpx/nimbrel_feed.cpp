// The FM composite module: composite coding, decoding and the quadrature
// low-pass (see nimbrel_feed.h).
#include "modules/mpx/nimbrel_feed.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"

namespace {

// The shared set-up of a power-of-two size, or null.
const RealFftSetup* setup_for_size(int32_t size) {
    // Checked before the table lookup, so the order found below stays within the range of set-ups.
    if (size < (1 << kFftSetupFirstLog2) || size > (1 << kFftSetupLastLog2)) return nullptr;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // leaves 4096 and is refused.
    if ((size & (size - 1)) != 0) return nullptr;
    int32_t order = 0;
    while ((1 << order) < size) order++;
    return fft_setups[order];
}

// ---- Sample loops, written once for the four-lane and the generic form. Both
// forms do the same lane-wise operations in the same order, so they agree bit
// for bit; the scalar tails repeat that order.

template <class Ops>
void mono_loop(float* L, const float* R, const float* P, int32_t count) {
    int32_t i = 0;
    // Runs while a whole group of four fits; with a count of 10 it covers samples 0 to 7 and the
    // tail takes 8 and 9.
    for (; i + 4 <= count; i += 4) {
        Ops::storeu(L + i, (Ops::loadu(R + i) + Ops::loadu(L + i)) + Ops::loadu(P + i));
    }
    for (; i < count; i++) L[i] = (R[i] + L[i]) + P[i];
}

// Computes P + (L + R) + S (L - R): at S = 1 this is P + 2L, at S = -1 it is P + 2R. The result
// overwrites L, so both channels are read before the store.
template <class Ops>
void dsb_loop(float* L, const float* R, const float* P, const float* S, int32_t count) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const auto l = Ops::loadu(L + i);
        const auto r = Ops::loadu(R + i);
        Ops::storeu(L + i, (Ops::loadu(P + i) + (r + l)) + Ops::loadu(S + i) * (l - r));
    }
    for (; i < count; i++) L[i] = (P[i] + (R[i] + L[i])) + S[i] * (L[i] - R[i]);
}

// As dsb_loop, with Q X added to the sum. The difference uses the plain left sample, so the extra
// term is not multiplied by the subcarrier as well.
template <class Ops>
void dsb_quadrature_loop(float* L, const float* R, const float* P, const float* S, const float* Q,
                         const float* X, int32_t count) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const auto l = Ops::loadu(L + i);
        const auto r = Ops::loadu(R + i);
        Ops::storeu(L + i, Ops::loadu(P + i) + (((l + Ops::loadu(Q + i) * Ops::loadu(X + i)) + r) +
                                                Ops::loadu(S + i) * (l - r)));
    }
    for (; i < count; i++) L[i] = P[i] + (((L[i] + Q[i] * X[i]) + R[i]) + S[i] * (L[i] - R[i]));
}

// Sum and difference on the subcarrier, no pilot (the single-sideband filter follows).
template <class Ops>
void sum_difference_loop(float* L, const float* R, const float* S, int32_t count) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const auto l = Ops::loadu(L + i);
        const auto r = Ops::loadu(R + i);
        Ops::storeu(L + i, (l + r) + Ops::loadu(S + i) * (l - r));
    }
    for (; i < count; i++) L[i] = (L[i] + R[i]) + S[i] * (L[i] - R[i]);
}

// out = in x scale + P (the filtered composite back from the inverse transform).
template <class Ops>
void scale_add_loop(float* L, const float* in, float scale, const float* P, int32_t count) {
    int32_t i = 0;
    const auto k = Ops::set1(scale);
    for (; i + 4 <= count; i += 4) Ops::storeu(L + i, Ops::loadu(in + i) * k + Ops::loadu(P + i));
    for (; i < count; i++) L[i] = in[i] * scale + P[i];
}

// The phasing method for a single sideband: the Hilbert transform of L - R on the carrier Q is
// subtracted from L - R on the carrier S. One sideband cancels when Q is a quarter period away
// from S.
template <class Ops>
void hilbert_loop(float* L, const float* R, const float* P, const float* S, const float* Q,
                  const float* HL, const float* HR, int32_t count) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const auto l = Ops::loadu(L + i);
        const auto r = Ops::loadu(R + i);
        Ops::storeu(L + i, Ops::loadu(P + i) +
                               ((r + (l + Ops::loadu(S + i) * (l - r))) -
                                Ops::loadu(Q + i) * (Ops::loadu(HL + i) - Ops::loadu(HR + i))));
    }
    for (; i < count; i++)
        L[i] = P[i] + ((R[i] + (L[i] + S[i] * (L[i] - R[i]))) - Q[i] * (HL[i] - HR[i]));
}

// Undoes mono_loop: with the pilot gone, what remains is L + R, and half of it goes to both
// outputs. Channels of 0.3 and 0.5 both come back as 0.4.
template <class Ops>
void decode_mono_loop(float* A, float* B, const float* P, int32_t count) {
    int32_t i = 0;
    const auto h = Ops::set1(0.5f);
    for (; i + 4 <= count; i += 4) {
        const auto v = (Ops::loadu(A + i) - Ops::loadu(P + i)) * h;
        Ops::storeu(A + i, v);
        Ops::storeu(B + i, v);
    }
    for (; i < count; i++) A[i] = B[i] = (A[i] - P[i]) * 0.5f;
}

// With d = A - P, left is d (0.5 + S) and right is d (0.5 - S). For d = 0.8 and S = 0.5 that gives
// 0.8 and 0. No filtering happens here, so products around the subcarrier remain in both outputs.
template <class Ops>
void decode_stereo_loop(float* A, float* B, const float* P, const float* S, int32_t count) {
    int32_t i = 0;
    const auto h = Ops::set1(0.5f);
    for (; i + 4 <= count; i += 4) {
        const auto d = Ops::loadu(A + i) - Ops::loadu(P + i);
        const auto sd = Ops::loadu(S + i) * d;
        const auto hd = h * d;
        Ops::storeu(A + i, sd + hd);
        Ops::storeu(B + i, hd - sd);
    }
    for (; i < count; i++) {
        const float d = A[i] - P[i];
        A[i] = S[i] * d + 0.5f * d;
        B[i] = 0.5f * d - S[i] * d;
    }
}

// X = 2 Q d, d = A - P.
template <class Ops>
void decode_quadrature_loop(const float* A, const float* P, const float* Q, float* X, int32_t count) {
    int32_t i = 0;
    const auto two = Ops::set1(2.0f);
    for (; i + 4 <= count; i += 4)
        Ops::storeu(X + i, (two * Ops::loadu(Q + i)) * (Ops::loadu(A + i) - Ops::loadu(P + i)));
    for (; i < count; i++) X[i] = (2.0f * Q[i]) * (A[i] - P[i]);
}

// Picks the four-lane or the generic build of a loop.
#define KV_FEED_DISPATCH(loop, ...)                       \
    do {                                                  \
        if (optimised_path())                             \
            loop<Simd4Native>(__VA_ARGS__);               \
        else                                              \
            loop<Simd4Generic>(__VA_ARGS__);              \
    } while (0)

// Band edges in Hz: the weight ramps down from 2 to 1 between f1 and f2 and tapers to 0 between f3
// and f4. w must equal f2 - f1, as in 37750 - 37000 = 750, because the ramp's step is derived from
// it.
struct SsbBreakpoints {
    float f1, f2, w, f3, f4;
};

// Types other than 1 and 3 take the default row. EncodeComposite handles type 4 by Hilbert
// transform and asks for no curve.
SsbBreakpoints ssb_breakpoints(int32_t type) {
    switch (type) {
        case 1: return {37000.0f, 37750.0f, 750.0f, 38250.0f, 39000.0f};
        case 3: return {25333.33f, 28000.0f, 2666.67f, 48000.0f, 50666.67f};
        default: return {25333.33f, 37500.0f, 12166.67f, 38500.0f, 50666.67f};
    }
}

// trunc(f N / fs) as a bin index, bounded to [-1, limit] so that no loop
// bound overflows for odd rates.
int32_t bin_floor(double f, int32_t size, double fs, int32_t limit) {
    const double b = f * size / fs;
    // The negated test also sends a value that is not a number to -1. Both bounds come before the
    // cast because converting an out-of-range double to an integer is undefined. At 192 kHz and
    // size 8192, 20000 Hz gives 853.33 and so bin 853.
    if (!(b > -1.0)) return -1;
    if (b >= static_cast<double>(limit)) return limit;
    return static_cast<int32_t>(b);
}

}  // namespace

NimbrelFeedModule::NimbrelFeedModule(const FftBufferPair* am, float* work2) {
    if (am) AttachFftBuffers(am);
    fftWork2 = work2;
    SetFftSize(13);
    // The tables as Reset leaves them, without touching their pages: a feed
    // whose stage never runs (no composite output) costs no page faults.
    ResetFlags();
    ClearTables(&clear_untouched);
    ssbCurveKeyHalf[0] = ssbCurveKeyHalf[1] = SsbCurveKey{};
    ssbCurveKeyWhole = SsbCurveKey{};
    clear_untouched_tables(ssbCurveHalf, ssbCurveWhole);
    blockSizeInfo = nullptr;
}

void NimbrelFeedModule::Reset() {
    // Neither helper touches the sideband curves or their keys, so a curve survives a reset and is
    // reused if rate, type and size still match.
    ResetFlags();
    ClearTables([](void* table, size_t bytes) { std::memset(table, 0, bytes); });
}

void NimbrelFeedModule::ResetFlags() {
    DspModule::Reset();
    ssbOn = 0;
    ssbAllowed = 0;
    mono = 0;
    monoAsStereo = 1;
    ssbType = 3;
    tables = CompositeTables{};
    quadratureUsed.store(0, std::memory_order_relaxed);
    quadratureCutoff = 16000.0f;
}

// The clearing function is a parameter so that the constructor and Reset cover the same list. The
// size of pilotTableHalf is used for each table in the loop, so a table added there must have that
// same size.
void NimbrelFeedModule::ClearTables(void (*clear)(void*, size_t)) {
    for (float* table : {pilotTableHalf, pilotTableWhole, subcarrierTableHalf, subcarrierTableWhole,
                         quadratureTableHalf, quadratureTableWhole, quadratureSignal})
        clear(table, sizeof(pilotTableHalf));
    clear(rdsSignals, sizeof(rdsSignals));
}

void NimbrelFeedModule::SetFftSize(int32_t order) { SetSizeFields(order); }

// Part 1 and the other parts get different work areas, so the two halves do not overwrite each
// other's intermediate values. Attached buffers take precedence over the module's own.
float* NimbrelFeedModule::WorkFor(int32_t part) {
    if (part == 1) return fft_work ? fft_work : ownWork1;
    return fftWork2 ? fftWork2 : ownWork2;
}

// Low-passes quadratureSignal in place at quadratureCutoff. Parts 1 and 2 filter the first and
// second half with a transform of half the size; any other part filters the whole. For N = 8192,
// part 2 works on 4096 values starting at index 4096. On an early return the signal stays
// unfiltered.
void NimbrelFeedModule::TransformChannel(int32_t part) {
    int32_t N = size;
    int32_t log2n = log2_size;
    if (blockSizeInfo) {
        N = blockSizeInfo->size;
        log2n = blockSizeInfo->log2_size;
    }
    // The signal holds kTableFloats values; anything larger (or inconsistent)
    // is not transformed.
    if (log2n < kFftSetupFirstLog2 + 1 || log2n > kFftSetupLastLog2 || N != (1 << log2n) ||
        N > kWholeCurveSize)
        return;

    int32_t d = N;
    int32_t order = log2n;
    float* data = quadratureSignal;
    float* spec = transformScratch;
    float* work = WorkFor(2);
    if (part == 1 || part == 2) {
        d = N / 2;
        order = log2n - 1;
        if (part == 1) {
            work = WorkFor(1);
        } else {
            data = quadratureSignal + d;
            spec = transformScratch + kPartScratchFloats;
        }
    }
    const RealFftSetup* setup = fft_setups[order];
    if (!setup) return;

    RealFftSetup::Forward(setup, data, spec, work);
    // Gives the Nyquist value its own bin at index d, so the loops below can treat it like the
    // others; it returns to the packed slot spec[1] before the inverse transform.
    move_nyquist_up(spec, d);

    // Cutoff bin, a multiple of 8; bounded to the Nyquist bin (a cutoff at or
    // above Nyquist, or a rate of 0, keeps the whole band).
    double tb = static_cast<double>(static_cast<float>(d) * quadratureCutoff / rate + 0.5f);
    if (!(tb < static_cast<double>(d))) tb = static_cast<double>(d);
    if (tb < 0.0) tb = 0.0;
    // Rounds to the nearest multiple of 8. With d = 4096, a 16 kHz cutoff and a rate of 192 kHz,
    // tb is 341.8, and 341 + 4 = 345 rounds down to 344.
    int32_t t = (static_cast<int32_t>(tb) + 4) & ~7;
    t = std::min(t, d / 2);
    // The taper ends at the cutoff bin and is d / 128 bins wide, at most 20: 16 bins for d = 2048,
    // 20 for d = 4096. A very low cutoff shortens it, since s cannot go below 0.
    const int32_t o = d <= 2687 ? d / 128 : 20;
    const int32_t s = std::max(t - o, 0);
    const int32_t c = t - s;
    const float u = 1.0f / static_cast<float>(c + 1);
    for (int32_t j = 0; j < c; j++) {
        const float x = 1.0f - static_cast<float>(j + 1) * u;
        // Two reciprocal square roots in a row give about the fourth root of x. Over 20 bins x
        // falls from 20/21 to 1/21, so the last gain before the zeroed bins is about 0.47.
        const float g = reciprocal_sqrt_estimate(reciprocal_sqrt_estimate(x));
        spec[2 * (s + j)] *= g;
        spec[2 * (s + j) + 1] *= g;
    }
    for (int32_t k = t; k <= d / 2; k++) spec[2 * k] = spec[2 * k + 1] = 0.0f;

    spec[1] = spec[d];
    RealFftSetup::Inverse(setup, spec, data, work);
    scale_samples(data, d);
}

// Fills one weight per bin, starting from 1 everywhere. For type 1 at 192 kHz and N = 8192, bins
// 853 to 1577 get 2, the ramp covers 1578 to 1609, the weight stays 1 up to 1632, the taper ends
// at 1664, and bins up to 2389 are 0.
void NimbrelFeedModule::BuildSsbCurve(float* curve, float rate, int32_t type, int32_t N) {
    if (N <= 0) return;
    std::fill(curve, curve + N, 1.0f);
    // A rate of zero, below zero or not a number leaves the flat curve, which changes nothing when
    // applied.
    if (!(rate > 0.0f)) return;
    const double fs = rate;
    const SsbBreakpoints bp = ssb_breakpoints(type);
    // No weight is set past the Nyquist bin: at composite rates of 112 kHz or
    // less the band would otherwise run beyond the spectrum.
    const int32_t nyq = N / 2;
    const double b3 = static_cast<double>(bp.f3) * N / fs;
    const int32_t k3 = bin_floor(bp.f3, N, fs, nyq);
    const int32_t k4 = bin_floor(bp.f4, N, fs, nyq);
    const int32_t k56 = bin_floor(56000.0, N, fs, nyq);
    const int32_t k20 = bin_floor(20000.0, N, fs, nyq);
    const int32_t k1 = bin_floor(bp.f1, N, fs, nyq);
    const int32_t k2 = bin_floor(bp.f2, N, fs, nyq);

    // Upper taper from 1 to 0 over [f3, f4).
    const double taper = fs / (static_cast<double>(N) * (bp.f4 - bp.f3));
    for (int32_t k = k3 + 1; k <= k4; k++) {
        // The clamp keeps rounding from passing a slightly negative value to the square root. In
        // the type 1 example bin 1648 is halfway, so t = 0.5 and the weight is about 0.354.
        const double t = std::clamp(1.0 - (k - b3) * taper, 0.0, 1.0);
        curve[k] = static_cast<float>(t * std::sqrt(t));
    }
    // Upper stop.
    for (int32_t k = k4 + 1; k <= k56; k++) curve[k] = 0.0f;
    // Lower boost.
    for (int32_t k = std::max(k20, 0); k < k1; k++) curve[k] = 2.0f;
    // Lower ramp from 2 to 1 over [f1, f2).
    if (k1 < k2 && k1 >= 0) {
        curve[k1] = 2.0f;
        const double step = fs / (static_cast<double>(N) * bp.w);
        for (int32_t j = 1; k1 + j < k2; j++) {
            const double x = j * step;
            // Mirrors the taper's shape, measured from bin k1 rather than from the exact f1: x =
            // 0.5 gives about 1.646.
            curve[k1 + j] = static_cast<float>(2.0 - x * std::sqrt(x));
        }
    }
}

// Rebuilds a part's curve only when rate, type or size differs from its key. Each half has its own
// curve and key, so work on one half never rewrites the curve the other is reading. The key is set
// after the curve is filled.
void NimbrelFeedModule::EnsureSsbCurve(int32_t part, int32_t N) {
    SsbCurveKey& key = part == 1 ? ssbCurveKeyHalf[0] : part == 2 ? ssbCurveKeyHalf[1] : ssbCurveKeyWhole;
    float* curve = part == 1 ? ssbCurveHalf[0] : part == 2 ? ssbCurveHalf[1] : ssbCurveWhole;
    if (key.rate == rate && key.type == ssbType && key.size == N) return;
    BuildSsbCurve(curve, rate, ssbType, N);
    key = SsbCurveKey{rate, ssbType, N};
    ssbCurveBuilds.fetch_add(1, std::memory_order_relaxed);
}

// Hilbert transform of `size` samples of `in` into `out` (through `spec`):
// every bin below Nyquist times -j, the Nyquist bin kept, scaled by 1/size.
void NimbrelFeedModule::HilbertRange(float* spec, const float* in, float* out, int32_t N, float* work) {
    // The set-up is not checked here: the caller must already have found one for this N, as
    // EncodeComposite does. `spec` and `out` may be the same array.
    const RealFftSetup* setup = setup_for_size(N);
    RealFftSetup::Forward(setup, in, spec, work);
    move_nyquist_up(spec, N);
    for (int32_t k = 0; k < N / 2; k++) {
        // (re + j im) times -j is im - j re, so 3 + 4j becomes 4 - 3j. The real part is saved
        // because its slot is overwritten first.
        const float re = spec[2 * k];
        spec[2 * k] = spec[2 * k + 1];
        spec[2 * k + 1] = -re;
    }
    // Also overwrites the value the loop left in bin 0's imaginary slot, so the constant part of
    // the input does not reach the output.
    spec[1] = spec[N];
    RealFftSetup::Inverse(setup, spec, out, work);
    scale_samples(out, N);
}

// Turns left and right into the composite, written over left. The whole block is 4n samples; parts
// 1 and 2 each handle 2n, and any other part handles it all. With n = 1024, part 2 covers samples
// 2048 to 4095. A bad length or a null channel leaves the data untouched.
void NimbrelFeedModule::EncodeComposite(int32_t part, float* left, float* right, int32_t n,
                                        uint8_t quadratureFlag) {
    if (n <= 0 || n > kMaxBlock || !left || !right) return;
    if (part != 1 && part != 2) part = 3;
    const int32_t N = part == 3 ? 4 * n : 2 * n;
    const int32_t start = part == 2 ? 2 * n : 0;
    const float* P = (part == 3 ? pilotTableWhole : pilotTableHalf) + start;
    const float* S = (part == 3 ? subcarrierTableWhole : subcarrierTableHalf) + start;
    const float* Q = (part == 3 ? quadratureTableWhole : quadratureTableHalf) + start;
    const float* X = quadratureSignal + start;
    float* L = left + start;
    const float* R = right + start;

    // Mono with monoAsStereo set is not handled here; it goes on through the stereo paths below.
    if ((mono & 1) && !(monoAsStereo & 1)) {
        KV_FEED_DISPATCH(mono_loop, L, R, P, N);
        return;
    }

    const RealFftSetup* setup = setup_for_size(N);
    const int32_t offset = part == 2 ? kPartScratchFloats : 0;
    float* work = WorkFor(part);
    // Without a set-up for N, for instance when it is not a power of two, the code falls through
    // to the double-sideband form.
    if ((ssbOn & 1) && (ssbAllowed & 1) && setup) {
        if (ssbType == 4) {
            float* hl = hilbertLeft + offset;
            float* hr = hilbertRight + offset;
            // hl and hr each serve as spectrum and result, which leaves L and R intact for the mix
            // that still needs them.
            HilbertRange(hl, L, hl, N, work);
            HilbertRange(hr, R, hr, N, work);
            KV_FEED_DISPATCH(hilbert_loop, L, R, P, S, Q, hl, hr, N);
            return;
        }
        EnsureSsbCurve(part, N);
        const float* curve = part == 1 ? ssbCurveHalf[0] : part == 2 ? ssbCurveHalf[1] : ssbCurveWhole;
        float* spec = filterScratch + offset;
        // The pilot is left out here and added after the inverse transform, so the curve cannot
        // alter it.
        KV_FEED_DISPATCH(sum_difference_loop, L, R, S, N);
        RealFftSetup::Forward(setup, L, spec, work);
        move_nyquist_up(spec, N);
        const int32_t nyq = N / 2;
        // Only 20 to 56 kHz is weighted, because the curve is 1 in the bins outside that band.
        const int32_t lo = std::max(bin_floor(20000.0, N, rate, nyq), 0);
        const int32_t hi = bin_floor(56000.0, N, rate, nyq);  // at most the Nyquist bin
        for (int32_t k = lo; k <= hi; k++) {
            spec[2 * k] *= curve[k];
            spec[2 * k + 1] *= curve[k];
        }
        spec[1] = spec[N];
        RealFftSetup::Inverse(setup, spec, spec, work);
        KV_FEED_DISPATCH(scale_add_loop, L, spec, 1.0f / static_cast<float>(N), P, N);
        return;
    }

    // Reached only when no single-sideband form ran. X is whatever quadratureSignal holds at this
    // point, so it must be filled beforehand.
    if (quadratureFlag & 1) {
        quadratureUsed.store(1, std::memory_order_relaxed);
        KV_FEED_DISPATCH(dsb_quadrature_loop, L, R, P, S, Q, X, N);
    } else {
        KV_FEED_DISPATCH(dsb_loop, L, R, P, S, N);
    }
}

// Splits the composite into left, written over it, and right. Any part other than 1 counts as 2,
// so there is no whole-block form. In mono the quadrature signal is neither made nor filtered,
// whatever the flag says.
void NimbrelFeedModule::DecodeComposite(int32_t part, float* composite, float* right, int32_t n,
                                        uint8_t quadratureFlag, uint8_t quadratureOnly, float clipLevel) {
    if (part != 1) part = 2;
    const bool has_range = n > 0 && n <= kMaxBlock && composite && right;
    const int32_t count = has_range ? 2 * n : 0;
    const int32_t start = part == 2 ? count : 0;
    const float* P = pilotTableHalf + start;
    const float* S = subcarrierTableHalf + start;
    const float* Q = quadratureTableHalf + start;
    float* X = quadratureSignal + start;
    float* A = has_range ? composite + start : nullptr;
    float* B = has_range ? right + start : nullptr;

    if (mono & 1) {
        if (!(monoAsStereo & 1)) {
            if (count) KV_FEED_DISPATCH(decode_mono_loop, A, B, P, count);
        } else if (count) {
            KV_FEED_DISPATCH(decode_stereo_loop, A, B, P, S, count);
        }
        return;
    }
    if (!(quadratureFlag & 1)) {
        if (count) KV_FEED_DISPATCH(decode_stereo_loop, A, B, P, S, count);
        return;
    }

    quadratureUsed.store(1, std::memory_order_relaxed);
    if (count) {
        // Must come before the stereo loop, which overwrites the composite this reads. With
        // quadratureOnly set, composite and right stay as they were.
        KV_FEED_DISPATCH(decode_quadrature_loop, A, P, Q, X, count);
        if (!(quadratureOnly & 1)) KV_FEED_DISPATCH(decode_stereo_loop, A, B, P, S, count);
    }
    // The filtered length comes from the framing, not from n, so it matches the samples just
    // written only when 4n equals the framing's size.
    TransformChannel(part);
    if (clipLevel < kQuadratureClipOff) {
        const float m = clipLevel * kQuadratureClipScale;
        const float* E = quadratureEnvelope ? quadratureEnvelope + start : nullptr;
        for (int32_t i = 0; i < count; i++) {
            // The limit follows the envelope sample by sample when there is one and is constant
            // otherwise. The absolute value keeps the lower bound below the upper even if the
            // envelope is negative.
            const float lim = std::fabs(E ? m * E[i] : m);
            X[i] = std::min(std::max(X[i], -lim), lim);
        }
        // Clipping creates new content above the cutoff, so the same low-pass runs again.
        TransformChannel(part);
    }
}
