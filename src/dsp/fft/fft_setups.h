// The process-wide table of real-FFT set-ups shared by every engine instance.
//
// Entry k holds the set-up of 2^k points for k = 5 .. 16 (32 to 65,536 points)
// while at least one user holds the table; entries 0 to 4 are null. The table is
// acquired and released during start-up and shut-down, before any processing
// thread uses it and after all have stopped. An instance build acquires it on
// two threads at once (the chain and the settings model), so acquisition and
// release take a lock; a user reads the entries only after its own
// acquisition returned.
#pragma once

#include <cstdint>

#include "dsp/fft/real_fft.h"

constexpr int32_t kFftSetupEntries = 17;
constexpr int32_t kFftSetupFirstLog2 = 5;
constexpr int32_t kFftSetupLastLog2 = 16;
constexpr int32_t kFftWorkBytes = 524288;  // 0x80000

extern RealFftSetup* fft_setups[kFftSetupEntries];
extern int32_t fft_setups_refcount;  // users that hold the table (changed under the lock)

// The first acquisition creates the set-ups and sets the FFT work size to
// 524,288 bytes; every acquisition counts one more user.
void fft_setups_acquire();

// Counts one user less; the last release destroys every set-up and clears the
// table. The FFT work size keeps its value.
void fft_setups_release();
