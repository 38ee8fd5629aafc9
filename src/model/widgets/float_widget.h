// Float settings: every number of the processing that is shown as a slider
// with a value text (levels, times, frequencies, percentages, factors, ratios).
//
//   FloatWidget         ordinary numbers (type TYPE_FLOAT given by the caller)
//   FloatDbWidget       linear gains and levels shown, typed and moved in dB
//                       relative to a reference value (TYPE_FLOATDB)
//   FloatInvDispWidget  a value shown with a second number derived from its
//                       inverse, e.g. a rise time and its frequency (TYPE_FLOATINVDISP)
//   FloatRevWidget      compression ratios 1 to N, slider linear in 1 - 1/value
//                       (TYPE_FLOATREV)
//
// The value is held in processing units (a linear gain, seconds, a fraction);
// the shown value is value x display_factor x extra_factor + display_offset.
//
// Every float widget is a slider (ValueSource, first base), has a text side
// (ValueText, second base) and holds a 32-bit float in the four value copies
// of ValueWidget<float>.
//
// Values must be finite: SetValue refuses what is not. The range is the
// slider's: a value read from a settings file or given by a user (typed text,
// JSON, slider) is held at the range's nearest end (HeldInRange); a value set
// by a pass is stored as it is. A user's change goes through SetValueByUser,
// whose IsValidValue refuses a value on the wrong side of zero.
#pragma once

#include <cstdint>

#include "model/value_widget.h"
#include "model/widget_types.h"
#include "model/widgets/number_format.h"
#include "model/widgets/slider_map.h"

// Mode offsets of the exponent code (the code packs the slider resolution and
// the display rounding of the shown value).
constexpr int32_t kExponentHalfSteps = 0x10000000;
constexpr int32_t kExponentCoarse = 0x11000000;
constexpr int32_t kExponentThreeDigit = 0x12000000;

// The display rounding and decimal exponent that an exponent code packs.
struct ExponentCode {
    bool three_digit = false;
    bool coarse = false;
    bool half_steps = false;
    int32_t exponent = 0;
};
ExponentCode decode_exponent_code(int32_t code);

// Interval (seconds) at or below which a waveform display counts as switched
// off by its zoom.
constexpr float kWaveOffInterval = 0.0025025f;

class FloatWidget : public ValueSource, public ValueText, public ValueWidget<float> {
public:
    // The range, the initial value and the format have no default: every slider
    // names them. The defaults leave the number unscaled and the slider linear.
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t type = TYPE_FLOAT;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;  // null: an empty record
        const TextRecord* name = nullptr;     // null: an empty record
        float minimum;
        float maximum;
        float value;                 // initial value, in processing units
        const char* format;          // printf format of the shown value
        int32_t exponent_code = 0;   // slider resolution and display rounding
        float display_factor = 1.0f;
        float position_scale = 1.0f;  // divisor of the float form of the value
        float curve_power = 1.0f;     // slider taper; the sign is dropped
        bool reversed = false;
        bool ratio_mode = false;
    };

    // The value becomes all four value copies. The key is passed through
    // check_key8.
    FloatWidget(Model* model, const Desc& desc);

    // ---- Setters used by the page creators and passes ---------------------------------
    // Store a new display offset / extra factor and mark all views changed.
    void SetDisplayOffset(float offset);
    void SetDisplayFactor(float factor);
    virtual void SetMinimum(float v);
    virtual void SetMaximum(float v);
    // A value shown as a text ("off", "unlimited", "INF"). The threshold is the
    // value moved inwards by 1e-6 of its magnitude (exactly the value for 0 and 1).
    virtual void SetLowSpecialText(const char* text, float value);
    virtual void SetHighSpecialText(const char* text, float value);
    // The value text shows the linked formula of the dynamic speed limits.
    void SetLinkedWidgets(FloatWidget* a, float factor_a, FloatWidget* b, float factor_b,
                          FloatWidget* c, bool divide);
    // False while the value stands at a special value ("off", "unlimited").
    bool IsWithinLinkedLimits() const;
    // Sets the base default (value indices 0 and 1).
    void SetValueChecked(float v);
    // Sets the run-time default (value indices 3 and 4) and raises default_changed.
    void SetDefault(float v);
    // Whether the display interval at the end of a waveform display's chain is at
    // most 0.0025025 s. False for null and for widgets that hold no float value.
    static bool IsNearZero(Widget* widget);

    // The value text of FloatWidget and FloatRevWidget, without the special texts.
    const char* FormatNumber(int32_t view, float value) const;

    // Slider mapping (replaced by the dB and reciprocal classes).
    virtual float ValueToPosition(float x) const;
    virtual float PositionToValue(float p) const;

    // ---- ValueSource ----------------------------------------------------------------
    float GetPosition(int32_t index) const override;
    float GetStepCount() const override;
    void SetFromPosition(int32_t view, float position) override;
    void GetStepSizes(int32_t& s1, int32_t& s2, int32_t& s3) override;
    // Static words (also Widget::WriteUpdate and ValueText::WriteUpdate).
    void WriteUpdate(UpdateWords& out) override;

    // ---- ValueText --------------------------------------------------------------------
    int32_t GetTextWidthBase() const override;
    bool SetFromText(int32_t view, const char* text, bool by_user) override;
    bool RefusesText(const char* text) const override;
    const char* GetPlainText(int32_t view) const override;
    // The value a typed text stands for (display form); false for a text with
    // no number and no special text, or one beyond the typed-value limits.
    virtual bool ReadTypedText(const char* text, float& v) const;

    // ---- Widget -------------------------------------------------------------------------
    void Finish() override;
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    const char* GetEntryValueText(int32_t entry) const override;
    // The text buffer, always.
    bool HasEntryValueText(int32_t) const override { return true; }
    bool KeepEntryValue(int32_t entry) override;
    const char* GetShortValueText() const override;
    float GetValueAsFloat() const override;
    void Translate() override;
    void ExportTexts(std::FILE* file, ExportedKeys& exported) override;
    void AppendJson(const WebRequest& request, char* reply) override;
    // The JSON channel takes a decimal number in the stored form ("17.78",
    // "1e-3"), or one with a special text as the settings file writes it
    // ("0 (off)"); any other text ("0x10", "12,5", "25 dB") is refused.
    bool SetFromJson(const WebRequest& request, const char* text) override;

    // ---- Value operations -----------------------------------------------------------
    // Snaps to the special values, refuses values that are not finite, then as
    // the value base.
    bool SetValue(const float& v) override;
    const char* FormatValue(int32_t view, const float& v) const override;
    bool IsOwnType() const override;
    bool ValuesEqual(const float& a, const float& b) const override;
    void StoreValue(float* destination, const float& v) override;
    // The settings-file number as written (a special text gives its special
    // value), not limited to the range; NaN (refused by SetValue) for a text
    // whose number is not finite.
    float ParseValue(const char* text) const override;
    // A number (or a special text) that ParseValue reads as a finite value.
    bool TextHoldsValue(const char* text) const override;
    float ValueFromFloat(float x) const override;
    // Not finite: false. Minimum >= 0: x >= 0. Minimum < 0 < maximum: true.
    // Minimum < 0 and maximum <= 0: x <= 0 or a special value whose text is set.
    bool IsValidValue(const float& x) const override;
    // Held into [hold_minimum, hold_maximum] (widened by a range a pass sets
    // later); a value at or beyond a special threshold, and the setting's own
    // defaults (which a few settings keep outside their slider's range), are
    // left as they are; a value that is not finite too (SetValue refuses it).
    float HeldInRange(const float& x) const override;

    // ---- Helpers for the subclasses ---------------------------------------------------
    FloatScale Scale() const { return FloatScale{display_factor, extra_factor, display_offset}; }
    FloatSpecials Specials() const;
    // The value the entry text writes (GetEntryValueText).
    float EntryValue() const;
    FloatSliderRange SliderRange() const;
    // The text buffers of a view in the Model: the value text in the first
    // half, the plain text in the second.
    char* ValueBuffer(int32_t view) const;
    char* PlainBuffer(int32_t view) const;
    // The special text of a value for the value text (thresholds), or null.
    const char* SpecialTextFor(float x) const;

    // ---- Fields ---------------------------------------------------------------------------
    float minimum;
    float maximum;
    // The range a value is held in: the range the page gives the setting
    // (or its hold= flag), widened by SetMinimum and SetMaximum. A dB
    // slider's range is fitted to whole dB (FloatDbWidget), which may move
    // either end a little; the hold keeps the page's ends (a page's bottom of
    // zero gain, which the slider's lowest position also reaches, among
    // them).
    float hold_minimum;
    float hold_maximum;
    // What the range fields hold beyond the value (1 in a dB slider's
    // offset-by-one mode, whose fields hold value + 1).
    float range_shift = 0.0f;
    float effective_minimum;
    float effective_maximum;
    float position_scale;
    float curve_power;
    float display_factor;
    float extra_factor = 1.0f;
    float display_offset = 0.0f;
    bool reversed;
    bool ratio_mode;
    bool three_digit_rounding = false;
    bool coarse_rounding = false;
    bool half_steps = false;
    int32_t exponent = 0;
    float exponent_scale = 1.0f;
    int32_t text_width_base = -1;
    bool zero_minimum = false;
    float low_special_value = 1.17549435e-38f;
    float high_special_value = 3.40282347e38f;
    float low_threshold = 1.17549435e-38f;
    float high_threshold = 3.40282347e38f;
    const char* low_special_text = nullptr;
    const char* high_special_text = nullptr;
    bool linked_on = false;
    FloatWidget* linked_a = nullptr;
    float factor_a = 0.0f;
    FloatWidget* linked_b = nullptr;
    float factor_b = 0.0f;
    FloatWidget* linked_c = nullptr;
    bool linked_divide = false;
};

class FloatDbWidget : public FloatWidget {
public:
    // FloatWidget's descriptor without the type and the slider direction, plus
    // the dB reference.
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;
        const TextRecord* name = nullptr;
        float minimum;
        float maximum;
        float value;
        const char* format;
        int32_t exponent_code = 0;
        float display_factor = 1.0f;
        // The linear value shown as 0 dB. 0 selects the offset-by-one mode
        // (value + 1 is shown in dB, for thresholds that start at 0 dB).
        float reference = 1.0f;
        float position_scale = 1.0f;
        float curve_power = 1.0f;
    };

    // The constructor fits the range to whole dB.
    FloatDbWidget(Model* model, const Desc& desc);

    void SetMinimum(float v) override;
    void SetMaximum(float v) override;
    void SetLowSpecialText(const char* text, float value) override;
    void SetHighSpecialText(const char* text, float value) override;
    float ValueToPosition(float x) const override;
    float PositionToValue(float p) const override;
    float GetStepCount() const override;
    void GetStepSizes(int32_t& s1, int32_t& s2, int32_t& s3) override;
    // Typed in dB.
    bool ReadTypedText(const char* text, float& v) const override;
    const char* GetPlainText(int32_t view) const override;
    const char* FormatValue(int32_t view, const float& v) const override;
    bool IsOwnType() const override;

    // The shift of the mapped range: offset_by_one while the dB mapping holds.
    float Shift() const { return db_mapping ? offset_by_one : 0.0f; }
    DbSliderRange DbRange() const;
    void RefreshLogarithms();

    float offset_by_one;
    float reference;
    float log2_minimum = 0.0f;
    float log2_maximum = 0.0f;
    float log2_effective_minimum = 0.0f;
    float log2_effective_maximum = 0.0f;
    bool db_mapping = false;
};

class FloatInvDispWidget : public FloatWidget {
public:
    // FloatWidget's descriptor without the type and the slider direction, plus
    // the numerator of the second number.
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;
        const TextRecord* name = nullptr;
        float minimum;
        float maximum;
        float value;
        const char* format;  // takes two numbers
        int32_t exponent_code = 0;
        float display_factor = 1.0f;
        float inverse_numerator;
        float position_scale = 1.0f;
        float curve_power = 1.0f;
    };

    // The value text shows value x display_factor and inverse_numerator / value.
    FloatInvDispWidget(Model* model, const Desc& desc);

    const char* FormatValue(int32_t view, const float& v) const override;
    bool IsOwnType() const override;

    float inverse_numerator;
};

class FloatRevWidget : public FloatWidget {
public:
    // FloatWidget's descriptor without the type and the slider direction: the
    // reciprocal taper replaces them.
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;
        const TextRecord* name = nullptr;
        float minimum;
        float maximum;
        float value;
        const char* format;
        int32_t exponent_code = 0;
        float display_factor = 1.0f;
        float position_scale = 1.0f;
        float curve_power = 1.0f;
    };

    FloatRevWidget(Model* model, const Desc& desc);

    float ValueToPosition(float x) const override;
    float PositionToValue(float p) const override;
    bool IsOwnType() const override;
};
