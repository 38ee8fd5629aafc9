// BoolWidget: an on/off setting. The browser shows it as a check box, a switch
// or a read-only status lamp; settings files hold it as "0" or "1".
#pragma once

#include <cstdint>

#include "model/value_widget.h"

// Display styles of a bool widget.
constexpr int32_t kBoolCheckBox = 0;
constexpr int32_t kBoolSwitch = 1;
constexpr int32_t kBoolStatus = 2;  // read-only: not editable from the browser, not saved

class BoolWidget : public ValueWidget<uint8_t> {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;  // null: an empty record
        const TextRecord* name = nullptr;     // null: an empty record
        bool value = false;                   // initial value
        int32_t style = kBoolCheckBox;
        bool show_inverted = false;
    };

    // All four value copies take the initial value. A status lamp (style 2) is
    // built with its master editable flag and its saved flag cleared.
    BoolWidget(Model* model, const Desc& desc);

    // Moves the run-time default. Unlike SetValue it ignores the interface
    // override and does not redraw.
    void SetDefault(bool v);
    // Stores v as the current value without comparing it first: all 12 changed
    // flags, source 5, a redraw when the shown result moved. Returns true.
    bool ApplyValue(bool v);

    // ---- Widget operations ------------------------------------------------------------
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    void WriteUpdate(UpdateWords& out) override;
    int32_t GetWebType() const override;
    const char* GetEntryValueText(int32_t entry) const override;
    const char* GetShortValueText() const override;
    float GetValueAsFloat() const override;
    void AppendJson(const WebRequest& request, char* reply) override;
    // The JSON channel takes 0 or 1, or the words the value text shows (YES,
    // NO, in any case), spaces around them aside; any other text ("1e9",
    // "2", "true") is refused.
    bool SetFromJson(const WebRequest& request, const char* text) override;

    // ---- Value operations ---------------------------------------------------------------
    bool SetValue(const uint8_t& v) override;
    const char* FormatValue(int32_t view, const uint8_t& v) const override;
    bool IsOwnType() const override;
    bool ValuesEqual(const uint8_t& a, const uint8_t& b) const override;
    void StoreValue(uint8_t* destination, const uint8_t& v) override;
    // The text read as a decimal integer (leading blanks and a sign allowed,
    // reading stops at the first other character, no digits read as 0); true
    // when that is not 0. "0x10" is therefore false, "-1" true.
    uint8_t ParseValue(const char* text) const override;
    uint8_t ValueFromFloat(float x) const override;

    int32_t style;
    bool show_inverted;  // the browser ticks the box when the value is false
};
