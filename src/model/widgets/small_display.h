// Small display widgets: each shows one processing module's state on the
// update channel.
//
//   Bs412Widget         (TYPE_BS412)        the multiplex-power day history: the
//                                           peak history (first widget, which also
//                                           holds the displayed duration setting) or
//                                           the eight power series
//   AzimuthWidget       (TYPE_AZIMUTH)      the stereo azimuth scatter
//   BandpassMiniWidget  (TYPE_BANDPASSMINI) the band limits of the input filters
//   FmHissWidget        (TYPE_FMHISS)       these three only announce new data
//   PhaseRotatorWidget  (TYPE_PHASEROTATOR) of their module
//   PreclipWidget       (TYPE_PRECLIP)
//
// The processing writes the sources without a lock. Indexes, counters and
// new-data bytes are read (and the bytes cleared) atomically with acquire
// ordering, the series with relaxed atomic loads; every index read from a
// source is reduced into its ring before use.
#pragma once

#include <cstdint>

#include "model/identifiers.h"
#include "model/value_widget.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/canvas.h"


// Takes a new-data byte written by another thread: returns whether it was set
// and clears it.
bool take_new_data(uint8_t& flag);

// ---------------------------------------------------------------------------
// BS.412 history

// Where the multiplex-power controller keeps its day history: rings of
// kEntries values (one a quarter of a second, 24 hours), the current ring
// index and a wrap count that grows each time the index wraps. The arrays and
// counters belong to the controller; a null series reads as no power.
struct Bs412DisplayHistory {
    static constexpr int32_t kEntries = 345600;
    const float* peak = nullptr;      // 0 .. 1
    const float* power[8] = {};       // s0 .. s7, linear power ratios
    uint32_t power_key[8] = {};       // each entry of power[s] holds the ratio's bits XOR power_key[s]
    const int32_t* ring_index = nullptr;
    const int32_t* wrap_count = nullptr;
};

constexpr float kBs412MinSeconds = 180.0f;
constexpr float kBs412MaxSeconds = 86340.0f;

// The duration text of a BS.412 window: 300 "5m", 330 "5m 30s", 5,400 "1h 30m",
// 7,200 "2h", below a minute "%.3gs".
void bs412_duration_text(float seconds, char* out, int32_t size);

class Bs412Widget : public ValueWidget<float> {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        const Bs412DisplayHistory* history;  // copied; the arrays and counters are not owned
        Bs412Widget* root = nullptr;         // null for the first widget
        bool first = false;                  // the peak-history widget that owns the value
        const char* key = nullptr;           // "B412Zoom" for the first widget
        float value = 300.0f;                // default duration, seconds
        const TextRecord* section = nullptr;
        const TextRecord* name = nullptr;    // an empty long name: not saved, not a preset setting
        // The show switch sent with the history (PARAM_SHOW_DEESSER_DEBASSER);
        // ID_NONE: the word 0.
        int32_t show_switch = ID_NONE;
    };
    Bs412Widget(Model* model, const Desc& desc);

    // ---- Widget operations ------------------------------------------------------
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    // Two words: the first flag, then 9.
    void WriteUpdate(UpdateWords& out) override;
    // "%f" of the root's value when saved; null otherwise (no entry written).
    const char* GetEntryValueText(int32_t entry) const override;
    const char* GetShortValueText() const override;
    float GetValueAsFloat() const override;
    void AppendJson(const WebRequest& request, char* reply) override;
    void RefreshDisplay(int32_t view) override;
    // The root's current value equals this widget's base default and stored value.
    bool IsAtDefault() const override;

    // ---- Value operations (value reads go to the root) ----------------------------
    const float& GetValue(int32_t index) const override;
    const char* FormatValue(int32_t view, const float& v) const override;
    bool IsOwnType() const override { return type == TYPE_BS412; }
    bool ValuesEqual(const float& a, const float& b) const override { return a == b; }
    void StoreValue(float* destination, const float& v) override { *destination = v; }
    // strtod limited to 180 .. 86,340; a text that is not a finite number keeps
    // the current value.
    float ParseValue(const char* text) const override;
    // x x 1,024 limited to 180 .. 86,340.
    float ValueFromFloat(float x) const override;
    bool IsValidValue(const float& v) const override;

    const Bs412Widget& Root() const { return root ? *root : *this; }

    // ---- Fields -------------------------------------------------------------------
    bool first;
    Bs412Widget* root;
    const Bs412DisplayHistory* history;  // own_history, or null without a history
    Bs412DisplayHistory own_history;     // the addresses given at construction
    int32_t show_switch;
    int32_t window[kViewCount];
    int32_t last_index[kViewCount] = {};
    int32_t last_wrap[kViewCount] = {};
    mutable char short_text[8] = {};
    mutable char entry_text[48] = {};
};

// ---------------------------------------------------------------------------
// Azimuth scatter

// What the stereo azimuth module publishes for the scatter display.
struct AzimuthDisplayRecord {
    static constexpr int32_t kPoints = 512;
    float counter = 0.0f;   // sent as a whole number
    float scale = 1.0f;     // points are divided by it
    float x[kPoints] = {};
    float y[kPoints] = {};  // -10,000 or below: no y of its own
    uint8_t valid[kPoints] = {};
    uint8_t new_data = 0;   // set by the processing, cleared by the display
};

// Or the stereo image module's own azimuth histories, as the layer that owns
// the processing hands them over (none of it owned; every array holds
// AzimuthDisplayRecord::kPoints entries, the newest first): the detected
// delays are the x values, the delays it applied the y values, each against
// the module's delay limit; the counter stays 0.
struct AzimuthHistories {
    const float* detected = nullptr;
    const uint8_t* valid = nullptr;      // whether the detected delay of an entry holds
    const float* applied = nullptr;      // `no_entry` where the module has not filled it yet
    float no_entry = 0.0f;
    const float* delay_limit = nullptr;  // the scale of both
    uint8_t* new_entry = nullptr;        // set by the module, cleared by the display
};

class AzimuthWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        AzimuthDisplayRecord* record;  // not owned
        AzimuthHistories histories{};  // read while `record` is null
    };
    AzimuthWidget(Model* model, const Desc& desc);

    // 1,026 words: the counter (two words) and 512 (x, y) pairs, 32,767 the centre.
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    // Two words: 512, 0.
    void WriteUpdate(UpdateWords& out) override;
    void RefreshDisplay(int32_t view) override;

    // Whether the scatter has anything to show.
    bool HasSource() const { return record || histories.detected; }

    AzimuthDisplayRecord* record;
    AzimuthHistories histories;
};

// ---------------------------------------------------------------------------
// Band limits

constexpr int32_t kBandpassNoteSize = 64;
constexpr int32_t kBandpassShortTextLimit = 14;

class BandpassMiniWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
    };
    BandpassMiniWidget(Model* model, const Desc& desc);

    // Sets the band limits (Hz) and the transmitter's part; marks all views
    // changed when anything differs. kind: 1 AM, 2 FM, 0 unknown.
    void SetLimits(int32_t highpass, int32_t lowpass, int32_t transmitter_lowpass, bool transmitter_filter,
                   int32_t kind);
    // The note text: with the transmitter filter in force "%s transmitter is
    // removing audio above %d Hz" (or the unknown-transmitter error); without it
    // the previous note.
    const char* LowpassNote();
    // The short text sent with the limits: "(%s: %d Hz)" when the transmitter
    // filter is not in force and the kind is known, else empty.
    void ShortText(char* out, int32_t size) const;

    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;

    int32_t highpass = 0;
    int32_t lowpass = 0;
    int32_t transmitter_lowpass = 0;
    int32_t transmitter_filter = 0;
    int32_t transmitter_kind = 0;
    char note[kBandpassNoteSize] = {};
};

// ---------------------------------------------------------------------------
// New-data displays

// A display that only tells the browser its module has new data: the refresh
// takes the module's new-data byte and marks all views changed.
class NewDataWidget : public Widget {
public:
    NewDataWidget(Model* model, uint64_t views, int32_t id, int32_t type, uint8_t* new_data);
    void RefreshDisplay(int32_t view) override;
    uint8_t* new_data;  // not owned; null: never new
};

class FmHissWidget : public NewDataWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        uint8_t* new_data;  // the hiss reduction's new-data byte (not owned; null: never new)
    };
    FmHissWidget(Model* model, const Desc& desc);
};

// The phase rotator's designs are made by the processing; the display watches
// the byte a design sets.
class PhaseRotatorWidget : public NewDataWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        uint8_t* new_design;  // the byte a new design sets (not owned; null: never new)
    };
    PhaseRotatorWidget(Model* model, const Desc& desc);
};

// What the pre-limiter publishes for its display.
struct PreLimiterDisplayRecord {
    uint8_t new_data = 0;
};

class PreclipWidget : public NewDataWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        PreLimiterDisplayRecord* record;
    };
    PreclipWidget(Model* model, const Desc& desc);
};
