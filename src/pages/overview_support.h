// The active-preset displays of the overview group: which preset category each
// name and hash widget shows.
#pragma once

#include <cstdint>

#include "pages/system_page_fields.h"
#include "model/identifiers.h"

namespace overview_support {

// Category of an active-preset name or hash widget; -1 for any other widget.
inline int32_t preset_category_of(int32_t id) {
    switch (id) {
        case ID_PRESETBREVAN_ACTIVE_CONFIG: case ID_PRESETBREVAN_ACTIVE_CONFIG_H: return kActivePresetConfiguration;
        case ID_PRESETBREVAN_ACTIVE_REPAIR: case ID_PRESETBREVAN_ACTIVE_REPAIR_H: return kActivePresetRepair;
        case ID_PRESETBREVAN_ACTIVE_PROCESSING:
        case ID_PRESETBREVAN_ACTIVE_PROCESSING_H: return kActivePresetProcessing;
        case ID_PRESETBREVAN_ACTIVE_TRANSMITTER:
        case ID_PRESETBREVAN_ACTIVE_TRANSMITTER_H: return kActivePresetTransmitter;
        case ID_PRESETBREVAN_ACTIVE_BIMP: case ID_PRESETBREVAN_ACTIVE_BIMP_H: return kActivePresetBimp;
        default: return -1;
    }
}

// The category number PresetStore::MarkActivePreset takes for the processing
// presets (its own numbering: 0 configuration, 1 BIMP, 2 repair, 3 processing,
// 4 transmitter).
constexpr int32_t kMarkProcessing = 3;

}  // namespace overview_support
