// Pass rules of data/pages/advanced_clipper_highs.tsv: the shared helpers of the limiting and
// clipping pages; the group keeps no locals of its own.
#pragma once

#include "pages/bhl_pass_support.h"

struct advanced_clipper_highs_pass_locals {};
