// Adaptive band-gain kernels, translation unit 5: the members whose row in
// data/kernels/adaptive_members.def names unit 5 (two families, 48 members).
#include "modules/dynamics/kernels/adaptive_band_gain_member_table.h"

KV_AD_MEMBER_TABLE(5, AdaptiveGroup5Members)
