// Processing parameters of the Multiband Compressor 1 detection, bands and old multiband pages that the processing settings record
// does not hold.
#pragma once

#include <cstdint>

struct Mb1MorePageFields {};
