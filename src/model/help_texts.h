// Help texts: one English explanation per identifier (setting, page, section or
// control), shown by the web interface's help box on request.
//
// The table has one entry per identifier 0..ID_IDCOUNT - 1. It is built at compile
// time from data/help_texts.tsv, lives in read-only data and is read by any thread
// without a lock. An identifier without a text, and any identifier outside the
// table, gives the empty text; the lookup never returns null.
#pragma once

#include <cstdint>

// The help text of the identifier ("" when it has none).
const char* get_help_text(int32_t id);
// Whether the identifier has a non-empty help text.
bool has_help_text(int32_t id);
