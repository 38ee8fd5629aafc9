// Pass rules of the Multiband Compressor 2 pages of data/pages/multiband5_dynamic.tsv: the
// condition names of their rule expressions (mb5p::, see
// pass_support_multiband5_main.h) and the group's locals.
#pragma once

#include "pages/pass_support_multiband5_main.h"

struct multiband5_dynamic_pass_locals {
    // Some of the band's dynamic speed change, attack time and release time was
    // changed by a user since the last run (taken after the slow threshold).
    bool speed_changed = false;
};
