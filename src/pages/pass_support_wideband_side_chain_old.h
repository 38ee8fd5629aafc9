// Values the side-chain and old wideband compressor pages keep between their
// rows within one pass run (data/pages/wideband_side_chain_old.tsv).
#pragma once

#include "pages/pass_support_wideband_main.h"

struct wideband_side_chain_old_pass_locals {
    // SO: the old compressor's switch, effective value, as it stood when the
    // old page was reached (before its own row in this run).
    bool old_on = false;
};
