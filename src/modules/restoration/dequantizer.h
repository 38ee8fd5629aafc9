// Dequantizer: restores the low bits of audio that was quantized to a short
// word length without dither. It removes the quantization noise and estimates
// the samples the coarse input stood for, without moving any sample out of the
// quantization cell it came from.
//
// Per block and channel (DequantizerCore) the method alternates two
// constraints: in the frequency domain every bin shrinks towards zero by a
// threshold that falls from iteration to iteration, never by more than a
// largest reduction below its input magnitude; in the time domain every sample
// is moved back into its input cell (half a quantization step, scaled by the
// sample's weight). The whole block is restored first, then again in
// overlapping windows of 1,024, 512 and 256 samples (or 512 only), each finer
// result merged into the running result with restore_fft_block.
//
// Samples use a full scale of +-32768. Block sizes 2^5 .. 2^12.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/channel_jobs.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/module.h"
#include "modules/restoration/dequantizer_settings.h"

class BlockAnalyzer;
struct ScratchPool;

// Iterations and threshold scale of a block: k + 1 iterations, where k is the
// smallest k >= 0 with v^(k+1) <= 1 - q (at most 40), and h = s / (1 + v + ...
// + v^(k+1)).
struct DequantizerPlan {
    int32_t k = 0;
    float threshold_scale = 0.0f;
};
DequantizerPlan dequantizer_plan(float quality, float step_ratio, float reduction_start);

class DequantizerCore : public DspModule {
public:
    static constexpr int32_t kMaxLog2 = 12;
    static constexpr int32_t kMaxN = 1 << kMaxLog2;
    static constexpr int32_t kAreaFloats = 4224;  // FFT scratch / accumulator area per channel
    static constexpr int32_t kMaxWindows = 33;    // windows per size kept in the weight cache
    static constexpr int32_t kSizeCount = 3;      // window sizes 256, 512, 1,024

    DequantizerCore();
    ~DequantizerCore() override = default;

    // Restores `size` (= N) samples of `input` into `output` with k + 1
    // iterations. fft_scratch and accumulator: this channel's kAreaFloats
    // areas. input and output must not overlap.
    void Process(float* fft_scratch, const float* input, float* output, int32_t k, float* accumulator);

    // One restoration pass over n = 2^log2n samples of p into q (k + 1
    // iterations, per-sample weights r with sum b, O = 2^bits).
    void TransformBlock(int32_t log2n, int32_t n, const float* p, float* q, int32_t k, const float* r, float b,
                        float O);

    // The two forms of the spectral step on the working spectrum Y (bins 0 ..
    // n/2 as pairs, Nyquist at n): shrink each bin magnitude by t, not below
    // |X| - reduction and not below 0. The exact form leaves bin 0 alone; the
    // estimate form includes it and on `first` replaces X by its estimated
    // magnitudes (both halves of each pair).
    static void SpectralFloor(int32_t n, float* Y, const float* X, float t, float reduction);
    static void WeightBins(int32_t n, float* Y, float* X, float t, float reduction, bool first);

    // Per-block parameters, set by the stage.
    float word_length = 16.0f;
    float step_ratio = 0.71f;
    int32_t sizes = 2;
    float max_reduction = 2.0f;
    float threshold_scale = 0.0f;
    const float* weights = nullptr;  // N per-sample weights
    float weight_sum = 0.0f;

    const float* Window(int32_t size_index) const { return windows_[size_index]; }  // 256, 512, 1,024

private:
    struct SizeCache {
        int32_t n = -1;
        uint32_t generation = 0xFFFFFFFFu;
        int32_t count = 0;
        float sums[kMaxWindows] = {};
    };
    void UpdateWeightKey();

    float window256_[256];
    float window512_[512];
    float window1024_[1024];
    const float* windows_[kSizeCount];
    SizeCache cache_[kSizeCount];
    float* window_weights_[kSizeCount];  // kMaxWindows x R floats each
    float weight_storage_[kMaxWindows * (256 + 512 + 1024)];
    // Copy of the per-sample weights the window weights were made from: the
    // cache is keyed on all of them, not only the first.
    float weight_key_[kMaxN];
    int32_t weight_key_n_ = -1;
    uint32_t weight_generation_ = 0;
    float X_[kMaxN + 4];
    float Y_[kMaxN + 4];
    float work_output_[kMaxN];
};

// Per-chain work object of the stage.
class DequantizerWork : public DspModule {
public:
    DequantizerWork();
    ~DequantizerWork() override = default;
    void Reset() override;
    void SetFftSize(int32_t log2n) { SetSizeFields(log2n); }

    bool use_channel_thread = true;
    bool windowed_block = false;
    bool edge_blend = false;
    float blended_weights[DequantizerCore::kMaxN];
};

class Dequantizer final : public Module<DequantizerParams> {
public:
    static constexpr int32_t kJobCode = 50;

    // A dequantizer under the module contract, on its own copy of the record.
    Dequantizer();
    Dequantizer(const DequantizerSettings* settings, int32_t job_code);
    ~Dequantizer() override = default;

    void Reset() override;
    // Sets the size fields of the module and of both channel blocks.
    void SetFftSize(int32_t log2n);

    // Takes the framing's rate and size; false for a size outside
    // 2^kFftSetupFirstLog2 .. 2^kMaxLog2.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override;
    // The DQ stage's work on the block's channel buffers, in place, with
    // the scratch pool, the channel thread, the FFT buffers (the channel
    // thread's for channel 1) and the block analysis the block brings; the
    // block's channel order afterwards is 0. Without a pool or with a
    // failed claim the block is left as it is.
    void Process(StereoBlock& block) override;

    // The stage body of a caller that keeps its own work record. pairs: two
    // FFT buffer pairs (one per channel; may be null); jobs: the chain's
    // channel thread (may be null: both channels on the calling thread);
    // fft_scratch: kBlockChannelStride floats per channel; channels: channel
    // c at c x kBlockChannelStride; channel_count 1 or 2. Work memory comes
    // from format.pool; with no pool or a failed claim the block is left as
    // it is.
    void ProcessFramed(DequantizerWork* work, const FftBufferPair* pairs, ChannelJobs* jobs, const BlockFormat& format,
                       float* fft_scratch, float* channels, int32_t channel_count);

    // Channel job: restores `channel` from its input copy into its output.
    static void RunChannelJob(void* dequantizer, int32_t channel);

    // The record the module works with (its block options included).
    const Params& params() const { return params_; }

private:
    friend class DequantizerTestView;  // tests/support/dequantizer_view.h
    const DequantizerSettings* settings;
    int32_t job_code;
    DequantizerCore cores[2];
    bool use_channel_thread = true;
    int32_t iterations = 0;  // k of the current block

private:
    // What one block runs with.
    struct BlockRun {
        const FftBufferPair* pairs[2] = {nullptr, nullptr};
        ChannelJobs* jobs = nullptr;
        ScratchPool* pool = nullptr;
        const BlockAnalyzer* analyzer = nullptr;
        float* fft_scratch = nullptr;
        float* blended_weights = nullptr;  // kMaxN floats
        float* channels = nullptr;
        int32_t channel_count = 0;
        int32_t length = 0;
        bool channel_thread = true;
        bool windowed_block = false;
        bool edge_blend = false;
    };
    void Run(const BlockRun& run);

    float input_copies_[2][kBlockChannelStride];
    float outputs_[2][kBlockChannelStride];
    float* fft_scratch_ = nullptr;
    float* accumulators_ = nullptr;
    float unit_weights_[DequantizerCore::kMaxN];
    float own_scratch_[2 * kBlockChannelStride];  // FFT scratch when the caller passes none
    float blended_weights_[DequantizerCore::kMaxN];
    Params params_;

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};
