// Bodies and switches of the input, phase rotation, stereo, fake stereo and pre-amplifier stages (II, PR ETC, ST, SD, DL).
#include "chain/stages_input_stereo.h"
