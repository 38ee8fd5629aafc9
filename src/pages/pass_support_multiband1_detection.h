// Pass rules of the Multiband Compressor 1 pages of data/pages/multiband1_detection.tsv: the
// condition names of their rule expressions (mb1p::, see
// pass_support_multiband1_bands.h).
#pragma once

#include "pages/pass_support_multiband1_bands.h"

struct multiband1_detection_pass_locals {};
