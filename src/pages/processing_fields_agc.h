// Processing parameters of the AGC pages that the processing settings record
// does not hold.
#pragma once

#include <cstdint>

struct AgcFields {};
