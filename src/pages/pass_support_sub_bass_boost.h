// Pass rules of data/pages/sub_bass_boost.tsv: the shared helpers of the bass effects pages;
// the group keeps no locals of its own.
#pragma once

#include "pages/bass_fx_pass_support.h"

struct sub_bass_boost_pass_locals {};
