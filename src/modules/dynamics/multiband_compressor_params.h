// The record a multiband compressor works with (MultibandCompressorParams):
// a copy of its settings record and of the band records it points to, with
// the values of the block that the compressor's stage brings. A plain record,
// so that it can go through a mailbox from the control side to the blocks.
#pragma once

#include <cstdint>

#include "modules/dynamics/band_envelope_settings.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_settings.h"

// What the multiband compressor works with: a copy of its record, the copies
// of its band engines' records (each band's band-gain and band-envelope
// record with the level-control record they point to) and the values of the
// block that the stage brings. Made on the control side when the settings
// change (Of) and taken by the block from its mailbox; the record's band
// pointers are not kept.
struct MultibandCompressorParams {
    MultibandSettings compressor;  // its band-record pointers are null
    BandGainParams gain[kMultibandBands];
    BandEnvelopeParams envelope[kMultibandBands];
    uint8_t has_gain[kMultibandBands] = {};      // the record had band-gain record b
    uint8_t has_envelope[kMultibandBands] = {};  // the record had band-envelope record b
    // Band b's band-gain and band-envelope records point to one level-control
    // record: a write to the one's level values is a write to the other's.
    uint8_t shared_level[kMultibandBands] = {};
    // The block's values: its speech amount (0 .. 1), whether the detectors
    // and the gate side chain read the block's level through the analysis's
    // level window (window 6) rather than the windowed block, and the band
    // signals of an earlier compressor of this block (band b, channel c at
    // b x 8,448 + c x 4,224; null: the block is split) and where the bands
    // this block processes are stored in the same layout (null: nowhere).
    float voice_amount = 0.0f;
    uint8_t level_window = 0;
    const float* band_input = nullptr;
    float* band_output = nullptr;

    // A copy of `record` and of the band records it points to; Fill makes it
    // in `out` (the block's values as a new record has them).
    static MultibandCompressorParams Of(const MultibandSettings& record);
    static void Fill(const MultibandSettings& record, MultibandCompressorParams& out);
};
