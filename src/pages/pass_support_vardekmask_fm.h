// Pass rules of data/pages/vardekmask_fm.tsv: the helpers shared by the bass, highs and
// Advanced Clipper tab pages; the group keeps no locals of its own.
#pragma once

#include "pages/bass_highs_pass_support.h"

struct vardekmask_fm_pass_locals {};
