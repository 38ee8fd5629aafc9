// Streaming brick-wall FFT band-pass (see sample_block_fft.h).
#include "dsp/filters/sample_block_fft.h"

#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/simd4.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// One body serves both the Simd4Generic and the Simd4Native wrapper, so a change here reaches both
// forms. The older half goes first, which keeps the frame in time order.
template <class Ops>
void window_frame(float* frame, const float* older, const float* newest, const float* window,
                  int32_t m) {
    int32_t k = 0;
    for (; k + 4 <= m; k += 4) {
        Ops::storeu(frame + k, Ops::loadu(older + k) * Ops::loadu(window + k));
        Ops::storeu(frame + m + k, Ops::loadu(newest + k) * Ops::loadu(window + m + k));
    }
    // Takes the last m mod 4 samples. After SetFrameSize m is a power of two from 16 to 4,096, and
    // then nothing is left for this loop.
    for (; k < m; k++) {
        frame[k] = older[k] * window[k];
        frame[m + k] = newest[k] * window[m + k];
    }
}

template <class Ops>
void overlap_add(float* out, const float* fresh, const float* previous, const float* window,
                 int32_t m) {
    int32_t k = 0;
    for (; k + 4 <= m; k += 4) {
        const auto a = Ops::loadu(fresh + k) * Ops::loadu(window + k);
        const auto b = Ops::loadu(previous + m + k) * Ops::loadu(window + m + k);
        Ops::storeu(out + k, a + b);
    }
    for (; k < m; k++) out[k] = fresh[k] * window[k] + previous[m + k] * window[m + k];
}

// trunc(n * edge / rate + 0.5), limited to -1 .. n/2 + 1; `nan_bin` for a NaN.
int32_t edge_bin(float edge, float rate, int32_t n, int32_t nan_bin) {
    // With n = 4,096 and a rate of 48,000 Hz, an edge of 1,000 Hz gives 85.33 + 0.5, so bin 85.
    const float x = static_cast<float>(n) * edge / rate + 0.5f;
    // Has to precede the comparisons: they are false for a NaN and would let it through to the
    // integer conversion, which is undefined for it. The two limits below stop infinities in the
    // same way.
    if (std::isnan(x)) return nan_bin;
    const int32_t top = n / 2 + 1;
    if (x >= static_cast<float>(top)) return top;
    if (x <= -1.0f) return -1;
    return static_cast<int32_t>(x);  // truncation toward zero
}

}  // namespace

void sample_block_window_frame(float* frame, const float* older, const float* newest,
                               const float* window, int32_t m) {
    window_frame<Simd4Generic>(frame, older, newest, window, m);
}

void sample_block_window_frame_vec(float* frame, const float* older, const float* newest,
                                   const float* window, int32_t m) {
    window_frame<Simd4Native>(frame, older, newest, window, m);
}

void sample_block_overlap_add(float* out, const float* fresh, const float* previous,
                              const float* window, int32_t m) {
    overlap_add<Simd4Generic>(out, fresh, previous, window, m);
}

void sample_block_overlap_add_vec(float* out, const float* fresh, const float* previous,
                                  const float* window, int32_t m) {
    overlap_add<Simd4Native>(out, fresh, previous, window, m);
}

SampleBlockFft::SampleBlockFft() {
    // The size comes first because the window is computed from frame_length.
    SetFrameSize(12);
    FillSineWindow();
}

// window_table keeps its old values here, so a new size needs FillSineWindow or a new set of
// window values afterwards.
void SampleBlockFft::SetFrameSize(int32_t log2n) {
    if (log2n < kMinLog2) log2n = kMinLog2;
    if (log2n > kMaxLog2) log2n = kMaxLog2;
    frame_log2 = log2n;
    frame_length = int32_t{1} << log2n;
    hop = frame_length / 2;
    ClearState();
}

void SampleBlockFft::FillSineWindow() {
    const int32_t n = frame_length;
    for (int32_t k = 0; k < n; k++) {
        // w[M + k] is the cosine of the angle whose sine is w[k], hence the squares of the two add
        // up to 1.
        window_table[k] = static_cast<float>(std::sin(kPi * (k + 0.5) / n));
    }
}

void SampleBlockFft::ClearState() {
    position = 0;
    active_half = 0;
    std::memset(input_halves, 0, sizeof input_halves);
    std::memset(output, 0, sizeof output);
    // The next overlap-add reads the second half of the previous frame, so old frames would
    // otherwise sound on after a restart.
    std::memset(frames, 0, sizeof frames);
}

int32_t SampleBlockFft::HighEdgeBin() const {
    return edge_bin(high_edge, edge_rate, frame_length, -1);
}

int32_t SampleBlockFft::LowEdgeBin() const {
    return edge_bin(low_edge, edge_rate, frame_length, frame_length / 2 + 1);
}

float SampleBlockFft::PushSample(float sample) {
    int32_t p = position;
    // The position never leaves the input half, whatever an owner wrote.
    if (static_cast<uint32_t>(p) >= static_cast<uint32_t>(kMaxHop)) p = 0;
    // Read before CompleteHalf can run, since that call replaces the whole output block and sets
    // the position back to 0.
    const float out = output[p];
    input_halves[active_half & 1][p] = sample;
    position = ++p;
    if (p >= hop) CompleteHalf();
    return out;
}

void SampleBlockFft::CompleteHalf() {
    position = 0;
    const int32_t a = active_half & 1;  // the half just filled
    const int32_t b = 1 - a;            // the older half; its frame slot takes the new frame
    // The halves swap before the size check, so the stream goes on filling input even when the
    // check below ends the call. With a = 0, frames[1] is written and frames[0] is the previous
    // frame; the next call has it the other way round.
    active_half = b;

    const int32_t m = hop;
    const int32_t n = frame_length;
    const RealFftSetup* setup =
        (frame_log2 >= kMinLog2 && frame_log2 <= kMaxLog2) ? fft_setups[frame_log2] : nullptr;
    if (setup == nullptr || m < 1 || m > kMaxHop || n != 2 * m || n != (int32_t{1} << frame_log2)) {
        // Sizes out of step or no transform set-up: the next hop is silent.
        std::memset(output, 0, sizeof output);
        return;
    }

    const bool vec = optimised_path();
    float* frame = frames[b];
    const float* previous = frames[a];
    if (vec) {
        sample_block_window_frame_vec(frame, input_halves[b], input_halves[a], window_table, m);
    } else {
        sample_block_window_frame(frame, input_halves[b], input_halves[a], window_table, m);
    }

    float* work = fft_work != nullptr ? fft_work : own_work;
    RealFftSetup::Forward(setup, frame, frame, work);
    move_nyquist_up(frame, n);

    // Bins above kh (the Nyquist bin among them).
    const int32_t kh = HighEdgeBin();
    // Bin k sits at floats 2k and 2k + 1. For n = 4,096, kh = 85 clears floats 172 to 4,096, while
    // kh = 2,048 gives 4,098 and clears nothing.
    const int32_t high_from = 2 * (kh + 1);
    if (high_from <= n) {
        std::memset(frame + high_from, 0, sizeof(float) * static_cast<size_t>(n - high_from + 1));
    }
    // Bins below kl; never more than the N/2 + 1 bins the frame holds.
    int32_t kl = LowEdgeBin();
    if (kl > n / 2 + 1) kl = n / 2 + 1;
    // kl = 85 clears floats 0 to 169 and keeps bin 85 itself.
    if (kl > 0) std::memset(frame, 0, sizeof(float) * static_cast<size_t>(2 * kl));

    // The Nyquist value returns to its packed place beside the DC value after masking, so a
    // cleared one goes back as zero.
    frame[1] = frame[n];
    RealFftSetup::Inverse(setup, frame, frame, work);
    scale_samples(frame, n);

    // The stored frame stays without its second windowing, because its other half is windowed only
    // when the next hop is added.
    if (vec) {
        sample_block_overlap_add_vec(output, frame, previous, window_table, m);
    } else {
        sample_block_overlap_add(output, frame, previous, window_table, m);
    }
}
