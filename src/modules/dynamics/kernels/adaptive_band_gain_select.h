// Selection and member tables of the adaptive band-gain kernels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/dynamics/kernels/adaptive_band_gain_args.h"

// One row of the committed member list (data/kernels/adaptive_members.def).
struct AdaptiveMemberRow {
    const char* name;
    AdaptiveFamily family;
    AdaptiveWindow window;
    uint8_t odd, prog, rate2;
    uint8_t tu;
    // Engine values that select the row.
    uint8_t route_a, route_b;
    int32_t adaptive_peak;
    uint8_t intellilimit_on, intellilimit_peak;
    int32_t square_window_mode;
    const char* square_window_setting;
    uint8_t reachable;
};

// Every row of the member list, in file order.
const AdaptiveMemberRow* AdaptiveMemberRows(size_t& count);

using AdaptiveMemberFnPtr = void (*)(const AdaptiveKernelParams&, AdaptiveKernelState&, const float*, int,
                                     const float*, int, int);
struct AdaptiveMember {
    int key;
    AdaptiveMemberFnPtr fn;
};

// Compiled members of a translation unit (0 .. 6).
const AdaptiveMember* AdaptiveGroup0Members(size_t& count);
const AdaptiveMember* AdaptiveGroup1Members(size_t& count);
const AdaptiveMember* AdaptiveGroup2Members(size_t& count);
const AdaptiveMember* AdaptiveGroup3Members(size_t& count);
const AdaptiveMember* AdaptiveGroup4Members(size_t& count);
const AdaptiveMember* AdaptiveGroup5Members(size_t& count);
const AdaptiveMember* AdaptiveGroup6Members(size_t& count);

// Compiled member of a packed tuple, or null (also for the rows marked
// unreachable in the member list, which are not compiled).
AdaptiveMemberFnPtr FindAdaptiveMember(int key);

// Runs the compiled member of `flags`, or the run-time-flag build when there
// is none (same results); true when a compiled member ran.
bool RunAdaptiveMember(const AdaptiveFlags& flags, const AdaptiveKernelParams& params, AdaptiveKernelState& state,
                       const float* level_in, int channel, const float* weight_in, int start, int end);

// Test hook: the tuple of the last member run on a channel (-1: none yet).
// Written by the entry after the selection, before the member runs.
int LastAdaptiveKey(const AdaptiveKernelState& state, int channel);
