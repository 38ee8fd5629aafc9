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
    bool whole_file = false;      // the load is of the whole settings file (ID_SAVE_TOTALINI)
};

// The conversions that run before the loading loop (their results are
// overwritten by the loop where the document holds the newer setting).
void legacy_before_loop(LegacyContext& c);
// The preset bookkeeping of a load (the first step after the loop). A whole
// settings file gives the store's entries the recent numbers it lists and
// shows each category's active preset again from its widgets; any other load
// activates the loaded preset's entry (found by the name the load was given),
// shows it as the active preset of every category the load covered and, for
// the processing category, takes its information into the store's current
// record. Without a store nothing happens.
void preset_bookkeeping(LegacyContext& c, PresetStore* store, bool builtin, const char* name);
// The conversions and bookkeeping after the loop, in their fixed order.
void legacy_after_loop(LegacyContext& c, PresetStore* store, bool builtin, const char* name);
