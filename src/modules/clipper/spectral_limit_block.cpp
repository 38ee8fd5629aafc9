// Spectral limit block of the final clipper's stage: a processed block is held
// bin by bin under a reference copy of it, taken before the change, in short
// windowed frames (256 points, hop 128) and, optionally, over the whole block.
//
// Frames use the square root of the 256/128 overlap window on the way in and
// on the way out, so unscaled frames add back to the input exactly. The limit
// rows (one per frame, each bin's limit stored twice) live in the work object,
// the accumulator is the work object's first block; nothing is allocated.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/channel_jobs.h"
#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/bin_limiter.h"
#include "dsp/filters/windows.h"
#include "modules/clipper/clip2ch_stage.h"
#include "runtime/simd4.h"

namespace {

constexpr int32_t kFrame = 256;
constexpr int32_t kHop = 128;
constexpr int32_t kFrameBins = kFrame / 2;  // bins 0 .. 127 scaled; 128 is the Nyquist bin
constexpr float kBias = 1e-8f;
constexpr float kGuard = 4e8f;
constexpr int32_t kFirstFrameOrder = 10;

inline float magnitude(float re, float im) { return std::sqrt(re * re + im * im); }

// Every sample outside (-4e8, 4e8), and every NaN, becomes 0.
void guard_block(float* x, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        const float v = x[i];
        if (!(v > -kGuard && v < kGuard)) x[i] = 0.0f;
    }
}

// Forward real FFT in place with the Nyquist value moved to float n.
void forward_moved(const RealFftSetup* setup, float* x, int32_t n, float* fft_work) {
    RealFftSetup::Forward(setup, x, x, fft_work);
    x[n] = x[1];
    x[1] = 0.0f;
    x[n + 1] = 0.0f;
}

// Nyquist value back to float 1, inverse FFT in place, scaled by 1/n.
void inverse_moved(const RealFftSetup* setup, float* x, int32_t n, float* fft_work) {
    x[1] = x[n];
    RealFftSetup::Inverse(setup, x, x, fft_work);
    simd4_scale(x, x, 1.0f / static_cast<float>(n), n);
}

// The per-frame bin scaling of a frame pass.
enum class FrameLimit { kRow, kNeighbours };

struct FramePass {
    const RealFftSetup* setup = nullptr;  // 256 points
    const float* window = nullptr;        // 256 values
    float* frame = nullptr;               // 258 floats
    float* fft_work = nullptr;
    int32_t n = 0;                        // block length
};


// Frames of a frame pass over a block of n samples (each has its limit row).
int32_t frame_count(int32_t n) { return n >= kFrame ? std::min((n - kFrame) / kHop + 1, kClipShortLimitRows) : 0; }

// Limit rows from the reference: one row of kClipShortLimitRow floats per frame.
void build_limit_rows(const FramePass& fp, const float* reference, float (*rows)[kClipShortLimitRow],
                      bool same_bin, bool harmonic_floor) {
    const int32_t n = fp.n;
    float m[kFrameBins + 2];
    for (int32_t p = 0, f = 0; p + kFrame <= n; p += kHop, f++) {
        const bool first = p == 0, last = p == n - kFrame;
        overlap_copy_fade(fp.frame, reference + p, kFrame, kHop, !first, !last, fp.window);
        forward_moved(fp.setup, fp.frame, kFrame, fp.fft_work);
        float* row = rows[f];
        simd4_magnitudes(fp.frame, m, kBias, kFrameBins + 1);
        if (same_bin) {
            for (int32_t k = 0; k <= kFrameBins; k++) row[2 * k] = row[2 * k + 1] = m[k];
            continue;
        }
        frame_neighbour_limits(m, row);
        static const float raise[4] = {2.0f, 1.75f, 1.5f, 1.25f};
        for (int32_t k = 0; k < 4; k++) {
            row[2 * k] *= raise[k];
            row[2 * k + 1] = row[2 * k];
        }
        if (harmonic_floor) spread_harmonic_floor(row, kFrameBins);
    }
}

// One frame pass from `source` into `target` (target may not alias source).
void frame_pass(const FramePass& fp, const float* source, float* target, float scale,
                float (*rows)[kClipShortLimitRow], FrameLimit mode) {
    const int32_t n = fp.n;
    const bool fast = use_optimized_kernels();
    float* x = fp.frame;
    for (int32_t p = 0, f = 0; p + kFrame <= n; p += kHop, f++) {
        const bool first = p == 0, last = p == n - kFrame;
        const float* row = rows[f];
        overlap_copy_fade(x, source + p, kFrame, kHop, !first, !last, fp.window);
        forward_moved(fp.setup, x, kFrame, fp.fft_work);
        const float dc = x[0];
        if (mode == FrameLimit::kRow) {
            if (fast)
                limit_bin_magnitudes_fast(kFrame, x, row, scale);
            else
                limit_bin_magnitudes(kFrame, x, row, scale);
        } else {
            // Each bin 8 .. 63 under the reference's level summed over that
            // bin and its two neighbours: an added signal may only lift what
            // the reference already holds around the same frequency.
            for (int32_t k = 8; k < 64; k++) {
                const float sum = row[2 * (k - 1)] + row[2 * k] + row[2 * (k + 1)];
                float g = sum / (magnitude(x[2 * k], x[2 * k + 1]) + kBias);
                g = g < 1.0f ? g : 1.0f;
                x[2 * k] *= g;
                x[2 * k + 1] *= g;
            }
        }
        const float dc_limit = 2.0f * std::fabs(row[0]);
        x[0] = dc > dc_limit ? dc_limit : (dc < -dc_limit ? -dc_limit : dc);
        inverse_moved(fp.setup, x, kFrame, fp.fft_work);
        overlap_copy_fade_b(x, target + p, kFrame, kHop, !first, !last, fp.window);
    }
}

}  // namespace

ChannelClipperBase* Clip2ChStage::SpectralWork() const {
    if (spectral_base) return spectral_base;
    return channel_clipper[0];
}

void spread_harmonic_floor(float* table, int32_t bins) {
    if (!table || bins < 2) return;
    // Level of bin j; bin -1 mirrors bin 1.
    auto level = [table](int32_t j) { return table[2 * (j < 0 ? -j : j)]; };
    auto smoothed_at = [&level](int32_t t) { return 0.5f * level(t) + 0.25f * (level(t - 1) + level(t + 1)); };
    auto raise = [table](int32_t n, float s3, float s5) {
        float v = table[2 * n];
        const float a = 0.04f * s5, b = 0.11111111f * s3;
        if (a > v) v = a;
        if (b > v) v = b;
        table[2 * n] = table[2 * n + 1] = v;
    };
    // Bin n reads bins n/3 - 1 .. n/3 + 1 and n/5 - 1 .. n/5 + 1, all at or
    // below n, and the loop runs downwards: every level it reads is one not
    // yet raised. So each smoothed sub-harmonic level is taken once, before
    // the loop, from the table as it came (the same operations, the same bits).
    constexpr int32_t kSmoothed = kClipMaxBlock / 6 + 2;  // bins up to N/2 = 2,048
    const int32_t top = (bins - 1) / 3;
    if (top < kSmoothed) {
        float smoothed[kSmoothed];
        for (int32_t t = 0; t <= top; t++) smoothed[t] = smoothed_at(t);
        for (int32_t n = bins - 1; n >= 1; n--) raise(n, smoothed[n / 3], smoothed[n / 5]);
        return;
    }
    for (int32_t n = bins - 1; n >= 1; n--) raise(n, smoothed_at(n / 3), smoothed_at(n / 5));
}

void frame_neighbour_limits(const float* m, float* row) {
    constexpr int32_t kBins = 128;
    float u[kBins + 1];  // u[k] = u_k
    u[0] = m[0];
    float* const un = u + 1;  // un[k] = u_(k+1) = max(m_k, m_(k+1))
    int32_t k = 0;
    const bool vec = optimised_path();
    using S = Simd4Native;
    if (vec) {
        for (; k + 4 <= kBins; k += 4) {
            const S::V a = S::loadu(m + k), b = S::loadu(m + k + 1);
            S::storeu(un + k, a > b ? a : b);
        }
    }
    for (; k < kBins; k++) un[k] = m[k] > m[k + 1] ? m[k] : m[k + 1];
    k = 0;
    if (vec) {
        for (; k + 4 <= kBins; k += 4) {
            const S::V p = S::loadu(u + k), q = S::loadu(un + k);
            S::V lo, hi;
            S::interleave(p > q ? p : q, p > q ? p : q, lo, hi);
            S::storeu(row + 2 * k, lo);
            S::storeu(row + 2 * k + 4, hi);
        }
    }
    for (; k < kBins; k++) row[2 * k] = row[2 * k + 1] = u[k] > un[k] ? u[k] : un[k];
    row[2 * kBins] = row[2 * kBins + 1] = u[kBins];
}

namespace {

// One channel of a spectral block: the frame passes and the whole-block step
// of ProcessSpectralBlock, in the share's work object (limit rows and
// accumulator), with `frame` as the frame buffer and `fft_work` as the
// transforms' work area (null: the stack).
void spectral_channel(const Clip2ChStage::SpectralShare& s, float* frame, float* fft_work) {
    const int32_t n = int32_t{1} << s.order;
    const RealFftSetup* block_setup = fft_setups[s.order];
    ChannelClipperBase* w = s.work;
    FramePass fp;
    fp.setup = fft_setups[8];
    fp.window = s.window;
    fp.frame = frame;
    fp.fft_work = fft_work;
    fp.n = n;
    float* acc = w->block_copy;
    float* x = s.processed;
    float* r = s.reference;
    w->ReadyShortRows(frame_count(n));
    build_limit_rows(fp, r, w->short_limits, s.same_bin_limits, s.harmonic_floor);
    frame_pass(fp, x, acc, s.frame_factor, w->short_limits, FrameLimit::kRow);
    if (s.same_bin_limits) {
        std::memcpy(x, acc, sizeof(float) * n);
        guard_block(x, n);
        return;
    }
    // Whole-block step: A under d times R.
    forward_moved(block_setup, acc, n, fft_work);
    forward_moved(block_setup, r, n, fft_work);
    if (s.harmonic_floor) {
        for (int32_t k = 0; k < n / 2; k++) r[2 * k] = r[2 * k + 1] = magnitude(r[2 * k], r[2 * k + 1]);
        spread_harmonic_floor(r, n / 2);
    }
    if (use_optimized_kernels())
        limit_bin_magnitudes_ref_fast(n, acc, r, s.block_factor);
    else
        limit_bin_magnitudes_ref(n, acc, r, s.block_factor);
    {
        const float allowed = (std::fabs(r[n]) + kBias) * s.block_factor;
        float g = allowed / (std::fabs(acc[n]) + kBias);
        acc[n] *= g < 1.0f ? g : 1.0f;
    }
    inverse_moved(block_setup, acc, n, fft_work);
    frame_pass(fp, acc, x, s.second_frame_factor, w->short_limits, FrameLimit::kRow);
    guard_block(x, n);
}

}  // namespace

void Clip2ChStage::ProcessSpectralBlock(const FftBufferPair* buffers, void* context, int32_t order,
                                        float* work_frame, float* processed, float* reference,
                                        bool same_bin_limits, float frame_factor, float block_factor,
                                        float second_frame_factor, bool harmonic_floor,
                                        int32_t channel_count, bool low_order_whole_block,
                                        ChannelJobs* jobs) {
    spectral_context = context;
    if (!processed || !reference || channel_count < 1) return;
    if (order != fft_.log2_size && !SetFftSize(order)) return;
    ChannelClipperBase* w = SpectralWork();
    if (!w) return;
    BindBuffers(w, buffers);
    BindBuffers(&fft_, buffers);
    if (channel_count > 2) channel_count = 2;
    const int32_t n = fft_.size;
    const RealFftSetup* block_setup = fft_setups[order];
    if (!block_setup) return;
    if (!work_frame) work_frame = w->alt_block;

    if (fft_.log2_size < kFirstFrameOrder) {
        if (!low_order_whole_block) return;
        // The per-bin factor there is min(c (|R| + 1e-8) / (|X| + 1e-8), 1)
        // raised back to 1, so the block only makes a round trip.
        for (int32_t c = 0; c < channel_count; c++) {
            float* x = processed + c * kBlockChannelStride;
            forward_moved(block_setup, x, n, w->fft_work);
            inverse_moved(block_setup, x, n, w->fft_work);
            guard_block(x, n);
        }
        return;
    }

    if (window_cache_length != kFrame || window_cache_hop != kHop) {
        window_cache_length = kFrame;
        window_cache_hop = kHop;
        make_overlap_window(w->window_table, kFrame, kHop);
        for (int32_t i = 0; i < kFrame; i++) w->window_table[i] = std::sqrt(w->window_table[i]);
        if (channel_clipper[1]) std::memcpy(channel_clipper[1]->window_table, w->window_table, sizeof(float) * kFrame);
    }
    if (!fft_setups[8]) return;
    SpectralShare mine;
    mine.work = w;
    mine.window = w->window_table;
    mine.order = order;
    mine.same_bin_limits = same_bin_limits;
    mine.harmonic_floor = harmonic_floor;
    mine.frame_factor = frame_factor;
    mine.block_factor = block_factor;
    mine.second_frame_factor = second_frame_factor;
    auto channel = [&](int32_t c) {
        SpectralShare share = mine;
        share.processed = processed + c * kBlockChannelStride;
        share.reference = reference + c * kBlockChannelStride;
        return share;
    };

    // Channel 1 on the channel thread, in the second object (its rows,
    // accumulator and frame; the transforms take their work area from the
    // thread's stack), while channel 0 runs here.
    if (jobs && channel_count == 2 && spectral_base_second) {
        spectral_share = channel(1);
        spectral_share.work = spectral_base_second;
        jobs->PostJob(stage_id, &Clip2ChStage::SpectralChannelEntry, this);
        spectral_channel(channel(0), work_frame, w->fft_work);
        jobs->WaitJob();
        return;
    }
    for (int32_t c = 0; c < channel_count; c++) spectral_channel(channel(c), work_frame, w->fft_work);
}

void Clip2ChStage::SpectralChannelEntry(void* user, int32_t) {
    const SpectralShare& share = static_cast<Clip2ChStage*>(user)->spectral_share;
    spectral_channel(share, share.work->alt_block, nullptr);
}

void Clip2ChStage::ProcessSpectralBlockB(const FftBufferPair* buffers, int32_t order, float* work_frame,
                                         float* processed, const float* reference, bool neighbour_sum) {
    spectral_context = nullptr;
    if (!processed || !reference) return;
    if (order != fft_.log2_size && !SetFftSize(order)) return;
    ChannelClipperBase* w = SpectralWork();
    if (!w) return;
    BindBuffers(w, buffers);
    BindBuffers(&fft_, buffers);
    if (fft_.log2_size < kFirstFrameOrder) return;
    if (window_cache_length != kFrame || window_cache_hop != kHop) {
        window_cache_length = kFrame;
        window_cache_hop = kHop;
        make_overlap_window(w->window_table, kFrame, kHop);
        for (int32_t i = 0; i < kFrame; i++) w->window_table[i] = std::sqrt(w->window_table[i]);
        if (channel_clipper[1]) std::memcpy(channel_clipper[1]->window_table, w->window_table, sizeof(float) * kFrame);
    }
    FramePass fp;
    fp.setup = fft_setups[8];
    fp.window = w->window_table;
    fp.frame = work_frame ? work_frame : w->alt_block;
    fp.fft_work = w->fft_work;
    fp.n = fft_.size;
    if (!fp.setup) return;
    float* acc = w->block_copy;
    w->ReadyShortRows(frame_count(fft_.size));
    build_limit_rows(fp, reference, w->short_limits, true, false);
    frame_pass(fp, processed, acc, 1.0f, w->short_limits, neighbour_sum ? FrameLimit::kNeighbours : FrameLimit::kRow);
    std::memcpy(processed, acc, sizeof(float) * fft_.size);
    guard_block(processed, fft_.size);
}
