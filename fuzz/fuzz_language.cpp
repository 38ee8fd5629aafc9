// Fuzz target: the language-file reader. The input is a ".kvl" file: it is
// read into a translation table from memory and, as a language load does,
// from "<folder>/<name>.kvl" into a small Model, whose widgets translate their
// labels, option texts and value formats and then write their value texts.
// Every translated text must fit its buffer, and a translated value format is
// used only when it takes the English format's arguments: it is then printed
// with those arguments (the sanitizers judge the print).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_temp.h"
#include "fuzz_widgets.h"
#include "model/translation.h"
#include "pages/language_files.h"

namespace {

// English value formats and the arguments they take.
struct Format {
    const char* text;
    char args;  // 'f' one double, 'd' one int, 's' one text, 'x' a double and two texts
};
constexpr Format kFormats[] = {
    {"%.1f dB", 'f'}, {"%.2f ms", 'f'}, {"%.0f Hz", 'f'}, {"%.1f dB/oct", 'f'}, {"%.1f%%", 'f'},
    {"%d ms", 'd'},   {"%d Hz", 'd'},   {"%d", 'd'},      {"Band %s", 's'},     {"%s", 's'},
    {"%.1f dB (%s%s)", 'x'},
};
// English labels and messages, numbers in them.
constexpr const char* kLabels[] = {
    "Overview", "MPX output power", "Band 3", "Off", "Input 1 of 2", "Smooth slope from 10%",
    "High (50%)", "Fuzz setting", "One", "Two", "Five", "Gain", "Mode",
};

void print_translated(const TranslationTable& table, const Format& f) {
    char format[kFormatCapacity] = {};
    table.Translate(format, kFormatCapacity, f.text, kKeyFormat, 1);
    check(strnlen(format, sizeof format) < sizeof format);
    check(format_conversions_match(f.text, format));
    char out[256];
    switch (f.args) {
    case 'f': std::snprintf(out, sizeof out, format, 12.5); break;
    case 'd': std::snprintf(out, sizeof out, format, 42); break;
    case 's': std::snprintf(out, sizeof out, format, "text"); break;
    default: std::snprintf(out, sizeof out, format, -3.25, "+", "x"); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // From memory: every lookup stays within its buffer.
    TranslationTable table;
    read_language_text(text, table);
    for (const Format& f : kFormats) {
        print_translated(table, f);
        // A buffer too short for the text: cut, never overrun.
        char shorter[6] = {};
        table.Translate(shorter, sizeof shorter, f.text, kKeyFormat, 1);
        check(strnlen(shorter, sizeof shorter) < sizeof shorter);
    }
    for (const char* label : kLabels) {
        char out[kLabelCapacity] = {};
        table.Translate(out, kLabelCapacity, label, kKeyNumbers, 1);
        check(strnlen(out, sizeof out) < sizeof out);
        char shorter[8] = {};
        table.Translate(shorter, sizeof shorter, label, kKeyNumbers, 1);
        check(strnlen(shorter, sizeof shorter) < sizeof shorter);
        std::string message;
        table.TranslateToString(message, label, true);
    }

    // From a file, as the language setting loads it into a Model.
    static const std::string folder = kvfuzz::temporary_folder("kv-fuzz-languages");
    static kvfuzz::WidgetSet& set = *new kvfuzz::WidgetSet;
    {
        std::ofstream out(folder + "/Fuzz.kvl", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        check(static_cast<bool>(out));
    }
    load_language(*set.model, folder, "Fuzz", BuiltinLanguages{});
    for (Widget* w : set.widgets) {
        for (int32_t view = 0; view < 2; ++view) (void)w->GetValueText(view, 0);
        (void)w->GetShortValueText();
        (void)w->GetLabel();
    }
    return 0;
}
