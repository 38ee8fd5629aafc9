// Text from a file or an option as it is shown on a terminal or in the log.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// The text with every control character (below 0x20, and 0x7F) written as
// "\xHH", so that what a file or an option holds can never move the cursor,
// recolour or retitle the terminal that shows it.
inline std::string shown_text(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            shown.push_back(c);
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
        shown += escaped;
    }
    return shown;
}
