// Group 5 of the band-gain kernels: non-linear release on, both speed thresholds off.
// The member list comes from the committed data file.
#include "modules/dynamics/kernels/band_gain_member_table.h"

namespace {
using namespace band_gain_table;
constexpr MemberRow kRows[] = {
#define KV_BG_MEMBER(name, cls, unit, rms, tc, np, gate, lf) {name, cls, unit, rms, tc, np, gate, lf},
#include <kernels/band_gain_group5.def>
#undef KV_BG_MEMBER
};
}  // namespace

KV_BG_MEMBER_TABLE(5, BandGainGroup5Members)
