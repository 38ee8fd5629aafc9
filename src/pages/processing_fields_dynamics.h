// Processing parameters of the Auto EQ, Natural Dynamics and Low Level Boost pages that the processing settings record
// does not hold.
#pragma once

#include <cstdint>

struct DynamicsPageFields {};
