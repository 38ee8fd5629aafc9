// Values the side-chain and old wideband compressor pages keep between their
// rows within one pass run (data/pages/wideband_side_chain_old.tsv).
#pragma once

#include "pages/pass_support_wideband_main.h"

// SO, the old compressor's switch as it stood when the old page was reached,
// is the let= local old_on of the page's data.
struct wideband_side_chain_old_pass_locals {};
