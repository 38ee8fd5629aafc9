// The spectral peak pass of the look-ahead and channel steps, and the windowed
// spectral limit of the stage's difference limiter.
//
// Spectra are in the working layout of spectral_toolkit.h. Nothing allocates.
#pragma once

#include <cstdint>

class ChannelClipper;
class ChannelClipperBase;

namespace clip_spectral {

// Settings and peak trackers of SpectralPeakPass.
struct PeakPassView {
    float sample_rate = 48000.0f;
    float smother = 0.25f;             // G: share of the largest excess left alone is G/(G + 1)
    float tones_only = 0.0f;           // X: band weight 1 from an excess share of X/2
    float tones_only_threshold = 0.0f; // W: the weight starts rising at X W/2
    float* peak_hold = nullptr;        // per bin: running maximum of the candidate's magnitude
    float* cut_hold = nullptr;         // per bin: running maximum of the magnitude taken
    bool* hold_fresh = nullptr;        // set whenever the trackers were updated
};
PeakPassView MakePeakPassView(ChannelClipper& clipper);

// Merges `candidate` (n-point spectrum) with three references band by band:
// bins [0, k45) against ref_low, [d, k45) against ref_mid, [0, n/2] against
// ref_all (k45 the bin of 4,500 Hz, d that of 800 Hz + 2, d = k45 below n = 128).
// Candidate bins standing out above a reference are pulled towards it, with a
// weight that grows with how concentrated the excess is; level x n/2 is the
// magnitude floor. The references are rewritten; candidate gets the result.
void SpectralPeakPass(const PeakPassView& v, float* ref_all, float* ref_low, float* ref_mid, float* candidate,
                      int32_t n, float level);

// The band object of the windowed spectral limit.
struct SpectralLimitView {
    int32_t fft_size = 4096;            // block length B
    int32_t fft_order = 12;             // log2 B
    float* fft_work = nullptr;          // B floats
    float* limit_tables = nullptr;      // per window kSpectralLimitRow floats (two per bin)
    int32_t limit_table_rows = 0;       // windows the tables have room for
    const float* overlap_window = nullptr;  // n values: rising edge at the start, falling at the end
    float* limit_output = nullptr;      // B + 2 floats
};
constexpr int32_t kSpectralLimitRow = 544;

// Limits the short-time spectrum of `signal` (B samples, in place) to the
// spectral envelope of `reference` in windows of n = 2^order samples hopping
// by n - overlap, then limits the whole block to the reference's spectrum, then
// runs the windows once more. With bit 0 of `first` the per-window limit tables
// are built from the reference. `reference` (B + 2 floats) holds its own spectrum
// afterwards. scratch holds n + 2 floats. Windows past the table rows are not
// processed (they keep the signal).
void SpectralLimit(const SpectralLimitView& v, float* scratch, int32_t order, int32_t n, int32_t overlap,
                   float* signal, float* reference, uint32_t first);

}  // namespace clip_spectral
