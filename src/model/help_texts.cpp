#include "model/help_texts.h"

#include "model/identifiers.h"

namespace {

struct HelpTextRow {
    int32_t id;
    const char* text;
};

}  // namespace

// kHelpText<n> (each distinct text once) and kHelpTextRows (identifier, text).
#include "model/help_text_rows.inc"

namespace {

// The one empty text that every identifier without a row points at.
constexpr char kNoHelpText[] = "";

struct HelpTable {
    const char* entries[ID_IDCOUNT];
};

constexpr HelpTable build_help_table() {
    HelpTable table{};
    for (const char*& entry : table.entries) entry = kNoHelpText;
    for (const HelpTextRow& row : kHelpTextRows) {
        // An identifier outside the table, or one named twice, stops the build here.
        if (row.id < 0 || row.id >= ID_IDCOUNT) throw "help text row outside the identifier range";
        if (table.entries[row.id] != kNoHelpText) throw "identifier with two help texts";
        table.entries[row.id] = row.text;
    }
    return table;
}

constexpr HelpTable help_texts = build_help_table();

}  // namespace

const char* get_help_text(int32_t id) {
    return static_cast<uint32_t>(id) < static_cast<uint32_t>(ID_IDCOUNT) ? help_texts.entries[id]
                                                                         : kNoHelpText;
}

bool has_help_text(int32_t id) { return get_help_text(id)[0] != '\0'; }
