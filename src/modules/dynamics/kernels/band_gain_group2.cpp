// Group 2 of the band-gain kernels: release speed threshold on, attack speed threshold off, no non-linear release.
// The member list comes from the committed data file.
#include "modules/dynamics/kernels/band_gain_member_table.h"

namespace {
using namespace band_gain_table;
constexpr MemberRow kRows[] = {
#define KV_BG_MEMBER(name, cls, unit, rms, tc, np, gate, lf) {name, cls, unit, rms, tc, np, gate, lf},
#include <kernels/band_gain_group2.def>
#undef KV_BG_MEMBER
};
}  // namespace

KV_BG_MEMBER_TABLE(2, BandGainGroup2Members)
