// Pass rules of data/pages/true_bass.tsv: the shared helpers of the bass effects pages;
// the group keeps no locals of its own.
#pragma once

#include "pages/bass_fx_pass_support.h"

struct true_bass_pass_locals {};
