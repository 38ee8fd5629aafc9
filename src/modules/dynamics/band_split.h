// Band split shapes of the multiband compressor.
//
// A channel is split into bands by multiplying its spectrum with one magnitude
// shape per band (`analysisShape`) and the processed bands are recombined
// through a second per-band weight (`synthesisWeight`); in flat-tops mode the
// recombined sum is scaled per bin by `binNorm`. The shapes are designed on a
// fixed 16,384-point grid (8,193 points, 0 .. fs/2) in log-frequency terms,
// resampled to the block's FFT bins and normalised so that the bands sum to a
// flat response times the drive.
//
// The design runs only when the settings change (the owner caches its inputs);
// it allocates nothing: every table lives in the designer object.
#pragma once

#include <cstdint>

constexpr int32_t kSplitMaxBands = 9;
constexpr int32_t kSplitGridSize = 16384;            // the design grid's FFT size
constexpr int32_t kSplitGridPoints = kSplitGridSize / 2 + 1;  // 8,193 points, index 8,192 = fs/2
constexpr int32_t kSplitTableFloats = 2144;          // bins 0 .. N/2 for N up to 4,096 (with room)
constexpr int32_t kSplitMaxBlock = 4096;

// The inputs of one design (the owner's cached copies of its settings).
struct BandSplitSettings {
    int32_t bands = 1;                          // B, 1 .. 9 (clamped by the design)
    float drive = 1.0f;                         // linear factor the bands sum to
    bool compensate_distance = false;           // slopes are per distance of the centres, not per octave
    float steepness_left[kSplitMaxBands] = {};  // L[b], dB per octave (lower skirt)
    float steepness_right[kSplitMaxBands] = {}; // R[b], dB per octave (upper skirt)
    float flat_response = 0.0f;                 // F; > 0 flattens the analysis shapes toward their top
    bool flat_tops = false;                     // flat band tops mode (recombination through binNorm)
    float flat_top_value[kSplitMaxBands] = {};  // v[b]
    bool protect_shapes = false;                // slope-limit the flattened tops
};

// Grid index of a centre frequency: (int)(f x 16384 / max(fs, 1) + 0.5), at
// most 8,192 and at least 0 (a NaN frequency gives 0).
int32_t band_split_centre_bin(float frequency, float sample_rate);

// The published result of a design: bins d = 0 .. N/2 of every band below the
// band count; the rest is zero.
struct alignas(64) BandSplitTables {
    float analysisShape[kSplitMaxBands][kSplitTableFloats];
    float synthesisWeight[kSplitMaxBands][kSplitTableFloats];
    float binNorm[kSplitTableFloats];
    int32_t bands;       // band count of the design
    int32_t block_size;  // N of the design

    void Clear();
};

// Builds the band shapes. Holds the design grid and the design tables; the
// owner copies `tables` to its live tables after Design returns, so readers
// never see a half-built design. Allocate it with the owner (it is large:
// about 170 kB), never per block.
class BandSplitDesigner {
public:
    BandSplitDesigner();

    // Designs every band b < settings.bands from the grid centres centreBin[b]
    // (each 0 .. 8,192, rising) for a block of N samples (a power of two,
    // 4 .. 4,096; others are rejected: returns false and leaves `tables`
    // cleared). The tables are finite for any input: a drive of 0 or an
    // all-zero band gives zero shapes, never 0/0.
    bool Design(const BandSplitSettings& settings, const int32_t centreBin[], int32_t block_size);

    // Fills `designGrid` with band b's shape (steps up to the clean-up),
    // without resampling. Public for the tests.
    void DesignBandGrid(const BandSplitSettings& settings, const int32_t centreBin[], int32_t band);

    float designGrid[kSplitGridPoints];
    BandSplitTables tables;
};
