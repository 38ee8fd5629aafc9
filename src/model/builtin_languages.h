// The languages built into the program: 23 pairs of a file name ("<language
// name>.kvl") and a language text, in the order the language setting lists them.
//
// The texts lie back to back in one constant block, found through a table of
// byte offsets and a table of byte lengths indexed like the names. The table
// is generated at build time from data/languages/ and is read by any thread
// without a lock. A language whose text is empty is only a name so far.
#pragma once

#include <cstdint>
#include <string_view>

struct BuiltinLanguages {
    int32_t count = 0;
    const char* const* names = nullptr;  // file names, ".kvl" included
    const uint32_t* offsets = nullptr;   // of each text in block
    const uint32_t* lengths = nullptr;   // of each text, in bytes
    const char* block = nullptr;

    // The text of language index ("" outside 0..count - 1).
    std::string_view Text(int32_t index) const {
        if (index < 0 || index >= count) return {};
        return std::string_view(block + offsets[index], lengths[index]);
    }
    // The index whose file name equals file_name byte for byte, or -1.
    int32_t Find(std::string_view file_name) const;
};

// The program's own table.
const BuiltinLanguages& builtin_languages();
