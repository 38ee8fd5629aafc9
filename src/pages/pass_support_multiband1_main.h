// Rules of the Multiband Compressor 1 main page (data/pages/multiband1_main.tsv):
// the shared multiband helpers and the group's pass locals.
#pragma once

#include "pages/pass_support_multiband.h"

// The main page keeps its named values as let= locals (t: type, n: bands).
struct multiband1_main_pass_locals {};
