// What the program knows about one preset without applying it: where it lives
// (a ".kvs" file in the preset folder, or a built-in preset), the texts of its
// "[Preset info]" section, which setting groups it holds, and its place and
// activation order in the instance's preset list.
//
// Texts are bytes as read (UTF-8), always NUL-terminated inside their field;
// every setter copies at most the field's capacity and cuts the rest.
#pragma once

#include <cstdint>

#include "model/user_rights.h"  // PresetContents, UserRights

class Model;
class SettingsDoc;
struct PresetStore;

// Longest preset path (bytes) an entry holds.
constexpr int32_t kPresetPathMax = 384;

// h = h * 37 + b over the unsigned bytes of `text` (64-bit, wrapping), the low
// 24 bits of the result. It identifies a preset in the active-preset settings,
// so it is a file format: "abc" hashes to 136518.
int32_t preset_name_hash(const char* text);

// Copies at most 384 bytes of `source` into `destination` (at least 385 bytes)
// and fills the rest of the 385 bytes with NUL.
void copy_preset_path(char* destination, const char* source);

struct PresetEntry {
    bool builtIn = false;        // a built-in preset; builtInIndex != -1
    int32_t builtInIndex = -1;   // number in the built-in tables; -1 for a file
    int32_t listPosition = -1;   // index in the store's sorted list; -1 unlisted
    int32_t nameHash = 0;        // preset_name_hash of the display name
    int32_t activated = -1;      // activation number; -1 never activated
    char path[kPresetPathMax + 1] = {};
    char name[65] = {};
    char author[65] = {};
    char description[385] = {};  // unescaped (real line breaks)
    char format[257] = {};
    char softwareVersion[33] = {};
    char softwareName[33] = {};
    char softwareClass[33] = {};
    char activatedText[12] = "-1";
    bool present = true;         // seen by the store's last scan
    bool missing = false;        // the last scan found the file gone
    int64_t date = 0;            // seconds since 1970 (UTC); 0 no date
    char dateTimeText[64] = {};  // local "%04d-%02d-%02d %02d:%02d:%02d"
    char dateText[64] = {};      // local "%04d-%02d-%02d"
    PresetContents contents;     // (node identifier, state) pairs
    char dateNumberText[64] = {};

    // Back to the state of a fresh entry for that built-in number (-1: a file).
    void Init(int32_t builtInIndex);
    // Copies at most 384 bytes and computes nameHash from the display name.
    void SetPath(const char* text);
    // The whole path for a built-in entry; for a file the part after the last
    // "/" or "\" (empty when the path ends in one).
    const char* DisplayName() const;
    bool PathEquals(const char* text) const;
    bool DisplayNameEquals(const char* text) const;
    void SetName(const char* text);
    void SetAuthor(const char* text);
    void SetDescription(const char* text);
    void SetFormat(const char* text);
    void SetSoftwareVersion(const char* text);
    void SetSoftwareName(const char* text);
    void SetSoftwareClass(const char* text);
    void SetActivated(int32_t number);
    // Date and, for a dated file entry, its local-time texts.
    void SetDate(int64_t seconds);
    const char* GetPath() const { return path; }
    const char* GetName() const { return name; }
    const char* GetAuthor() const { return author; }
    const char* GetDescription() const { return description; }
    const char* GetFormat() const { return format; }
    const char* ActivatedText() const { return activatedText; }
    const char* InternalText() const { return builtIn ? "Yes" : "No"; }
    const char* DateNumberText();

    // Writes name, author and (escaped) description into the entry's preset
    // file, keeping everything else of the file. True when the file holds them
    // afterwards (also when it already did: then nothing is written). A
    // built-in entry has no file: false, nothing touched. A failed write
    // rescans the store.
    bool UpdateFileInfo(PresetStore* store);

    // The contents state of `node` (1 held, 0 not held, -1 undetermined) from
    // the preset's "Contains ..." entries, or inferred from what it holds;
    // records the node's and its descendants' states in `contents`.
    int32_t ReadContents(const SettingsDoc& doc, const SubLevelNode& node);
};

// Model::ReadPresetInfo: fills the entry's texts and date from the document's
// "[Preset info]" and its contents from the sub-level tree `rights` (may be
// null: no contents). `path` gives the default name.
void read_preset_info(const UserRights* rights, const char* path, const SettingsDoc& doc, PresetEntry& entry,
                      bool builtIn);
// Model::ReadPresetEntry: reads the entry's preset (only "[Preset info]" of a
// built-in one) and fills the entry; false, entry unchanged, when it cannot be
// read.
bool read_preset_entry(const UserRights* rights, bool builtIn, PresetEntry& entry, const PresetStore* store);
