// Copying a C string into a fixed-size character array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

// Copies at most `size` - 1 characters of `text` (null: none) into `out` and
// terminates it; nothing is written when `size` is 0.
inline void copy_bounded_text(char* out, size_t size, const char* text) {
    if (size == 0) return;
    const size_t length = text ? std::min(std::strlen(text), size - 1) : 0;
    if (length) std::memcpy(out, text, length);
    out[length] = '\0';
}
