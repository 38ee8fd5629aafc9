// Waveform widgets: audio shown as pictures drawn by the server.
//
//   WaveWidget    a scrolling or triggered oscilloscope of one sample history,
//                 optionally with marks from a second history (TYPE_WAVE); its
//                 value is the display interval in seconds (0.0025 .. 10)
//   GonioWidget   a goniometer of a left and a right history (TYPE_GONIO):
//                 refreshed and answered on the JSON channel, no update words
//   DcWaveWidget  the declipper's window of at most 512 points centred on the
//                 loudest point (TYPE_DCWAVE)
//
// A chain of waveform displays shares one interval: a widget with a `linked`
// widget shows and changes the interval of the last widget of its chain.
//
// The histories are written by the processing threads; the widgets read them
// through the ring holder protocol of OldSamples and never lock. The per-view
// bookkeeping of a display (new samples, trigger search, last end) lives in
// the widget, so two displays of one history never disturb each other.
#pragma once

#include <cstdint>

#include "dsp/analysis/old_samples.h"
#include "model/value_widget.h"
#include "model/widget_types.h"
#include "model/widgets/display_buffer.h"

constexpr float kWaveMinInterval = 0.0025f;
constexpr float kWaveMaxInterval = 10.0f;
// Windows up to this long (seconds) may be triggered and are sent whole.
constexpr float kWaveTriggerWindow = 0.06f;

class WaveWidget : public ValueWidget<float>, public DisplayBuffer {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t type = TYPE_WAVE;
        OldSamples* source;
        OldSamples* mark_source = nullptr;
        WaveWidget* linked = nullptr;
        float interval;                 // seconds; negative: a fixed number of samples
        bool marks = false;
        bool triggerable = false;
        bool fixed_lookback = false;    // the trigger search looks back 0.1 s
        const char* key = nullptr;
        const TextRecord* section = nullptr;
        const TextRecord* name = nullptr;  // a non-empty long name makes the widget saved
    };
    WaveWidget(Model* model, const Desc& desc);

    // The last widget of the `linked` chain (this one without a link).
    WaveWidget* ChainEnd();
    const WaveWidget* ChainEnd() const;

    // ---- Value operations -------------------------------------------------------
    const float& GetValue(int32_t index) const override;
    const char* FormatValue(int32_t view, const float& v) const override;
    bool IsOwnType() const override;
    bool ValuesEqual(const float& a, const float& b) const override { return a == b; }
    void StoreValue(float* destination, const float& v) override { *destination = v; }
    float ParseValue(const char* text) const override;
    float ValueFromFloat(float x) const override;
    bool IsValidValue(const float& v) const override;

    // ---- Widget operations ------------------------------------------------------
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    const char* GetEntryValueText(int32_t entry) const override;
    const char* GetShortValueText() const override;
    float GetValueAsFloat() const override;
    void AppendJson(const WebRequest& request, char* reply) override;
    void RefreshDisplay(int32_t view) override;

    // ---- DisplayBuffer ----------------------------------------------------------
    float GetInterval() const override;
    int32_t GetSampleCount() const override;
    bool NeedsMarkBuffer() const override;
    bool RequestHistory(int32_t count, float delay) override;
    void CaptureView(int32_t view, int32_t count, int32_t* markShift, float delay) override;
    int32_t TakeNewSamples(int32_t view) override;
    bool IsTriggered() const override;
    bool HasMarks() const override { return marks; }

    // The "wave" JSON values: the peak of the newest samples (1.0 = full scale)
    // and its level in dB.
    void PeakLevel(float& value, float& value_db) const;

    bool marks;
    OldSamples* source;
    OldSamples* markSource;
    bool triggerable;
    int32_t lastPosition[kViewCount] = {};
    WaveWidget* linked;
    int32_t lane = 0;
    float triggerShift[kViewCount] = {};
    bool fixedLookback;
    float lastInterval[kViewCount];
    // Per-view reading state of the source.
    int32_t newSamples[kViewCount];
    int32_t searchPos[kViewCount] = {};
    float smoothed[kViewCount] = {};
    int32_t lastEnd[kViewCount] = {};
    int64_t seenWritten[kViewCount] = {};

protected:
    // Copies `count` samples of `history` that end just before ring index
    // `end` into out (nothing while the ring is being replaced).
    int32_t CopyWindow(OldSamples* history, int32_t view, int64_t end, int32_t count, float* out) const;
    // Draws one canvas of a request into the column words.
    void DrawCanvas(const WebRequest& request, const Canvas& canvas, bool due, UpdateWords& out);
};

class GonioWidget : public WaveWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        OldSamples* left;
        OldSamples* right;
        bool triggerable = true;
    };
    GonioWidget(Model* model, const Desc& desc);

    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    const char* FormatValue(int32_t view, const float& v) const override;
    bool IsOwnType() const override { return type == TYPE_GONIO; }
    bool RequestHistory(int32_t count, float delay) override;
    bool NeedsMarkBuffer() const override { return false; }
    bool IsTriggered() const override { return triggerable; }

    OldSamples* rightSource;
};

class DcWaveWidget : public Widget, public DisplayBuffer {
public:
    static constexpr int32_t kMaxPoints = 512;
    struct Desc {
        uint64_t views;
        int32_t id;
        const int32_t* point_count;
        const float* level;
        const float* input;
        const float* output;
        const float* extra1 = nullptr;
        const float* extra2 = nullptr;
        int32_t capacity;               // floats in each of the arrays
        bool copy_extras = false;
        bool triggered = false;
        bool third_flag = false;
    };
    DcWaveWidget(Model* model, const Desc& desc);

    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    void RefreshDisplay(int32_t view) override;

    float GetInterval() const override { return 0.0f; }
    int32_t GetSampleCount() const override;
    bool NeedsMarkBuffer() const override { return true; }
    bool RequestHistory(int32_t, float) override { return true; }
    void CaptureView(int32_t, int32_t, int32_t*, float) override {}
    bool IsTriggered() const override { return triggered; }
    bool HasMarks() const override { return true; }

    // First point of the window of n points for the current point count.
    int32_t WindowStart(int32_t n) const;

    bool copyExtras;
    bool triggered;
    bool thirdFlag;
    const float* level;
    const float* input;
    const float* output;
    const float* extra1;
    const float* extra2;
    // Per view: new data to draw (written by other threads, see
    // Instance::MarkWidgetChanged; accessed atomically).
    uint8_t newData[kViewCount] = {};
    const int32_t* pointCount;
    int32_t capacity;
};
