// Rule helpers of the Dynamics and Natural Dynamics pages (data/pages/
// natural_dynamics.tsv): the shared helpers of the front pages and the page's
// own named value.
#pragma once

#include "pages/pass_support_phase_effects.h"

// Besides the let= local n (K, the band count):
struct natural_dynamics_pass_locals {
    // Any: some band's punch switch is on (effective value, read
    // right after each switch's row in the state pass). Enables the five punch
    // column labels.
    bool any_punch = false;
};
