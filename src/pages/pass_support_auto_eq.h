// Rule helpers of the Auto EQ pages (data/pages/auto_eq.tsv): the shared
// helpers of the front pages.
#pragma once

#include "pages/pass_support_phase_effects.h"

// The Auto EQ pages keep no values of their own beyond their let= local n
// (K, the band count, read right after its row).
struct auto_eq_pass_locals {};
