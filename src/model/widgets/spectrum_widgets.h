// Spectrum, RF and RDS displays: three widgets that hold no setting and only
// report processing data over the update channel.
//
//   SpectrumWidget (TYPE_SPECTRUM)  a scrolling spectrogram of one area of a
//                                   SpectrumRing, one column of 8-bit
//                                   intensities per history entry
//   RfWidget       (TYPE_RF)        the FM multiplex spectrum around the carrier
//                                   with the spectrum-mask line and held maxima
//   RdsWidget      (TYPE_RDS)       the RDS texts on air: programme service
//                                   name, RadioText and clock time
//
// None of them adds JSON members. The processing and RDS threads write what
// these widgets read without a lock; the widgets read counters and flags with
// acquire ordering and the data with relaxed atomic loads, so a torn row only
// shows as a wrong pixel for one request, never as a data race. The RDS texts
// come through RdsTextSource, whose CopyText hands out a consistent copy.
#pragma once

#include <cstdint>
#include <memory>

#include "dsp/analysis/rf_spectrum.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/canvas.h"

// ---------------------------------------------------------------------------
// Spectrogram

// The layout of one spectrum row: kSpectrumRowFloats floats, the bin values
// 0..n first and n in the last slot (-1 there: a rejected row).
constexpr int32_t kSpectrumRowFloats = 528;
constexpr int32_t kSpectrumRowCountSlot = kSpectrumRowFloats - 1;

// A ring of spectrum rows that the processing writes, as the spectrogram
// reads it: kEntries rows per area (0 input, 1 output) and lane (audio
// channel), each row's peak per lane, and the index of the entry written last
// (advanced before the row is written). None of it is owned; the layer that
// owns the processing fills it. A ring without `ring_index` has no data.
struct SpectrumRing {
    static constexpr int32_t kEntries = 512;
    static constexpr int32_t kLanes = 2;
    const float* rows[2][kLanes] = {};  // [area][lane]: kEntries rows of kSpectrumRowFloats floats
    const float* peaks[kLanes] = {};    // [lane]: kEntries peaks
    const int32_t* ring_index = nullptr;

    const float* Row(int32_t area, int32_t lane, int32_t entry) const {
        const float* first = rows[area][lane];
        return first ? first + static_cast<int64_t>(entry) * kSpectrumRowFloats : nullptr;
    }
};

// Canvas limits of the spectrogram (one column per history entry, one pixel
// row per intensity byte).
constexpr int32_t kSpectrogramMaxWidth = 512;
constexpr int32_t kSpectrogramMaxHeight = 256;

// Intensity (0..255) of pixel k (0 = top) of a column `height` pixels high, for
// a history row laid out as kSpectrumRowFloats floats (values 0..n, n in the last
// slot) and the scale m (> 0). The top pixel shows the highest bins.
uint8_t spectrogram_intensity(const float* row, int32_t k, int32_t height, float m);

class SpectrumWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        SpectrumRing history;      // copied; the rows are not owned
        int32_t channel;           // area of the history: 0 input, 1 output; negative: no columns
        int32_t lane = 0;          // the history's lane (audio channel) shown
    };
    SpectrumWidget(Model* model, const Desc& desc);

    // Reads the canvas list (width at most 512, height at most 256); the widget
    // has no commands. A list cut short is refused whole.
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    // Takes the history's write counter when it moved since the view's copy and
    // marks the view changed.
    void RefreshDisplay(int32_t view) override;

    // The history's write counter as the spectrogram counts entries: one more
    // than the ring index of the newest entry (read with acquire ordering).
    int32_t ReadCounter() const;

    // Whether the widget has a ring to draw from.
    bool HasSource() const { return history.ring_index != nullptr; }

    SpectrumRing history;
    int32_t channel;
    int32_t lane;
    int32_t last_counter[kViewCount] = {};

private:
    void WriteColumns(int32_t counter, int32_t width, int32_t height, UpdateWords& out) const;
};

// ---------------------------------------------------------------------------
// RF spectrum

// RfSpectrumRecord: dsp/analysis/rf_spectrum.h

// Row of an RF spectrum value on a canvas `height` rows high: 20 log10(v) dB
// with 50 dB over the height, 0 dB at the top; values at or below 0.0001 (and
// values that are not numbers) at the bottom row.
int32_t rf_value_row(float v, int32_t height);
// Row of column x of the spectrum-mask line on a canvas width x height.
int32_t rf_mask_row(int32_t x, int32_t width, int32_t height);

class RfWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        RfSpectrumRecord* record;  // not owned
    };
    RfWidget(Model* model, const Desc& desc);

    // Reads the canvas list (width at most 8,192, height at most 4,096), then one
    // command: 1 clears both spectra of the record and the held maxima and moves
    // every view's last counter back by 2, so that every view sends again at its
    // next refresh.
    // A list cut short, or a command that is not 1, changes nothing.
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    // Four words: 340, 2, 32,512, 128.
    void WriteUpdate(UpdateWords& out) override;
    // When the record's counter moved since the view's copy: takes it, raises the
    // view's held spectrum to the first spectrum where that is larger and marks
    // the view changed.
    void RefreshDisplay(int32_t view) override;

    RfSpectrumRecord* record;
    int32_t last_counter[kViewCount] = {};  // view 0 starts at -1
    // Held maxima per view (256 floats each), owned.
    std::unique_ptr<float[]> held[kViewCount];
};

// ---------------------------------------------------------------------------
// RDS texts

// The RDS encoder's texts as the display reads them. The encoder side
// implements it; CopyText must hand out a consistent copy of a text even while
// the RDS thread replaces it.
class RdsTextSource {
public:
    enum Text : int32_t { kProgrammeService = 0, kRadioText = 1, kClockTime = 2 };
    virtual ~RdsTextSource() = default;
    // Copies the text into dest (at most capacity - 1 bytes and a NUL) and
    // returns its length.
    virtual int32_t CopyText(Text which, char* dest, int32_t capacity) = 0;
    // Returns the text's changed flag and clears it.
    virtual bool TakeChanged(Text which) = 0;
    // The encoder's change counter.
    virtual int32_t ChangeCounter() const = 0;
};

// Longest RDS text sent.
constexpr int32_t kRdsTextLimit = 8192;

class RdsWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        RdsTextSource* source;  // not owned
        int32_t option = 2;     // kept for the page creators; not read here
    };
    RdsWidget(Model* model, const Desc& desc);

    // When the view's changed flag was set or a full reply is asked for: the
    // programme service text, the RadioText and the clock-time text, each as a
    // text of at most 8,192 characters. No visibility test.
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    // Marks all views changed when a text's changed flag was set or the change
    // counter moved.
    void RefreshDisplay(int32_t view) override;

    RdsTextSource* source;
    int32_t option;
    int32_t last_change_counter = -1;
};
