// Integrated-loudness meter of the file processor's R128 mode.
//
// Every written output sample (on the +-32768 scale, after the pass's output
// factor) goes to AddSample with its channel and the file's rate. Samples at
// 48 kHz go straight to the K-weighting; any other rate first passes a
// windowed-sinc converter to 48 kHz (one per channel, configured on the first
// sample of a new rate). The K-weighted samples fill a 400 ms ring per
// channel; every 100 ms, once the rings are full, the block value
//     v = sqrt((sum of squares of the left ring + sum of the right) / 38,400)
// is counted in a histogram of 2,097,152 bins, bin k standing for v = k / 2
// (the bin is dithered with one random value so that the rounding is
// unbiased). Loudness and block values relate by
//     LUFS = 20 log10(v) - 87.99615,
// and the absolute gate of -70 LUFS is v = 7.9397597.
//
// The pass control resets the meter at the start of every measuring pass and
// asks FindGain for the gain that brings the measured output to the target.
//
// Stereo only: a block is taken when the right channel (channel 1) reaches the
// end of a 100 ms quarter of its ring, so a meter fed with channel 0 alone
// never counts a block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/loudness/itu1770_meter.h"  // LoudnessResampler, KWeightingFilter

constexpr int32_t kR128HistogramBins = 2097152;  // bin k: block value k / 2
constexpr float kR128AbsoluteGate = 7.9397597f;  // -70 LUFS as a block value
constexpr double kR128LufsOffset = 87.99615;     // LUFS = 20 log10(v) - offset
constexpr int32_t kR128ConverterHalfLength = 64;

class R128Meter {
public:
    // Builds the meter (64-byte aligned) with its two converters and their
    // shared table, gains 0 dB (weights 1.0), histogram cleared, then Reset().
    // Null when an allocation failed (the allocator has printed
    // "Memory allocation of size %d failed.\n").
    static R128Meter* Create();
    // Frees the meter and its parts; null is ignored.
    static void Destroy(R128Meter* meter);

    R128Meter(const R128Meter&) = delete;
    R128Meter& operator=(const R128Meter&) = delete;

    // Clears the histogram, the rings and their positions, the filter states,
    // the ring-filled flag and the converter state; the configured rate becomes
    // -1. Channel gains, the converters' table and the gate stay.
    void Reset();

    // One output sample of `channel` (0 left, 1 right) at `sample_rate` Hz.
    // Within a frame channel 0 comes first.
    void AddSample(float sample_rate, int32_t channel, float sample);

    // One 48 kHz sample of `channel` through the K-weighting, into the ring,
    // and (channel 1) the block bookkeeping.
    void KWeight(int32_t channel, double x);

    // The evaluation's gain search: 24 halving steps from g = 4 with step 2,
    // each comparing the gated loudness of the histogram scaled by g (absolute
    // gate, then a relative gate 10 dB below the absolutely gated mean) with the
    // target level 10^((target_lufs + 87.99615) / 20), in single precision.
    // Returns g; with an empty histogram it climbs to just below 8.
    float FindGain(float target_lufs) const;

    // Gated loudness in LUFS at gain 1 (the quantity FindGain steers), or
    // -INFINITY when no block passes the gates. For reports and checks.
    double GatedLoudness() const;

    // Blocks counted since the last Reset (all bins).
    int64_t BlockCount() const;
    // Count of histogram bin k (0 .. kR128HistogramBins - 1).
    int64_t BinCount(int32_t k) const { return histogram_[k]; }

private:
    R128Meter() = default;
    ~R128Meter() = default;

    struct Channel {
        float gain_db = 0.0f;
        float weight = 1.0f;  // 10^(gain / 20), 0 below -90 dB
        KWeightingFilter k_weighting;
        float* ring = nullptr;  // 19,200 K-weighted samples (400 ms)
        int32_t position = 0;
        LoudnessResampler* converter = nullptr;
    };

    Channel channels_[2];
    float* table_ = nullptr;       // the converters' shared window (their sinc table is the process-wide one)
    int64_t* histogram_ = nullptr;  // kR128HistogramBins counts
    float absolute_gate_ = kR128AbsoluteGate;
    int32_t half_length_parameter_ = kR128ConverterHalfLength;
    float configured_rate_ = -1.0f;
    bool ring_filled_ = false;
    int64_t blocks_ = 0;
};
