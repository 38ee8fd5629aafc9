// Running a module of the module contract (dsp/core/module.h) on one block in
// a test: the services it may use (the FFT set-up table, one FFT buffer pair, a
// scratch pool) and one call that prepares it for the block's framing, hands it
// its record and processes the block.
#pragma once

#include <cstdint>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

namespace kvtest {

class ModuleServicesRig {
public:
    ModuleServicesRig() {
        fft_setups_acquire();
        fft_.block_of_memory = static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "test"));
        fft_.fft_work = static_cast<float*>(fft_work_alloc());
        pool_ = create_scratch_pool();
    }
    ~ModuleServicesRig() {
        destroy_scratch_pool(pool_);
        aligned_free(fft_.block_of_memory);
        aligned_free(fft_.fft_work);
        fft_setups_release();
    }
    ModuleServicesRig(const ModuleServicesRig&) = delete;
    ModuleServicesRig& operator=(const ModuleServicesRig&) = delete;

    ModuleServices services() const {
        ModuleServices s;
        s.pool = pool_;
        s.fft = &fft_;
        s.analysis = windows_ ? &analyzer_ : nullptr;
        s.windows = windows_;
        return s;
    }

    // From now on the services bring the block analysis's tables of an
    // `n`-sample block with `overlap` samples shared (the FFT size the
    // smallest power of two that holds it).
    void AnalyseFraming(int32_t n, int32_t overlap) {
        if (!analyzer_.Init()) return;
        BlockFormat format;
        format.length = n;
        format.overlap = format.overlap2 = overlap;
        format.hop = n - overlap;
        format.log2_size = 5;
        while ((int32_t{1} << format.log2_size) < n) format.log2_size++;
        format.half_overlapped = 2 * overlap > n ? 1 : 0;
        format.overlap_fraction = 2.0f * static_cast<float>(overlap) / static_cast<float>(n);
        format.pool = pool_;
        format.analyzer = &analyzer_;
        analyzer_.Process(format, 0);
        windows_ = analyzer_.Windows();
    }

private:
    BlockAnalyzer analyzer_;
    const float* const* windows_ = nullptr;
    FftBufferPair fft_{nullptr, nullptr};
    ScratchPool* pool_ = nullptr;
};

// The framing of an `n`-sample block: the FFT size the smallest power of two
// that holds it (at least 2^5).
inline BlockSpec block_spec(float rate, int32_t n, int32_t channels, const float* window, int32_t overlap = 0) {
    BlockSpec spec;
    spec.rate = rate;
    spec.log2_size = 5;
    while ((int32_t{1} << spec.log2_size) < n) spec.log2_size++;
    spec.length = n;
    spec.overlap = overlap;
    spec.channels = channels;
    spec.window = window;
    return spec;
}

// Prepares `module` for the block's framing (when it changed), hands it
// `params` and processes `channels` channel buffers of `n` samples at `x`
// (kBlockChannelStride apart). False when the module refused the framing.
template <class M>
bool run_block(M& module, const typename M::Params& params, float* x, int32_t channels, int32_t n, float rate,
               const float* window, const ModuleServices& services = {}) {
    if (!module.PrepareFor(block_spec(rate, n, channels, window), services)) return false;
    module.SetParams(params);
    StereoBlock block(x, channels, n, 0, &services);
    module.Process(block);
    return true;
}

}  // namespace kvtest
