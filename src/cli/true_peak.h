// The true peak of a stereo sample stream: the largest magnitude of the
// signal between its samples, found by interpolating it four times over
// (the four phases of a windowed-sinc filter, as loudness meters do; 48 taps
// per phase keep the band up to about 90 % of the Nyquist frequency).
// Samples and the peak are on the sample scale of the stream.
#pragma once

#include <cstdint>

class TruePeakMeter {
public:
    TruePeakMeter();
    void Reset();
    // One sample of channel 0 (left) or 1 (right).
    void Add(uint32_t channel, float sample);
    // The largest magnitude so far, the end of the stream included (the
    // interpolation's last outputs are taken as if silence followed).
    float Peak() const;

    static constexpr int kPhases = 4;
    static constexpr int kTaps = 48;  // per phase

private:
    float Interpolated(const float* history, int newest) const;

    float coefficients_[kPhases][kTaps];
    float history_[2][kTaps];
    int newest_[2] = {0, 0};
    float peak_ = 0.0f;
};
