// Work object for FFT-domain processing (see spectral_workspace.h).
#include "dsp/analysis/spectral_workspace.h"

#include <cmath>

#include "runtime/aligned_alloc.h"

namespace {

// 2 pi / 4,096 in single precision.
constexpr float kSineStep = 0.0015339808f;

}  // namespace

// The size set here is N = 4,096, which gives 3,072 and 16,384 for the derived sizes.
SpectralWorkspace::SpectralWorkspace(const FftBufferPair* buffers, void* owner_link_)
    : owner_link(owner_link_) {
    clear_untouched_tables(work_area_1, work_area_2, work_area_3);
    if (buffers != nullptr) AttachFftBuffers(buffers);
    SetFftSize(kInitialLog2);
    sine_table[0] = 0.0f;
    for (int32_t i = 1; i < kSineTableFloats; i++) {
        sine_table[i] = std::sin(static_cast<float>(i) * kSineStep);
    }
    // Entries from 128 up keep the 0 of their initialiser.
    for (int32_t i = 0; i < kGainAreaOnes; i++) gain_area[i] = 1.0f;
    capacity_word = 0;
    SpectralWorkspace::Reset();
}

void SpectralWorkspace::SetFftSize(int32_t log2n) {
    if (log2n < 0 || log2n > kMaxLog2) return;
    SetSizeFields(log2n);
    // SetSizeFields must run first, as both values derive from `size`. The integer division drops
    // the fraction: N = 2 gives 6 / 4 = 1.
    three_quarter_size = (3 * size) / 4;
    four_times_size = 4 * size;
}

void SpectralWorkspace::Reset() {
    DspModule::Reset();
    mode_word = 1;
}
