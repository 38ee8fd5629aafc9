// The slider side of the numeric widgets: step counts and step sizes, the
// mapping between values and slider positions, the dB range fitting, and the
// drag and step moves that the browser asks for on the update channel.
//
// A slider position is a float from 0 (left end) to 1 (right end). A step index
// is round(step count x position). Every float and integer widget derives from
// ValueSource (its first base) and supplies the position of a value, the step
// count and the setting of a position; the moves, messages and update words
// are written here once for both kinds.
//
// Ranges whose ends coincide (minimum = maximum) map every value to position 0
// and every position to the minimum; they have no steps, so nothing moves.
#pragma once

#include <cstdint>

#include "model/web_forms.h"

class Widget;
class ValueText;

// Update message kinds of the numeric widgets.
constexpr int32_t kSliderDrag = 1;
constexpr int32_t kSliderStep = 2;
constexpr int32_t kTypedText = 3;
constexpr int32_t kRevertToStored = 99;

class ValueSource {
public:
    // A class that derives from ValueSource and Widget sets `widget` in its
    // constructor body (its Widget part does not exist yet while ValueSource is
    // being built).
    explicit ValueSource(Widget* widget = nullptr) : widget(widget) {}
    ValueSource(const ValueSource&) = delete;
    ValueSource& operator=(const ValueSource&) = delete;
    virtual ~ValueSource();

    // Virtual operations, in slot order.
    // Slider position (0..1) of value index `index` (5 current, 2 stored, ...).
    virtual float GetPosition(int32_t index) const = 0;
    virtual float GetStepCount() const = 0;
    // Sets the value of a position through Widget::SetValueByUser (view, value).
    virtual void SetFromPosition(int32_t view, float position) = 0;
    // The step sizes for the current step count; default 1, 1, 10.
    virtual void GetStepSizes(int32_t& step1, int32_t& step2, int32_t& step3);
    // Static words; default: the three step sizes. The numeric widgets make
    // WriteSliderWords their WriteUpdate.
    virtual void WriteUpdate(UpdateWords& out);

    // ---- Shared operations ------------------------------------------------------
    // Recomputes the step sizes when the step count differs from
    // cached_step_count (which then takes it).
    void RefreshStepSizes();

    // Drag: moves towards the target position (0..1). mode 1: by
    // (target - position) x step2 steps of 1; mode 0: by (target - position) x
    // step count in steps of step2; mode 2: in steps of step3; other modes: in
    // steps of 1. Nothing without steps or for a target that is not finite.
    void MoveToPosition(int32_t view, float target, int32_t mode);
    // Moves the step index by delta, keeping to multiples of step on the way
    // (see slider_target_index); sets the new position when the index changed.
    void MoveBySteps(int32_t view, int32_t delta, int32_t step);

    // Widget::ApplyUpdate of the numeric widgets. numbers[0] is the command
    // word, numbers[1..count] the data: kind, number (float bits for kinds 1
    // and 2), mode. Kind 1: MoveToPosition (needs the widget editable in the
    // view); kind 2: a move of round(number) steps (mode 1), x step3 (mode 2) or
    // x step1 (other modes); kinds 3 and 99: apply_text_or_revert. Kinds 1 and 2
    // need all three numbers and a finite number, else nothing happens. Returns
    // 1 when the message was taken (kinds 1 and 2 when editable), the result of
    // apply_text_or_revert for kinds 3 and 99, else 0.
    int32_t ApplySliderUpdate(ValueText& text_part, WebRequest& request, const int32_t* numbers,
                              int32_t count);

    // The static words of a numeric widget: step1, step2, step3,
    // GetTextWidthBase, IsBlank, 0, 0, IsResetAllowed, and -1 as a 32-bit
    // number (low word first). Refreshes the step sizes first.
    void WriteSliderWords(const ValueText& text_part, UpdateWords& out);

    // Widget::WriteUpdateIfChanged of the numeric widgets: takes and clears the
    // view's changed flag; when it was set or the reply is complete, writes the
    // step count, the step indices of the current and the stored value (each as
    // a 32-bit number, low word first) and the text value words of the view.
    void WriteValueUpdate(const ValueText& text_part, const WebRequest& request, UpdateWords& out);

    // The step index of a value index: trunc(step count x position + 0.5),
    // saturated to the 32-bit range.
    int32_t StepIndex(int32_t index) const;

    Widget* widget;                   // the widget part of the same object; not owned
    float cached_step_count = -1.0f;  // the step count the sizes were computed for
    int32_t step1 = 1;
    int32_t step2 = 1;
    int32_t step3 = 10;
};

// ---------------------------------------------------------------------------
// Step counts and sizes

// Rounds half away from zero and saturates to the 32-bit range (0 for NaN).
int32_t round_to_int(double x);

// FloatWidget step count: span = effective_maximum - effective_minimum (ratio
// mode: effective_maximum - 2 + 1 / effective_minimum); n = exponent_scale x
// display_factor x span, doubled with half steps; trunc(n + 0.5). 0 for a
// result that is not finite or not positive.
float float_step_count(float effective_minimum, float effective_maximum, bool ratio_mode,
                       float exponent_scale, float display_factor, bool half_steps);
// FloatDbWidget step count with the dB mapping: exponent_scale x 8.6858896 x
// ln(effective_maximum / max(effective_minimum, 1e-6)), doubled with half
// steps, rounded half away from zero.
float db_step_count(float effective_minimum, float effective_maximum, float exponent_scale,
                    bool half_steps);

// FloatWidget step sizes for the step count n:
//   < 64: 1 1 1; < 100: 2 1 5; < 1,000: 5 (1 below 500, else 5) 10;
//   < 15,000: 10 (10 below 5,000, else 50) 100; else 50 (100 up to 50,000, else 500) 500.
void float_step_sizes(int32_t n, int32_t& step1, int32_t& step2, int32_t& step3);
// FloatDbWidget step sizes from the exponent: <= 0: 1 1 5; 1: 5 (1 up to 500
// steps, else 5) 10; >= 2: 10 (10 up to 5,000 steps, else 50) 100.
void db_step_sizes(int32_t exponent, int32_t n, int32_t& step1, int32_t& step2, int32_t& step3);

// The target step index of a step move from index r (the current position is
// `position`, the step count S): t = r + delta; t <= 0 gives 0, t >= round(S)
// gives round(S); otherwise t stays on a multiple of step, is rounded up to
// the next multiple when moving down past one (delta < 0 and r - step >= t),
// rounded down to a multiple when moving up past one (delta > 0 and t >= S x
// position + step), and stays otherwise. A step below 1 counts as 1.
int64_t slider_target_index(float step_count, float position, int64_t r, int64_t delta, int32_t step);

// ---------------------------------------------------------------------------
// Value <-> position of the float widgets

// What the float mappings read of a float widget.
struct FloatSliderRange {
    float effective_minimum = 0.0f;
    float effective_maximum = 1.0f;
    float curve_power = 1.0f;
    bool reversed = false;
    bool ratio_mode = false;
    // Special texts in force, with their values (positions 0 and 1).
    bool low_special = false;
    float low_special_value = 0.0f;
    bool high_special = false;
    float high_special_value = 0.0f;
};

// FloatWidget::ValueToPosition and PositionToValue: the power taper (with the
// quadratic low-end segments for curve powers above 5) or the ratio taper.
float float_value_to_position(const FloatSliderRange& range, float x);
float float_position_to_value(const FloatSliderRange& range, float p);

// FloatRevWidget: position = b x (1 - 1/x) / (b - a), clamped to 0..1;
// value = 1 / (1 + p x (a - b) / b), with the special values at exactly 0 and 1.
float rev_value_to_position(const FloatSliderRange& range, float x);
float rev_position_to_value(const FloatSliderRange& range, float p);

// ---------------------------------------------------------------------------
// FloatDbWidget

// Result of fitting a FloatDbWidget range to whole dB (done once by its
// constructor). With db_mapping the ends become m and M (in offset-by-one mode
// shifted by +1); *_changed say which end moved (the widget is then marked
// changed). Without it the range stays as given.
struct DbRangeFit {
    bool db_mapping = false;
    bool zero_minimum = false;
    bool minimum_changed = false;
    bool maximum_changed = false;
    float minimum = 0.0f;
    float maximum = 0.0f;
    float effective_minimum = 0.0f;
    float effective_maximum = 0.0f;
};

// Fits minimum..maximum (reference 0: offset-by-one mode, computed with
// min + 1, max + 1 and reference 1). A zero end becomes reference x
// 9.628296e-06 (zero_minimum); both ends are rounded to whole dB; the mapping
// holds when reference x 9.618668e-06 <= m and M <= reference x 128.128. The
// effective maximum is capped at the high special value when high_special.
DbRangeFit fit_db_range(float minimum, float maximum, float reference, bool high_special,
                        float high_special_value);

// What the dB mapping reads of a FloatDbWidget (log2_* are the base-2
// logarithms of the effective ends, in the shifted domain).
struct DbSliderRange {
    float offset_by_one = 0.0f;
    float log2_effective_minimum = 0.0f;
    float log2_effective_maximum = 0.0f;
    float effective_minimum = 0.0f;
    float effective_maximum = 0.0f;
    bool zero_minimum = false;
    float step_count = 0.0f;
    bool low_special = false;
    float low_special_value = 0.0f;
    bool high_special = false;
    float high_special_value = 0.0f;
};

// Position of a value: (log2 (x + shift) - log2 min) / (log2 max - log2 min),
// clamped to 0..1; 0 for x + shift <= 0.
float db_value_to_position(const DbSliderRange& range, float x);
// Value of a position: special values at exactly 0 and 1; with zero_minimum
// positions below 0.5 / step count give 0 - shift; 0 and 1 the effective
// ends; else 2^(log2 min + p x (log2 max - log2 min)) - shift.
float db_position_to_value(const DbSliderRange& range, float p);
