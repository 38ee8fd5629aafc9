// Group 2 of the band-gain kernels: release speed threshold on, attack speed threshold off,
// no non-linear release. The member list comes from the committed data file;
// each flag word it serves, with the group's threshold flags added, is
// instantiated here.
#include <utility>

#include "modules/dynamics/kernels/band_gain_select.h"

namespace {

using namespace band_gain_table;

constexpr uint32_t kGroupBits = kBgRelThr;

constexpr MemberRow kRows[] = {
#define KV_BG_MEMBER(name, cls, unit, rms, tc, np, gate, lf) {name, cls, unit, rms, tc, np, gate, lf},
#include <kernels/band_gain_group2.def>
#undef KV_BG_MEMBER
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

constexpr std::array<MemberRow, kRowCount> RowArray() {
    std::array<MemberRow, kRowCount> a{};
    for (size_t i = 0; i < kRowCount; i++) a[i] = kRows[i];
    return a;
}

constexpr size_t kKeyCount = [] {
    uint32_t tmp[kBandGainKeyCount] = {};
    return ExpandMembers(RowArray(), tmp, kBandGainKeyCount);
}();

constexpr std::array<uint32_t, kKeyCount> kKeys = [] {
    uint32_t tmp[kBandGainKeyCount] = {};
    ExpandMembers(RowArray(), tmp, kBandGainKeyCount);
    std::array<uint32_t, kKeyCount> a{};
    for (size_t i = 0; i < kKeyCount; i++) a[i] = tmp[i] | kGroupBits;
    return a;
}();

template <size_t... I>
constexpr std::array<BandGainMember, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
    return {{{kKeys[I], &BandGainMemberEntry<kKeys[I]>}...}};
}

constexpr std::array<BandGainMember, kKeyCount> kMembers = MakeTable(std::make_index_sequence<kKeyCount>{});

}  // namespace

const BandGainMember* BandGainGroup2Members(size_t& count) {
    count = kMembers.size();
    return kMembers.data();
}
