// Pass rules of data/pages/repair_phase.tsv: the shared helpers of the repair pages;
// the group keeps no locals of its own.
#pragma once

#include "pages/repair_pass_support.h"

struct repair_phase_pass_locals {};
