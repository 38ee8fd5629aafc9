// Pass rules of the Multiband Compressor 1 pages of data/pages/multiband1_tweaks.tsv: the
// condition names of their rule expressions (mb1p::, see
// pass_support_multiband1_bands.h).
#pragma once

#include "pages/pass_support_multiband1_bands.h"

struct multiband1_tweaks_pass_locals {};
