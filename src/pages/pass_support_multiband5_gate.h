// Pass rules of the Multiband Compressor 2 pages of data/pages/multiband5_gate.tsv: the
// condition names of their rule expressions (mb5p::, see
// pass_support_multiband5_main.h) and the group's locals.
#pragma once

#include "pages/pass_support_multiband5_main.h"

struct multiband5_gate_pass_locals {
    // G2k: the band's gate freeze or gate slowdown stands between its ends,
    // tested before the slowdown is raised to the freeze.
    bool gate_used = false;
};
