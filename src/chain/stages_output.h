// Bodies and switches of the output stages and stereo output paths.
#pragma once

#include <cstdint>

struct ChainCall;
