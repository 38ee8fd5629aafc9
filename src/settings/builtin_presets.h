// The built-in presets: read-only ".kvs" texts carried in the program, each
// with a unique name (compared byte for byte, extension included). The texts
// lie back to back in one block; a text is exactly lengths[i] bytes from
// offsets[i], and every line ends in CR LF.
#pragma once

#include <cstddef>
#include <cstdint>

extern const int32_t builtin_preset_count;
extern const char* const builtin_preset_names[];
extern const int32_t builtin_preset_offsets[];
extern const int32_t builtin_preset_lengths[];
extern const char builtin_preset_texts[];
// Bytes in builtin_preset_texts.
extern const size_t builtin_preset_block_size;

// The text of built-in preset number i; false outside 0..count-1.
bool builtin_preset_text_of(int32_t i, const char** data, size_t* size);
// The number of the built-in preset with exactly this name, or -1.
int32_t builtin_preset_number(const char* name);
