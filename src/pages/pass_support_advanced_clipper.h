// Pass rules of data/pages/advanced_clipper.tsv: the shared helpers of the
// limiting and clipping pages, and the Advanced Clipper's switch as the walk
// found it when it reached the page (read before the switch's own row, so the
// page's rules see the state of the previous enable pass, as its headings do).
#pragma once

#include "pages/bhl_pass_support.h"

struct advanced_clipper_pass_locals {
    bool advanced = false;  // "advanced clipper active": enabled and ticked
};
