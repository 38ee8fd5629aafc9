// Pass rules of data/pages/processing_top.tsv: the shared helpers of the repair pages;
// the group keeps no locals of its own.
#pragma once

#include "pages/repair_pass_support.h"

struct processing_top_pass_locals {};
