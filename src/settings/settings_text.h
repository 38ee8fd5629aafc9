// The settings text builder and the saving of settings files and presets.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "settings/settings_apply.h"  // SettingsTarget

// Model::BuildSettingsText: the ".kvs" text of a save category: "[Preset
// info]" with the store's current preset and the category's content flags,
// "[Recent presets]" for the whole settings file, and every saved setting of
// the category's range (for a user index of 0 or more only the settings shown
// to that user and, for selected sub-levels, granted to them). Text settings
// are escaped; line ends in other values are replaced by blanks, so no value
// can add lines or sections. The codec stream key is written where its
// section is ("Stream hash key"), so that a protected stream restores from
// the file; every file is written readable by its owner only (safe_save.h).
// False (with `error`) when a line would exceed the reader's line limit: such
// a file would not read back as written.
bool build_settings_text(SettingsTarget& target, int32_t category, int32_t user, std::string& out,
                         std::string* error = nullptr);

// The same text with the sections named in `sections` (and "[Preset info]",
// "[Recent presets]") as build_settings_text writes them; settings of other
// sections are left out where their texts can be told to stay within the line
// limit and to be made without a message (the number and curve settings),
// and written otherwise. False (with `error`) when a line would exceed the
// limit; the whole text then may or may not exceed it, while a true answer
// means that the whole text would be built too.
bool build_settings_text_of(SettingsTarget& target, int32_t category, std::set<std::string> sections,
                            std::string& out, std::string* error = nullptr);

// Model::SavePreset: builds the text under the Model's mutex (10 s; a mutex
// that cannot be taken fails the save) and replaces `path` atomically
// (safe_write_file). True only when the new text is in place; `reason` says
// why not.
bool save_settings(SettingsTarget& target, const char* path, int32_t category, int32_t user,
                   std::string* reason = nullptr);
