/*
 * Limits the spectrum of one signal against a reference in half-overlapping frames and rebuilds
 * the result by overlap-add. For each hop the frame loop windows both signals, transforms them,
 * scales down the bins of the first, transforms only that one back and adds it to the output.
 * Frames must run in ascending order, since each adds its first half onto the second half its
 * predecessor wrote. No state outlives a call; the frames live in the caller's scratch.
 */
#include "modules/restoration/restore_block.h"

#include <cmath>
#include <cstring>

#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/restoration/restore_lanes.h"
#include "runtime/simd4.h"

namespace {

constexpr int32_t kHalf = kRestoreHop;
constexpr float kPowerFloor = 1e-11f;
// Added to both magnitudes in the exact gain, so two silent bins give ratio * 1 instead of 0 / 0.
constexpr float kBias = 1e-8f;

// min(g, 1) where a NaN gain gives 1 (the bin is left alone).
inline float gain_cap(float g) { return g < 1.0f ? g : 1.0f; }

// Window one half of a frame: eight four-lane vectors per step.
template <class Ops>
void window_half(float* dst, const float* src, const float* window) {
    for (int32_t i = 0; i < kHalf; i += 4) {
        Ops::store(dst + i, Ops::load(src + i) * Ops::load(window + i));
    }
}

template <class Ops>
void window_in_impl(float* dst, const float* src, bool not_first, bool not_last, const float* window) {
    if (not_first) {
        window_half<Ops>(dst, src, window);
    } else if (dst != src) {
        // An unwindowed half still has to reach dst, but when the caller works in place it is
        // already there and the copy is skipped.
        std::memmove(dst, src, kHalf * sizeof(float));
    }
    if (not_last) {
        window_half<Ops>(dst + kHalf, src + kHalf, window + kHalf);
    } else if (dst != src) {
        std::memmove(dst + kHalf, src + kHalf, kHalf * sizeof(float));
    }
}

}  // namespace

void make_restore_sine_window(float* window256) {
    for (int32_t i = 0; i < kRestoreFrame; i++) {
        // The half-sample offset makes the window symmetric and keeps its ends above zero: w[0] =
        // sin(pi * 0.5 / 256), about 0.0061.
        const double s = std::sin(M_PI * (i + 0.5) / kRestoreFrame);
        window256[i] = static_cast<float>(std::sqrt(std::fmax(s * s, 1e-13)));
    }
}

void restore_window_in(float* dst, const float* src, uint8_t not_first, uint8_t not_last,
                       const float* window) {
    // Only bit 0 counts, so a flag value of 2 acts like 0.
    const bool nf = (not_first & 1) != 0;
    const bool nl = (not_last & 1) != 0;
#if defined(__GNUC__) || defined(__clang__)
    if (optimised_path()) {
        window_in_impl<Simd4Native>(dst, src, nf, nl, window);
        return;
    }
#endif
    window_in_impl<Simd4Generic>(dst, src, nf, nl, window);
}

void restore_overlap_add(const float* frame, float* out, uint8_t not_first, uint8_t not_last,
                         const float* window) {
    // The fused multiply-add of the first half is done per lane with std::fma
    // (the build never contracts a*b+c on its own), so both paths agree.
    if (not_first & 1) {
        for (int32_t i = 0; i < kHalf; i++) out[i] = std::fma(frame[i], window[i], out[i]);
    } else {
        std::memcpy(out, frame, kHalf * sizeof(float));
    }
    if (not_last & 1) {
        // Assigns rather than adds, so out needs no clearing beforehand and stale contents can't
        // leak into the sum.
        for (int32_t i = kHalf; i < kRestoreFrame; i++) out[i] = frame[i] * window[i];
    } else {
        std::memcpy(out + kHalf, frame + kHalf, kHalf * sizeof(float));
    }
}

void limit_bin_magnitudes_256_fast(float* p, const float* q, float ratio) {
    // Four pairs per step in four-lane vectors; the estimates are exact
    // functions of the input bits, so the lane-by-lane twin
    // (restore_lanes::limit_bins4<Simd4Generic>) gives the same bits.
    restore_lanes::limit_bins4<Simd4Native>(p, q, kRestoreFrame / 8, ratio);
}

void limit_bin_magnitudes_256_exact(float* p, const float* q, float ratio) {
    for (int32_t k = 0; k < kRestoreFrame; k += 2) {
        const float pm = std::sqrt(p[k] * p[k] + p[k + 1] * p[k + 1]);
        const float qm = std::sqrt(q[k] * q[k] + q[k + 1] * q[k + 1]);
        // With ratio 1, |q| = 0.5 and |p| = 2 the gain is about 0.25; with the magnitudes swapped
        // the quotient is about 4 and the cap leaves the pair as it is.
        const float g = gain_cap((qm + kBias) * ratio / (pm + kBias));
        p[k] *= g;
        p[k + 1] *= g;
    }
}

void restore_fft_block_form(float* frames, int32_t count, const float* a, const float* b,
                            float* out, const float* window, float* work, float ratio, bool fast) {
    if (count < kRestoreFrame) {
        // No whole frame fits: nothing can be limited; pass A through.
        if (count > 0) std::memcpy(out, a, static_cast<size_t>(count) * sizeof(float));
        return;
    }
    const RealFftSetup* setup = fft_setups[8];
    float* fa = frames;
    float* fb = frames + kRestoreFrameB;
    const int32_t last = count - kRestoreFrame;
    // Samples beyond the last whole frame (count not a multiple of 128) keep A.
    const int32_t covered = (last / kHalf) * kHalf + kRestoreFrame;
    if (covered < count) {
        std::memcpy(out + covered, a + covered, static_cast<size_t>(count - covered) * sizeof(float));
    }
    // Start of the last frame: with covered = 512 it is 256, so frames start at 0, 128 and 256.
    // With covered = 256 the single frame has both flags clear and is not windowed at all.
    const int32_t end = covered - kRestoreFrame;
    for (int32_t f = 0; f <= end; f += kHalf) {
        const uint8_t not_first = f != 0;
        const uint8_t not_last = f < end;
        // Reads A again where the previous frame has already written out, which is why out must
        // not share memory with a or b.
        restore_window_in(fa, a + f, not_first, not_last, window);
        restore_window_in(fb, b + f, not_first, not_last, window);
        RealFftSetup::Forward(setup, fa, fa, work);
        RealFftSetup::Forward(setup, fb, fb, work);
        // Must precede the limiter: pair 0 would otherwise mix DC and Nyquist into one magnitude
        // and give both the same gain.
        move_nyquist_up(fa, kRestoreFrame);
        move_nyquist_up(fb, kRestoreFrame);
        if (fast) {
            limit_bin_magnitudes_256_fast(fa, fb, ratio);
        } else {
            limit_bin_magnitudes_256_exact(fa, fb, ratio);
        }
        const float an = fa[kRestoreFrame];
        const float bn = fb[kRestoreFrame];
        // The Nyquist value is real, so its absolute value serves as the magnitude, and a positive
        // gain keeps its sign.
        fa[kRestoreFrame] = an * gain_cap((std::fabs(bn) + kBias) * ratio / (std::fabs(an) + kBias));
        // Puts the limited Nyquist value back beside DC, in the packed form the inverse transform
        // takes.
        fa[1] = fa[kRestoreFrame];
        RealFftSetup::Inverse(setup, fa, fa, work);
        scale_samples(fa, kRestoreFrame);
        restore_overlap_add(fa, out + f, not_first, not_last, window);
    }
}

void restore_fft_block(float* frames, int32_t count, const float* a, const float* b, float* out,
                       const float* window, float* work, float ratio) {
    restore_fft_block_form(frames, count, a, b, out, window, work, ratio, optimised_path());
}
