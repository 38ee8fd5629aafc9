// MpxWidget: the spectrum of the FM multiplex (TYPE_MPX), 0 Hz up to the top
// frequency (62 kHz, 80 kHz with the RDS2 encoder, 24 kHz without the FM
// transmitter).
//
// A waveform widget with a fixed window of 8,192 samples: each drawn canvas
// takes the newest 8,192 samples of the view's history (every step-th sample
// of an oversampled history), windows them with the four-term Blackman-Harris
// window, transforms them and plots one point per frequency bin, 45 dB per
// unit of the canvas height, 0 dB at the top. Only the six span words of each
// column are sent (no header, no marks).
//
// The analyser and the transform's work area belong to the widget and are
// allocated at construction, so drawing allocates nothing beyond the server's
// drawing scratch (which only grows).
#pragma once

#include <cstdint>

#include "dsp/analysis/blackman_harris.h"
#include "model/widgets/waveform_widget.h"

// Samples of the fixed window (the value of the widget is minus this).
constexpr int32_t kMpxWindow = 8192;
// Power above this (about 2^66) is treated as invalid and drawn at the bottom.
constexpr float kMpxPowerLimit = 7.3786976e19f;

class MpxWidget : public WaveWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        OldSamples* source;
        int32_t top_frequency = 62000;  // Hz
        bool triggerable = true;
    };
    MpxWidget(Model* model, const Desc& desc);
    ~MpxWidget() override = default;

    // The highest frequency shown (Hz); the status pass sets it from the FM
    // transmitter and RDS2 switches. Read by the web workers at any time.
    void SetMaxFrequency(int32_t hertz);
    int32_t GetMaxFrequency() const;

    // ---- Widget operations ------------------------------------------------------
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    void RefreshDisplay(int32_t view) override;
    const char* FormatValue(int32_t view, const float& v) const override;
    bool IsOwnType() const override { return type == TYPE_MPX; }
    bool NeedsMarkBuffer() const override { return false; }
    bool IsTriggered() const override { return triggerable; }

    // Sample step of the source: 4 for an oversampled history, else 1.
    int32_t SourceStep() const;
    // Frequency bins drawn for a transform of n points: n x f rounded, with
    // f = top frequency x step / ring rate limited to [0, 0.5].
    int32_t BinCount(int32_t n) const;

    int32_t topFrequency;

private:
    // Draws the spectrum of the view's window into the scratch's column spans
    // (columns 0 .. width-1 are cleared first).
    void DrawSpectrum(int32_t view, int32_t width, int32_t height, DisplayScratch& scratch);

    BlackmanHarris analyser_;
};
