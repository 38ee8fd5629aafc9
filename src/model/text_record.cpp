#include "model/text_record.h"

#include <cstring>
#include <type_traits>

namespace {

// Copies at most kMaxChars bytes; the destination was cleared, so it stays terminated.
void copy_text(char* destination, const char* source) {
    const size_t length = strnlen(source, TextRecord::kMaxChars);
    std::memcpy(destination, source, length);
}

}  // namespace

void TextRecord::Init(const char* display_text, const char* settings_name) {
    std::memset(this, 0, sizeof(*this));
    if (display_text) {
        copy_text(text, display_text);
        count = 1;
    }
    if (settings_name) {
        copy_text(settingsName, settings_name);
        count = 2;
    }
}

const char* TextRecord::SettingsFileName() const { return settingsName[0] != '\0' ? settingsName : text; }

static_assert(std::is_trivially_copyable_v<TextRecord>, "widgets copy TextRecords as plain values");
