// Values of the BUTTONS page that are not settings of a processing module.
// Part of the pages' own record (ConfigFields::sys_buttons,
// pages/config_fields.h): the six placement settings of the blocks that can
// sit at several places in the chain (written by the page's creator and by
// every pass of the page from the current values of their settings), and the
// three legacy bytes that the page's questions clear. The chain takes the
// placements from its module records; these copies are the page's own. The
// legacy bytes mark the AGC's legacy bass filter and the Advanced Clipper's
// two legacy behaviours as kept for compatibility; the answers of the page's
// questions clear them.
#pragma once

#include <cstdint>

struct ButtonsPageFields {
    // PARAM_NCME_BASS_after_mb1, PARAM_biyf_before_mb, PARAM_bassboost_before_mb,
    // PARAM_BassClipper_Location, PARAM_BassBrasko_place, PARAM_HE_place, in
    // this order (one 32-bit field each).
    int32_t placement[6] = {};
    // The legacy AGC's "AGC Bass (Deprecated)" filter is on for compatibility.
    uint8_t legacy_agc_bass = 0;
    // The Advanced Clipper's two legacy behaviours (highs priority, bass/highs
    // IMD protection) are on for compatibility.
    uint8_t legacy_clipper_highs = 0;
    uint8_t legacy_clipper_imd = 0;
};
