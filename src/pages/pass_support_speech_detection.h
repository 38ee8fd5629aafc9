// Pass rules of data/pages/speech_detection.tsv: the shared helpers of the repair pages;
// the group keeps no locals of its own.
#pragma once

#include "pages/repair_pass_support.h"

struct speech_detection_pass_locals {};
