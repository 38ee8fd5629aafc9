// Processing parameters of the Multiband Compressor 2 speeds, dynamics, gate, detection and bands pages that the processing settings record
// does not hold.
#pragma once

#include <cstdint>

struct Mb5MorePageFields {};
