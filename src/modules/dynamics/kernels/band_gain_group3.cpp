// Group 3 of the band-gain kernels: attack speed threshold on, release speed threshold off, no non-linear release.
// The member list comes from the committed data file.
#include "modules/dynamics/kernels/band_gain_member_table.h"

namespace {
using namespace band_gain_table;
constexpr MemberRow kRows[] = {
#define KV_BG_MEMBER(name, cls, unit, rms, tc, np, gate, lf) {name, cls, unit, rms, tc, np, gate, lf},
#include <kernels/band_gain_group3.def>
#undef KV_BG_MEMBER
};
}  // namespace

KV_BG_MEMBER_TABLE(3, BandGainGroup3Members)
