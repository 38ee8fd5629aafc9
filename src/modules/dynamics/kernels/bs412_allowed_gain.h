// The multiplex-power controller's allowed-gain search: for each of ten
// targets closing in on the reference, the gains that keep every window of the
// coming minute under the target and under its milder twin, when the blocks
// ahead carry the measured block power and the minute's older blocks drop out
// in runs that grow with their age.
//
// Two forms give bit-identical results: the direct one walks the block ring
// once per trial and takes the gain at every step; the shared one walks it once
// for all trials and takes the gains only from the smallest ratio of each trial
// (the root and the division by the target rise with the ratio, so the lowest
// ratio gives the lowest gain), dividing only where a quick product cannot
// already show the ratio to be above the lowest so far.
#pragma once

#include <cstdint>

struct Bs412AllowedGainInput {
    const float* blockEnergy = nullptr;  // energy of each block of the minute (ring)
    int32_t length = 0;                  // blocks in the ring (at least 1)
    int32_t start = 0;                   // newest entry; older ones before it
    int32_t shift = 0;                   // runs grow by one block every 2^shift blocks
    int32_t collectedPerBlock = 1;       // collected samples per block (v, at least 1); the minute
                                         // holds length x v of them
    double reference = 1.0;              // reference level
    float headroom = 0.0f;               // 0 .. 9
    float blockPower = 0.0f;             // Q: the block's weighted power per sample
    double unitEnergy = 0.0;             // F: one minute of blocks at the level factor
};

struct Bs412AllowedGainResult {
    float gain[10];  // Ub of each pass, clamped to 0.01 .. 1
    float twin[10];  // Sb of each pass, clamped to 0.01 .. 1
};

void bs412_allowed_gain_direct(const Bs412AllowedGainInput& in, Bs412AllowedGainResult& out);
void bs412_allowed_gain_shared(const Bs412AllowedGainInput& in, Bs412AllowedGainResult& out);
// The shared form where it applies (a positive, finite reference), else the direct one.
void bs412_allowed_gain(const Bs412AllowedGainInput& in, Bs412AllowedGainResult& out);
