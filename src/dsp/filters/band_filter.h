// FFT band filter: a low cut with a steep exponential slope below a corner
// frequency and a high cut with a linear taper that ends in a hard zero.
//
// Three ways to use it:
//   ProcessBlock    filters whole channel blocks in place (forward real FFT,
//                   band edges, inverse FFT);
//   ApplyBandEdges  applies the same edges to a stereo spectrum (bins of four
//                   floats) that the caller computed itself;
//   Process         streaming stereo filter (the PushSamples slot): windowed
//                   analysis frames with their DC taken out, band edges,
//                   overlap-add synthesis into the output ring.
// The spectral band steps (SpectralGainStep) filter an interleaved stereo block
// as one real signal of 2N samples: a channel frequency f lies at bin
// k = f * N / rate and at its mirror N - k, and every gain is applied to both
// bins of the pair (k, N - k), which filters left and right alike.
//
// Buffers come from the constructor only; no operation allocates. A failed
// allocation leaves the filter not Ready(): every buffer it holds is given back,
// band_count is 0 and the processing operations leave their data untouched.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"

// Band edges of a BandFilter. The defaults are those of a record that a filter
// makes for itself. Owners write the fields directly before each use; the
// filter never changes them.
struct BandFilterSettings {
    float reserved0 = 0.0f;          // not read by the filter
    float high_freq = 20000.0f;      // upper band edge, Hz; bins at and above it are removed
    float reserved1 = 16400.0f;      // not read by the filter
    int32_t reserved1_count = 1;     // not read by the filter
    float reserved2 = 4500.0f;       // not read by the filter
    int32_t reserved2_count = 1;     // not read by the filter
    float taper_start = -1.0f;       // where the upper taper starts, Hz; negative: automatic
    uint8_t hard_edge = 0;           // bit 0: cut at the upper edge without a taper
    float low_freq = 30.0f;          // lower band edge, Hz
    uint8_t low_enable = 0;          // bit 0: apply the lower edge
    uint8_t low_mode = 0;            // bit 0: lower edge bin lowered by low_offset instead of rounded
    uint8_t low_offset = 1;          // bins subtracted in that mode
    uint8_t smooth_low = 1;          // bit 0: half-bin-centred low cut (ProcessBlock only)
};

// The name the spectral steps and the chain know the record by.
using BandFilterParams = BandFilterSettings;

class BandFilter : public DspModule {
public:
    static constexpr int32_t kMaxBandBuffers = 4;
    static constexpr int32_t kScratchBlockBytes = 65568;
    static constexpr int32_t kChannelStride = kBlockChannelStride;   // floats per channel of ProcessBlock
    static constexpr int32_t kMaxBufferLog2 = 16;     // largest |a| the constructor accepts
    static constexpr int32_t kMaxTypeBuffers = 4;     // `type` counts at most four work buffers
    static constexpr uint8_t kScratchFlag = 1;        // constructor flag bit 0

    // a: log2 of the largest FFT the buffers must hold. a > 0 allocates the
    // spectrum buffer, the streaming buffers (analysis and synthesis tails,
    // input, output ring, window, history ring, stream tail, spectrum work) and
    // the work buffers; a < 0 only the work buffers (sized for 2^-a); a = 0 none.
    // Work buffers of (2^|a| + 2) x 4 floats: the first `type` (clamped to 0 .. 4)
    // and the fourth when type is 4 or bands > 0. settings: the caller's record
    // (stays the caller's), or null for an owned record with the defaults.
    // flags bit 0: a 65,568-byte scratch block for the owner (not cleared).
    // Every other buffer is zeroed. |a| above 16 is refused (not Ready).
    // Frames for N = 2,048 with hop 1,024, then Reset.
    explicit BandFilter(int32_t a = 0, int32_t bands = 0, int32_t type = 0,
                        BandFilterSettings* settings = nullptr, uint8_t flags = 0);
    // Gives back every buffer the filter holds (see ReleaseBuffers).
    ~BandFilter() override;

    // Base reset, then both decimation shifts, the latency (step_divisor), the
    // history ring position and the new-frame count to 0. Buffers keep their
    // contents.
    void Reset() override;

    // The streaming path (Process).
    void PushSamples() override;

    // True when construction got every buffer it asked for and a settings record.
    bool Ready() const { return alloc_failed == 0 && params != nullptr; }

    // Block framing for N = 2^log2n; the second argument is the latency of the
    // streaming path (0: block mode). Resets all ring positions, not the buffer
    // contents. Rebuilds the edge window when the filter has its own streaming
    // buffers and the window holds the new overlap.
    void SetBlockSize(int32_t log2n, int32_t divisor, int32_t margin);

    // Filters channel_count channel buffers (consecutive, kChannelStride floats
    // each) in place: the first N samples of each become the filtered block.
    // The channel order is 0 .. count - 1 when bit 0 of *order_toggle is clear
    // and count - 1 .. 0 when set; the byte then holds its complement, so
    // consecutive calls alternate. Before the call the owner sets rate,
    // SetBlockSize and the settings. Returns false and leaves the channels as
    // they are when the filter is not Ready, rate <= 0, N + 2 > kChannelStride
    // or no FFT set-up exists for N.
    bool ProcessBlock(const FftBufferPair* fft_buffers, float* channels, int32_t channel_count,
                      uint8_t* order_toggle);

    // Applies the low cut (standard form) and the high cut to a stereo spectrum
    // of bins 0 .. N/2 (four floats each, as DspModule::ForwardFft writes it).
    // Bin N/2 is left as it is. Scales the DC pair when the taper starts at or
    // below DC. Does nothing when the filter is not Ready or rate <= 0.
    void ApplyBandEdges(float* spectrum);

    // Streaming stereo filter over `input`: builds the analysis frame in the
    // attached time buffer (block_of_memory), transforms it at 2^(n - s), applies
    // the band edges and hands the spectrum to OverlapAddOutput with the
    // synthesis tail. Block mode (latency 0) reads N - hop new frames from
    // `input` and writes N - hop frames; ring mode (latency > 0) appends
    // new_frames frames to the history ring and transforms the latest 3N/4 of
    // them behind N/4 zero frames. Returns the float position in `ring` where
    // this call's push_floats output floats start (wrapping at ring_length), or
    // -1 when nothing was done: not Ready, no streaming buffers (a <= 0),
    // 2^n > 2^a, n - s below the smallest FFT, rate <= 0, or no attached buffers.
    int32_t Process();

    // Frees, each only when present, the spectrum buffer, the first band_count
    // work buffers, the fourth work buffer of a filter built with bands > 0, the
    // streaming buffers (only when overlap_tail is set) and the scratch block,
    // setting every freed pointer to null; then deletes `params` when the
    // filter owns it. All buffers come from aligned_malloc.
    void ReleaseBuffers();

    uint8_t trim_block = 0;                          // bit 0: framing 32 frames shorter
    float* spectrum_buffer = nullptr;                // (2^a + 2) stereo bins
    float* band_buffers[kMaxBandBuffers] = {};       // owner work buffers; [0] also for fft_resample_block
    int32_t band_count = 0;                          // leading band_buffers the filter frees
    uint64_t owner_words[4] = {};                    // cleared, for the owner
    float* overlap_head = nullptr;                   // analysis tail, 2^a / 2 + 4 frames
    float* overlap_tail = nullptr;                   // synthesis tail, 2^a + 4 frames
    void* scratch_block = nullptr;                   // optional, kScratchBlockBytes
    uint8_t spare_byte = 0;
    int32_t forward_shift = 0;                       // decimation of the analysis frame
    int32_t inverse_shift = 0;                       // decimation of the synthesis
    int32_t bands = 0;
    int32_t type = 0;
    BandFilterSettings* params = nullptr;
    uint8_t owns_params = 0;                         // bit 0: `params` is deleted with the filter

    // Streaming buffers made for a > 0 (`input`, `ring` and `window` point at
    // the first three unless the owner points them elsewhere).
    float* input_buffer = nullptr;                   // 2^a + 4 frames
    float* output_ring = nullptr;                    // 2^a + 4 frames
    float* window_buffer = nullptr;                  // 2^a / 2 + 8 floats
    float* spectrum_work = nullptr;                  // (2^a + 2) x 4 floats
    float* history_ring = nullptr;                   // 2^a + 4 frames
    float* stream_tail = nullptr;                    // 2^a / 2 + 4 frames

    int32_t buffer_log2 = 0;                         // a
    int32_t new_frames = 0;                          // ring mode: frames new in `input`
    int32_t history_position = 0;                    // ring mode: write position in frames
    int32_t first_channel = -1;                      // first channel of the last ProcessBlock walk
    uint8_t alloc_failed = 0;                        // construction did not get every buffer
    int32_t cleared_from = 0;                        // bin range last cleared by fft_resample_block
    int32_t cleared_to = 0;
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
