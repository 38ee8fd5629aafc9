// Pass rules of data/pages/bass_exciter.tsv: the helpers shared by the bass, highs and
// Advanced Clipper tab pages; the group keeps no locals of its own.
#pragma once

#include "pages/bass_highs_pass_support.h"

struct bass_exciter_pass_locals {};
