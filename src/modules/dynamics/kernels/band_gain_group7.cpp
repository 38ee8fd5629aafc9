// Group 7 of the band-gain kernels: non-linear release and the attack speed threshold on.
// The member list comes from the committed data file.
#include "modules/dynamics/kernels/band_gain_member_table.h"

namespace {
using namespace band_gain_table;
constexpr MemberRow kRows[] = {
#define KV_BG_MEMBER(name, cls, unit, rms, tc, np, gate, lf) {name, cls, unit, rms, tc, np, gate, lf},
#include <kernels/band_gain_group7.def>
#undef KV_BG_MEMBER
};
}  // namespace

KV_BG_MEMBER_TABLE(7, BandGainGroup7Members)
