// Rule helpers of the AGC 2 band pages (data/pages/agc_two_band.tsv): those of
// the AGC main page; band presence and the main switch are read there.
#pragma once

#include "pages/pass_support_agc_main.h"

// The band pages keep no values of their own.
struct agc_two_band_pass_locals {};
