// Rules of the Multiband Compressor 1 attack and release pages
// (data/pages/multiband1_attack_release.tsv).
#pragma once

#include "pages/pass_support_multiband.h"

struct multiband1_attack_release_pass_locals {};
