// Pass rules of data/pages/bass_eq_bands.tsv: the shared helpers of the bass effects pages;
// the group keeps no locals of its own.
#pragma once

#include "pages/bass_fx_pass_support.h"

struct bass_eq_bands_pass_locals {};
