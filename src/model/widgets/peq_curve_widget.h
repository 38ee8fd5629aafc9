// PeqWidget: a drawn equaliser curve (TYPE_PEQ).
//
// The value is a whole curve: N = 256 gain points on a logarithmic frequency
// axis from 10 Hz to 24 kHz (point k at 10 x 2400^(k/N) Hz), held in a PeqState
// record. Settings files get one entry per point. On the update channel the
// widget is also a live display: with every update it sends the curve as set,
// the response the processing applies and, where the page gave it audio taps,
// two third-octave spectra of the audio at those taps, all reduced to the pixel
// columns of the canvases the browser declared.
//
// Curve record fields as this widget reads them (PeqState / ResponseCurve):
//   curve[0..N-1]  the points (dB)           extra_key      the change counter
//   owner_value    the range r               owner_flag     the mode byte
//   lookup_points  the point count N         clamp_floor    the linked value
//
// Drawing and spectra run inside an update request under the instance registry
// lock; the spectrum work memory belongs to the worker thread and is made once
// per thread.
#pragma once

#include <cstdint>

#include "dsp/filters/peq_state.h"
#include "model/value_widget.h"
#include "model/widget_types.h"
#include "model/widgets/canvas.h"

class OldSamples;

// True (and `last` moved on) when the tap has written more than 256 samples
// since `last`, counted round its history ring; false for a null tap.
bool display_tap_moved(OldSamples* tap, int32_t& last);

// What the curve and band displays read of the instance and its parameter set.
// The instance implements it next to ModelHost (found with a cast); without one
// the defaults below apply.
class DisplayHost {
public:
    virtual ~DisplayHost() = default;
    // The instance's response length L (FFT points of the applied response).
    virtual int32_t ResponseLength() const = 0;
    // The parameter set's current sample rate.
    virtual float SampleRate() const = 0;
    // The display background colour, 0xRRGGBB.
    virtual uint32_t BackgroundColour() const = 0;
};
DisplayHost* display_host(ModelHost* instance);

constexpr int32_t kPeqResponseFloats = 2112;
// Largest response length whose table fits the response array.
constexpr int32_t kPeqMaxResponseLength = 2 * (kPeqResponseFloats - 1);
constexpr int32_t kSpectrumBands = 33;

// Frequency of curve point k of N points (single precision, as the browser).
float peq_point_frequency(int32_t k, int32_t n);

// Helpers shared with the band-layout widget.
namespace curve_draw {
// Level word of a spectrum level: clamped below at 0, x 32 rounded half up;
// above 1,023.953125 the word 32,767.
uint16_t level_word(float level);
// Draws the polyline through points 0..count-2 into cols[0..W-1] and fills the
// columns from floor(x[count-2]) on with floor(y[count-1]); with count - 1 <= 1
// every column gets floor(y[count-1]). Columns outside [0, W-1] are skipped.
void polyline(uint16_t* cols, int32_t width, const float* xs, const float* ys, int32_t count);
// Column of frequency f on a canvas W wide: W at 24 kHz and above, else
// W x ln(f / 10) / ln 2400, clamped to [0, W - 1].
float frequency_column(float f, int32_t width);
// Writes the spectrum words of one tap: the word 0 without a tap, else 33 and
// 33 level words; level = 6 ln(sqrt(P) + 1) + offset per two-thirds-octave band.
void write_tap_spectrum(UpdateWords& out, OldSamples* tap, int32_t view, float delay, float offset);
// Work columns of this thread (kCanvasMaxWidth words, zeroed on request).
uint16_t* work_columns(int32_t slot);
}  // namespace curve_draw

class PeqWidget : public ValueWidget<PeqState> {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        bool one_sided = false;
        const PeqState* source;          // the processing's curve record
        OldSamples* tap_a = nullptr;     // not owned; null: none
        OldSamples* tap_b = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;
        const TextRecord* name = nullptr;  // its settings name starts the point names ("PEQ")
        const char* label = nullptr;
    };
    PeqWidget(Model* model, const Desc& desc);

    // ---- Pass operations --------------------------------------------------------
    // Copies the N points and the change counter into the processing's record.
    void CopyCurve(ResponseCurve* destination) const;
    // Refreshes the applied response (mode 2 ends a pending refresh). The
    // two-argument form reads the response length and rate from the DisplayHost.
    void UpdateFromProcessing(int32_t mode, bool force);
    void UpdateFromProcessing(int32_t mode, bool force, int32_t response_length, float rate);
    void SetLinkedValue(float x);

    // Point value / 32, and setting a point from x x 32 (source 5 when it changed).
    float PointAsFloat(int32_t entry) const;
    bool SetPointFromFloat(int32_t entry, float x);

    // ---- Widget operations ------------------------------------------------------
    // The canvas list, then one command: 1 (index, value word) pairs; 2 stored
    // curve; 3 base default. Indices outside 0..N-1 are refused.
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    void WriteUpdate(UpdateWords& out) override;
    bool TakeLayoutChanged(int32_t view) override;
    bool IsLayoutChanged(int32_t view) const override;
    const TextRecord* GetNameRecord(int32_t entry) const override;
    int32_t GetEntryCount() const override { return n_points; }
    int32_t GetValueCount() const override { return n_points; }
    const char* GetSettingName(int32_t entry) const override;
    const char* GetEntryValueText(int32_t entry) const override;
    // The value text or "", always.
    bool HasEntryValueText(int32_t) const override { return true; }
    bool SetEntryFromText(int32_t entry, const char* text) override;
    const char* GetShortValueText() const override { return "peq"; }
    float GetValueAsFloat() const override { return PointAsFloat(0); }
    bool SetValueFromFloat(float x) override { return SetPointFromFloat(0, x); }
    bool SetFromJson(const WebRequest&, const char*) override { return true; }
    void RefreshDisplay(int32_t view) override;

    // ---- Value operations -------------------------------------------------------
    bool SetValue(const PeqState& points) override;
    const char* FormatValue(int32_t, const PeqState&) const override { return ""; }
    bool IsOwnType() const override { return type == TYPE_PEQ; }
    bool ValuesEqual(const PeqState& a, const PeqState& b) const override;
    void StoreValue(PeqState* destination, const PeqState& source) override;
    // A curve has no single text form: the current curve.
    PeqState ParseValue(const char*) const override { return value; }
    PeqState ValueFromFloat(float) const override { return value; }

    // ---- Fields -----------------------------------------------------------------
    OldSamples* tap_a;
    OldSamples* tap_b;
    int32_t n_points;
    bool one_sided;
    uint8_t mode;
    mutable char entry_name[128] = {};
    mutable TextRecord entry_name_record{};
    mutable char value_text[48] = {};
    float response[kPeqResponseFloats] = {};
    int32_t response_points = 0;
    float last_rate = 0.0f;
    bool pending = false;
    int32_t last_pos_a[kViewCount] = {};
    int32_t last_pos_b[kViewCount] = {};
    bool layout_changed[kViewCount] = {};

private:
    bool SetPoint(int32_t k, float v);
    void AfterPointsChanged(bool shown_before);
    float Row(float v, int32_t height) const;
};
