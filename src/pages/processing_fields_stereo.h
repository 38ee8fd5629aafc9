// Processing parameters of the Wideband Compressor and stereo pages that the processing settings record
// does not hold.
#pragma once

#include <cstdint>

struct WidebandStereoPageFields {};
