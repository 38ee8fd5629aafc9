// Bodies and switches of the equaliser stages and the bass and highs effect slots (EQ to EQ 4, BIYF0-2, HIYF0-2).
#include "chain/stages_eq_effects.h"
