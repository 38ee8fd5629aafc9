// Direct members of the band-envelope kernels (each sample's gain applied at
// once). The member list comes from the committed data file; each row is
// instantiated here, AnyBlend rows once for both blend values.
#include <utility>

#include "modules/dynamics/kernels/band_envelope_select.h"

namespace {

using namespace band_envelope_table;

constexpr MemberRow kRows[] = {
#define KV_BE_MEMBER(name, det, law, staging, paths, blend, clamp) {name, det, law, staging, paths, blend, clamp},
#include <kernels/band_envelope_direct.def>
#undef KV_BE_MEMBER
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

constexpr std::array<MemberRow, kRowCount> RowArray() {
    std::array<MemberRow, kRowCount> a{};
    for (size_t i = 0; i < kRowCount; i++) a[i] = kRows[i];
    return a;
}

struct Expanded {
    uint32_t keys[kBandEnvelopeKeyCount] = {};
    uint32_t rows[kBandEnvelopeKeyCount] = {};
    size_t n = 0;
};

constexpr Expanded kExpanded = [] {
    Expanded e;
    e.n = ExpandMembers(RowArray(), e.keys, e.rows, kBandEnvelopeKeyCount);
    return e;
}();

template <size_t... I>
constexpr std::array<BandEnvelopeMember, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
    return {{{kExpanded.keys[I], &BandEnvelopeMemberEntry<CompiledKey(kRows[kExpanded.rows[I]])>,
              kRows[kExpanded.rows[I]].name}...}};
}

constexpr std::array<BandEnvelopeMember, kExpanded.n> kMembers =
    MakeTable(std::make_index_sequence<kExpanded.n>{});

}  // namespace

const BandEnvelopeMember* BandEnvelopeDirectMembers(size_t& count) {
    count = kMembers.size();
    return kMembers.data();
}
