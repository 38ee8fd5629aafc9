// Half-block resampling of the composite passes (see composite_coding.h).
#include "modules/clipper/composite_coding.h"

#include <algorithm>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/clipper/clip_objects.h"

namespace {

// An order outside the table gives null, and the resamplers then return with their targets
// unwritten and no sign to the caller.
const RealFftSetup* setup_of_order(int32_t order) {
    if (order < kFftSetupFirstLog2 || order > kFftSetupLastLog2) return nullptr;
    return fft_setups[order];
}

// Zeros slots [first, last] of the given spectra unless that range is the one
// written last into this scratch.
void pad_zeros(CompositeResampleState::Padding& memory, int32_t first, int32_t last, float* a, float* b) {
    // The skip relies on nothing else writing these slots. With n = 4096, part 1 clears [2050,
    // 8193]; a whole-block call then fills [0, 4097] and clears [4098, 16385], so the next part 1
    // call sees another range and clears its own again.
    if (memory.first == first && memory.last == last) return;
    const size_t count = static_cast<size_t>(last - first + 1);
    std::memset(a + first, 0, count * sizeof(float));
    if (b) std::memset(b + first, 0, count * sizeof(float));
    memory.first = first;
    memory.last = last;
}

// The block orders the resampling supports: the clipper's block of at most
// 4,096 samples whose half has a shared set-up.
bool usable_order(int32_t order) {
    // The + 1 is for the half block, whose transform has order log2_size - 1 and must still be in
    // the table.
    return order >= kFftSetupFirstLog2 + 1 && order <= kClipMaxOrder;
}

}  // namespace

// Interpolates by zero-padding the spectrum: N-point forward, 4N-point inverse. With n = 4096 and
// part 2, N is 2048, source samples 2048 to 4095 are read and target samples 8192 to 16383 are
// written.
void Clip2Ch::UpsampleHalf(int32_t part, const float* source0, const float* source1, float* target0,
                           float* target1) {
    if (!usable_order(log2_size)) return;
    if (part != 1 && part != 2) part = 3;
    CompositeResampleState& st = composite_resample;
    const int32_t n = size;
    const int32_t N = part == 3 ? n : n / 2;
    const int32_t order = part == 3 ? log2_size : log2_size - 1;
    const RealFftSetup* forward = setup_of_order(order);
    const RealFftSetup* inverse = setup_of_order(order + 2);
    if (!forward || !inverse) return;
    const int32_t in_start = part == 2 ? n / 2 : 0;
    const int32_t out_start = part == 2 ? 2 * n : 0;
    float* spec0 = part == 2 ? st.up_part2[0] : st.up_part1[0];
    float* spec1 = part == 2 ? st.up_part2[1] : st.up_part1[1];
    // Part 3 shares its work area with part 2 and its spectra with part 1, so a whole-block call
    // must not run at the same time as either half.
    float* work = part == 1 ? (fft_work ? fft_work : st.own_work[0])
                            : (channel_fft_work ? channel_fft_work : st.own_work[1]);
    const int32_t memory = part == 2 ? 1 : 0;

    const float* sources[2] = {source0, source1};
    float* targets[2] = {target0, target1};
    float* specs[2] = {spec0, spec1};
    for (int32_t ch = 0; ch < 2; ch++) {
        RealFftSetup::Forward(forward, sources[ch] + in_start, specs[ch], work);
        move_nyquist_up(specs[ch], N);
    }
    // One remembered range stands for both channels, so both spectra must be cleared in the same
    // call.
    pad_zeros(st.up_padding[memory], N + 2, 4 * N + 1, spec0, spec1);
    for (int32_t ch = 0; ch < 2; ch++) {
        float* spec = specs[ch];
        // Slot 1 carries the top bin in the packed form the inverse reads. Slot 4 * N lies in the
        // padding, so that bin becomes 0.
        spec[1] = spec[4 * N];
        float* out = targets[ch] + out_start;
        RealFftSetup::Inverse(inverse, spec, out, work);
        scale_samples(out, 4 * N);
    }
}

void Clip2Ch::DownsampleHalf(int32_t part, float* const* pair, float* target0, float* target1) {
    if (!usable_order(log2_size) || !pair) return;
    if (part != 1) part = 2;
    CompositeResampleState& st = composite_resample;
    const int32_t n = size;
    const RealFftSetup* forward = setup_of_order(log2_size + 1);
    const RealFftSetup* inverse = setup_of_order(log2_size - 1);
    if (!forward || !inverse) return;
    const double fs = std::max(static_cast<double>(rate), 1.0);
    // Taper bins of 17,500 Hz and 18,700 Hz in the 2n-point spectrum at 4x,
    // bounded to its Nyquist bin n (reached only at rates far below 32 kHz).
    const int32_t q = static_cast<int32_t>(std::min(n * 17500.0 / fs, 4.0 * n));
    // Bins are 2 * rate / n Hz apart. With n = 4096 at 48 kHz, q = 1493 and r = 1595, giving c =
    // 746 and e = 797.
    const int32_t r = static_cast<int32_t>(std::min(n * 18700.0 / fs, 4.0 * n));
    const int32_t c = std::min(2 * q / 4, n);
    const int32_t e = std::min(2 * r / 4, n);
    const int32_t in_start = part == 2 ? 2 * n : 0;
    const int32_t out_start = part == 2 ? n / 2 : 0;
    float* spec = st.down_scratch[part - 1];
    float* work = part == 1 ? (fft_work ? fft_work : st.own_work[0])
                            : (channel_fft_work ? channel_fft_work : st.own_work[1]);
    float* targets[2] = {target0, target1};
    for (int32_t ch = 0; ch < 2; ch++) {
        RealFftSetup::Forward(forward, pair[ch] + in_start, spec, work);
        move_nyquist_up(spec, 2 * n);
        if (c < e) {
            const float denominator = static_cast<float>(2 * (e - c) + 1);
            for (int32_t k = c; k < e; k++) {
                // A straight ramp that reaches neither 1 nor 0: 102/103 at bin 746 and 2/103 at
                // bin 796 in that example.
                const float g = static_cast<float>(2 * (e - k)) / denominator;
                spec[2 * k] *= g;
                spec[2 * k + 1] *= g;
            }
        }
        // Clears up to and including slot n / 2, so the output's top bin becomes 0; in the
        // example, 455 slots from 1594 to 2048. Below about 37.4 kHz, e lies above that bin and
        // the test keeps the length from going negative.
        if (2 * e <= n / 2) std::memset(spec + 2 * e, 0, static_cast<size_t>(n / 2 - 2 * e + 1) * sizeof(float));
        spec[1] = spec[n / 2];
        float* out = targets[ch] + out_start;
        RealFftSetup::Inverse(inverse, spec, out, work);
        // Divides by the inverse's n / 2 points while the forward transform summed 2n; the factor
        // of 4 between them undoes the quarter amplitude of the 4x signal.
        const float scale = 2.0f / static_cast<float>(n);
        for (int32_t i = 0; i < n / 2; i++) out[i] *= scale;
    }
}

void Clip2Ch::UpsampleCompositeHalf(int32_t part, const float* source, float* target) {
    if (!usable_order(log2_size)) return;
    if (part != 1 && part != 2) part = 3;
    CompositeResampleState& st = composite_resample;
    const int32_t n = size;
    // N counts samples at 4x. The largest case, n = 4096 with part 3, needs orders 14 and 16; its
    // 65,536 points just fill own_work.
    const int32_t N = part == 3 ? 4 * n : 2 * n;
    const int32_t order = part == 3 ? log2_size + 2 : log2_size + 1;
    const RealFftSetup* forward = setup_of_order(order);
    const RealFftSetup* inverse = setup_of_order(order + 2);
    if (!forward || !inverse) return;
    const int32_t in_start = part == 2 ? 2 * n : 0;
    const int32_t out_start = part == 2 ? 8 * n : 0;
    float* spec = part == 2 ? st.comp_part2 : st.comp_part1;
    float* work = part == 1 ? (fft_work ? fft_work : st.own_work[0])
                            : (channel_fft_work ? channel_fft_work : st.own_work[1]);
    RealFftSetup::Forward(forward, source + in_start, spec, work);
    move_nyquist_up(spec, N);
    pad_zeros(st.comp_padding[part == 2 ? 1 : 0], N + 2, 4 * N + 1, spec, nullptr);
    spec[1] = spec[4 * N];
    float* out = target + out_start;
    RealFftSetup::Inverse(inverse, spec, out, work);
    scale_samples(out, 4 * N);
}

void Clip2Ch::DownsampleCompositeHalf(int32_t part, const float* source, float* target) {
    if (!usable_order(log2_size)) return;
    if (part != 1) part = 2;
    CompositeResampleState& st = composite_resample;
    const int32_t n = size;
    const RealFftSetup* forward = setup_of_order(log2_size + 3);
    const RealFftSetup* inverse = setup_of_order(log2_size + 1);
    if (!forward || !inverse) return;
    const int32_t in_start = part == 2 ? 8 * n : 0;
    const int32_t out_start = part == 2 ? 2 * n : 0;
    float* spec = st.down_comp_scratch[part - 1];
    float* work = part == 1 ? (fft_work ? fft_work : st.own_work[0])
                            : (channel_fft_work ? channel_fft_work : st.own_work[1]);
    RealFftSetup::Forward(forward, source + in_start, spec, work);
    move_nyquist_up(spec, 8 * n);
    // Unlike DownsampleHalf, there is no taper: the spectrum is cut at bin n, twice the block rate
    // (96 kHz at 48 kHz), and higher bins are not read.
    spec[1] = spec[2 * n];
    float* out = target + out_start;
    RealFftSetup::Inverse(inverse, spec, out, work);
    scale_samples(out, 2 * n);
}
