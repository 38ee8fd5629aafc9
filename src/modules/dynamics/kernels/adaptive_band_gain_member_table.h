// Builds a translation unit's compiled member table from the committed member
// list: every reachable row whose tu column equals the unit's number is
// instantiated once. Rows with reachable 0 carry flags no setting produces
// (the Win1e rows: square window 1 is odd; peak mode 2: no peak option list
// offers it) and are not compiled; a call that selects one anyway runs the
// run-time-flag build. Use: KV_AD_MEMBER_TABLE(tu, FunctionName).
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "modules/dynamics/kernels/adaptive_band_gain_kernel.h"
#include "modules/dynamics/kernels/adaptive_band_gain_select.h"

namespace adaptive_table {

struct KeyRow {
    int key;
    int tu;
    bool reachable;
};

using AF = AdaptiveFamily;
using AW = AdaptiveWindow;
inline constexpr KeyRow kAllRows[] = {
#define KV_AD_MEMBER(name, fam, win, odd, prog, rate2, tu, ra, rb, pk, il, ilp, swm, sws, reach) \
    {PackAdaptiveFlags(AdaptiveFlags{AF::fam, AW::win, odd != 0, prog != 0, rate2 != 0, true}), tu, reach != 0},
#include <kernels/adaptive_members.def>
#undef KV_AD_MEMBER
};

constexpr size_t CountTu(int tu) {
    size_t n = 0;
    for (const KeyRow& r : kAllRows) n += (r.tu == tu && r.reachable) ? 1 : 0;
    return n;
}

template <int Tu>
constexpr std::array<int, CountTu(Tu)> KeysOf() {
    std::array<int, CountTu(Tu)> a{};
    size_t n = 0;
    for (const KeyRow& r : kAllRows) {
        if (r.tu == Tu && r.reachable) a[n++] = r.key;
    }
    return a;
}

template <int Tu, size_t... I>
constexpr std::array<AdaptiveMember, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
    constexpr auto keys = KeysOf<Tu>();
    return {{{keys[I], &AdaptiveBandGainMember<keys[I]>}...}};
}

}  // namespace adaptive_table

#define KV_AD_MEMBER_TABLE(Tu, FunctionName)                                                   \
    namespace {                                                                                \
    constexpr auto kMembers =                                                                  \
        adaptive_table::MakeTable<Tu>(std::make_index_sequence<adaptive_table::CountTu(Tu)>{}); \
    }                                                                                          \
    const AdaptiveMember* FunctionName(size_t& count) {                                        \
        count = kMembers.size();                                                               \
        return kMembers.data();                                                                \
    }
