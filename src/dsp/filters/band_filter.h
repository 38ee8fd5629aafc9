// FFT band filter: block-size set-up, teardown and the spectral band steps.
//
// The spectral steps filter an interleaved stereo block of N frames (2N floats,
// room for 2N + 2) as one real signal of 2N samples. After the forward transform
// the block holds complex bins 0 .. N; a channel frequency f lies at bin
// k = f * N / rate and at its mirror N - k, and every gain is applied to both
// bins of the pair (k, N - k), which filters left and right alike. Bin N / 2 is
// the channels' Nyquist frequency and is always removed.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

// Band edges of a BandFilter. The defaults are those of a record that a filter
// makes for itself.
struct BandFilterParams {
    float high_freq = 20000.0f;  // upper band edge, Hz
    float taper_start = -1.0f;   // where the upper taper starts, Hz; negative: automatic
    uint8_t hard_edge = 0;       // bit 0: cut at the upper edge without a taper
    float low_freq = 30.0f;      // lower band edge, Hz
    uint8_t low_enable = 0;      // bit 0: apply the lower edge
    uint8_t low_mode = 0;        // bit 0: lower edge bin lowered by low_offset instead of rounded
    uint8_t low_offset = 1;      // bins subtracted in that mode
};

class BandFilter : public DspModule {
public:
    static constexpr int32_t kMaxBandBuffers = 4;
    static constexpr int32_t kScratchBlockBytes = 65568;

    // Framing for log2 size 11 with overlap shift 0 and no trim; no buffers and
    // no parameter record are attached.
    BandFilter();
    // Gives back every buffer the filter holds (see ReleaseBuffers).
    ~BandFilter() override;

    // Block framing for N = 2^log2n. Every caller passes divisor 0 and margin 8.
    // Resets all ring positions, not the buffer contents; rebuilds the edge
    // window when the filter has its own block buffers (overlap_tail set).
    void SetBlockSize(int32_t log2n, int32_t divisor, int32_t margin);

    // Frees, each only when present, the spectrum buffer, the first band_count
    // band buffers, the extra band buffer, the overlap buffers with input, ring,
    // window and the three work buffers (only when overlap_tail is set) and the
    // scratch block, setting every freed pointer to null; then deletes `params`
    // when the filter owns it. All buffers come from aligned_malloc.
    void ReleaseBuffers();

    uint8_t trim_block = 0;                          // bit 0: framing 32 frames shorter
    float* spectrum_buffer = nullptr;                // the filter's own stereo spectrum
    float* band_buffers[kMaxBandBuffers] = {};       // one spectrum buffer per band
    int32_t band_count = 0;
    float* extra_band_buffer = nullptr;              // built with a positive extra-band argument
    float* overlap_head = nullptr;                   // own block buffers (analysis side)
    float* overlap_tail = nullptr;                   // own block buffers (synthesis side)
    float* work_buffers[3] = {};                     // with the own block buffers
    void* scratch_block = nullptr;                   // optional, kScratchBlockBytes
    int32_t cleared_from = 0;                        // bin range last cleared by fft_resample_block
    int32_t cleared_to = 0;
    BandFilterParams* params = nullptr;
    uint8_t owns_params = 0;                         // bit 0: `params` is deleted with the filter
};

// Spectral band steps on an interleaved stereo block of filter->size frames,
// using the shared FFT set-up of 2 * size points and filter->fft_work. The
// caller sets the filter's rate, block size and parameters first.
namespace SpectralGainStep {

// Band between the (optional) tapered lower edge and the tapered upper edge,
// from `input` (2N floats, unchanged) into `output` (room for 2N + 2 floats).
void ApplyBands(BandFilter* filter, const float* input, float* output);

// The same band step in place on `block` (room for 2N + 2 floats).
void Apply(BandFilter* filter, float* block);

// The complementary part above the upper edge (no lower edge), in place. For
// one parameter set without a lower edge, Apply and ApplySmoothed on copies of a
// block add up to the block without its Nyquist bin.
void ApplySmoothed(BandFilter* filter, float* block);

}  // namespace SpectralGainStep
