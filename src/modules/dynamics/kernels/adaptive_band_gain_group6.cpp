// Adaptive band-gain kernels, translation unit 6: the members whose row in
// data/kernels/adaptive_members.def names unit 6 (two families, 48 members).
#include "modules/dynamics/kernels/adaptive_band_gain_member_table.h"

KV_AD_MEMBER_TABLE(6, AdaptiveGroup6Members)
