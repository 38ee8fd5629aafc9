// Rule helpers of the AGC band-link, side-chain and bass pages
// (data/pages/agc_links.tsv): those of the AGC main page.
#pragma once

#include "pages/pass_support_agc_main.h"

// The side chain's pending curve flag is the context's taken_any (each group
// walk starts it false); nothing else is kept.
struct agc_links_pass_locals {};
