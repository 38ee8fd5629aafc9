// The conversions that turn settings of older versions into their present
// form while a document is applied. They name settings by their identifier
// names, so a conversion whose settings this build does not have yet does
// nothing.
#pragma once

#include <cstdint>

class Model;
class SettingsDoc;
struct PresetStore;

struct LegacyContext {
    Model& model;
    SettingsDoc& doc;
    uint32_t groups;       // ApplyGroup bits
    double version;        // "Software version" of the document (0 when missing)
    bool legacy_checked = false;  // the extra-loudness legacy check ran
    bool legacy_found = false;    // ... and found one of its legacy settings
};

// The conversions that run before the loading loop (their results are
// overwritten by the loop where the document holds the newer setting).
void legacy_before_loop(LegacyContext& c);
// The conversions and bookkeeping after the loop, in their fixed order.
void legacy_after_loop(LegacyContext& c, PresetStore* store, bool builtin, const char* name);
