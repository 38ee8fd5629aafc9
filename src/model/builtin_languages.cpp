/*
 * Finds a built-in language by its file name and hands out the one constant table, whose arrays
 * come from the generated include.
 */
#include "model/builtin_languages.h"

// kBuiltinCount, kBuiltinNames, kBuiltinOffsets, kBuiltinLengths, kBuiltinBlock.
#include "model/builtin_language_table.inc"

int32_t BuiltinLanguages::Find(std::string_view file_name) const {
    // An entry with a null name is skipped.
    for (int32_t i = 0; i < count; ++i)
        if (names[i] && file_name == names[i]) return i;
    return -1;
}

const BuiltinLanguages& builtin_languages() {
    static constexpr BuiltinLanguages table{kBuiltinCount, kBuiltinNames, kBuiltinOffsets, kBuiltinLengths,
                                            kBuiltinBlock};
    return table;
}
