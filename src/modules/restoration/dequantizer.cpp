/*
 * Estimates the samples behind coarsely quantized audio by alternating a spectral shrink with a
 * clamp back into each sample's quantization cell. Both entry points, Process and ProcessFramed,
 * fill a BlockRun and hand it to Run, which picks the per-sample weights, copies the input and
 * sets up one core per channel. Each core restores the whole block, repeats the work in
 * overlapping windows and merges those results from coarse to fine. The cores share no working
 * buffers, so channel 1 may run on the channel thread while the caller does channel 0. Sizes must
 * be set and FFT buffers attached before a core runs, and the claimed accumulators may be released
 * once both channels are done.
 */
#include "modules/restoration/dequantizer.h"

#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/numeric_estimates.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/restoration/restore_block.h"
#include "modules/restoration/restore_lanes.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr int32_t kWindowSizes[DequantizerCore::kSizeCount] = {256, 512, 1024};
// Start of each size's area in weight_storage_, in floats: 33 windows of 256 come first, then 33
// of 512 from 33 x 256 = 8,448, then 33 of 1,024 from 33 x 768 = 25,344.
constexpr int32_t kWeightOffsets[DequantizerCore::kSizeCount] = {0, DequantizerCore::kMaxWindows * 256,
                                                                 DequantizerCore::kMaxWindows * 768};

// Any value other than 256 or 512 lands on index 2, so callers must pass one of the three window
// sizes.
int32_t size_index(int32_t r) { return r == 256 ? 0 : (r == 512 ? 1 : 2); }

// Equals sin(pi (2i + 1) / (2r)), so w[i]^2 + w[i + r/2]^2 = 1. Applied once before and once after
// the restoration, windows at a hop of r/2 therefore add up to unit gain.
void make_sqrt_hann(float* w, int32_t r) {
    for (int32_t i = 0; i < r / 2; i++) {
        const double v = (1.0 - std::cos(M_PI * (2 * i + 1) / r)) / 2.0;
        w[i] = static_cast<float>(std::sqrt(std::fmax(v, 1e-13)));
        w[r - 1 - i] = w[i];
    }
}

// Moves every sample back into its cell: q = clamp(y, p - G r, p + G r). A
// sample that is not a number ends at the cell's upper edge.
void project(int32_t n, const float* p, const float* r, const float* y, float* q, float G) {
    // y and q may be the same array, since each sample is read before it is written. With p = 100,
    // G = 0.5 and r = 1, a y of 101.3 becomes 100.5.
    for (int32_t j = 0; j < n; j++) {
        const float span = G * r[j];
        const float lo = p[j] - span;
        const float hi = p[j] + span;
        float v = y[j] < hi ? y[j] : hi;
        v = v > lo ? v : lo;
        q[j] = v;
    }
}

const DequantizerSettings kDefaultSettings{};

}  // namespace

// Example: quality 0.9 and step ratio 0.5 give a limit of 0.1. The powers 0.5, 0.25 and 0.125 are
// above it and 0.0625 is not, so k = 3, the sum is 1.9375 and the scale is reduction_start /
// 1.9375.
DequantizerPlan dequantizer_plan(float quality, float step_ratio, float reduction_start) {
    DequantizerPlan plan;
    const float limit = 1.0f - quality;
    float power = step_ratio;  // v^(k+1)
    int32_t k = 0;
    // The cap of 40 ends the search when the power cannot reach the limit, as with a ratio of 1 or
    // a quality of 1; the negated test sends a NaN to the cap as well.
    while (k < 40 && !(power <= limit)) {
        power *= step_ratio;
        k++;
    }
    float sum = 1.0f, term = 1.0f;
    for (int32_t j = 0; j <= k; j++) {
        term *= step_ratio;
        sum += term;
    }
    plan.k = k;
    plan.threshold_scale = reduction_start / sum;
    // A scale of 0 makes the threshold 0, which leaves the bins practically unshrunk instead of
    // spreading a NaN through the spectrum.
    if (!std::isfinite(plan.threshold_scale)) plan.threshold_scale = 0.0f;
    return plan;
}

// ---------------------------------------------------------------------------

DequantizerCore::DequantizerCore() {
    // windows_ and window_weights_ point into this object's own arrays, so a memberwise copy would
    // still point at the source object.
    make_sqrt_hann(window256_, 256);
    make_sqrt_hann(window512_, 512);
    make_sqrt_hann(window1024_, 1024);
    windows_[0] = window256_;
    windows_[1] = window512_;
    windows_[2] = window1024_;
    for (int32_t s = 0; s < kSizeCount; s++) window_weights_[s] = weight_storage_ + kWeightOffsets[s];
    clear_untouched_tables(weight_storage_, weight_key_, X_, Y_, work_output_);
}

// The new magnitude is the largest of 0, |X| - reduction and |Y| - t. With |X| = 10, reduction 2
// and t = 0.5, a |Y| of 10 becomes 9.5 and 8.2 stops at 8, while 6 is raised to 8: the floor also
// pulls up bins that the clamp has lowered.
void DequantizerCore::SpectralFloor(int32_t n, float* Y, const float* X, float t, float reduction) {
    for (int32_t m = 1; m <= n / 2; m++) {
        float* y = Y + 2 * m;
        const float* x = X + 2 * m;
        // The small offset keeps the division by a defined for a silent bin.
        const float a = std::sqrt(y[0] * y[0] + y[1] * y[1]) + 1e-10f;
        const float xm = std::sqrt(x[0] * x[0] + x[1] * x[1]) + 1e-10f;
        float target = xm - reduction;
        if (!(target > 0.0f)) target = 0.0f;
        if (a - t > target) target = a - t;
        const float g = target / a;
        y[0] *= g;
        y[1] *= g;
    }
}

namespace {

// One pair of the estimate spectral step (the four-lane kernel's steps for a
// single pair).
inline void weight_bin(float* y, float* x, float t, float reduction, bool first) {
    // Overwrites X with magnitudes, which later iterations read straight from x[0]. A second call
    // with first set on the same X would take the magnitude of the pair (xm, xm) and raise the
    // floor by a factor of about 1.41.
    if (first) {
        const float xx = max_num(x[0] * x[0] + x[1] * x[1], 1e-10f);
        const float xm = restore_lanes::recip_estimate_fast(restore_lanes::rsqrt_estimate_fast(xx));
        x[0] = xm;
        x[1] = xm;
    }
    // The limit applies to the squared magnitude, so no bin counts as smaller than about 1e-5 and
    // the reciprocal estimates never see zero.
    const float yy = max_num(y[0] * y[0] + y[1] * y[1], 1e-10f);
    const float ym = restore_lanes::recip_estimate_fast(restore_lanes::rsqrt_estimate_fast(yy));
    // One refinement step on 1/|Y|: without it a bin that should stay as it
    // is gets scaled by up to +-0.4 %, which moves undamaged input by most of
    // its cell.
    const float r0 = restore_lanes::recip_estimate_fast(ym);
    const float inv = r0 * reciprocal_step(ym, r0);
    const float target = max_num(max_num(0.0f, x[0] - reduction), ym - t);
    const float g = target * inv;
    y[0] *= g;
    y[1] *= g;
}

}  // namespace

void DequantizerCore::WeightBins(int32_t n, float* Y, float* X, float t, float reduction, bool first) {
    // Bins 0 .. n/2: four pairs per step in four-lane vectors, the rest one at
    // a time with the same steps (the same values either way).
    const int32_t pairs = n / 2 + 1;
    // For n = 256 there are 129 pairs: 32 groups of four and one left over, the Nyquist pair. The
    // vector kernel and weight_bin must keep the same steps, or that bin would be treated
    // differently from its neighbours.
    const int32_t groups = pairs / 4;
    restore_lanes::weight_bins4<Simd4Native>(Y, X, groups, t, reduction, first);
    for (int32_t m = 4 * groups; m < pairs; m++) weight_bin(Y + 2 * m, X + 2 * m, t, reduction, first);
}

// Each iteration shrinks Y_, transforms it back and clamps it around p, so q ends inside the cells
// whatever the spectral step did. X_ stays the reference for the floor throughout, and both
// spectra are overwritten by the next call.
void DequantizerCore::TransformBlock(int32_t log2n, int32_t n, const float* p, float* q, int32_t k, const float* r,
                                     float b, float O) {
    const RealFftSetup* setup = fft_setups[log2n];
    float* work = fft_work;
    const bool fast = optimised_path();
    RealFftSetup::Forward(setup, p, X_, work);
    move_nyquist_up(X_, n);
    // n + 2 floats cover bins 0 to n/2 as pairs, including the Nyquist pair at index n.
    std::memcpy(Y_, X_, sizeof(float) * (n + 2));
    // Grows with the square root of the weight sum, as noise does in an unscaled transform. For
    // 1,024 unit weights, 16 bits and a max_reduction of 2 it is 32 x 0.25 x 2 = 16. A negative or
    // NaN sum counts as 0.
    const float reduction = std::sqrt(b > 0.0f ? b : 0.0f) * 16384.0f / O * max_reduction;
    // The plan's scale makes the falling thresholds add up to just under reduction x
    // reduction_start. With reduction 16, start 1, ratio 0.5 and k = 3 they are about 8.26, 4.13,
    // 2.06 and 1.03, together 15.5.
    float t = reduction * threshold_scale;
    // Half a quantization step at a full scale of +-32768: 8 bits give O = 256 and G = 128, so a
    // sample of 1000 with weight 1 may move between 872 and 1128.
    const float G = 32768.0f / O;
    for (int32_t i = 0; i <= k; i++) {
        if (fast) {
            WeightBins(n, Y_, X_, t, reduction, i == 0);
        } else {
            SpectralFloor(n, Y_, X_, t, reduction);
        }
        // The inverse transform expects the packed layout, with the real Nyquist value in the slot
        // beside bin 0, so this undoes move_nyquist_up.
        Y_[1] = Y_[n];
        RealFftSetup::Inverse(setup, Y_, Y_, work);
        // Scale by 1/n and move every sample into its cell in one pass.
        if ((n & 3) == 0) {
            restore_lanes::project4<Simd4Native>(n, p, r, Y_, q, G, 1.0f / static_cast<float>(n));
        } else {
            scale_samples(Y_, n);
            project(n, p, r, Y_, q, G);
        }
        // The last iteration stops in the time domain: its clamped q is the result, and another
        // forward transform would have no reader.
        if (i < k) {
            RealFftSetup::Forward(setup, q, Y_, work);
            move_nyquist_up(Y_, n);
            t *= step_ratio;
        }
    }
}

// Compares contents rather than the pointer, because callers refill the same weight buffer from
// block to block. A new generation makes the cached window weights of all three sizes stale at
// once.
void DequantizerCore::UpdateWeightKey() {
    const int32_t n = size;
    if (weight_key_n_ != n || std::memcmp(weight_key_, weights, sizeof(float) * n) != 0) {
        std::memcpy(weight_key_, weights, sizeof(float) * n);
        weight_key_n_ = n;
        weight_generation_++;
    }
}

void DequantizerCore::Process(float* fft_scratch, const float* input, float* output, int32_t k, float* accumulator) {
    const int32_t n = size;
    const int32_t log2n = log2_size;
    // The copy length falls to 0 when the size itself is out of range, so a bad size cannot
    // overrun the buffers.
    if (log2n < kFftSetupFirstLog2 || log2n > kMaxLog2 || weights == nullptr) {
        std::memcpy(output, input, sizeof(float) * (n > 0 && n <= kMaxN ? n : 0));
        return;
    }
    float O = std::exp2(word_length);
    if (!(O >= 1.0f)) O = 1.0f;  // also a word length that is not a number
    TransformBlock(log2n, n, input, output, k, weights, weight_sum, O);
    if (sizes <= 0) return;

    static constexpr int32_t kFine[3] = {1024, 512, 256};
    static constexpr int32_t kOnly512[1] = {512};
    const int32_t* list = sizes == 1 ? kOnly512 : kFine;
    const int32_t count = sizes == 1 ? 1 : 3;
    // Doubles after each merged size, while skipped sizes leave it alone. A block of 4,096 uses 4,
    // 8 and 16 for 1,024, 512 and 256; a block of 1,024 skips the first and uses 4 and 8 for the
    // other two.
    float strength = sizes == 1 ? 2.5f : 4.0f;
    bool merged = false;
    UpdateWeightKey();
    for (int32_t s = 0; s < count; s++) {
        const int32_t R = list[s];
        // A window as long as the block (or longer) would repeat the whole-block
        // pass and is never merged: skip it.
        if (R >= n) continue;
        const int32_t S = R / 2;
        const int32_t log2r = R == 256 ? 8 : (R == 512 ? 9 : 10);
        const int32_t si = size_index(R);
        const float* w = windows_[si];
        SizeCache& cache = cache_[si];
        float* kw_all = window_weights_[si];
        // The faded weights and their sums depend on the block size and the weights alone, so
        // blocks with unchanged weights reuse them.
        const bool recompute = cache.n != n || cache.generation != weight_generation_;
        int32_t index = 0;
        // Windows advance by half their length. The largest count is (4096 - 256) / 128 + 1 = 31,
        // within the 33 rows of the cache.
        for (int32_t p = 0; p <= n - R && index < kMaxWindows; p += S, index++) {
            // The first half of the first window and the second half of the last have no neighbour
            // to overlap with, so they stay unfaded; fading them would dim the block's edges.
            const bool fade_in = p > 0;
            const bool fade_out = p < n - R;
            float* seg = fft_scratch;
            float* kw = kw_all + index * R;
            for (int32_t i = 0; i < R; i++) {
                const bool faded = i < S ? fade_in : fade_out;
                seg[i] = faded ? input[p + i] * w[i] : input[p + i];
            }
            if (recompute) {
                float sum = 0.0f;
                for (int32_t i = 0; i < R; i++) {
                    const bool faded = i < S ? fade_in : fade_out;
                    // Weights fade exactly like the samples, which narrows each cell in step with
                    // its sample. After the second fade and the overlap-add, the squared windows
                    // sum to 1 and the samples are back in cells of full width.
                    kw[i] = faded ? weights[p + i] * w[i] : weights[p + i];
                    sum += kw[i];
                }
                cache.sums[index] = sum;
            }
            TransformBlock(log2r, R, seg, work_output_, k, kw, cache.sums[index], O);
            float* acc = accumulator + p;
            // The first half adds to the tail left by the previous window and the second half
            // overwrites, so the accumulator needs no clearing, but the windows must run in
            // ascending order.
            for (int32_t i = 0; i < S; i++) acc[i] = fade_in ? acc[i] + work_output_[i] * w[i] : work_output_[i];
            for (int32_t i = S; i < R; i++) acc[i] = fade_out ? work_output_[i] * w[i] : work_output_[i];
        }
        // Marked valid after the window loop, once the weights and sums of all windows are filled
        // in.
        if (recompute) {
            cache.n = n;
            cache.generation = weight_generation_;
            cache.count = index;
        }
        // work_output_ is free again after the window loop and takes the merged block, which then
        // becomes the running result for the next finer size.
        restore_fft_block(fft_scratch, n, output, accumulator, work_output_, window256_, fft_work, strength);
        std::memcpy(output, work_output_, sizeof(float) * n);
        strength *= 2.0f;
        merged = true;
    }
    // The merges limit whole spectra and can push a sample slightly out of its
    // cell; bring every sample back so the block keeps the cell guarantee.
    if (merged) project(n, input, weights, output, output, 32768.0f / O);
}

// ---------------------------------------------------------------------------

DequantizerWork::DequantizerWork() {
    std::memset(blended_weights, 0, sizeof blended_weights);
    DequantizerWork::Reset();
}

void DequantizerWork::Reset() {
    DspModule::Reset();
    use_channel_thread = true;
    windowed_block = false;
    edge_blend = false;
}

// ---------------------------------------------------------------------------

Dequantizer::Dequantizer(const DequantizerSettings* settings_record, int32_t code)
    : settings(settings_record), job_code(code) {
    for (float& u : unit_weights_) u = 1.0f;
    Dequantizer::Reset();
    std::memset(input_copies_, 0, sizeof input_copies_);
    std::memset(outputs_, 0, sizeof outputs_);
    std::memset(own_scratch_, 0, sizeof own_scratch_);
}

// The cores' weight caches may survive a reset, since each block checks them against its own size
// and weights before use.
void Dequantizer::Reset() {
    use_channel_thread = true;
    SetFftSize(fft_.log2_size);
}

// Run copies fft_.size samples while each core works on its own size field, so all three must
// change together.
void Dequantizer::SetFftSize(int32_t log2n) {
    fft_.SetSizeFields(log2n);
    cores[0].SetSizeFields(log2n);
    cores[1].SetSizeFields(log2n);
}

// The channel number selects a separate core, scratch area, input copy, output and accumulator
// area. The shared iteration count is only read here, so both channels can run at the same time.
void Dequantizer::RunChannelJob(void* user, int32_t channel) {
    auto* self = static_cast<Dequantizer*>(user);
    self->cores[channel].Process(self->fft_scratch_ + channel * kBlockChannelStride, self->input_copies_[channel],
                                 self->outputs_[channel], self->iterations,
                                 self->accumulators_ + channel * kBlockChannelStride);
}

Dequantizer::Dequantizer() : Dequantizer(nullptr, kJobCode) { settings = &params_.record; }

bool Dequantizer::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (spec.log2_size < kFftSetupFirstLog2 || spec.log2_size > DequantizerCore::kMaxLog2) return false;
    if (fft_.log2_size != spec.log2_size) SetFftSize(spec.log2_size);
    fft_.rate = spec.rate;
    return true;
}

// From here on the module reads its own copy, even if it was constructed on a caller's record.
void Dequantizer::SetParams(const Params& params) {
    params_ = params;
    settings = &params_.record;
}

void Dequantizer::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    BlockRun run;
    // Channel 1 runs on the channel thread only with FFT buffers of its own.
    const bool own_pair = services.channel_fft != nullptr;
    run.pairs[0] = services.fft;
    run.pairs[1] = own_pair ? services.channel_fft : services.fft;
    run.jobs = services.jobs;
    run.pool = services.pool;
    run.analyzer = services.analysis;
    run.fft_scratch = own_scratch_;
    run.blended_weights = blended_weights_;
    // Run finds channel 1 at kBlockChannelStride floats after this pointer, so the two channels
    // must lie in one buffer.
    run.channels = block.channel(0);
    run.channel_count = block.channels();
    run.length = block.length();
    run.channel_thread = own_pair && (params_.channel_thread & 1);
    run.windowed_block = params_.windowed_block & 1;
    run.edge_blend = params_.edge_blend & 1;
    Run(run);
    // Both channels get the same treatment, so the order does not matter during the work and is
    // brought to 0 afterwards.
    if (block.order() & 1) block.FlipOrder();
}

void Dequantizer::ProcessFramed(DequantizerWork* work, const FftBufferPair* pairs, ChannelJobs* jobs,
                                const BlockFormat& format, float* fft_scratch, float* channels, int32_t channel_count) {
    if (work == nullptr) return;
    const int32_t log2n = format.log2_size;
    // Sizes the cores cannot hold (or the FFT table does not have) pass
    // through unchanged.
    if (log2n < kFftSetupFirstLog2 || log2n > DequantizerCore::kMaxLog2) return;
    if (pairs != nullptr) work->AttachFftBuffers(&pairs[0]);
    if (work->log2_size != log2n) work->SetFftSize(log2n);
    if (fft_.log2_size != work->log2_size) SetFftSize(work->log2_size);
    work->rate = format.rate;
    fft_.rate = format.rate;
    BlockRun run;
    // Without pairs, Run attaches nothing and the cores keep the buffers they were given earlier.
    if (pairs != nullptr) {
        run.pairs[0] = &pairs[0];
        run.pairs[1] = &pairs[1];
    }
    run.jobs = jobs;
    run.pool = format.pool;
    run.analyzer = static_cast<const BlockAnalyzer*>(format.analyzer);
    run.fft_scratch = fft_scratch;
    run.blended_weights = work->blended_weights;
    run.channels = channels;
    run.channel_count = channel_count;
    run.length = format.length;
    run.channel_thread = work->use_channel_thread;
    run.windowed_block = work->windowed_block;
    run.edge_blend = work->edge_blend;
    Run(run);
}

void Dequantizer::Run(const BlockRun& r) {
    float* channels = r.channels;
    int32_t channel_count = r.channel_count;
    if (channels == nullptr || channel_count <= 0) return;
    if (channel_count > 2) channel_count = 2;
    const int32_t n = fft_.size;
    // The restoration covers all n samples of the transform, but only the first L are written
    // back.
    int32_t L = r.length;
    if (L > n) L = n;
    if (L < 0) L = 0;

    // Work memory first, so that a failed claim leaves the block untouched.
    if (r.pool == nullptr) return;
    float* accumulators = claim_ss(r.pool, "Dequantizer::accumulators");
    if (accumulators == nullptr) return;

    const BlockAnalyzer* analyzer = r.analyzer;
    const float* W = unit_weights_;
    // The sum of n unit weights, used when the analyzer offers no window.
    float Sw = static_cast<float>(n);
    const bool windowed = r.windowed_block && analyzer != nullptr;
    if (analyzer != nullptr && analyzer->Window(4) != nullptr) {
        W = analyzer->Window(r.windowed_block ? 16 : 4);
        Sw = analyzer->windowSum;
    }

    if (r.edge_blend) {
        // Edge level against the block's peak magnitude (not its largest
        // signed value, which would make a block of negative peaks look flat).
        float E = 0.0f, P = 1.0f;
        // Edge and peak are taken over both channels, because the channels share one weight table.
        // P starts at 1, which keeps the division defined for silence.
        for (int32_t c = 0; c < channel_count; c++) {
            const float* x = channels + c * kBlockChannelStride;
            E = fmax_inline(E, fmax_inline(std::fabs(x[0]), std::fabs(x[n - 1])));
            for (int32_t i = 0; i < n; i++) P = fmax_inline(P, std::fabs(x[i]));
        }
        float beta = 4.0f * E / P;
        // E = 1000 and P = 16000 give beta = 0.25, so a window value of 0 becomes a weight of 0.25
        // and 1 stays 1. Louder edges raise beta up to 0.5, which is also where a NaN ends.
        if (!(beta < 0.5f)) beta = 0.5f;
        for (int32_t i = 0; i < n; i++) r.blended_weights[i] = beta + (1.0f - beta) * W[i];
        W = r.blended_weights;
    }

    // Must come before the input copies below, so that the cores restore the windowed samples;
    // Window(9) is applied to the result at the end.
    if (windowed) {
        const float* w10 = analyzer->Window(10);
        for (int32_t c = 0; c < channel_count; c++) {
            float* x = channels + c * kBlockChannelStride;
            for (int32_t i = 0; i < L; i++) x[i] *= w10[i];
        }
    }

    if (r.pairs[0] != nullptr) {
        cores[0].AttachFftBuffers(r.pairs[0]);
        fft_.AttachFftBuffers(r.pairs[0]);
    }
    if (r.pairs[1] != nullptr) cores[1].AttachFftBuffers(r.pairs[1]);

    const DequantizerSettings& s = settings != nullptr ? *settings : kDefaultSettings;
    const DequantizerPlan plan = dequantizer_plan(s.quality, s.step_reduction, s.reduction_start);
    for (int32_t c = 0; c < channel_count; c++) {
        DequantizerCore& core = cores[c];
        core.rate = fft_.rate;
        core.step_ratio = s.step_reduction;
        core.sizes = s.sizes;
        core.word_length = s.bits;
        core.max_reduction = s.maximum_reduction;
        core.threshold_scale = plan.threshold_scale;
        core.weights = W;
        core.weight_sum = Sw;
        // The cores need input and output apart, and the clamp refers to the unrestored samples
        // until the last merge.
        std::memcpy(input_copies_[c], channels + c * kBlockChannelStride, sizeof(float) * n);
    }
    iterations = plan.k;
    fft_scratch_ = r.fft_scratch != nullptr ? r.fft_scratch : own_scratch_;
    accumulators_ = accumulators;
    use_channel_thread = r.channel_thread;

    if (channel_count == 1) {
        RunChannelJob(this, 0);
    } else if (use_channel_thread && r.jobs != nullptr) {
        // The job starts first so that both channels overlap in time. WaitJob must return before
        // the accumulators are released and outputs_ is read, as channel 1 is still writing to
        // both.
        r.jobs->PostJob(job_code, &Dequantizer::RunChannelJob, this);
        RunChannelJob(this, 0);
        r.jobs->WaitJob();
    } else {
        RunChannelJob(this, 0);
        RunChannelJob(this, 1);
    }
    release_ss(r.pool, accumulators);

    const float* w9 = windowed ? analyzer->Window(9) : nullptr;
    for (int32_t c = 0; c < channel_count; c++) {
        float* x = channels + c * kBlockChannelStride;
        const float* out = outputs_[c];
        if (w9 != nullptr) {
            for (int32_t i = 0; i < L; i++) x[i] = out[i] * w9[i];
        } else {
            std::memcpy(x, out, sizeof(float) * L);
        }
    }
}
