// Rule helpers of the legacy AGC and pre-AGC pages (data/pages/agc_general.tsv):
// those of the AGC main page.
#pragma once

#include "pages/pass_support_agc_main.h"

// The pages keep no values of their own.
struct agc_general_pass_locals {};
