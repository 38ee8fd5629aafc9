// Whole-number settings: sample counts, milliseconds, packet counts, band
// numbers, ports, preset hashes, RDS codes, colours.
//
//   IntWidget   minimum and maximum given; shown with the widget's format
//               ("%d ms", "%x" for hashes); type given by the caller (TYPE_INT,
//               TYPE_LISTMANAGER for the list manager built on it)
//   DecWidget   0 to 10^digits - 1, typed as decimal digits (TYPE_DEC)
//   HexWidget   0 to 16^digits - 1, all 64 bits for 16 digits, typed and shown
//               in hexadecimal (TYPE_HEX)
//
// Values are 64-bit signed integers and are shown, typed and written to
// settings files without passing through 32-bit integers or doubles, so
// 10-digit counts and 16-digit masks keep every digit.
//
// The slider is linear: the step count is maximum - minimum and a step index is
// the value minus the minimum. A range whose ends coincide has no steps and
// every value sits at position 0.
#pragma once

#include <cstdint>

#include "model/value_widget.h"
#include "model/widget_types.h"
#include "model/widgets/number_format.h"
#include "model/widgets/slider_map.h"

// Width base of an IntWidget's value text.
constexpr int32_t kIntDigits = 20;
// Colour index of a HexWidget that is not one of the five skin colours.
constexpr int16_t kHexNoColour = 5;

class IntWidget : public ValueSource, public ValueText, public ValueWidget<int64_t> {
public:
    // The range, the initial value and the format have no default: every
    // setting names them.
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t type = TYPE_INT;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;  // null: an empty record
        const TextRecord* name = nullptr;     // null: an empty record
        int64_t minimum;
        int64_t maximum;
        int64_t value;                  // initial value
        const char* format;             // printf format of the shown value
        int64_t position_scale = 1;     // divisor of the float form of the value
    };

    // The value becomes all four value copies; the key is passed through
    // check_key8; the format is cut to 47 characters.
    IntWidget(Model* model, const Desc& desc);

    // ---- Operations used by other parts ---------------------------------------------
    using ValueWidget<int64_t>::GetValue;
    // The current value of the widget.
    static int64_t GetValue(const IntWidget* widget);
    // The low 32 bits of the maximum.
    int32_t GetMaximum() const;
    IntWidget* SetMinimum(int64_t v);
    void SetDisplayOffset(int64_t offset);
    // Values at or above `value` are shown as `text` and SetValue lowers values
    // above it to it.
    IntWidget* SetSpecialValueText(int64_t value, const char* text);
    // Sets the run-time default (value indices 3 and 4) and raises default_changed.
    void SetDefault(int64_t v);

    // Whether the range is the unbounded one of the 16-digit HexWidget
    // (minimum 0, maximum -1).
    bool IsUnbounded() const { return minimum == 0 && maximum == -1; }
    // maximum - minimum as a double (the full 64-bit span when unbounded).
    double Span() const;

    // ---- ValueSource ----------------------------------------------------------------
    float GetPosition(int32_t index) const override;
    float GetStepCount() const override;
    void SetFromPosition(int32_t view, float position) override;
    // Static words (also Widget::WriteUpdate and ValueText::WriteUpdate).
    void WriteUpdate(UpdateWords& out) override;

    // ---- ValueText --------------------------------------------------------------------
    int32_t GetTextWidthBase() const override;
    bool SetFromText(int32_t view, const char* text, bool by_user) override;
    bool RefusesText(const char* text) const override;
    const char* GetPlainText(int32_t view) const override;
    // The value a typed text stands for; false when it holds none.
    virtual bool ReadTypedText(const char* text, int64_t& v) const;

    // ---- Widget -------------------------------------------------------------------------
    void Finish() override;
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    const char* GetShortValueText() const override;
    float GetValueAsFloat() const override;
    bool SetValueFromFloat(float x) override;
    const char* GetEntryValueText(int32_t entry) const override;
    void Translate() override;
    void ExportTexts(std::FILE* file, ExportedKeys& exported) override;
    void AppendJson(const WebRequest& request, char* reply) override;
    // The JSON channel takes a whole decimal number; any other text ("0x10",
    // "12,5", "1e3") is refused.
    bool SetFromJson(const WebRequest& request, const char* text) override;

    // ---- Value operations -----------------------------------------------------------
    // With a special text, values above the special value are lowered to it.
    bool SetValue(const int64_t& v) override;
    const char* FormatValue(int32_t view, const int64_t& v) const override;
    bool IsOwnType() const override;
    bool ValuesEqual(const int64_t& a, const int64_t& b) const override;
    void StoreValue(int64_t* destination, const int64_t& v) override;
    int64_t ParseValue(const char* text) const override;
    // A decimal number at the start of the text.
    bool TextHoldsValue(const char* text) const override;
    // trunc(x x position_scale + 0.125) in float, clamped to the range unless
    // unbounded; the current value for an x that is not finite.
    int64_t ValueFromFloat(float x) const override;
    // Any value while the range is not empty: a number beyond the range is
    // held, not refused.
    bool IsValidValue(const int64_t& v) const override;
    // A number beyond the range, from a settings file or a user's change on
    // any road, is held at its nearest end; unbounded widgets and the
    // setting's own defaults are left as they are.
    int64_t HeldInRange(const int64_t& v) const override;

    // ---- Helpers ----------------------------------------------------------------------
    char* ValueBuffer(int32_t view) const;
    char* PlainBuffer(int32_t view) const;
    // v + display_offset without overflow (wraps like the 64-bit sum).
    int64_t Shown(int64_t v) const;

    // ---- Fields ---------------------------------------------------------------------------
    int64_t minimum;
    int64_t maximum;
    int64_t position_scale;
    int64_t display_offset = 0;
    int32_t digits = kIntDigits;
    int32_t text_width_base = -1;
    int64_t high_special_value = INT64_MAX;
    const char* high_special_text = nullptr;
};

class DecWidget : public IntWidget {
public:
    // The digit count replaces IntWidget's range and position scale.
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;
        const TextRecord* name = nullptr;
        int32_t digits;
        int64_t value;
        const char* format;
    };

    // Range and position scale 0 .. 10^digits - 1.
    DecWidget(Model* model, const Desc& desc);

    const char* GetShortValueText() const override;
    // The first run of decimal digits anywhere in the text.
    bool ReadTypedText(const char* text, int64_t& v) const override;
    const char* GetPlainText(int32_t view) const override;
    bool IsOwnType() const override;
};

class HexWidget : public IntWidget {
public:
    // The digit count replaces IntWidget's range and position scale.
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;
        const TextRecord* name = nullptr;
        int32_t digits;
        int64_t value;
        const char* format;
        int16_t colour_index = kHexNoColour;  // 0..4 a skin colour, 5 any other setting
    };

    // Range and position scale 0 .. 16^digits - 1; 16 digits: all 64 bits
    // (maximum -1).
    HexWidget(Model* model, const Desc& desc);

    const char* GetShortValueText() const override;
    // The hexadecimal digits after anything that is none (parse_hex_digits).
    bool ReadTypedText(const char* text, int64_t& v) const override;
    const char* GetPlainText(int32_t view) const override;
    // Exact for all 64 bits; the current value for a text that is not a finite number.
    int64_t ParseValue(const char* text) const override;
    bool TextHoldsValue(const char* text) const override;
    // The JSON channel takes the value as a whole decimal number (a PI code
    // D00F is sent as 53263); any other text is refused.
    bool SetFromJson(const WebRequest& request, const char* text) override;
    bool IsOwnType() const override;
    // Unsigned comparison, so the 16-digit widget accepts every value.
    bool IsValidValue(const int64_t& v) const override;
    // The digits' range is unsigned: a file's value is taken as the JSON
    // channel's would be, not held.
    int64_t HeldInRange(const int64_t& v) const override { return v; }
    // 16 digits: never changes (a float cannot carry 64 bits). 6 digits (the
    // colours): ignores a converted value within 1 of the current one.
    bool SetValueFromFloat(float x) override;

    int16_t colour_index;
};
