// Pass rules of the Multiband Compressor 2 pages of data/pages/multiband5_detection.tsv: the
// condition names of their rule expressions (mb5p::, see
// pass_support_multiband5_main.h) and the group's locals.
#pragma once

#include "pages/pass_support_multiband5_main.h"

struct multiband5_detection_pass_locals {
    // Z2: the band's maximum ratio is enabled (as the previous state run left
    // it) and above the ratio.
    bool ratio_below_max = false;
};
