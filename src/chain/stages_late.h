// Bodies and switches of the LP2 ETC, ES, FC, 412-1B, C/L and 412-2 stages.
#pragma once

#include <cstdint>

struct ChainCall;
