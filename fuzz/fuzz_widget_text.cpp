// Fuzz target: number and text parsing of the widgets, as values arrive from
// settings files (entry texts), typed by a user (value texts) and from the
// browser's JSON channel. Byte 0 chooses the widget and the path, the rest is
// the text (cut at the first zero byte).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_widgets.h"
#include "model/web_forms.h"
#include "model/widgets/number_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* t = text.c_str();

    // The free parsers.
    {
        FloatSpecials specials;
        specials.low_text = "Off";
        specials.low_value = 0.0f;
        specials.low_threshold = 0.001f;
        specials.high_text = "Unlimited";
        specials.high_value = 100.0f;
        specials.high_threshold = 99.9f;
        FloatLimits limits{-100.0f, 100.0f};
        FloatScale scale{2.0f, 1.0f, -3.0f};
        float f = 0.0f;
        parse_float_entry(t, specials, limits, f);
        parse_typed_float(t, scale, specials, limits, f);
        parse_typed_db(t, 1.0f, 1.0f, scale, specials, limits, f);
        parse_typed_db(t, 0.0f, 0.0f, scale, FloatSpecials{}, FloatLimits{}, f);
        int64_t i = parse_int_entry(t);
        parse_hex_entry(t, i);
        parse_typed_int(t, -7, i);
        parse_typed_int(t, INT64_MIN, i);
        parse_typed_dec(t, i);
        uint64_t u = 0;
        parse_hex_digits(t, u);
    }

    // One model for the whole run: building it costs more than the parse.
    static kvfuzz::WidgetSet& set = *new kvfuzz::WidgetSet;
    Widget* w = set.widgets[choice % kvfuzz::kWidgetCount];
    const int32_t view = (choice >> 3) % 12;
    ValueText* typed = dynamic_cast<ValueText*>(w);
    switch ((choice >> 3) & 3) {
        case 0:
            if (typed) typed->SetFromText(view, t, true);
            else w->SetEntryFromText(0, t);
            break;
        case 1: w->SetEntryFromText(0, t); break;
        case 2: {
            WebRequest request;
            request.view = view;
            w->SetFromJson(request, t);
            break;
        }
        default:
            if (typed) typed->SetFromText(view, t, false);
            else w->SetEntryFromText(0, t);
            break;
    }
    // Read the result back through the writers the parsed value reaches.
    (void)w->GetValueText(view, 0);
    (void)w->GetEntryValueText(0);
    (void)w->GetShortValueText();
    return 0;
}
