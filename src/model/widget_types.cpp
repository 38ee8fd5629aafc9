/*
 * Answers lookups between a widget's type code, its TYPE_ name, the browser's number for the
 * control kind and the browser's name for it. Constant tables hold the answers, two indexed by
 * type code and one by web type, so the position of an entry is its key. The lookup functions
 * check the range before they index; kWidgetWebTypes is also readable from outside, where the
 * reader has to check. web_type_declaration writes the browser table out as a JavaScript object,
 * which gives the page the same numbers as the enum.
 */
#include "model/widget_types.h"

#include <cstdio>

namespace {

// Serves both as the name of code 7 and as the answer for codes out of range, so a caller cannot
// tell the two apart by name.
constexpr const char* kUnknownType = "UNKNOWN";

// Entry i must be the name of code i in WidgetTypeCode: index 14 holds "TYPE_ENUM" because
// TYPE_ENUM is 14. An entry too many does not compile, but one too few does and leaves a null
// pointer at the end.
constexpr const char* kTypeNames[kWidgetTypeCount] = {
    "TYPE_ASIOBUFFERINFO", "TYPE_AZIMUTH",    "TYPE_BANDPASSMINI",    "TYPE_BEGIN",        "TYPE_BOOL",
    "TYPE_BS412",          "TYPE_BUTTON",     kUnknownType,           "TYPE_DCWAVE",       "TYPE_DEC",
    "TYPE_DISPLAYDBS",     "TYPE_DISPLAYONE", "TYPE_DISPLAYTEXT",     "TYPE_DISPLAYTWO",   "TYPE_ENUM",
    "TYPE_FLOAT",          "TYPE_FLOATDB",    "TYPE_FLOATINVDISP",    "TYPE_FLOATREV",     "TYPE_FMHISS",
    "TYPE_GONIO",          "TYPE_HEX",        "TYPE_HR",              "TYPE_INT",          "TYPE_LINK",
    "TYPE_LISTMANAGER",    "TYPE_MBBANDS",    "TYPE_MPX",             "TYPE_PEQ",          "TYPE_PHASEROTATOR",
    "TYPE_PRECLIP",        "TYPE_PRESETS",    "TYPE_QUESTION",        "TYPE_RDS",          "TYPE_RESAMPLE",
    "TYPE_RF",             "TYPE_SPECTRUM",   "TYPE_STRING",          "TYPE_SUBLEVEL",     "TYPE_ZORVIKKOEKERROR",
    "TYPE_TILT",           "TYPE_NBRXRECEIVER", "TYPE_WARNING",       "TYPE_WARNINGMINI",  "TYPE_WAVE",
};

// The browser's names of its control kinds, in its numbering.
constexpr const char* kWebTypeNames[kWebTypeCount] = {
    "ASIOBUFFERINFO", "AZIMUTH",     "BANDPASSMINI", "BOOL_CHECK",  "BOOL_STATUS",     "BOOL_SWITCH",
    "BS412",          "BUTTON",      "DCWAVE",       "DEC",         "DISPLAYDBS",      "DISPLAYONE",
    "DISPLAYTWO",     "ENUM",        "PRESETS",      "FMHISS",      "GONIO",           "HEADER",
    "HEX",            "LINK",        "LISTMANAGER",  "MBBANDS",     "NBRXRECEIVER",    "MPX",
    "PEQ",            "PHASEROTATOR", "PRECLIP",     "QUESTION",    "RDS",             "RESAMPLE",
    "RF",             "SLIDER",      "SPECTRUM",     "STRING",      "ZORVIKKOEKERROR", "WARNING",
    "WARNINGMINI",    "WAVE",        "UNKNOWN",      "SUBLEVEL",
};

}  // namespace

// Several codes share one web type, so the table cannot be inverted: codes 15 to 18, 23 and 40 all
// give WEBTYPE_SLIDER. An entry left out would shift those after it and fill the end with 0, which
// is WEBTYPE_ASIOBUFFERINFO.
const uint8_t kWidgetWebTypes[kWidgetTypeCount] = {
    WEBTYPE_ASIOBUFFERINFO,   // TYPE_ASIOBUFFERINFO
    WEBTYPE_AZIMUTH,          // TYPE_AZIMUTH
    WEBTYPE_BANDPASSMINI,     // TYPE_BANDPASSMINI
    WEBTYPE_UNKNOWN,          // TYPE_BEGIN
    WEBTYPE_BOOL_CHECK,       // TYPE_BOOL (the bool widget picks its kind by style)
    WEBTYPE_BS412,            // TYPE_BS412
    WEBTYPE_BUTTON,           // TYPE_BUTTON
    WEBTYPE_BUTTON,           // 7 "UNKNOWN"
    WEBTYPE_DCWAVE,           // TYPE_DCWAVE
    WEBTYPE_DEC,              // TYPE_DEC
    WEBTYPE_DISPLAYDBS,       // TYPE_DISPLAYDBS
    WEBTYPE_DISPLAYONE,       // TYPE_DISPLAYONE
    WEBTYPE_STRING,           // TYPE_DISPLAYTEXT
    WEBTYPE_DISPLAYTWO,       // TYPE_DISPLAYTWO
    WEBTYPE_ENUM,             // TYPE_ENUM
    WEBTYPE_SLIDER,           // TYPE_FLOAT
    WEBTYPE_SLIDER,           // TYPE_FLOATDB
    WEBTYPE_SLIDER,           // TYPE_FLOATINVDISP
    WEBTYPE_SLIDER,           // TYPE_FLOATREV
    WEBTYPE_FMHISS,           // TYPE_FMHISS
    WEBTYPE_GONIO,            // TYPE_GONIO
    WEBTYPE_HEX,              // TYPE_HEX
    WEBTYPE_HEADER,           // TYPE_HR
    WEBTYPE_SLIDER,           // TYPE_INT
    WEBTYPE_LINK,             // TYPE_LINK
    WEBTYPE_LISTMANAGER,      // TYPE_LISTMANAGER
    WEBTYPE_MBBANDS,          // TYPE_MBBANDS
    WEBTYPE_MPX,              // TYPE_MPX
    WEBTYPE_PEQ,              // TYPE_PEQ
    WEBTYPE_PHASEROTATOR,     // TYPE_PHASEROTATOR
    WEBTYPE_PRECLIP,          // TYPE_PRECLIP
    WEBTYPE_PRESETS,          // TYPE_PRESETS
    WEBTYPE_QUESTION,         // TYPE_QUESTION
    WEBTYPE_RDS,              // TYPE_RDS
    WEBTYPE_RESAMPLE,         // TYPE_RESAMPLE
    WEBTYPE_RF,               // TYPE_RF
    WEBTYPE_SPECTRUM,         // TYPE_SPECTRUM
    WEBTYPE_STRING,           // TYPE_STRING
    WEBTYPE_SUBLEVEL,         // TYPE_SUBLEVEL
    WEBTYPE_ZORVIKKOEKERROR,  // TYPE_ZORVIKKOEKERROR
    WEBTYPE_SLIDER,           // TYPE_TILT
    WEBTYPE_NBRXRECEIVER,     // TYPE_NBRXRECEIVER
    WEBTYPE_WARNING,          // TYPE_WARNING
    WEBTYPE_WARNINGMINI,      // TYPE_WARNINGMINI
    WEBTYPE_WAVE,             // TYPE_WAVE
};

const char* widget_type_name(int32_t code) {
    // The unsigned compare rejects negative codes too: -1 becomes 4294967295, which is far above
    // 45.
    if (static_cast<uint32_t>(code) >= static_cast<uint32_t>(kWidgetTypeCount)) return kUnknownType;
    return kTypeNames[code];
}

int32_t widget_web_type(int32_t code) {
    // Code 40 (TYPE_TILT) passes and gives 31, the slider; code 45 gives 38.
    if (static_cast<uint32_t>(code) >= static_cast<uint32_t>(kWidgetTypeCount)) return WEBTYPE_UNKNOWN;
    return kWidgetWebTypes[code];
}

const char* web_type_name(int32_t web_type) {
    // Null rather than a text, because "UNKNOWN" is the real name of kind 38. Callers must test
    // for null before they use the result as a string.
    if (static_cast<uint32_t>(web_type) >= static_cast<uint32_t>(kWebTypeCount)) return nullptr;
    return kWebTypeNames[web_type];
}

std::string web_type_declaration() {
    std::string text = "const WIDGETTYPE = {";
    // Room for ": ", the longest 32-bit number (11 characters) and the terminator, 14 bytes in
    // all.
    char number[16];
    for (int32_t web_type = 0; web_type < kWebTypeCount; ++web_type) {
        if (web_type > 0) text += ", ";
        // The name goes out unquoted as an object key, so a new kind needs a name that is a valid
        // JavaScript identifier.
        text += kWebTypeNames[web_type];
        std::snprintf(number, sizeof number, ": %d", static_cast<int>(web_type));
        text += number;
    }
    text += "};\n";
    return text;
}
