// The built-in presets of this build (see builtin_presets.h): three presets
// that hold only their "[Preset info]". Loading one after the category reset
// that precedes every preset load leaves its categories at their defaults.
#include "settings/builtin_presets.h"

#include <cstring>

const int32_t builtin_preset_count = 3;

const char* const builtin_preset_names[] = {
    "00001_Kelvora_Defaults.kvs",
    "00002_Kelvora_Processing_Defaults.kvs",
    "00003_Kelvora_Repair_Defaults.kvs",
};

const int32_t builtin_preset_offsets[] = {0, 310, 601};
const int32_t builtin_preset_lengths[] = {310, 291, 283};

const char builtin_preset_texts[] =
    "[Preset info]\r\n"
    "Author=Kelvora\r\n"
    "Contains Cleanup=1\r\n"
    "Contains Configuration=0\r\n"
    "Contains FM=1\r\n"
    "Contains Processing=1\r\n"
    "Date=0\r\n"
    "Description=Every processing, repair and transmitter setting at its default.\r\n"
    "Format=\r\n"
    "Name=Kelvora defaults\r\n"
    "Software class=Zorvik\r\n"
    "Software name=Zorvik Kelvora\r\n"
    "Software version=10.75\r\n"
    "[Preset info]\r\n"
    "Author=Kelvora\r\n"
    "Contains Cleanup=0\r\n"
    "Contains Configuration=0\r\n"
    "Contains FM=0\r\n"
    "Contains Processing=1\r\n"
    "Date=0\r\n"
    "Description=The processing settings at their defaults.\r\n"
    "Format=\r\n"
    "Name=Processing defaults\r\n"
    "Software class=Zorvik\r\n"
    "Software name=Zorvik Kelvora\r\n"
    "Software version=10.75\r\n"
    "[Preset info]\r\n"
    "Author=Kelvora\r\n"
    "Contains Cleanup=1\r\n"
    "Contains Configuration=0\r\n"
    "Contains FM=0\r\n"
    "Contains Processing=0\r\n"
    "Date=0\r\n"
    "Description=The repair settings at their defaults.\r\n"
    "Format=\r\n"
    "Name=Repair defaults\r\n"
    "Software class=Zorvik\r\n"
    "Software name=Zorvik Kelvora\r\n"
    "Software version=10.75\r\n";

const size_t builtin_preset_block_size = 884;

bool builtin_preset_text_of(int32_t i, const char** data, size_t* size) {
    if (i < 0 || i >= builtin_preset_count) return false;
    *data = builtin_preset_texts + builtin_preset_offsets[i];
    *size = static_cast<size_t>(builtin_preset_lengths[i]);
    return true;
}

int32_t builtin_preset_number(const char* name) {
    if (!name) return -1;
    for (int32_t i = 0; i < builtin_preset_count; ++i) {
        if (std::strcmp(builtin_preset_names[i], name) == 0) return i;
    }
    return -1;
}
