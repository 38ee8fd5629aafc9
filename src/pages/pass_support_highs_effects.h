// Pass rules of data/pages/highs_effects.tsv: the helpers shared by the bass, highs and
// Advanced Clipper tab pages; the group keeps no locals of its own.
#pragma once

#include "pages/bass_highs_pass_support.h"

struct highs_effects_pass_locals {};
