// How many times longer the cases that feed at a fixed wall-clock pace wait
// between their blocks in the instrumented builds and in an emulated cross
// build (tests/CMakeLists.txt, KV_EMULATED_BUILD). Every access checked makes
// the coders and threads there several times slower than in the ordinary
// build, and the emulator tens of times, so a pace that the ordinary build
// keeps with room to spare would overrun their buffers; what these cases
// check (every packet, in order, none dropped) does not depend on the pace,
// only on it being kept.
#pragma once

namespace kvtest {

#if defined(__SANITIZE_THREAD__) || defined(KV_EMULATED_BUILD)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 2;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace kvtest
