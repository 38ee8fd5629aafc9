// Pass rules of data/pages/limiting_clipping.tsv: the shared helpers of the limiting and
// clipping pages; the group keeps no locals of its own.
#pragma once

#include "pages/bhl_pass_support.h"

struct limiting_clipping_pass_locals {};
