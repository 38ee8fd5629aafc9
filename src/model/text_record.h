// TextRecord: the fixed-size record in which every interface text is handed to a
// widget (labels, section names, long setting names).
//
// A plain value: widgets copy the whole record, so the caller's record may be a
// temporary on the stack.
#pragma once

#include <cstdint>

struct TextRecord {
    static constexpr int kMaxChars = 100;  // per text, plus the terminating NUL

    int32_t count;                    // texts given: 0, 1 (text) or 2 (settings name)
    char text[kMaxChars + 1];         // displayed English text
    char settingsName[kMaxChars + 1]; // replacement name in settings files; empty when not given

    // Clears the whole record, then copies at most 100 bytes of each text given.
    // `count` becomes 1 with a text and 2 with a settings name (with or without a
    // text). Either pointer may be null.
    void Init(const char* display_text, const char* settings_name);

    // The name used in settings files: settingsName when it is not empty, else text.
    const char* SettingsFileName() const;
};
