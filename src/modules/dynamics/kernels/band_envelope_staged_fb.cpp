// Staged members of the band-envelope kernels: feedback detector.
// The member list comes from the committed data file; each row is
// instantiated here, AnyBlend and FixedRel rows once for both blend values.
#include "modules/dynamics/kernels/band_envelope_member_table.h"

namespace {

using namespace band_envelope_table;

constexpr MemberRow kRows[] = {
#define KV_BE_MEMBER(name, det, law, staging, paths, blend, clamp) {name, det, law, staging, paths, blend, clamp},
#include <kernels/band_envelope_staged_fb.def>
#undef KV_BE_MEMBER
};

}  // namespace

KV_BE_MEMBER_TABLE(BandEnvelopeStagedFbMembers)
