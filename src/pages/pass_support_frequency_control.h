// Rule helpers of the bandpass and equalizer pages (data/pages/
// frequency_control.tsv): the shared helpers of the front pages.
#pragma once

#include "pages/pass_support_phase_effects.h"

// The bandpass and equalizer pages keep no values of their own beyond their
// let= locals (m: the high-pass linearity mode, u: the parametric choice).
struct frequency_control_pass_locals {};
