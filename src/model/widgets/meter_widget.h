// Meter widgets: the level meters of the processing in the browser.
//
//   DisplayDbsWidget  only the dB scale beside a meter (TYPE_DISPLAYDBS)
//   DisplayOneWidget  one bar: level, excess, limit, gate, median and a
//                     one-second release hold, with a colour (TYPE_DISPLAYONE)
//   DisplayTwoWidget  two bars of a stereo pair with a clip or over indicator
//                     that holds its colour (TYPE_DISPLAYTWO)
//
// The bars read the level histories the processing keeps (LevelHistory),
// delayed by the display delay of the requesting view, and send their values
// as 16-bit words (0 .. 16384 = empty .. full bar) and as JSON members.
// The processing writes the histories without a lock; the meters read whole
// floats and their own read positions only.
#pragma once

#include <cstdint>

#include "dsp/analysis/level_history.h"
#include "model/widget.h"

// The scale every meter sends: values are linear amplitudes on a dB scale when
// scaleType is 1; a negative range turns the bar round.
class MeterScaleWidget : public Widget {
public:
    struct Scale {
        int32_t scale_type = 1;
        int32_t range;           // dB span; negative: the bar grows from the other end
        int32_t start = 0;
        int32_t primary_step = 0;
        int32_t secondary_step = 0;
    };
    MeterScaleWidget(Model* model, const Widget::Desc& desc, const Scale& scale);

    // Writes scaleType, range, start, primary_step, secondary_step (32 bits each).
    void WriteScaleWords(UpdateWords& out) const;

    int32_t scaleType;
    uint8_t reserved_byte = 0;
    int32_t range;
    int32_t start;
    int32_t primary_step;
    int32_t secondary_step;
    int32_t reserved_word = -1;
    float dbFactor;  // 0.43429446 / |range| (1 for range 0)
};

class DisplayDbsWidget : public MeterScaleWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t range;
        int32_t start = 0;
        int32_t primary_step = 0;
        int32_t secondary_step = 0;
        bool flag = false;
    };
    DisplayDbsWidget(Model* model, const Desc& desc);
    void WriteUpdate(UpdateWords& out) override;

    uint8_t flag;
};

// The six values a bar shows for one view.
struct MeterValues {
    float median = -1.0f;
    float level = -1.0f;
    float excess = -1.0f;
    float limit = -1.0f;
    float gate = -1.0f;
    float hold = -1.0f;  // release hold
    bool operator==(const MeterValues&) const = default;
};

// Reads a history for one view into `out` (median, level, excess, limit, gate,
// release hold) and moves the view's read position on.
void read_level_history(LevelHistory& history, int32_t view, float delay, bool use_maxima, MeterValues& out);

// The NaN message put into the last-error text, before the tags.
extern const char* const kMeterNanMessage;

class DisplayOneWidget : public MeterScaleWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t scale_type = 1;
        int32_t range;
        int32_t start = 0;
        int32_t primary_step = 0;
        int32_t secondary_step = 0;
        LevelHistory* history;
        bool inner = false;
        bool use_maxima = true;
        int16_t colour;              // -1: the colour comes from status codes in the excess
        uint64_t error_source = 0;   // the error text is sent only when not 0
        int32_t extra = 0;           // kept
        bool flag = false;           // kept
        const char* label = nullptr;
        const char* unit_format = nullptr;
    };
    DisplayOneWidget(Model* model, const Desc& desc);

    void UpdateViewFlags() override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    void WriteUpdate(UpdateWords& out) override;
    void Translate() override;
    void ExportTexts(std::FILE* file, ExportedKeys& exported) override;
    bool IsEditable(int32_t view) const override;
    void SetEditable(bool on) override;
    void MarkEditableChanged(int32_t view) override;
    bool TakeEditableChanged(int32_t view) override;
    void AppendJson(const WebRequest& request, char* reply) override;
    void RefreshDisplay(int32_t view) override;

    // The browser values of the view (level, excess, limit, gate, median,
    // release hold), from the last-sent values; NaN and huge values become 0
    // and are reported through the last-error text.
    void ReadChannel(int32_t view, float out[6]) const;
    // The error text as sent (empty unless error_source is set).
    const char* SentErrorText() const;

    bool colourFromStatus;
    uint8_t flag;
    char format[48] = {};
    char formatSource[48] = {};
    LevelHistory* history;
    bool inner;
    bool useMaxima;
    int16_t colour;
    int16_t sentColour = -1;
    char errorText[128] = {};
    MeterValues current[kViewCount];
    MeterValues sent[kViewCount];
    int16_t currentColour[kViewCount];
    uint64_t errorSource;
    int32_t extra;
    bool editable = true;
    bool editableView[kViewCount];
    bool editableChanged[kViewCount] = {};
};

class DisplayTwoWidget : public MeterScaleWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t scale_type = 1;
        int32_t range;
        int32_t start = 0;
        int32_t primary_step = 0;
        int32_t secondary_step = 0;
        LevelHistory* history1;
        LevelHistory* history2 = nullptr;
        bool inner = false;
        bool use_maxima = true;
        int16_t default_colour = 0;
        const char* label = nullptr;
        // Channel 2's limit is sent as it is, not mapped to dB (the level
        // histories carry no such flag, so the page creator sets it).
        bool no_limit_db = false;
    };
    DisplayTwoWidget(Model* model, const Desc& desc);

    // Reading mode (1 clip, 2 over, other none) and its colour; a change sends
    // every view again.
    void SetReading(int32_t mode, int16_t colour);
    // Over threshold 1.0005 (true) or 1.025 (false).
    void SetSpeedFactor(bool fast);
    void SetMarks(int16_t a, int16_t b);
    // Starts (milliseconds >= 0) or stops (-1) the blinking between the marks.
    void SetBlink(bool on);

    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    void WriteUpdate(UpdateWords& out) override;
    void RefreshDisplay(int32_t view) override;

    // Browser values of one channel (0 or 1) for the view: level, excess, limit,
    // gate, median, release hold, and the colour; runs the hold timers and the
    // blink clock.
    void ReadChannel(int32_t view, int32_t channel, float out[6], int16_t& colour_out);

    LevelHistory* history1;
    LevelHistory* history2;
    bool inner;
    bool useMaxima;
    int16_t defaultColour;
    MeterValues current[kViewCount][2];
    MeterValues sent[kViewCount][2];
    bool force[kViewCount];
    int32_t readingMode = 0;
    int16_t readingColour = 16;
    int32_t blinkTimer = -1;
    int16_t markA = 28;
    int16_t markB = 35;
    int16_t currentMark = 0;
    int64_t lastRead[kViewCount] = {};
    float holdTimer[kViewCount][2] = {};
    bool holdFlag[2] = {};
    bool noLimitDb;
    float overThreshold = 1.0005f;
    // Monotonic clock in nanoseconds (tests replace it).
    int64_t (*clock_ns)() = nullptr;
};
