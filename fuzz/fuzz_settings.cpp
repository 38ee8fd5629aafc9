// Fuzz target: the settings-file reader. The input is read as a whole .kvs
// text, once in full and once narrowed to its "[Preset info]" section; the
// document is written back, read again, and must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/settings_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    for (const bool info_only : {false, true}) {
        SettingsDoc doc;
        read_settings_text(text, size, doc, info_only);
        std::string out;
        doc.ToText(out);
        SettingsDoc again;
        read_settings_text(out.data(), out.size(), again, false);
        std::string out2;
        again.ToText(out2);
        if (out2 != out) std::abort();
    }
    // Escaping gives back what was escaped and never leaves a line end.
    std::string value(text, size);
    std::string escaped = value;
    escape_setting_text(escaped);
    if (escaped.find_first_of("\r\n") != std::string::npos) std::abort();
    unescape_setting_text(escaped);
    if (escaped != value) std::abort();
    return 0;
}
