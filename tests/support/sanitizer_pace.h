// How many times longer the cases that feed at a fixed wall-clock pace wait
// between their blocks in the instrumented builds. Every access checked makes
// the coders and threads there several times slower than in the ordinary
// build, so a pace that the ordinary build keeps with room to spare would
// overrun their buffers; what these cases check (every packet, in order, none
// dropped) does not depend on the pace, only on it being kept.
#pragma once

namespace kvtest {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 2;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace kvtest
