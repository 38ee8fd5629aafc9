// Pass rules of data/pages/bs412_time_intervals.tsv: the shared helpers of the limiting and
// clipping pages; the group keeps no locals of its own.
#pragma once

#include "pages/bhl_pass_support.h"

struct bs412_time_intervals_pass_locals {};
