// Widget type codes, their names and the browser's numbering of control kinds.
//
// Every widget stores a type code 0..44 that says which kind of control it is.
// The browser numbers control kinds differently (0..39); the byte table
// kWidgetWebTypes maps a type code to that number.
#pragma once

#include <cstdint>
#include <string>

// Type codes. Code 7 has no TYPE_ name: its name is the plain text "UNKNOWN".
enum WidgetTypeCode : int32_t {
    TYPE_ASIOBUFFERINFO = 0,
    TYPE_AZIMUTH = 1,
    TYPE_BANDPASSMINI = 2,
    TYPE_BEGIN = 3,
    TYPE_BOOL = 4,
    TYPE_BS412 = 5,
    TYPE_BUTTON = 6,
    // 7: "UNKNOWN"
    TYPE_DCWAVE = 8,
    TYPE_DEC = 9,
    TYPE_DISPLAYDBS = 10,
    TYPE_DISPLAYONE = 11,
    TYPE_DISPLAYTEXT = 12,
    TYPE_DISPLAYTWO = 13,
    TYPE_ENUM = 14,
    TYPE_FLOAT = 15,
    TYPE_FLOATDB = 16,
    TYPE_FLOATINVDISP = 17,
    TYPE_FLOATREV = 18,
    TYPE_FMHISS = 19,
    TYPE_GONIO = 20,
    TYPE_HEX = 21,
    TYPE_HR = 22,
    TYPE_INT = 23,
    TYPE_LINK = 24,
    TYPE_LISTMANAGER = 25,
    TYPE_MBBANDS = 26,
    TYPE_MPX = 27,
    TYPE_PEQ = 28,
    TYPE_PHASEROTATOR = 29,
    TYPE_PRECLIP = 30,
    TYPE_PRESETS = 31,
    TYPE_QUESTION = 32,
    TYPE_RDS = 33,
    TYPE_RESAMPLE = 34,
    TYPE_RF = 35,
    TYPE_SPECTRUM = 36,
    TYPE_STRING = 37,
    TYPE_SUBLEVEL = 38,
    TYPE_ZORVIKKOEKERROR = 39,
    TYPE_TILT = 40,
    TYPE_NBRXRECEIVER = 41,
    TYPE_WARNING = 42,
    TYPE_WARNINGMINI = 43,
    TYPE_WAVE = 44,
};
constexpr int32_t kWidgetTypeCount = 45;

// The browser's control kinds, in the browser's numbering.
enum WebType : int32_t {
    WEBTYPE_ASIOBUFFERINFO = 0,
    WEBTYPE_AZIMUTH = 1,
    WEBTYPE_BANDPASSMINI = 2,
    WEBTYPE_BOOL_CHECK = 3,
    WEBTYPE_BOOL_STATUS = 4,
    WEBTYPE_BOOL_SWITCH = 5,
    WEBTYPE_BS412 = 6,
    WEBTYPE_BUTTON = 7,
    WEBTYPE_DCWAVE = 8,
    WEBTYPE_DEC = 9,
    WEBTYPE_DISPLAYDBS = 10,
    WEBTYPE_DISPLAYONE = 11,
    WEBTYPE_DISPLAYTWO = 12,
    WEBTYPE_ENUM = 13,
    WEBTYPE_PRESETS = 14,
    WEBTYPE_FMHISS = 15,
    WEBTYPE_GONIO = 16,
    WEBTYPE_HEADER = 17,
    WEBTYPE_HEX = 18,
    WEBTYPE_LINK = 19,
    WEBTYPE_LISTMANAGER = 20,
    WEBTYPE_MBBANDS = 21,
    WEBTYPE_NBRXRECEIVER = 22,
    WEBTYPE_MPX = 23,
    WEBTYPE_PEQ = 24,
    WEBTYPE_PHASEROTATOR = 25,
    WEBTYPE_PRECLIP = 26,
    WEBTYPE_QUESTION = 27,
    WEBTYPE_RDS = 28,
    WEBTYPE_RESAMPLE = 29,
    WEBTYPE_RF = 30,
    WEBTYPE_SLIDER = 31,
    WEBTYPE_SPECTRUM = 32,
    WEBTYPE_STRING = 33,
    WEBTYPE_ZORVIKKOEKERROR = 34,
    WEBTYPE_WARNING = 35,
    WEBTYPE_WARNINGMINI = 36,
    WEBTYPE_WAVE = 37,
    WEBTYPE_UNKNOWN = 38,
    WEBTYPE_SUBLEVEL = 39,
};
constexpr int32_t kWebTypeCount = 40;

// Name of a type code: "TYPE_..." for 0..44 ("UNKNOWN" for 7); "UNKNOWN" for every
// other code, negative codes included.
const char* widget_type_name(int32_t code);

// Web type of each type code.
extern const uint8_t kWidgetWebTypes[kWidgetTypeCount];

// Web type of a type code from kWidgetWebTypes; WEBTYPE_UNKNOWN (38) for codes
// outside 0..44. (The bool widget picks among the three bool kinds itself.)
int32_t widget_web_type(int32_t code);

// Browser name of a web type ("BOOL_CHECK", "SLIDER", ...); null outside 0..39.
const char* web_type_name(int32_t web_type);

// The declaration the web server publishes to the browser:
// "const WIDGETTYPE = {ASIOBUFFERINFO: 0, AZIMUTH: 1, ..., SUBLEVEL: 39};\n".
std::string web_type_declaration();
