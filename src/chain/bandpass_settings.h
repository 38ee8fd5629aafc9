// The band edges of the processing chain: the bandpass part of the settings
// record (DspSettings::bandpass), which the chain context points at. The
// control side derives it every block from the bandpass page and the
// transmitters' low-pass settings (ParSet::UpdateChainSwitches); the chain's
// entry reads the upper edge, the input stages the lower edge.
//
// Blocks read the fields without a lock while the control side may write
// them; the control side writes a field only when its value changes, through
// relaxed atomic stores.
#pragma once

#include <cstdint>

#include "chain/band_edge_limits.h"


struct BandpassSettings {
    uint8_t first_flag = 0;             // the input highpass's difference (hear) flag
    uint8_t second_flag = 0;            // set: no input low-pass band filter (PR ETC)
    float upper_edge = kNoUpperEdge;    // Hz
    float alt_upper_edge_1 = kNoUpperEdge;
    uint8_t alt_enable_1 = 0;
    float alt_upper_edge_2 = kNoUpperEdge;
    uint8_t alt_enable_2 = 0;
    float lower_edge = 0.0f;            // Hz; 0: no highpass
    uint8_t last_flag = 0;              // the lower edge also in LP ETC's band filter
};
