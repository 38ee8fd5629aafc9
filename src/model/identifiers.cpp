#include "model/identifiers.h"

#include <array>

namespace {

// The identifiers that have a name, ascending by number (generated).
constexpr IdentifierEntry kEntries[] = {
#include "model/identifier_entries.inc"
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == kIdentifierEntryCount);

constexpr bool entries_ascending_in_range() {
    int32_t previous = ID_NONE - 1;
    for (const IdentifierEntry& entry : kEntries) {
        if (entry.id <= previous || entry.id > ID_IDCOUNT) return false;
        previous = entry.id;
    }
    return true;
}
static_assert(entries_ascending_in_range(), "identifier numbers must be ascending, unique and within -1..15066");

constexpr const char* kUnknownId = "Unknown ID";

// Entry n + 1 names identifier n; gaps read "Unknown ID".
constexpr std::array<const char*, kIdentifierNameCount> make_name_table() {
    std::array<const char*, kIdentifierNameCount> table{};
    for (const char*& name : table) name = kUnknownId;
    for (const IdentifierEntry& entry : kEntries) table[static_cast<size_t>(entry.id + 1)] = entry.name;
    return table;
}

constexpr std::array<const char*, kIdentifierNameCount> kNameTable = make_name_table();

}  // namespace

const char* identifier_name(int32_t id) {
    // One unsigned test covers both ends: id + 1 below 0 wraps to a huge value.
    const uint32_t entry = static_cast<uint32_t>(id) + 1u;
    if (entry >= static_cast<uint32_t>(kIdentifierNameCount)) return kUnknownId;
    return kNameTable[entry];
}

std::span<const IdentifierEntry> identifier_entries() { return std::span<const IdentifierEntry>(kEntries); }
