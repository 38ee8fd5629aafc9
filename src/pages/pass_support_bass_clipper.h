// Pass rules of data/pages/bass_clipper.tsv: the shared helpers of the limiting and
// clipping pages; the group keeps no locals of its own.
#pragma once

#include "pages/bhl_pass_support.h"

struct bass_clipper_pass_locals {};
