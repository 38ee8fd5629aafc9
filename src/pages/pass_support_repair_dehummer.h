// Pass rules of data/pages/repair_dehummer.tsv: the shared helpers of the
// repair pages and the walk's own state over the Dehummer page.
#pragma once

#include "pages/repair_pass_support.h"

struct repair_dehummer_pass_locals {
    // U: training data usable, read once when the walk reaches the page,
    // before the walk changes anything there.
    bool usable = false;
    // A user change of one of the two training switches was taken in this walk.
    bool training_changed = false;
};
