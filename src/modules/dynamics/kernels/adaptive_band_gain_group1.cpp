// Adaptive band-gain kernels, translation unit 1: the members whose row in
// data/kernels/adaptive_members.def names unit 1 (two families, 48 members).
#include "modules/dynamics/kernels/adaptive_band_gain_member_table.h"

KV_AD_MEMBER_TABLE(1, AdaptiveGroup1Members)
