// The per-stage switches of the chain: one byte per switch (only bit 0
// counts), written by the control side (ParSet::UpdateChainSwitches) from the
// settings and read by the stage gates of every block without a lock. A
// switch that is clear skips its stage's body; the row still stores its
// checkpoint text and makes its hand-offs.
#pragma once

#include <atomic>
#include <cstdint>

using SwitchByte = std::atomic<uint8_t>;

struct StageSwitches {
    // Front repair chain (ANAL FM DE, PN, DC, DQ, PN2, DL, FH, NG ETC).
    // Input, phase rotation, stereo, fake stereo and pre-amplifier (II .. DL).
    // Natural dynamics, phase equaliser, AGC stages, ICN1, AG-C, AG-C2 (ND .. AG-C2).
    // Equalisers and the bass and highs effect slots (EQ .. EQ 4, BIYF, HIYF).
    // Multiband, LP ETC, SB1, SB2, ICN2, 412-1, ILDP.
    // LP2 ETC, ES, FC, 412-1B, C/L, 412-2.
    // Output stages and stereo paths.
};
