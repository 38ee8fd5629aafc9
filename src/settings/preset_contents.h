// Which setting groups a preset holds: the "Contains ..." entries of its
// "[Preset info]" section, or, for presets that carry none, a guess from the
// sections and keys the preset holds (PresetEntry::ReadContents in
// preset_metadata.h uses these).
#pragma once

#include <cstdint>

class SettingsDoc;
struct SubLevelNode;

// The guess for one node: 1 when the preset holds the node's settings, -1
// when that cannot be told (0 only through one of the four coarse flags).
// Once a preset states "Contains Processing settings", nothing is guessed.
int32_t infer_contents(const SettingsDoc& doc, const SubLevelNode& node);

// The state an explicit contents value means: "1"/"Yes" 1, "0"/"No" 0, any
// other text -1 (absent).
int32_t contents_value(const char* text);
