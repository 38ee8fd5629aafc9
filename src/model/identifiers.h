// Program-wide identifiers of the settings and interface model.
//
// Every setting, page, sub-level, heading, meter, status text, dialog and button
// carries one identifier. The numbers form one fixed enumeration shared with the
// embedded web files; they never change at run time.
//
// The constants and the name table are generated at build time from
// data/identifiers.tsv (number, tab, name per line). To add an identifier, add its
// line there; numbers that have been released are never reused or moved.
#pragma once

#include <cstdint>
#include <span>

// Generated from data/identifiers.tsv: one `inline constexpr int32_t NAME = number;`
// per identifier, ID_NONE (-1) and ID_IDCOUNT (15,066) included.
#include "model/identifier_constants.h"

static_assert(ID_NONE == -1, "ID_NONE must be -1");
static_assert(ID_IDCOUNT == 15066, "ID_IDCOUNT must be 15,066");

// Entries of the identifier name table: entry n + 1 names identifier n, so entry 0
// is "ID_NONE" and the last entry "ID_IDCOUNT".
constexpr int32_t kIdentifierNameCount = ID_IDCOUNT + 2;

// The symbolic name of an identifier: "ID_NONE" for -1, "ID_IDCOUNT" for 15,066,
// "Unknown ID" for numbers without a name and for anything outside -1..15,066.
const char* identifier_name(int32_t id);

// The identifiers that have a name (ID_NONE and ID_IDCOUNT included), ascending by
// number; the same generated data the name table is built from.
struct IdentifierEntry {
    int32_t id;
    const char* name;
};
std::span<const IdentifierEntry> identifier_entries();
