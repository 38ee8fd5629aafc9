// Per-bin spectral limiter of the bass protection stage, and the two spectral
// steps that the stage runs on its band filters and limiters.
//
// Loudness2 takes, bin by bin, the spectrum of a processed signal and that of a
// reference signal and scales the processed bin so that its magnitude stays
// within an allowance of the reference bin's magnitude. The reference is never
// changed.
//
// Spectra here are stereo spectra of N frames: N/2 + 1 groups of four floats
// (left re, left im, right re, right im), as DspModule::ForwardFft writes them.
// The weighting works on "pair groups": per bin the processed complex value
// followed by the reference complex value.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

class BandFilter;
struct ScratchPool;

class Loudness2 : public DspModule {
public:
    static constexpr int32_t kCompStepBytes = 65536;
    static constexpr int32_t kGainTableBase = 4096;  // index of the allowance base entry
    static constexpr int32_t kMaxLog2 = 12;          // largest block the steps accept

    // Both work buffers (64 KiB each, cleared), framing for 2^11, then Reset.
    // A failed allocation leaves the limiter not Ready().
    Loudness2();
    ~Loudness2() override;
    Loudness2(const Loudness2&) = delete;
    Loudness2& operator=(const Loudness2&) = delete;

    // Base reset; switches cleared; allowance factors 2.0; gain-table base 1.0;
    // float parameters 0; factors 1.0; cached taper bins -1.
    void Reset() override;

    bool Ready() const { return comp_step != nullptr && comp_step_i2 != nullptr; }

    // Block framing for N = 2^n (size fields, latency and offset); no window.
    void SetBlockSizeLog2(int32_t n, int32_t latency = 0, int32_t offset = 8);

    // Copy k + 1 groups of four floats when k >= 0 (plain and unrolled form).
    static void CopyBlock(int32_t k, float* destination, const float* source);
    static void CopyHistory(int32_t k, float* destination, const float* source);

    // Limits the processed value of every pair group 0 .. N/2 - 1 of `bins`
    // (uses size and rate of the module).
    static void WeightBands(Loudness2* object, float* bins);

    // Per-bin limiting of bins [first, end) (see the .cpp for the laws).
    static void WeightRange(Loudness2* object, float* bins, int32_t first, int32_t end, bool limit,
                            float b, float total, float scale, float slope);

    uint8_t limiting = 0;         // the limiting switch (bass protection sets it)
    uint8_t reduced_range = 0;    // upper bin limit H/16
    uint8_t high_cut_switch = 0;  // upper bin limit at high_cut_hz
    uint8_t linear_rise = 0;      // kept for the settings; not read by the weighting
    uint8_t spare_switches[6] = {};
    float allowance1 = 2.0f;      // c: scales the ranges; the range switch is c > 0
    float allowance2 = 2.0f;      // W: headroom of the limiting cap
    float range_weight = 0.0f;    // extra weight of the two lowest ranges
    float high_cut_hz = 0.0f;
    float taper_start = 0.0f;     // Hz; negative: automatic width below high_cut
    float high_cut = 0.0f;        // Hz
    int32_t taper_bins[2] = {-1, -1};
    float gain_table[kGainTableBase + 1] = {};
    float scale = 1.0f;
    float limit_f1 = 1.0f;
    float limit_f2 = 1.0f;
    float shaping_e = 1.0f;
    // Slope q of the limiting law: 0 keeps every bin at or below min(r a, 1),
    // so the limiter never raises a bin above the processed signal.
    float slope = 0.0f;

    float weight_a = 1.0f;        // weight of the first (left) pass
    float weight_b_pass = 1.0f;   // weight of the second (right) pass
    float active_weight = 1.0f;   // b: the weighting factor of the running pass

    float* comp_step = nullptr;    // 64 KiB: the pair-group work spectrum
    float* comp_step_i2 = nullptr; // 64 KiB

private:
    void RebuildTaper(int32_t x, int32_t u);
};

// Copies n groups of four floats and clears the group after them (plain and
// unrolled form; same result).
void bassprot_copy_pairs(int32_t n, float* destination, const float* source);
void bassprot_copy_pairs_b(int32_t n, float* destination, const float* source);
// Copies n groups of four floats (plain and unrolled form; same result).
void loudness_copy(int32_t n, float* destination, const float* source);
void loudness_copy_pairs(int32_t n, float* destination, const float* source);

namespace BassSpectralSteps {

// Splits the stereo block `input` (2 x 2^log2n floats, unchanged) with the
// filter's band edges: `band` gets the band, `rest` = input - band. The
// unfiltered stereo spectrum stays in the filter's scratch block (N/2 + 1
// groups), which the caller may pass as side spectrum to ScratchBandStep.
// `spectrum_work` holds N/2 + 2 groups. False (nothing written) when the filter
// has no scratch block or the size is outside 2^5 .. 2^12.
bool SpectralCopyStep(BandFilter* filter, const FftBufferPair* fft, float* spectrum_work,
                      const float* input, float* band, float* rest);

// The unfiltered spectrum SpectralCopyStep left in the filter.
const float* CopiedSpectrum(const BandFilter* filter);

// Weights the spectrum of `input` (stereo block of the limiter's size) against
// `side` (a stereo spectrum, groups 0 .. N/2 - 1): the left channel with
// weight_a, then the right channel with weight_b_pass. Mode 6 writes the
// weighted spectrum (N/2 + 1 groups) to `output`, any other mode the weighted
// signal (2N floats). Returns false and writes nothing when no scratch set can
// be claimed, the limiter is not Ready or the size is unsupported.
bool ScratchBandStep(Loudness2* module, const FftBufferPair* fft, ScratchPool* pool,
                     const float* input, float* output, const float* side, int32_t mode);

}  // namespace BassSpectralSteps
