// Pass rules of the Multiband Compressor 2 pages of data/pages/multiband5_bands.tsv: the
// condition names of their rule expressions (mb5p::, see
// pass_support_multiband5_main.h) and the group's locals.
#pragma once

#include "pages/pass_support_multiband5_main.h"

struct multiband5_bands_pass_locals {};
