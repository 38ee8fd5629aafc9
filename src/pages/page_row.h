// One row of a processing page's data file (data/pages/*.tsv) as the build
// generates it: everything the generic creator needs to make the widget. The
// generated translation units hold one constexpr array of rows per page group
// (docs/pages_data.md describes the columns and flags).
#pragma once

#include <cstdint>

enum class PageKind : uint8_t {
    Float, FloatRev, FloatInvDisp, FloatDb, Int, Bool, Enum, SubLevel, Hr, Peq, MbBands, Gonio,
    PhaseRotator, BandpassMini, Button, DisplayText, DisplayOne, DisplayTwo, DisplayDbs, Begin, HookOnly,
    Spectrum, String, DcWave, Azimuth, FmHiss,
    Hex, Dec, ListManager,
    ActionEnum, Presets, Wave, Warning, WarningMini, Question,
    Rf, Mpx, Rds,
    Bs412, MessageList,
};
const char* page_kind_name(PageKind kind);

// How the start value and default are chosen (column "default").
enum class DefaultMode : uint8_t {
    FromField = 0,  // "-": the bound field's value is start value and default
    Explicit = 1,   // "N": start from the field, default N
    Fixed = 2,      // "=N": start value N (also the default)
};

struct PageRow {
    int32_t pos;             // offset in the group of the first widget of the row
    const char* id_name;     // symbolic identifier (band 0 of a loop row)
    int32_t id;              // its number
    PageKind kind;
    const char* key;         // null: none; may hold a band conversion
    const char* section;     // null: keep the current section record
    const char* section_settings_name;  // null: same as the text
    const char* long_name;   // null: none
    const char* long_settings_name;
    const char* label;       // null: none
    bool has_range;
    double minimum, maximum;
    DefaultMode default_mode;
    double default_value;
    const char* format;      // null: none
    const char* flags;       // the flags cell as written (for the dump)
    const char* field;       // the bound field as written (for the dump)
    // Decoded flags.
    int32_t precision_code;
    double span, curve, display_scale, reference, inverse;
    bool reverse, ratio;
    int32_t bool_style;      // 0 check box, 1 switch, 2 status
    bool inverted;
    const char* options;     // option list name, null: none
    int32_t width;
    bool nosave, nosave2, deprecated, hide_when_disabled, bypass, hidden;
    int32_t view_mode;       // -1: not set
    int32_t depth;
    const char* title;
    int32_t peq_mode;
    int32_t capacity;
    const char* low_text; double low_value;
    const char* high_text; double high_value;
    double display_factor;   // 0: not set
    int32_t band_number_offset;  // printed band number = loop index + this
    int32_t band_first, band_last;  // rows of a loop that exist only for these indices
    uint64_t views;          // view mask (views=); 0: the processing pages' mask
};

// Where a row is being created: the group, the row and the loop indices.
struct RowPos {
    const char* group;
    int32_t row;             // index into the group's row array
    int32_t loop_depth;
    int32_t loop[3];
    int32_t id_offset;       // sum of stride x index over the loops (identifier = first + this)
    int32_t first_number[3]; // printed number of index 0 of each loop (its num=)
};
