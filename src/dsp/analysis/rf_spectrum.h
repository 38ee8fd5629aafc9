// The RF spectrum of the FM transmitter's carrier, as the RF spectrum display
// shows it: the carrier frequency-modulated with the composite (full scale
// 32,768 = 75 kHz deviation), measured at the offsets k x 1,250 Hz (k = -127
// .. 127) from the carrier.
//
// The analysis runs on the display side (the display poll), on the newest
// stretch of the composite's sample history, so that the processing does no
// work for it. Nothing here allocates after construction.
#pragma once

#include <atomic>
#include <cstdint>

class OldSamples;

// What the RF spectrum display reads: two spectra of 256 linear magnitudes
// (1 = the unmodulated carrier) and a counter incremented after new spectra.
// Bin b stands for the offset (b - 128) x 1,250 Hz; bins 0 and 256 - 1 beyond
// the measured range stay 0 (bin 255 is the offset +158.75 kHz).
struct RfSpectrumRecord {
    static constexpr int32_t kBins = 256;
    float first[kBins] = {};   // newest spectrum (feeds the display's held maxima)
    float second[kBins] = {};  // spectrum drawn directly: the newest as well
    int32_t update_counter = 0;
};

class RfSpectrumAnalyser {
public:
    static constexpr float kBinHz = 1250.0f;
    static constexpr float kFullScaleDeviationHz = 75000.0f;
    static constexpr int32_t kMaxWindow = 4096;  // composite samples per analysis

    // Measures the newest stretch of `composite` (a window of about one bin's
    // period, rate / 1,250 samples, Hann-weighted) when the history moved on
    // by at least that much since the last measurement (or, the first time,
    // since the first call, which only notes the position), writes both spectra
    // of `record` and increments its counter; true when it did. The history
    // is held through reader entry `entry`. Calls that overlap (two display
    // polls at once) leave the work to the first.
    bool Update(OldSamples* composite, RfSpectrumRecord& record, int32_t entry);

    // The magnitudes of a stretch of composite samples at `rate` Hz (at most
    // kMaxWindow of them are used), bins as in RfSpectrumRecord, into `out`
    // (kBins floats). Uses the analyser's work buffers.
    void Measure(const float* samples, int32_t count, float rate, float* out);

private:
    std::atomic<bool> busy_{false};
    int64_t last_position_ = -1;
    float samples_[kMaxWindow] = {};
    double re_[kMaxWindow] = {};
    double im_[kMaxWindow] = {};
};
