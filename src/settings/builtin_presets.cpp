// Lookup in the built-in presets (see builtin_presets.h). The tables
// themselves are made when the program is built, from the preset sources in
// data/presets: each is a complete settings text, every processing setting
// from data/preset_defaults.kvs with the preset's own values read over it.
#include "settings/builtin_presets.h"

#include <cstring>

bool builtin_preset_text_of(int32_t i, const char** data, size_t* size) {
    if (i < 0 || i >= builtin_preset_count) return false;
    *data = builtin_preset_texts + builtin_preset_offsets[i];
    *size = static_cast<size_t>(builtin_preset_lengths[i]);
    return true;
}

int32_t builtin_preset_number(const char* name) {
    if (!name) return -1;
    for (int32_t i = 0; i < builtin_preset_count; ++i) {
        if (std::strcmp(builtin_preset_names[i], name) == 0) return i;
    }
    return -1;
}
