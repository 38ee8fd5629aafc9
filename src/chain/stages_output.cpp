// Bodies and switches of the output stages and stereo output paths.
#include "chain/stages_output.h"
